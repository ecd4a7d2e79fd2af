#pragma once

#include "support/webservice/fakewebservice.h"
#include "support/webservice/testcertificateauthority.h"

#include "web/webservicemanager.h"

#include <QSslConfiguration>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>

#include <memory>

// The local web API for the proxy tests: an HTTPS fake service with a test CA made now, an
// anchor list naming it, a plain-HTTP listener of the same service for the IP echo, and
// web-service managers whose first scan has ended.
class ProxyTestService
{
public:
    ProxyTestService();
    ~ProxyTestService();

    bool isValid() const { return valid_; }
    QString errorString() const { return error_; }

    VeltoTest::FakeWebService &service() { return *service_; }
    quint16 httpPort() const { return httpPort_; }

    // Points the settings, the web-service client and the IP echo at the service.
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
    quint16 httpPort_ = 0;
    bool valid_ = false;
    QString error_;
};
