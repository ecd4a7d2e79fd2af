#pragma once

#include "support/webservice/fakewebservice.h"
#include "support/webservice/testcertificateauthority.h"

#include "web/webservicemanager.h"

#include <QSslConfiguration>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>

#include <memory>

// The local web API for the account tests: an HTTPS fake service with a test CA made now,
// an anchor list naming it, and web-service managers whose first scan has ended.
class AccountTestService
{
public:
    AccountTestService();
    ~AccountTestService();

    bool isValid() const { return valid_; }
    QString errorString() const { return error_; }

    VeltoTest::FakeWebService &service() { return *service_; }

    // Points the settings and the web-service client at the service (call in init()).
    void useService();
    // A manager whose anchor scan has ended; null when the scan did not end in time.
    std::unique_ptr<QVelto::WebServiceManager> readyManager();

private:
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<VeltoTest::TestCertificateAuthority> ca_;
    std::unique_ptr<VeltoTest::FakeWebService> service_;
    QTcpServer resolver_;
    QSslConfiguration savedDefault_;
    QString vmsPath_;
    quint16 httpsPort_ = 0;
    bool valid_ = false;
    QString error_;
};
