#pragma once

#include <QByteArray>
#include <QStringList>
#include <QTcpSocket>

#include "support/common/logcapture.h"

using VeltoTest::LogCapture;

// Reads lines the management interface writes to a peer socket.
QByteArray readPeerLine(QTcpSocket &socket, int timeoutMs = 5000);
