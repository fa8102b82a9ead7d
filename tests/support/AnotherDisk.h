#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace quendel::test {

// An empty folder on another file system than `near` (the memory-backed one), for what must cross disks: a
// shared folder or a backup on a second disk. Not valid where the machine has no second file system.
class FolderOnAnotherDisk
{
public:
    explicit FolderOnAnotherDisk(const QString &near) : m_folder(QStringLiteral("/dev/shm/quendel-XXXXXX"))
    {
        struct stat here {}, there {};
        m_valid = m_folder.isValid() && ::stat(QFile::encodeName(near).constData(), &here) == 0
                  && ::stat(QFile::encodeName(m_folder.path()).constData(), &there) == 0 && here.st_dev != there.st_dev;
    }
    bool isValid() const { return m_valid; }
    QString path() const { return m_folder.path(); }
    QString filePath(const QString &name) const { return m_folder.filePath(name); }

private:
    QTemporaryDir m_folder;
    bool m_valid = false;
};

} // namespace quendel::test
