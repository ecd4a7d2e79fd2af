#pragma once

#include "qtshadowsocks_global.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

class QTcpSocket;
class QTimer;

namespace QSS {

class LocalRelayProcess;

// A real connectivity test of one ShadowSocks server: with the given method and password
// it asks the server to open a connection to the probe host and sends an HTTP request
// there. An answer means the server took the cipher and the password:
// connectivityTestFinished(true). No answer in time, or a connection the server drops,
// gives connectivityTestFinished(false); a test that cannot even begin (bad address, no
// helper program) reports testErrorString() instead. Exactly one report per test;
// destroying the tester ends the test without one.
class QTSHADOWSOCKS_EXPORT AddressTester : public QObject
{
    Q_OBJECT

public:
    AddressTester(const QHostAddress &serverAddress, quint16 serverPort, QObject *parent = nullptr);
    ~AddressTester() override;

    // timeout: milliseconds for the whole test.
    void startConnectivityTest(const QByteArray &method, const QByteArray &password, int timeout);

    // The host and port every server is asked to reach (a build setting by default; a
    // deployment or a test may name another).
    static void setProbeTarget(const QString &host, quint16 port);
    static QString probeHost();
    static quint16 probePort();

signals:
    void connectivityTestFinished(bool ok);
    void testErrorString(const QString &error);

private:
    void onRelayListening(quint16 port);
    void onRelayFailed(const QString &reason);
    void finish(bool ok);
    void finishWithError(const QString &error);
    void cleanUp();

    QHostAddress serverAddress_;
    quint16 serverPort_;
    LocalRelayProcess *relay_ = nullptr;
    QTcpSocket *socket_ = nullptr;
    QTimer *timer_ = nullptr;
    bool started_ = false;
    bool reported_ = false;
};

} // namespace QSS
