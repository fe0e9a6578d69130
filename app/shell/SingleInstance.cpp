#include "app/shell/SingleInstance.hpp"

#include <unistd.h>

#include <QLocalSocket>

namespace qv::app {

namespace {
constexpr const char* reopenWord = "reopen\n";
constexpr int waitMs = 1000;
}  // namespace

SingleInstance::SingleInstance(QString name, QObject* parent)
    : QObject(parent), name_(std::move(name)) {
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (auto* peer = server_.nextPendingConnection()) {
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                if (peer->canReadLine() && peer->readLine() == reopenWord) Q_EMIT reopenAsked();
                peer->disconnectFromServer();
            });
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        }
    });
}

QString SingleInstance::standardName() {
    return QStringLiteral("com.quorvane.mac-%1").arg(::getuid());
}

bool SingleInstance::claim() {
    QLocalSocket other;
    other.connectToServer(name_);
    if (other.waitForConnected(waitMs)) {
        other.write(reopenWord);
        other.waitForBytesWritten(waitMs);
        other.disconnectFromServer();
        return false;
    }
    // Nobody answers: a socket left by a copy that crashed is taken over.
    QLocalServer::removeServer(name_);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    return server_.listen(name_);
}

}  // namespace qv::app
