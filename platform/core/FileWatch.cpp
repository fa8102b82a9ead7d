/*
 * Adds a path to a file watcher, unless a process-wide atomic flag is set; then it returns false
 * without touching the watcher.
 */
#include "platform/core/FileWatch.h"

#include <QFileSystemWatcher>

#include <atomic>

namespace platform::core {

namespace {
std::atomic<bool> g_refusedForTesting{false};
}

bool addFileWatch(QFileSystemWatcher &watcher, const QString &path)
{
    if (g_refusedForTesting)
        return false;
    return watcher.addPath(path);
}

void setFileWatchesRefusedForTesting(bool refused)
{
    g_refusedForTesting = refused;
}

} // namespace platform::core
