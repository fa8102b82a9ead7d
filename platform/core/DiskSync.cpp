#include "platform/core/DiskSync.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <mutex>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace platform::core {

namespace {

std::mutex g_watcherMutex;
std::function<void(const QString &)> g_watcher;

bool syncOpened(const QString &path, int flags, int (*sync)(int))
{
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = sync(fd) == 0;
    if (::close(fd) != 0 || !ok)
        return false;
    std::lock_guard lock(g_watcherMutex);
    if (g_watcher)
        g_watcher(path);
    return true;
}

} // namespace

bool syncFileToDisk(const QString &path)
{
    return syncOpened(path, O_RDONLY, ::fdatasync);
}

bool syncFolderToDisk(const QString &folder)
{
    return syncOpened(folder, O_RDONLY | O_DIRECTORY, ::fsync);
}

bool moveFileDurably(const QString &source, const QString &target)
{
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink())
        return false;
    // Not QFile::rename: across file systems it copies and removes the original by itself, before the copy
    // is on the disk.
    if (::rename(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) == 0)
        return true;
    if (errno != EXDEV)
        return false;
    const bool whole = QFile::copy(source, target) && QFileInfo(target).size() == QFileInfo(source).size()
                       && syncFileToDisk(target) && syncFolderToDisk(QFileInfo(target).absolutePath());
    if (!whole) {
        QFile::remove(target);
        return false;
    }
    return QFile::remove(source);
}

bool replaceFileDurably(const QString &source, const QString &target)
{
    const QString folder = QFileInfo(target).absolutePath();
    if (!syncFileToDisk(source))
        return false;
    if (::rename(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) == 0)
        return syncFolderToDisk(folder);
    if (errno != EXDEV)
        return false;
    const QString copy = QDir(folder).filePath(QStringLiteral(".%1.%2.part")
                                                   .arg(QFileInfo(target).fileName(),
                                                        QUuid::createUuid().toString(QUuid::WithoutBraces)));
    const bool whole = QFile::copy(source, copy) && QFileInfo(copy).size() == QFileInfo(source).size()
                       && syncFileToDisk(copy)
                       && ::rename(QFile::encodeName(copy).constData(), QFile::encodeName(target).constData()) == 0;
    if (!whole) {
        QFile::remove(copy);
        return false;
    }
    // The new name must be on the disk before the only other copy goes.
    if (!syncFolderToDisk(folder))
        return false;
    QFile::remove(source);
    return true;
}

void setDiskSyncWatcher(std::function<void(const QString &path)> watcher)
{
    std::lock_guard lock(g_watcherMutex);
    g_watcher = std::move(watcher);
}

} // namespace platform::core
