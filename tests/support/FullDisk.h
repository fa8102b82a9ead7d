#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace quendel::test {

// A disk that fills up under the SQLite files of one folder or store: once filled, the files whose names begin
// with the given path take a number of further writes, then every write fails as a full disk's does
// (SQLITE_FULL), until the disk is freed again. It is the process's default SQLite file layer once installed,
// and passes everything else through to the one it replaced, so it stands under every store of the process
// (opened before or after) without any of them knowing.
class FullDisk
{
public:
    static FullDisk &instance()
    {
        static FullDisk disk;
        return disk;
    }

    // Writes to the files under `path` fail after `allowedWrites` more of them.
    void fill(const QString &path, int allowedWrites)
    {
        std::lock_guard lock(m_mutex);
        m_path = QFile::encodeName(path);
        m_allowed.store(allowedWrites);
        m_full.store(true);
    }

    void free()
    {
        m_full.store(false);
        std::lock_guard lock(m_mutex);
        m_path.clear();
    }

    // The writes refused since the last time this was asked.
    int takeRefusedWrites() { return m_refused.exchange(0); }

private:
    struct File
    {
        sqlite3_file base;
        sqlite3_file *real;
        const char *name; // SQLite keeps it valid until the file is closed
    };

    FullDisk()
    {
        m_real = sqlite3_vfs_find(nullptr);
        m_vfs = *m_real;
        m_vfs.zName = "quendel-test-full-disk";
        m_vfs.szOsFile = int(sizeof(File)) + m_real->szOsFile;
        m_vfs.pAppData = this;
        m_vfs.xOpen = &FullDisk::open;
        m_methods.iVersion = 3;
        m_methods.xClose = [](sqlite3_file *f) { return realOf(f)->pMethods->xClose(realOf(f)); };
        m_methods.xRead = [](sqlite3_file *f, void *buffer, int amount, sqlite3_int64 offset) {
            return realOf(f)->pMethods->xRead(realOf(f), buffer, amount, offset);
        };
        m_methods.xWrite = [](sqlite3_file *f, const void *buffer, int amount, sqlite3_int64 offset) {
            if (instance().refuses(reinterpret_cast<File *>(f)->name))
                return SQLITE_FULL;
            return realOf(f)->pMethods->xWrite(realOf(f), buffer, amount, offset);
        };
        m_methods.xTruncate = [](sqlite3_file *f, sqlite3_int64 size) {
            return realOf(f)->pMethods->xTruncate(realOf(f), size);
        };
        m_methods.xSync = [](sqlite3_file *f, int flags) { return realOf(f)->pMethods->xSync(realOf(f), flags); };
        m_methods.xFileSize = [](sqlite3_file *f, sqlite3_int64 *size) {
            return realOf(f)->pMethods->xFileSize(realOf(f), size);
        };
        m_methods.xLock = [](sqlite3_file *f, int level) { return realOf(f)->pMethods->xLock(realOf(f), level); };
        m_methods.xUnlock = [](sqlite3_file *f, int level) { return realOf(f)->pMethods->xUnlock(realOf(f), level); };
        m_methods.xCheckReservedLock = [](sqlite3_file *f, int *out) {
            return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out);
        };
        m_methods.xFileControl = [](sqlite3_file *f, int op, void *arg) {
            return realOf(f)->pMethods->xFileControl(realOf(f), op, arg);
        };
        m_methods.xSectorSize = [](sqlite3_file *f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); };
        m_methods.xDeviceCharacteristics = [](sqlite3_file *f) {
            return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f));
        };
        // Shared memory is asked for only of files whose layer below has it (version 2 and on).
        m_methods.xShmMap = [](sqlite3_file *f, int page, int size, int extend, void volatile **out) {
            return realOf(f)->pMethods->xShmMap(realOf(f), page, size, extend, out);
        };
        m_methods.xShmLock = [](sqlite3_file *f, int offset, int n, int flags) {
            return realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags);
        };
        m_methods.xShmBarrier = [](sqlite3_file *f) { realOf(f)->pMethods->xShmBarrier(realOf(f)); };
        m_methods.xShmUnmap = [](sqlite3_file *f, int remove) {
            return realOf(f)->pMethods->xShmUnmap(realOf(f), remove);
        };
        // The layer below may lack the calls of memory-mapped reads; SQLite then reads as without them.
        m_methods.xFetch = [](sqlite3_file *f, sqlite3_int64 offset, int amount, void **out) {
            if (realOf(f)->pMethods->iVersion < 3) {
                *out = nullptr;
                return SQLITE_OK;
            }
            return realOf(f)->pMethods->xFetch(realOf(f), offset, amount, out);
        };
        m_methods.xUnfetch = [](sqlite3_file *f, sqlite3_int64 offset, void *page) {
            if (realOf(f)->pMethods->iVersion < 3)
                return SQLITE_OK;
            return realOf(f)->pMethods->xUnfetch(realOf(f), offset, page);
        };
        sqlite3_vfs_register(&m_vfs, 1);
    }

    static sqlite3_file *realOf(sqlite3_file *f) { return reinterpret_cast<File *>(f)->real; }

    static int open(sqlite3_vfs *vfs, const char *name, sqlite3_file *f, int flags, int *outFlags)
    {
        FullDisk &disk = *static_cast<FullDisk *>(vfs->pAppData);
        File *file = reinterpret_cast<File *>(f);
        file->real = reinterpret_cast<sqlite3_file *>(file + 1);
        file->name = name;
        file->base.pMethods = nullptr;
        const int rc = disk.m_real->xOpen(disk.m_real, name, file->real, flags, outFlags);
        if (rc != SQLITE_OK) {
            if (file->real->pMethods)
                file->real->pMethods->xClose(file->real);
            return rc;
        }
        file->base.pMethods = &disk.m_methods;
        return SQLITE_OK;
    }

    bool refuses(const char *name)
    {
        if (!m_full.load() || !name)
            return false;
        {
            std::lock_guard lock(m_mutex);
            if (m_path.isEmpty() || std::strncmp(name, m_path.constData(), size_t(m_path.size())) != 0)
                return false;
        }
        if (m_allowed.fetch_sub(1) > 0)
            return false;
        m_refused.fetch_add(1);
        return true;
    }

    sqlite3_vfs *m_real = nullptr;
    sqlite3_vfs m_vfs{};
    sqlite3_io_methods m_methods{};
    std::mutex m_mutex;
    QByteArray m_path;
    std::atomic<bool> m_full{false};
    std::atomic<int> m_allowed{0};
    std::atomic<int> m_refused{0};
};

} // namespace quendel::test
