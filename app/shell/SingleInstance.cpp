#include "app/shell/SingleInstance.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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

std::optional<std::filesystem::path> SingleInstance::privateFolder(
    const std::vector<std::filesystem::path>& candidates, uid_t uid) {
    for (const auto& folder : candidates) {
        // A socket path has room for about 100 bytes.
        if (!folder.is_absolute() || folder.native().size() > 70) continue;
        struct stat st{};
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (st.st_uid == uid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return folder;
    }
    return std::nullopt;
}

QString SingleInstance::standardName(const std::filesystem::path& fallback) {
    std::vector<std::filesystem::path> candidates;
    for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"})
        if (const char* value = std::getenv(variable); value && *value)
            candidates.emplace_back(value);
    if (!fallback.empty()) {
        std::error_code ignored;
        std::filesystem::create_directories(fallback.parent_path(), ignored);
        ::mkdir(fallback.c_str(), 0700);
        candidates.push_back(fallback);
    }
    auto folder = privateFolder(candidates, ::getuid());
    if (!folder) return {};
    return QString::fromStdString(
        (*folder / ("com.quorvane.mac-" + std::to_string(::getuid()))).string());
}

bool SingleInstance::claim() {
    // No folder of the user's own: run rather than trust a name someone else could hold.
    if (name_.isEmpty()) return true;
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
