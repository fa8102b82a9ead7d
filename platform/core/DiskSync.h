#pragma once

#include <QString>

#include <functional>

namespace platform::core {

// What a power cut must not take back once the caller goes on: a file's bytes, or the names in a folder
// (a file made, renamed or removed there). False when the system says it could not; a disk that filled up
// under delayed writing, or is failing, may say so only here.
bool syncFileToDisk(const QString &path);
bool syncFolderToDisk(const QString &folder);

// Writes all of `bytes` to the open file `fd`, again after an interrupted call; false when the system took less.
bool writeAll(int fd, const QByteArray &bytes);

// A copy of `source` at `copy`, where nothing may be yet, whole and its bytes on the disk; none at all when it
// could not be made so. The folder's name of it is the caller's to put on the disk.
bool copyToDisk(const QString &source, const QString &copy);

// Moves a file to `target`, where nothing may be yet. Within one file system it is renamed. Across file
// systems it is copied, the copy's bytes and name are put on the disk, and only then does the original go:
// a power cut at any moment leaves at least one whole file. False, with the original where it was and no
// copy, when it could not.
bool moveFileDurably(const QString &source, const QString &target);

// Puts `source` in the place of `target`, replacing any file there at once: `target` names the old file or
// the new one, whole, at every moment, a power cut included. The new bytes are on the disk before they take
// the name; across file systems they are copied next to the target first and the original goes last. False
// when it could not: with both files as they were, or, when only the last sync of the target's folder failed,
// with the new file already under the target's name.
bool replaceFileDurably(const QString &source, const QString &target);

// Puts `source` at `target` in one step without ever writing over a file another program put there unseen: a
// file at `target` takes `source`'s name instead (Exchanged), for the caller to look at. Placed: nothing was at
// `target`. Replaced: the file system cannot exchange two names, and `target` was replaced as by a rename. Failed:
// nothing moved (`errno` says why).
enum class Exchange { Exchanged, Placed, Replaced, Failed };
Exchange exchangeFiles(const QString &source, const QString &target);

// Tests watch what reached the disk: called with each path whose sync above succeeded, on the syncing
// thread. Empty (the default) watches nothing.
void setDiskSyncWatcher(std::function<void(const QString &path)> watcher);

} // namespace platform::core
