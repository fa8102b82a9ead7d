/*
 * Syncs files and folders by path and builds copying, moving and replacing on top of that. Moves
 * try a plain rename first and copy only when errno is EXDEV, so errno must reach that check
 * untouched. When copying, the new bytes are synced first, then the folder holding the new name,
 * and only then is the source removed. Successful syncs are reported to one process-wide watcher.
 */
#include "platform/core/DiskSync.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <mutex>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace platform::core {

namespace {

// Held while the watcher runs, so a watcher must not sync or install another watcher itself: the
// mutex is not recursive.
std::mutex g_watcherMutex;
std::function<void(const QString &)> g_watcher;

bool syncOpened(const QString &path, int flags, int (*sync)(int))
{
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = sync(fd) == 0;
    // close() comes first in the test so that the descriptor is released even when the sync
    // failed.
    if (::close(fd) != 0 || !ok)
        return false;
    std::lock_guard lock(g_watcherMutex);
    if (g_watcher)
        g_watcher(path);
    return true;
}

} // namespace

bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes taken counts as failure, since retrying could loop forever.
        if (n <= 0)
            return false;
        written += n;
    }
    return true;
}

bool syncFileToDisk(const QString &path)
{
    return syncOpened(path, O_RDONLY, ::fdatasync);
}

bool syncFolderToDisk(const QString &folder)
{
    return syncOpened(folder, O_RDONLY | O_DIRECTORY, ::fsync);
}

namespace {

// Not QFile::rename: across file systems it copies and removes the original by itself, before the copy is on
// the disk.
bool renameFile(const QString &from, const QString &to)
{
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

} // namespace

bool copyToDisk(const QString &source, const QString &copy)
{
    if (QFile::copy(source, copy) && QFileInfo(copy).size() == QFileInfo(source).size() && syncFileToDisk(copy))
        return true;
    QFile::remove(copy);
    return false;
}

bool moveFileDurably(const QString &source, const QString &target)
{
    // exists() follows links and is false for a dangling one, so links are checked separately.
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink())
        return false;
    if (renameFile(source, target))
        return true;
    if (errno != EXDEV || !copyToDisk(source, target))
        return false;
    if (!syncFolderToDisk(QFileInfo(target).absolutePath())) {
        QFile::remove(target);
        return false;
    }
    return QFile::remove(source);
}

bool replaceFileDurably(const QString &source, const QString &target)
{
    const QString folder = QFileInfo(target).absolutePath();
    // Renaming first could leave the target's name on bytes that a power cut then loses.
    if (!syncFileToDisk(source))
        return false;
    if (renameFile(source, target))
        return syncFolderToDisk(folder);
    if (errno != EXDEV)
        return false;
    // The copy sits in the target's own folder so that the final rename stays within one file
    // system; the UUID keeps simultaneous replacements apart.
    const QString copy = QDir(folder).filePath(QStringLiteral(".%1.%2.part")
                                                   .arg(QFileInfo(target).fileName(),
                                                        QUuid::createUuid().toString(QUuid::WithoutBraces)));
    if (!copyToDisk(source, copy))
        return false;
    if (!renameFile(copy, target)) {
        QFile::remove(copy);
        return false;
    }
    // The new name must be on the disk before the only other copy goes.
    if (!syncFolderToDisk(folder))
        return false;
    // The result is ignored: the target is already complete, so a leftover source is no failure.
    QFile::remove(source);
    return true;
}

Exchange exchangeFiles(const QString &source, const QString &target)
{
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(target);
    // A file that comes or goes between two tries is met by the next one.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) == 0)
            return Exchange::Exchanged;
        if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
            return renameFile(source, target) ? Exchange::Replaced : Exchange::Failed;
        // RENAME_EXCHANGE needs both names, so ENOENT with the source still there means the target
        // is missing.
        if (errno != ENOENT || !QFileInfo::exists(source))
            return Exchange::Failed;
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
            return Exchange::Placed;
        if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
            return renameFile(source, target) ? Exchange::Replaced : Exchange::Failed;
        // EEXIST means a file took the target's name since the exchange was tried; the next round
        // exchanges with it.
        if (errno != EEXIST)
            return Exchange::Failed;
    }
    // Overwrites the EEXIST left by the last try, so the caller sees that the target kept
    // changing.
    errno = EBUSY;
    return Exchange::Failed;
}

void setDiskSyncWatcher(std::function<void(const QString &path)> watcher)
{
    std::lock_guard lock(g_watcherMutex);
    g_watcher = std::move(watcher);
}

} // namespace platform::core
