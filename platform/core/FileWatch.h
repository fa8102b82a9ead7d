#pragma once

#include <QString>

class QFileSystemWatcher;

namespace platform::core {

// Adds `path` to `watcher`. False when the file system refuses: the user's file watches have run out (a sync
// client takes many), which it tells only here. A watch taken does not promise a notice either: a network share
// gives none for another computer's write. What waits for another computer's file also looks now and then.
bool addFileWatch(QFileSystemWatcher &watcher, const QString &path);

// Tests: every watch asked for afterwards is refused, as when the user's file watches have run out.
void setFileWatchesRefusedForTesting(bool refused);

} // namespace platform::core
