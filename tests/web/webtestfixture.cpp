#include "webtestfixture.h"

#include <QDir>
#include <QTcpSocket>

WebTestFixture::WebTestFixture()
    : dir_(std::make_unique<QTemporaryDir>())
    , ca_(std::make_unique<VeltoTest::TestCertificateAuthority>(QStringLiteral("Velto Web Test CA")))
    , otherCa_(std::make_unique<VeltoTest::TestCertificateAuthority>(QStringLiteral("Velto Other CA")))
    , savedDefault_(QSslConfiguration::defaultConfiguration())
{
    if (!dir_->isValid() || !ca_->isValid() || !otherCa_->isValid()) {
        error_ = ca_->errorString() + otherCa_->errorString();
        return;
    }
    QFile::setPermissions(dir_->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    local_ = ca_->issue(QStringLiteral("local"), QStringLiteral("127.0.0.1"), {QStringLiteral("localhost")},
                        {QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")});
    wildcard_ = ca_->issue(QStringLiteral("wildcard"), QStringLiteral("*.kivo.localhost"));
    otherCaCert_ = otherCa_->issue(QStringLiteral("othercert"), QStringLiteral("other.localhost"));
    if (local_.isNull() || wildcard_.isNull() || otherCaCert_.isNull()) {
        error_ = ca_->errorString() + otherCa_->errorString();
        return;
    }
    valid_ = true;
}

WebTestFixture::~WebTestFixture()
{
    restoreDefaultTrust();
}

void WebTestFixture::trustTestCaByDefault()
{
    QSslConfiguration configuration = savedDefault_;
    configuration.setCaCertificates({ca_->certificate()});
    QSslConfiguration::setDefaultConfiguration(configuration);
}

void WebTestFixture::restoreDefaultTrust()
{
    QSslConfiguration::setDefaultConfiguration(savedDefault_);
}

QString WebTestFixture::writeVms(const QString &name, const QList<VeltoTest::VmsAnchor> &anchors,
                                 const QList<VeltoTest::VmsCertificateAuthority> &authorities)
{
    const QString path = dir_->filePath(name);
    if (!VeltoTest::VmsFileWriter::write(path, authorities, anchors))
        return {};
    return path;
}

quint16 WebTestFixture::refusingPort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

ResolverStandIn::ResolverStandIn(QObject *parent)
    : QTcpServer(parent)
{
    listen(QHostAddress::LocalHost, 0);
}

void ResolverStandIn::incomingConnection(qintptr handle)
{
    ++connections_;
    auto *socket = new QTcpSocket(this);
    socket->setSocketDescriptor(handle);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}
