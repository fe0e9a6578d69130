#pragma once

// One running copy per user: the first copy listens on a local socket; a second start tells it
// to reopen its main window and ends.

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace qv::app {

class SingleInstance : public QObject {
    Q_OBJECT

public:
    // `name`: the socket's name, per user in the program.
    explicit SingleInstance(QString name, QObject* parent = nullptr);

    // True when this is the first copy (it now listens); false when another copy runs and was
    // asked to reopen.
    bool claim();

    static QString standardName();

Q_SIGNALS:
    void reopenAsked();

private:
    QString name_;
    QLocalServer server_;
};

}  // namespace qv::app
