#pragma once

// One running copy per user: the first copy listens on a local socket; a second start tells it
// to reopen its main window and ends.

#include <sys/types.h>

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <filesystem>
#include <optional>
#include <vector>

namespace qv::app {

class SingleInstance : public QObject {
    Q_OBJECT

public:
    // `name`: the socket's path (empty: no guard, every start runs).
    explicit SingleInstance(QString name, QObject* parent = nullptr);

    // True when this is the first copy (it now listens, or there is no guard); false when
    // another copy runs and was asked to reopen.
    bool claim();

    // "com.quorvane.mac-<uid>" in the first folder that is this user's alone: $XDG_RUNTIME_DIR,
    // $TMPDIR (the Mac's is per user), else `fallback` (made 0700 when missing). A shared
    // folder like /tmp is never used: another user could take the name first. Empty when no
    // folder qualifies.
    static QString standardName(const std::filesystem::path& fallback);
    // The first of `candidates` that is an absolute path to a folder owned by `uid` that no one
    // else can write into.
    static std::optional<std::filesystem::path> privateFolder(
        const std::vector<std::filesystem::path>& candidates, uid_t uid);

Q_SIGNALS:
    void reopenAsked();

private:
    QString name_;
    QLocalServer server_;
};

}  // namespace qv::app
