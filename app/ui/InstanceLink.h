// One window per user and settings folder: a second start of the program
// hands its files to the window that runs already and ends.
#pragma once

#include <QByteArrayList>
#include <QLocalServer>
#include <QObject>
#include <QString>

#include <functional>

namespace ui {

// The link's name for a settings folder (starts that share settings share a
// window): a socket in a folder only this user can enter; empty when there is
// no such folder, and the program then runs without the link.
QString InstanceLinkName(const QString& configFolder);

// What one start hands over, bounded: at most kLinkMostPaths paths and
// kLinkMostBytes bytes of them are taken, and no path longer than the system's
// longest; the rest is counted, not kept.
constexpr int kLinkMostPaths = 10000;
constexpr qint64 kLinkMostBytes = 1 << 20;

struct TLinkMessage {
    QByteArrayList Paths;  // absolute, the file system's own bytes (any encoding)
    int Refused = 0;       // paths past the bounds
};

// Gives the paths (the bytes of the command line, made absolute) to the
// program listening under `name`; false when none of this user answers
// within a second, so this start opens its own window.
bool HandToRunningInstance(const QString& name, const QByteArrayList& paths);

// Listens under `name` for later starts; each one's message reaches
// `onMessage` on the main thread (no paths: a start without files).
class TInstanceLink : public QObject {
public:
    TInstanceLink(const QString& name, std::function<void(const TLinkMessage&)> onMessage);
    // False when the name could not be taken (the start keeps its window anyway).
    bool Listening() const { return FServer.isListening(); }

private:
    void Accept();

    QLocalServer FServer;
    std::function<void(const TLinkMessage&)> FOnMessage;
};

} // namespace ui
