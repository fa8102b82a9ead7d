/*
 * Emits didUpdate from two sources: the system's directory notices, and a timer whose looks run on
 * a shared serial queue and report back on the main queue. The signal carries no result and can
 * repeat while the file is there, so a listener asks resultCount, which checks the disk on the
 * caller's thread.
 */
#include "QuendelKit/Entities/CloudFileWatch.h"

#include "platform/core/Dispatch.h"
#include "platform/core/DispatchQueue.h"
#include "platform/core/FileWatch.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

namespace {

// The looks of every watch, one after another: a share that stands still holds up one look, not a thread each.
const std::shared_ptr<platform::core::DispatchQueue> &lookQueue()
{
    static const std::shared_ptr<platform::core::DispatchQueue> queue =
        platform::core::DispatchQueue::serial(QStringLiteral("com.quendel.cloudFileLook"));
    return queue;
}

} // namespace

CloudFileWatch::CloudFileWatch(const QString &folder, const QString &fileName, QObject *parent)
    : QObject(parent), m_folder(folder), m_fileName(fileName)
{
    // A change to another file in the folder emits too.
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] {
        if (m_started)
            emit didUpdate();
    });
    m_look.setInterval(LookIntervalMs);
    connect(&m_look, &QTimer::timeout, this, [this] {
        // If a look takes 10 seconds, the ticks that fall meanwhile do nothing instead of queueing
        // up.
        if (!m_started || m_looking)
            return;
        m_looking = true;
        QPointer<CloudFileWatch> self(this);
        const QString path = QDir(m_folder).filePath(m_fileName);
        lookQueue()->async([self, path] {
            const bool there = QFileInfo(path).isFile();
            platform::core::dispatchAsyncMain([self, there] {
                if (!self)
                    return;
                // Cleared even when stop() came during the look; otherwise a later start() would
                // never look again.
                self->m_looking = false;
                if (there && self->m_started)
                    emit self->didUpdate();
            });
        });
    });
}

void CloudFileWatch::start()
{
    if (m_started)
        return;
    m_started = true;
    platform::core::addFileWatch(m_watcher, m_folder);
    m_look.start();
}

void CloudFileWatch::stop()
{
    if (!m_started)
        return;
    m_started = false;
    m_look.stop();
    if (!m_watcher.directories().isEmpty())
        m_watcher.removePaths(m_watcher.directories());
}

int CloudFileWatch::resultCount() const
{
    return QFileInfo(QDir(m_folder).filePath(m_fileName)).isFile() ? 1 : 0;
}
