/*
 * Sets up a local web service for proxy tests: a test CA, HTTPS and HTTP listeners, a DNS resolver
 * and an anchor list naming the HTTPS port. The constructor brings these up and makes the CA the
 * process-wide default. useService() then points the global configuration at them, and
 * readyManager() builds a manager on top, so the calls go in that order. The destructor restores
 * the TLS default and resets the web overrides.
 */
#include "proxytestservice.h"

#include "support/webservice/vmsfilewriter.h"

#include "engine/vpnipdetector.h"
#include "settings/veltosettings.h"
#include "web/webserviceconfig.h"

#include <QFile>
#include <QSignalSpy>

using namespace QVelto;

// valid_ is set to true only in the last step; each earlier failure sets error_ and returns. The
// TLS default is saved in the initializer list, before anything changes it.
ProxyTestService::ProxyTestService()
    : dir_(std::make_unique<QTemporaryDir>())
    , ca_(std::make_unique<VeltoTest::TestCertificateAuthority>(QStringLiteral("Velto Proxy Test CA")))
    , service_(std::make_unique<VeltoTest::FakeWebService>())
    , savedDefault_(QSslConfiguration::defaultConfiguration())
{
    if (!dir_->isValid() || !ca_->isValid()) {
        error_ = QStringLiteral("test CA: ") + ca_->errorString();
        return;
    }
    QFile::setPermissions(dir_->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const VeltoTest::IssuedCertificate local =
        ca_->issue(QStringLiteral("local"), QStringLiteral("127.0.0.1"), {QStringLiteral("localhost")},
                   {QStringLiteral("127.0.0.1")});
    if (local.isNull()) {
        error_ = QStringLiteral("certificate: ") + ca_->errorString();
        return;
    }
    httpsPort_ = service_->listenHttps(local);
    httpPort_ = service_->listenHttp();
    if (!httpsPort_ || !httpPort_ || !resolver_.listen(QHostAddress::LocalHost, 0)) {
        error_ = QStringLiteral("listen: ") + service_->errorString();
        return;
    }
    vmsPath_ = dir_->filePath(QStringLiteral("anchors.xml"));
    if (!VeltoTest::VmsFileWriter::write(vmsPath_, {},
                                         {VeltoTest::VmsAnchor{QStringLiteral("127.0.0.1"), httpsPort_, true, {}, {}, {}}})) {
        error_ = QStringLiteral("anchor list not written");
        return;
    }
    QSslConfiguration configuration = savedDefault_;
    // Replaces the CA list instead of adding to it, so with this default only certificates from
    // the test CA verify.
    configuration.setCaCertificates({ca_->certificate()});
    QSslConfiguration::setDefaultConfiguration(configuration);
    valid_ = true;
}

ProxyTestService::~ProxyTestService()
{
    QSslConfiguration::setDefaultConfiguration(savedDefault_);
    WebServiceConfig::resetOverrides();
    IpEchoRequest::setPortForTest(-1);
}

void ProxyTestService::useService()
{
    // Scripts and log entries of an earlier test must not carry over; the listeners and their
    // ports stay.
    service_->clearScripts();
    service_->clearLog();
    WebServiceConfig::Overrides overrides;
    overrides.tunnelAnchorAddress = QStringLiteral("127.0.0.1");
    overrides.tunnelAnchorPort = httpsPort_;
    overrides.tunnelAnchorCommonName = QStringLiteral("127.0.0.1");
    overrides.dnsResolvers = {qMakePair(QHostAddress(QHostAddress::LocalHost), resolver_.serverPort())};
    overrides.firstAnchorTimeout = 3000;
    overrides.dnsCheckTimeout = 2000;
    overrides.otherAnchorTimeout = 3000;
    WebServiceConfig::setOverrides(overrides);
    IpEchoRequest::setPortForTest(httpPort_);
    IpEchoRequest::setTransferTimeoutForTest(5000);
    VeltoSettings::vmsFilePath_ = vmsPath_;
    VeltoSettings::anchorNum_ = -1;
    VeltoSettings::bVPNKillSwitch_ = false;
}

// Nothing here starts the scan, so it has to begin with construction. A null pointer means that no
// result came within 15 seconds.
std::unique_ptr<WebServiceManager> ProxyTestService::readyManager()
{
    auto manager = std::make_unique<WebServiceManager>();
    QSignalSpy scanned(manager.get(), &WebServiceManager::scanningFinihsed);
    if (!scanned.wait(15000))
        return {};
    return manager;
}
