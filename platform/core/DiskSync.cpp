#include "platform/core/DiskSync.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace platform::core {

namespace {

bool syncOpened(const QString &path, int flags, int (*sync)(int))
{
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = sync(fd) == 0;
    return ::close(fd) == 0 && ok;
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

} // namespace platform::core
