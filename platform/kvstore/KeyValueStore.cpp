#include "platform/kvstore/KeyValueStore.h"

#include "platform/core/DiskSync.h"
#include "platform/core/FileWatch.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/StandardPaths.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QLoggingCategory>
#include <QPointer>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcKvStore, "quendel.kvstore")

namespace platform::kvstore {

namespace {

constexpr int kFormatVersion = 1;
// A writer holds the lock only for one read-merge-write; anything older belongs to a crashed process.
constexpr int kStaleLockMs = 10000;
constexpr int kLockWaitMs = 10000;
constexpr int kReloadDelayMs = 20;
// A backing that did not answer the store's first read is asked again after this long.
constexpr int kLoadRetryMs = 2000;

std::mutex g_defaultMutex;
QString g_defaultFolder;
std::shared_ptr<KeyValueStore> g_defaultStore;
bool g_defaultMade = false;
std::atomic<int> g_filePollIntervalForTesting{0};
std::function<std::shared_ptr<KeyValueBacking>()> g_defaultProvider;

QString folderLocked()
{
    const QString env = qEnvironmentVariable("QUENDEL_KVSTORE_FOLDER");
    if (!env.isEmpty())
        return env;
    if (!g_defaultFolder.isEmpty())
        return g_defaultFolder;
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/QuendelSharedStore");
}

// The store's last write may run while the program ends, after the program's own clocks are gone: it reads the
// system's.
qint64 wallClockMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

qint64 steadyClockMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The time of a change of `key` made now: later than every change of it this computer saw, whatever its clock
// says. A computer's clock behind another's would otherwise date a change made after seeing the other's before it,
// and a conflicted copy would then give the key back to the other's.
template <typename Stamps>
qint64 laterThan(const Stamps &seen, const QString &key, qint64 now)
{
    const auto it = seen.constFind(key);
    if (it == seen.cend() || *it < now)
        return now;
    return *it < std::numeric_limits<qint64>::max() ? *it + 1 : *it;
}

bool sameValue(const QVariant &a, const QVariant &b)
{
    if (a.isValid() != b.isValid())
        return false;
    return !a.isValid() || a == b;
}

} // namespace

QString KeyValueStore::defaultFolder()
{
    std::lock_guard lock(g_defaultMutex);
    return folderLocked();
}

void KeyValueStore::setDefaultFolder(const QString &folder)
{
    std::lock_guard lock(g_defaultMutex);
    g_defaultFolder = folder;
}

std::shared_ptr<KeyValueStore> KeyValueStore::defaultStore()
{
    std::lock_guard lock(g_defaultMutex);
    if (!g_defaultMade) {
        g_defaultMade = true;
        std::shared_ptr<KeyValueBacking> backing = g_defaultProvider ? g_defaultProvider() : nullptr;
        const QString file = QDir(folderLocked()).filePath(FileName);
        auto store = backing ? std::make_shared<KeyValueStore>(std::move(backing))
                             : std::make_shared<KeyValueStore>(file, pendingChangesPathFor(file));
        // Change notices belong on the main thread, whoever asked first.
        if (QCoreApplication *app = QCoreApplication::instance(); app && store->thread() != app->thread())
            store->moveToThread(app->thread());
        g_defaultStore = std::move(store);
    }
    return g_defaultStore;
}

QString KeyValueStore::pendingChangesPathFor(const QString &filePath)
{
    // Never in the shared folder, where the other computers would read the changes as theirs.
    const QString key = QString::fromLatin1(
        QCryptographicHash::hash(QFileInfo(filePath).absoluteFilePath().toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
    return QDir(core::StandardPaths::dataFolderPath()).filePath(QStringLiteral("SharedSettingsPending-%1.json").arg(key));
}

void KeyValueStore::setDefaultBackingProvider(std::function<std::shared_ptr<KeyValueBacking>()> provider)
{
    std::lock_guard lock(g_defaultMutex);
    g_defaultProvider = std::move(provider);
}

void KeyValueStore::setDefaultStore(std::shared_ptr<KeyValueStore> store)
{
    std::lock_guard lock(g_defaultMutex);
    g_defaultStore = std::move(store);
    g_defaultMade = true;
}

void KeyValueStore::replaceDefaultStore(std::shared_ptr<KeyValueStore> store)
{
    std::shared_ptr<KeyValueStore> replaced;
    {
        std::lock_guard lock(g_defaultMutex);
        replaced = std::exchange(g_defaultStore, std::move(store));
        g_defaultMade = true;
    }
    retire(std::move(replaced));
}

void KeyValueStore::retire(std::shared_ptr<KeyValueStore> store)
{
    if (!store)
        return;
    // The watch's notifier and timers live on this thread and end here; once the store belongs to no thread, no
    // change heard, retry or queued call reaches it, so its end waits for nothing more than what runs already.
    if (store->m_backing)
        store->m_backing->stopWatching();
    store->m_letGo = true;
    delete store->m_watcher;
    store->m_watcher = nullptr;
    if (store->m_reloadTimer)
        store->m_reloadTimer->stop();
    if (store->m_pollTimer)
        store->m_pollTimer->stop();
    store->moveToThread(nullptr);
    QThreadPool::globalInstance()->start([store = std::move(store)]() mutable {
        store->finishWork();
        store.reset();
    });
}

void KeyValueStore::resetDefaultStore()
{
    std::lock_guard lock(g_defaultMutex);
    g_defaultStore.reset();
    g_defaultMade = false;
}

KeyValueStore::KeyValueStore(const QString &filePath, QObject *parent) : KeyValueStore(filePath, QString(), parent)
{
}

KeyValueStore::KeyValueStore(const QString &filePath, const QString &pendingChangesPath, QObject *parent)
    : QObject(parent), m_filePath(filePath), m_pendingPath(pendingChangesPath)
{
    if (!m_pendingPath.isEmpty()) {
        const QFileInfo pending(m_pendingPath);
        m_placePath = pending.dir().filePath(pending.completeBaseName() + QStringLiteral("-place.json"));
    }
    takePlaceFromFile();
    QVariantMap values;
    Stamps stamps;
    const ReadResult r = readFile(&values, &stamps);
    if (r == ReadResult::Ok) {
        m_values = values;
        m_diskSnapshot = values;
        m_diskStamps = stamps;
        notePlace(QFileInfo(m_filePath).absolutePath());
    } else {
        noteFolderHoldingSomething(QFileInfo(m_filePath).absolutePath());
    }
    // What an earlier run could not write (the folder away, the disk full) is shown as made, and goes now.
    takePendingFromFile();
    // A missing or damaged file holds nothing more to wait for; the next write keeps a damaged one aside.
    m_loaded = true;
    m_reloadTimer = new QTimer(this);
    m_reloadTimer->setSingleShot(true);
    m_reloadTimer->setInterval(kReloadDelayMs);
    connect(m_reloadTimer, &QTimer::timeout, this, &KeyValueStore::lookAfterNotice);
    // The watch's notifier belongs to the thread the store lives on by then: a store made on a worker is handed
    // to the window's thread first, and a notifier made on the worker could not serve there.
    later([](KeyValueStore *store) { store->startWatchingFile(); });
    if (!m_pending.isEmpty())
        runInBackground(&m_writeRequested, &KeyValueStore::writePending);
}

void KeyValueStore::startWatchingFile()
{
    if (m_letGo || m_watcher)
        return;
    m_watcher = new QFileSystemWatcher(this);
    connect(m_watcher, &QFileSystemWatcher::fileChanged, m_reloadTimer, qOverload<>(&QTimer::start));
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, m_reloadTimer, qOverload<>(&QTimer::start));
    // Notices do not always come: a network share gives none for another computer's write, and the user's file
    // watches may have run out. A slow look reads the file (a small one) and renews the watch, as a notice does.
    m_pollTimer = new QTimer(this);
    const int pollMs = g_filePollIntervalForTesting.load();
    m_pollTimer->setInterval(pollMs > 0 ? pollMs : FilePollIntervalMs);
    connect(m_pollTimer, &QTimer::timeout, this, &KeyValueStore::reloadFromDisk);
    m_pollTimer->start();
    // What another writer changed since the store read the file is heard now, as a change once watched would be.
    reloadFromDisk();
}

KeyValueStore::KeyValueStore(std::shared_ptr<KeyValueBacking> backing, QObject *parent)
    : QObject(parent), m_filePath(backing->location()), m_backing(std::move(backing)),
      m_pendingPath(m_backing->pendingChangesPath())
{
    if (onWindowsThread()) {
        // A server far away, busy or holding the values for another client would hold up the window: the first
        // read is the pool's, and its values come as a server change.
        takePendingFromFile();
        runInBackground(&m_reloadRequested, &KeyValueStore::readOthersChanges);
    } else {
        QVariantMap values;
        QString why;
        if (m_backing->readAll(&values, &why)) {
            m_values = values;
            m_diskSnapshot = values;
            m_loaded = true;
        } else {
            qCWarning(lcKvStore) << "key-value store not read:" << m_filePath << why;
        }
        takePendingFromFile();
    }
    // What an earlier run could not write goes now, as a change made in this run would.
    if (!m_pending.isEmpty())
        runInBackground(&m_writeRequested, &KeyValueStore::writePending);
    // The watch starts on the thread the store lives on by then (the default store is moved to the main
    // thread after it is made); the backing reads once when it starts, so nothing written meanwhile is missed.
    later([](KeyValueStore *store) {
        if (!store->isLoaded())
            store->loadLater();
        QPointer<KeyValueStore> self(store);
        store->m_backing->watch(store, [self] {
            if (self)
                self->reloadFromDisk();
        });
    });
}

KeyValueStore::~KeyValueStore()
{
    finishWork();
}

void KeyValueStore::finishWork()
{
    {
        // A write or a read on the pool works on this store: it ends first.
        std::unique_lock lock(m_workMutex);
        m_workDone.wait(lock, [this] { return m_workRunning == 0; });
    }
    bool havePending = false;
    {
        std::lock_guard lock(m_mutex);
        havePending = !m_pending.isEmpty();
    }
    if (havePending)
        mergeWithDisk(nullptr);
}

bool KeyValueStore::isAccountAvailable() const
{
    {
        std::lock_guard lock(m_mutex);
        if (m_accountOverride)
            return *m_accountOverride;
    }
    if (m_backing)
        return m_backing->isAvailable();
    return QDir().mkpath(QFileInfo(m_filePath).absolutePath());
}

void KeyValueStore::setAccountAvailableOverride(std::optional<bool> available)
{
    std::lock_guard lock(m_mutex);
    m_accountOverride = available;
}

QVariant KeyValueStore::object(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    return m_values.value(key);
}

bool KeyValueStore::contains(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    return m_values.contains(key);
}

QString KeyValueStore::string(const QString &key) const
{
    const QVariant v = object(key);
    return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

qint64 KeyValueStore::longLong(const QString &key) const
{
    return object(key).toLongLong();
}
double KeyValueStore::doubleValue(const QString &key) const
{
    return object(key).toDouble();
}
bool KeyValueStore::boolValue(const QString &key) const
{
    return object(key).toBool();
}

QDateTime KeyValueStore::date(const QString &key) const
{
    const QVariant v = object(key);
    return v.typeId() == QMetaType::QDateTime ? v.toDateTime() : QDateTime();
}

QByteArray KeyValueStore::data(const QString &key) const
{
    const QVariant v = object(key);
    return v.typeId() == QMetaType::QByteArray ? v.toByteArray() : QByteArray();
}

QVariantList KeyValueStore::array(const QString &key) const
{
    return object(key).toList();
}
QVariantMap KeyValueStore::dictionary(const QString &key) const
{
    return object(key).toMap();
}

QVariantMap KeyValueStore::dictionaryRepresentation() const
{
    std::lock_guard lock(m_mutex);
    return m_values;
}

QStringList KeyValueStore::keys() const
{
    std::lock_guard lock(m_mutex);
    return m_values.keys();
}

void KeyValueStore::setObject(const QString &key, const QVariant &value)
{
    if (key.isEmpty())
        return;
    const bool remove = !value.isValid() || value.isNull();
    {
        std::lock_guard lock(m_mutex);
        if (remove)
            m_values.remove(key);
        else
            m_values.insert(key, value);
        m_pending.insert(key, remove ? QVariant() : value);
        // Dated now, not when the folder takes it: later than every change of the key seen, and than this
        // computer's own change still waiting should its clock have gone back.
        qint64 when = laterThan(m_diskStamps, key, wallClockMs() + m_clockSkewMs);
        when = laterThan(m_pendingStamps, key, when);
        m_pendingStamps.insert(key, when);
    }
    // The file's lock may be another process's for seconds, and its write waits for the disk: the window's
    // thread sees the new value at once and leaves the writing to the pool. Other threads return once the
    // value is written, as before.
    if (onWindowsThread()) {
        runInBackground(&m_writeRequested, &KeyValueStore::writePending);
        return;
    }
    writePending();
}

void KeyValueStore::writePending()
{
    QStringList external;
    const bool ok = mergeWithDisk(&external);
    if (!ok) {
        // A look that did not go through (the file locked, the folder away) counts as none: the next notice looks.
        std::lock_guard g(m_mutex);
        m_lastLookedAt.clear();
    }
    if (ok && !external.isEmpty())
        announce(ServerChange, external);
    // Every value was read to write ours; the notice of them goes first.
    if (ok)
        markLoaded();
}

bool KeyValueStore::onWindowsThread() const
{
    const QCoreApplication *app = QCoreApplication::instance();
    // Once the application ends there is no pool to hand work to: it is done where it is asked for.
    return app && !QCoreApplication::closingDown() && QThread::currentThread() == app->thread();
}

void KeyValueStore::runInBackground(bool *requested, void (KeyValueStore::*work)())
{
    {
        std::lock_guard lock(m_workMutex);
        if (*requested)
            return; // the one already waiting takes this change too
        *requested = true;
        ++m_workRunning;
    }
    QThreadPool::globalInstance()->start([this, requested, work] {
        {
            std::lock_guard lock(m_workMutex);
            *requested = false;
        }
        (this->*work)();
        std::lock_guard lock(m_workMutex);
        --m_workRunning;
        m_workDone.notify_all();
    });
}

void KeyValueStore::setBeforeWriteHookForTesting(std::function<void()> hook)
{
    std::lock_guard lock(m_mutex);
    m_beforeWrite = std::move(hook);
}

void KeyValueStore::setWriteStepHookForTesting(std::function<void(const char *step)> hook)
{
    std::lock_guard g(m_mutex);
    m_writeStep = std::move(hook);
}

void KeyValueStore::removeObject(const QString &key)
{
    setObject(key, QVariant());
}

bool KeyValueStore::synchronize()
{
    QStringList external;
    const bool ok = mergeWithDisk(&external);
    if (!external.isEmpty())
        announce(ServerChange, external);
    if (ok)
        markLoaded();
    return ok;
}

bool KeyValueStore::isLoaded() const
{
    std::lock_guard lock(m_mutex);
    return m_loaded;
}

void KeyValueStore::whenLoaded(std::function<void()> done)
{
    {
        std::lock_guard lock(m_mutex);
        // Those asked for before run first, in the order they were asked for.
        if (!m_loaded || !m_whenLoaded.isEmpty()) {
            m_whenLoaded.append(std::move(done));
            return;
        }
    }
    done();
}

void KeyValueStore::markLoaded()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_loaded)
            return;
        m_loaded = true;
    }
    later([](KeyValueStore *store) {
        QList<std::function<void()>> waiting;
        {
            std::lock_guard lock(store->m_mutex);
            waiting.swap(store->m_whenLoaded);
        }
        for (const auto &done : std::as_const(waiting))
            done();
    });
}

void KeyValueStore::loadLater()
{
    // The timer is the store's, on its own thread; the read itself is the pool's.
    later([](KeyValueStore *store) {
        QTimer::singleShot(kLoadRetryMs, store, [store] {
            if (!store->isLoaded())
                store->runInBackground(&store->m_reloadRequested, &KeyValueStore::readOthersChanges);
        });
    });
}

void KeyValueStore::later(std::function<void(KeyValueStore *)> work)
{
    QPointer<KeyValueStore> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, work = std::move(work)] {
            if (self)
                work(self);
        },
        Qt::QueuedConnection);
}

void KeyValueStore::injectExternalChange(ChangeReason reason, const QVariantMap &values)
{
    // Written as another device would: straight into the file, then taken in like any outside change.
    std::unique_lock fileGuard(m_fileMutex);
    if (m_backing) {
        QString why;
        if (!m_backing->update([&values](const QVariantMap &) { return values; }, &why))
            qCWarning(lcKvStore) << "injected change not written:" << why;
    } else {
        QLockFile lock(m_filePath + QStringLiteral(".lock"));
        lock.setStaleLockTime(kStaleLockMs);
        QDir().mkpath(QFileInfo(m_filePath).absolutePath());
        if (lock.tryLock(kLockWaitMs)) {
            QVariantMap disk;
            Stamps stamps;
            std::optional<QByteArray> read;
            readFile(&disk, &stamps, &read);
            const qint64 now = wallClockMs() + m_clockSkewMs;
            for (auto it = values.cbegin(); it != values.cend(); ++it) {
                if (!it.value().isValid() || it.value().isNull())
                    disk.remove(it.key());
                else
                    disk.insert(it.key(), it.value());
                stamps.insert(it.key(), laterThan(stamps, it.key(), now));
            }
            QString why;
            if (!writeFile(disk, stamps, &why, read))
                qCWarning(lcKvStore) << "injected change not written:" << why;
        }
    }
    {
        std::lock_guard lock(m_mutex);
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            dropPendingLocked(it.key());
            if (!it.value().isValid() || it.value().isNull()) {
                m_values.remove(it.key());
                m_diskSnapshot.remove(it.key());
            } else {
                m_values.insert(it.key(), it.value());
                m_diskSnapshot.insert(it.key(), it.value());
            }
        }
    }
    fileGuard.unlock();
    postExternalChange(reason, values.keys());
}

void KeyValueStore::postExternalChange(ChangeReason reason, const QStringList &changedKeys)
{
    core::NotificationCenter::defaultCenter().post(DidChangeExternallyNotification, this,
                                                   {{ChangeReasonKey, int(reason)}, {ChangedKeysKey, changedKeys}});
}

void KeyValueStore::announce(ChangeReason reason, const QStringList &keys)
{
    // Notices leave from the store's own thread and never from inside a caller's write, so an observer
    // that writes back into the store cannot re-enter it.
    later([reason, keys](KeyValueStore *store) { store->postExternalChange(reason, keys); });
}

QStringList KeyValueStore::takeExternalChangesLocked(const QVariantMap &current)
{
    QStringList external;
    QStringList all = current.keys() + m_diskSnapshot.keys();
    all.removeDuplicates();
    for (const QString &key : std::as_const(all)) {
        if (m_pending.contains(key))
            continue;
        const QVariant now = current.value(key);
        if (sameValue(now, m_diskSnapshot.value(key)))
            continue;
        external << key;
        if (now.isValid())
            m_values.insert(key, now);
        else
            m_values.remove(key);
    }
    return external;
}

void KeyValueStore::lookAgainLater()
{
    later([](KeyValueStore *self) {
        QTimer::singleShot(CopySettleMs + 100, self, [self] {
            if (!self->m_letGo)
                self->reloadFromDisk();
        });
    });
}

bool KeyValueStore::damagedForAWhile(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false; // gone meanwhile: nothing to keep aside
    const qint64 changedMs = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    if (wallClockMs() - changedMs >= CopySettleMs)
        return true;
    // Changed a moment ago by this computer's clock, or by a share's clock that is ahead of it: it counts from when
    // this store first found it so, and starts again whenever it changes.
    const QByteArray seen = QByteArray::number(quint64(st.st_ino)) + ':' + QByteArray::number(qint64(st.st_size)) +
                            ':' + QByteArray::number(qint64(st.st_mtim.tv_sec)) + '.' +
                            QByteArray::number(qint64(st.st_mtim.tv_nsec));
    std::lock_guard g(m_mutex);
    auto &[what, since] = m_damagedSeen[path];
    if (what != seen) {
        what = seen;
        since = steadyClockMs();
    }
    return steadyClockMs() - since >= CopySettleMs;
}

bool KeyValueStore::keepAside(const QString &path)
{
    {
        std::lock_guard g(m_mutex);
        m_damagedSeen.erase(path);
    }
    const QString aside =
        path + QStringLiteral(".damaged-") + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddHHmmsszzz"));
    if (!QFile::rename(path, aside)) {
        qCWarning(lcKvStore) << "damaged file could not be kept aside:" << path;
        return false;
    }
    qCWarning(lcKvStore) << "damaged file kept aside as" << aside;
    // Its observers tell the user: they hear of it on the window's thread, whichever thread found it.
    core::NotificationCenter::defaultCenter().postOnMain(FileKeptAsideNotification, this,
                                                         {{FilePathKey, path}, {KeptAsidePathKey, aside}});
    return true;
}

void KeyValueStore::takePendingFromFile()
{
    if (m_pendingPath.isEmpty())
        return;
    QFile file(m_pendingPath);
    if (!file.exists())
        return;
    QJsonParseError error;
    const QJsonDocument document =
        file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll(), &error) : QJsonDocument();
    const QJsonObject root = document.object();
    const QJsonValue changes = root.value(QStringLiteral("pending"));
    if (!document.isObject() || root.value(QStringLiteral("format")).toDouble() != kFormatVersion || !changes.isObject()) {
        file.close();
        // Kept for inspection, never written over; the user hears of it as of a damaged shared file.
        keepAside(m_pendingPath);
        return;
    }
    const QJsonObject stored = changes.toObject();
    // When each change was made; a file of an earlier program has none, and its changes are dated when written.
    const QJsonObject times = root.value(QStringLiteral("changed")).toObject();
    std::lock_guard lock(m_mutex);
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        // A null is a removal.
        const QVariant value = decodeValue(it.value());
        m_pending.insert(it.key(), value);
        const QJsonValue time = times.value(it.key());
        if (time.isDouble() && time.toDouble() > 0)
            m_pendingStamps.insert(it.key(), qint64(time.toDouble()));
        else
            m_pendingStamps.remove(it.key());
        if (value.isValid())
            m_values.insert(it.key(), value);
        else
            m_values.remove(it.key());
    }
}

namespace {

// The file system `path` lies on; none when it is not there.
std::optional<quint64> deviceOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return quint64(st.st_dev);
}

} // namespace

void KeyValueStore::takePlaceFromFile()
{
    if (m_placePath.isEmpty() || !QFileInfo::exists(m_placePath))
        return;
    QFile file(m_placePath);
    QJsonParseError error;
    const QJsonDocument document =
        file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll(), &error) : QJsonDocument();
    file.close();
    const QJsonValue device = document.object().value(QStringLiteral("device"));
    if (!document.isObject() || document.object().value(QStringLiteral("format")).toDouble() != kFormatVersion ||
        !device.isString()) {
        // Kept for inspection; the next look that finds the file writes a new one.
        keepAside(m_placePath);
        return;
    }
    bool ok = false;
    const quint64 number = device.toString().toULongLong(&ok);
    if (ok)
        m_placeDevice = number;
}

void KeyValueStore::notePlace(const QString &folder)
{
    const std::optional<quint64> device = deviceOf(folder);
    if (!device || m_placeDevice == device)
        return;
    m_placeDevice = device;
    if (m_placePath.isEmpty())
        return;
    // Written seldom (the first time, and when the folder moves to another file system), whole or not at all: lost to
    // a power cut, the next look that finds the file writes it again.
    QDir().mkpath(QFileInfo(m_placePath).absolutePath());
    QSaveFile file(m_placePath);
    const QByteArray bytes = QJsonDocument(QJsonObject{{QStringLiteral("format"), kFormatVersion},
                                                       {QStringLiteral("device"), QString::number(*device)}})
                                 .toJson(QJsonDocument::Compact);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        qCWarning(lcKvStore) << "where the shared folder lies not kept:" << m_placePath << file.errorString();
}

void KeyValueStore::noteFolderHoldingSomething(const QString &folder)
{
    // An empty mount point stands where a share not mounted would be; a folder that holds the user's other files is
    // the folder itself, before the settings file was ever written there.
    if (!m_placeDevice &&
        !QDir(folder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
        notePlace(folder);
}

bool KeyValueStore::placeIsAway(const QString &folder) const
{
    if (!m_placeDevice || QFileInfo::exists(m_filePath))
        return false;
    QString place = QFileInfo(folder).absoluteFilePath();
    for (;;) {
        if (const std::optional<quint64> device = deviceOf(place))
            return *device != *m_placeDevice;
        const QString up = QFileInfo(place).path();
        if (up == place)
            return false;
        place = up;
    }
}

void KeyValueStore::dropPendingLocked(const QString &key)
{
    m_pending.remove(key);
    m_pendingStamps.remove(key);
}

void KeyValueStore::keepPendingInFile(const QVariantMap &pending, const Stamps &stamps)
{
    if (m_pendingPath.isEmpty())
        return;
    if (pending.isEmpty()) {
        if (QFile::exists(m_pendingPath) && !QFile::remove(m_pendingPath))
            qCWarning(lcKvStore) << "pending changes not removed:" << m_pendingPath;
        return;
    }
    QJsonObject stored;
    QJsonObject times;
    for (auto it = pending.cbegin(); it != pending.cend(); ++it) {
        stored.insert(it.key(), encodeValue(it.value()));
        if (stamps.contains(it.key()))
            times.insert(it.key(), double(stamps.value(it.key())));
    }
    QDir().mkpath(QFileInfo(m_pendingPath).absolutePath());
    QSaveFile file(m_pendingPath);
    const QByteArray bytes = QJsonDocument(QJsonObject{{QStringLiteral("format"), kFormatVersion},
                                                       {QStringLiteral("pending"), stored},
                                                       {QStringLiteral("changed"), times}})
                                 .toJson(QJsonDocument::Compact);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        qCWarning(lcKvStore) << "pending changes not kept:" << m_pendingPath << file.errorString();
}

bool KeyValueStore::mergeWithBacking(QStringList *externalKeys)
{
    std::lock_guard fileGuard(m_fileMutex);
    QStringList external;
    QVariantMap written;
    QVariantMap seen;
    QString why;
    std::function<void()> hook;
    QVariantMap pendingNow;
    Stamps pendingStamps;
    {
        std::lock_guard g(m_mutex);
        hook = m_beforeWrite;
        pendingNow = m_pending;
        pendingStamps = m_pendingStamps;
    }
    // On this computer's disk first: a change the backing does not take now goes at a later start.
    keepPendingInFile(pendingNow, pendingStamps);
    if (hook)
        hook();
    const bool ok = m_backing->update(
        [&](const QVariantMap &current) {
            std::lock_guard g(m_mutex);
            seen = current;
            external = takeExternalChangesLocked(current);
            QVariantMap changes;
            for (auto it = m_pending.cbegin(); it != m_pending.cend(); ++it) {
                if (!sameValue(current.value(it.key()), it.value()))
                    changes.insert(it.key(), it.value());
            }
            written = m_pending;
            return changes;
        },
        &why);
    {
        std::lock_guard g(m_mutex);
        if (ok) {
            // `written`: the changes that were pending when the values were read, all of them now stored.
            // A key changed again meanwhile stays pending for the next write.
            for (auto it = written.cbegin(); it != written.cend(); ++it) {
                if (it.value().isValid())
                    seen.insert(it.key(), it.value());
                else
                    seen.remove(it.key());
                if (sameValue(m_pending.value(it.key()), it.value()) && m_pending.contains(it.key()))
                    dropPendingLocked(it.key());
            }
            m_diskSnapshot = seen;
            pendingNow = m_pending;
            pendingStamps = m_pendingStamps;
        } else {
            qCWarning(lcKvStore) << "key-value store not written:" << m_filePath << why;
            // What the others wrote was taken in; our own changes wait for the next write.
            for (const QString &key : std::as_const(external)) {
                if (seen.contains(key))
                    m_diskSnapshot.insert(key, seen.value(key));
                else
                    m_diskSnapshot.remove(key);
            }
        }
    }
    // What the backing took leaves the file; a change made meanwhile stays in it.
    if (ok)
        keepPendingInFile(pendingNow, pendingStamps);
    if (externalKeys)
        *externalKeys = external;
    return ok;
}

bool KeyValueStore::mergeWithDisk(QStringList *externalKeys)
{
    if (m_backing)
        return mergeWithBacking(externalKeys);
    // A file brought during the write waits beside it as a conflicted copy: the next round takes it in. A client
    // that brings one each time cannot hold the store for long; the copy is then taken at the next look.
    QStringList external;
    bool ok = false;
    for (int round = 0; round < 3; ++round) {
        QStringList keys;
        bool again = false;
        ok = mergeWithFile(&keys, &again);
        external += keys;
        if (!ok || !again)
            break;
    }
    external.removeDuplicates();
    if (externalKeys)
        *externalKeys = external;
    return ok;
}

bool KeyValueStore::mergeWithFile(QStringList *externalKeys, bool *again)
{
    std::lock_guard fileGuard(m_fileMutex);
    {
        QVariantMap pendingNow;
        Stamps pendingStamps;
        {
            std::lock_guard g(m_mutex);
            pendingNow = m_pending;
            pendingStamps = m_pendingStamps;
        }
        // On this computer's disk first: a change the shared folder does not take now (the folder away, a share
        // out of reach, a full disk) goes at a later try, or a later start.
        if (!pendingNow.isEmpty())
            keepPendingInFile(pendingNow, pendingStamps);
    }
    const QString folder = QFileInfo(m_filePath).absolutePath();
    // A share not mounted leaves its mount point in its place: a file made there would be hidden once the share is
    // back, and the change with it. The change waits on this computer's disk until the folder that held the file is
    // back. A folder removed on the file system that held it is made again, as it was.
    noteFolderHoldingSomething(folder);
    if (placeIsAway(folder)) {
        qCInfo(lcKvStore) << "the shared folder is on another file system than it was, without the file (a share not"
                          << "mounted); the change waits for it:" << folder;
        return false;
    }
    if (!QDir().mkpath(folder)) {
        qCWarning(lcKvStore) << "cannot create the shared folder" << folder;
        return false;
    }
    QLockFile lock(m_filePath + QStringLiteral(".lock"));
    lock.setStaleLockTime(kStaleLockMs);
    if (!lock.tryLock(kLockWaitMs)) {
        qCWarning(lcKvStore) << "shared store is locked by another writer:" << m_filePath << lock.error();
        return false;
    }

    QVariantMap disk;
    Stamps stamps;
    std::optional<QByteArray> read;
    const ReadResult r = readFile(&disk, &stamps, &read);
    if (r == ReadResult::Unreadable)
        return false;
    if (r == ReadResult::Damaged) {
        // A sync client that writes the file in place leaves part of it there for a moment: the change waits until
        // the file is whole, or has stayed as it is for a while.
        if (!damagedForAWhile(m_filePath)) {
            qCInfo(lcKvStore) << "shared store file cannot be read as it is now (being written?); the change waits:"
                              << m_filePath;
            lookAgainLater();
            return false;
        }
        // Keep the damaged file for inspection rather than writing over it; start again from our view.
        if (!keepAside(m_filePath))
            return false;
        std::lock_guard g(m_mutex);
        disk = m_values;
        stamps = m_diskStamps;
    }
    if (r == ReadResult::Missing) {
        // A file once seen and now away removed no setting: this store never removes the file. A sync client
        // removes it for a moment before it writes the one it brings; the change waits for it (in the pending
        // file too). Away for long (the folder gone, the file removed by hand), it is written again as last seen,
        // with its times, which tell a conflicted copy of it which changes are the later.
        std::lock_guard g(m_mutex);
        if (!m_diskSnapshot.isEmpty()) {
            const qint64 nowMs = steadyClockMs();
            if (m_missingSinceMs < 0)
                m_missingSinceMs = nowMs;
            if (nowMs - m_missingSinceMs < FileAwayGraceMs) {
                qCInfo(lcKvStore) << "shared store file away for now; the change waits for it:" << m_filePath;
                return false;
            }
            disk = m_diskSnapshot;
            stamps = m_diskStamps;
        }
    } else {
        if (r == ReadResult::Ok)
            notePlace(folder);
        std::lock_guard g(m_mutex);
        m_missingSinceMs = -1;
    }

    // A sync client that met two computers' writes keeps one as the file and the other as a conflicted copy beside
    // it: what the copy changed later than the file is taken in, as another writer's change, and the copy goes
    // once the file holds it. One that cannot be read yet waits; a damaged one is kept aside and told.
    QStringList takenCopies;
    bool copiesChangedSomething = false;
    bool copyKept = false;
    const QStringList copies = conflictedCopies();
    {
        // A copy another writer took in and removed is forgotten.
        std::lock_guard g(m_mutex);
        std::erase_if(m_copiesSeen, [&](const auto &seen) { return !copies.contains(seen.first); });
    }
    for (const QString &copy : copies) {
        QVariantMap copyValues;
        Stamps copyStamps;
        const ReadResult copyRead = readStoreFile(copy, &copyValues, &copyStamps);
        if (copyRead == ReadResult::Unreadable)
            continue;
        if (copyRead == ReadResult::Damaged) {
            // One the client is still writing is looked at again in a while.
            if (damagedForAWhile(copy))
                keepAside(copy);
            else
                copyKept = true;
            continue;
        }
        const QVariantMap valuesBefore = disk;
        const Stamps stampsBefore = stamps;
        takeConflictedCopy(copyValues, copyStamps, &disk, &stamps);
        const bool changed = disk != valuesBefore || stamps != stampsBefore;
        copiesChangedSomething |= changed;
        // A copy that brings nothing new may be this computer's own file, put down by a client that brings the other
        // file a moment later: kept for a while, it still holds this computer's changes should the file then come
        // back older and this program end before it reads it.
        std::lock_guard g(m_mutex);
        const qint64 seenSince = m_copiesSeen.try_emplace(copy, steadyClockMs()).first->second;
        if (changed || steadyClockMs() - seenSince >= CopySettleMs)
            takenCopies << copy;
        else
            copyKept = true;
    }
    // A look once its while is over lets it go.
    if (copyKept)
        lookAgainLater();

    // A file that went back to an older state of a key than this store last saw (a sync client that put a conflicted
    // copy down before the file and let it be taken in first, or that wrote over a fresh write) gives none of it
    // back: the later change stays, and goes into the file again.
    {
        std::lock_guard g(m_mutex);
        if (keepLaterThanFile(m_diskSnapshot, m_diskStamps, &disk, &stamps))
            copiesChangedSomething = true;
    }

    QStringList external;
    QVariantMap merged = disk;
    QVariantMap written; // the changes this write takes
    bool needWrite = copiesChangedSomething;
    const Stamps diskStamps = stamps;
    const qint64 now = wallClockMs() + m_clockSkewMs;
    {
        std::lock_guard g(m_mutex);
        written = m_pending;
        const auto takeTheirs = [&](const QString &key) {
            const QVariant theirs = disk.value(key);
            external << key;
            if (theirs.isValid())
                m_values.insert(key, theirs);
            else
                m_values.remove(key);
        };
        // Keys another writer changed since we last looked.
        QStringList all = disk.keys() + m_diskSnapshot.keys();
        all.removeDuplicates();
        for (const QString &key : std::as_const(all)) {
            if (!m_pending.contains(key) && !sameValue(disk.value(key), m_diskSnapshot.value(key)))
                takeTheirs(key);
        }
        for (auto it = m_pending.cbegin(); it != m_pending.cend(); ++it) {
            // A change that waited (the folder away, the file locked) is dated when it was made: another computer's
            // change of the key made later stays, and this one gives way, as a conflicted copy would be judged.
            // One kept by an earlier program has no date and is dated now.
            const auto made = m_pendingStamps.constFind(it.key());
            const qint64 when = made != m_pendingStamps.cend() ? *made : now;
            if (stamps.value(it.key(), std::numeric_limits<qint64>::min()) > when) {
                if (!sameValue(disk.value(it.key()), m_values.value(it.key())))
                    takeTheirs(it.key());
                continue;
            }
            // The change goes with its date even where the file holds its value already, or no value to remove:
            // another computer's earlier change of the key, brought later in a conflicted copy, does not win.
            if (it.value().isValid())
                merged.insert(it.key(), it.value());
            else
                merged.remove(it.key());
            stamps.insert(it.key(), laterThan(stamps, it.key(), when));
            needWrite = true;
        }
        if (r == ReadResult::Damaged)
            needWrite = true;
    }
    if (needWrite) {
        std::function<void()> hook;
        {
            std::lock_guard g(m_mutex);
            hook = m_beforeWrite;
        }
        if (hook)
            hook();
        QString why;
        if (!writeFile(merged, stamps, &why, read, again)) {
            qCWarning(lcKvStore) << "shared store not written:" << m_filePath << why;
            std::lock_guard g(m_mutex);
            m_diskSnapshot = disk;
            m_diskStamps = diskStamps;
            if (externalKeys)
                *externalKeys = external;
            return false;
        }
    }
    if (needWrite) {
        notePlace(folder);
        clearLeftovers();
    }
    // The file holds what the copies brought: they go. The names in the folder reach the disk first, as the
    // pending changes' leaving needs below.
    if (needWrite && (!takenCopies.isEmpty() || !m_pendingPath.isEmpty()))
        core::syncFolderToDisk(folder);
    for (const QString &copy : std::as_const(takenCopies)) {
        if (!QFile::remove(copy))
            qCWarning(lcKvStore) << "conflicted copy taken in, not removed:" << copy;
        std::lock_guard g(m_mutex);
        m_copiesSeen.erase(copy);
    }
    QVariantMap left;
    Stamps leftStamps;
    {
        std::lock_guard g(m_mutex);
        m_diskSnapshot = merged;
        m_diskStamps = stamps;
        // A key changed again while the file was written (on the window's thread, say) stays for the next write.
        for (auto it = written.cbegin(); it != written.cend(); ++it)
            if (m_pending.contains(it.key()) && sameValue(m_pending.value(it.key()), it.value()))
                dropPendingLocked(it.key());
        left = m_pending;
        leftStamps = m_pendingStamps;
    }
    // What the file took leaves this computer's disk; a change made meanwhile stays there.
    keepPendingInFile(left, leftStamps);
    if (externalKeys)
        *externalKeys = external;
    return true;
}

void KeyValueStore::reloadFromDisk()
{
    m_lookForced = true;
    lookAfterNotice();
}

void KeyValueStore::lookAfterNotice()
{
    if (!m_backing)
        watch();
    // A writer of this process may hold the file (or the backing) while the disk or the network takes its
    // time: the window's thread never waits for it.
    if (onWindowsThread()) {
        runInBackground(&m_reloadRequested, &KeyValueStore::readOthersChanges);
        return;
    }
    readOthersChanges();
}

void KeyValueStore::readOthersChanges()
{
    // Notices leave from the store's own thread (announce), as a change written by this process does.
    if (m_backing) {
        std::unique_lock fileGuard(m_fileMutex);
        QVariantMap current;
        QString why;
        if (!m_backing->readAll(&current, &why)) {
            fileGuard.unlock();
            if (!isLoaded()) {
                qCWarning(lcKvStore) << "key-value store not read yet:" << m_filePath << why;
                loadLater();
            }
            return;
        }
        QStringList external;
        {
            std::lock_guard g(m_mutex);
            external = takeExternalChangesLocked(current);
            for (const QString &key : std::as_const(external)) {
                if (current.contains(key))
                    m_diskSnapshot.insert(key, current.value(key));
                else
                    m_diskSnapshot.remove(key);
            }
        }
        fileGuard.unlock();
        // What waits for the first read runs after the notice of the values it brought, so a change the notice
        // shows the user is not taken in silently first.
        if (!external.isEmpty())
            announce(ServerChange, external);
        markLoaded();
        return;
    }
    bool waiting = false;
    QStringList copies;
    {
        // A notice of the folder that changed nothing the store reads (its own lock taken and let go, a write's
        // hidden file, another program's file) asks for no look: while a conflicted copy is kept for a while, the
        // store's looks would otherwise set each other off without end. A change waiting to go is tried each time.
        const bool forced = m_lookForced.exchange(false);
        copies = conflictedCopies();
        const QByteArray state = folderState(copies);
        std::lock_guard g(m_mutex);
        waiting = !m_pending.isEmpty();
        if (!forced && !waiting && state == m_lastLookedAt)
            return;
        m_lastLookedAt = state;
    }
    ++m_looks;
    // A change the folder did not take yet goes now, and so does what a conflicted copy beside the file holds: the
    // write takes in what the others wrote too.
    if (waiting || !copies.isEmpty()) {
        writePending();
        return;
    }
    // Our own writers hold the file mutex while they update the snapshot, so a file read here can never be
    // older than the snapshot it is compared with.
    std::unique_lock fileGuard(m_fileMutex);
    QVariantMap disk;
    Stamps stamps;
    const ReadResult r = readFile(&disk, &stamps);
    if (r == ReadResult::Unreadable || r == ReadResult::Damaged)
        return;
    // A file once seen and now away is no removal of every setting: it is waited for. One read again ends a time
    // away, so the next moment away has its own grace. A file gone back to an older state of a key than this store
    // saw is written again, with the later change.
    bool wentBack = false;
    {
        std::lock_guard g(m_mutex);
        if (r == ReadResult::Missing && !m_diskSnapshot.isEmpty())
            return;
        if (r == ReadResult::Ok)
            m_missingSinceMs = -1;
        QVariantMap values = disk;
        Stamps times = stamps;
        wentBack = keepLaterThanFile(m_diskSnapshot, m_diskStamps, &values, &times);
    }
    if (wentBack) {
        fileGuard.unlock();
        writePending();
        return;
    }
    QStringList external;
    {
        std::lock_guard g(m_mutex);
        QStringList all = disk.keys() + m_diskSnapshot.keys();
        all.removeDuplicates();
        for (const QString &key : std::as_const(all)) {
            const QVariant now = disk.value(key);
            if (sameValue(now, m_diskSnapshot.value(key)))
                continue;
            if (!m_pending.contains(key)) {
                external << key;
                if (now.isValid())
                    m_values.insert(key, now);
                else
                    m_values.remove(key);
            }
        }
        m_diskSnapshot = disk;
        m_diskStamps = stamps;
    }
    fileGuard.unlock();
    if (!external.isEmpty())
        announce(ServerChange, external);
}

void KeyValueStore::watch()
{
    const QString folder = QFileInfo(m_filePath).absolutePath();
    if (!QFileInfo::exists(folder))
        QDir().mkpath(folder);
    if (!m_watcher)
        return; // a store let go of hears nothing more
    const QStringList watched = m_watcher->files() + m_watcher->directories();
    if (QFileInfo::exists(folder) && !watched.contains(folder))
        addWatch(folder);
    // An atomic replace gives the file a new inode, so the file watch is renewed after every change.
    if (QFileInfo::exists(m_filePath)) {
        if (m_watcher->files().contains(m_filePath))
            m_watcher->removePath(m_filePath);
        addWatch(m_filePath);
    }
}

bool KeyValueStore::addWatch(const QString &path)
{
    if (platform::core::addFileWatch(*m_watcher, path))
        return true;
    if (!m_toldRefusedWatch) {
        m_toldRefusedWatch = true;
        qCWarning(lcKvStore).noquote() << "key-value store: the file system does not watch" << path
                                       << "(its file watches may have run out); changes from the other computers"
                                       << "are read every" << FilePollIntervalMs / 1000 << "s instead";
    }
    return false;
}

void KeyValueStore::setClockSkewForTesting(qint64 ms)
{
    m_clockSkewMs = ms;
}

void KeyValueStore::setFilePollIntervalForTesting(int ms)
{
    g_filePollIntervalForTesting = ms;
}

KeyValueStore::ReadResult KeyValueStore::readStoreFile(const QString &path, QVariantMap *values, Stamps *stamps,
                                                       std::optional<QByteArray> *read)
{
    values->clear();
    if (stamps)
        stamps->clear();
    if (read)
        read->reset();
    QFile file(path);
    if (!file.exists())
        return ReadResult::Missing;
    if (!file.open(QIODevice::ReadOnly))
        return ReadResult::Unreadable;
    const QByteArray bytes = file.readAll();
    if (read)
        *read = bytes;
    if (bytes.trimmed().isEmpty())
        return ReadResult::Missing;
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return ReadResult::Damaged;
    // A file of another layout or format number (another version on another computer) parses, yet
    // writing our view over it would lose what it holds: it is set aside as a damaged one is.
    const QJsonObject root = doc.object();
    const QJsonValue format = root.value(QStringLiteral("format"));
    const QJsonValue valuesObject = root.value(QStringLiteral("values"));
    if (!format.isDouble() || format.toDouble() != kFormatVersion || !valuesObject.isObject())
        return ReadResult::Damaged;
    const QJsonObject stored = valuesObject.toObject();
    for (auto it = stored.begin(); it != stored.end(); ++it)
        values->insert(it.key(), decodeValue(it.value()));
    // A writer that keeps no times (an earlier version) leaves none; a time that is not a number is not one.
    if (stamps) {
        const QJsonObject times = root.value(QStringLiteral("changed")).toObject();
        for (auto it = times.begin(); it != times.end(); ++it) {
            // Beyond what a double holds exactly (2^53 ms, some 285,000 years) a file says nothing sane.
            const double ms = it.value().toDouble(-1);
            if (it.value().isDouble() && std::isfinite(ms) && std::fabs(ms) <= 9007199254740992.0)
                stamps->insert(it.key(), qint64(ms));
        }
    }
    return ReadResult::Ok;
}

KeyValueStore::ReadResult KeyValueStore::readFile(QVariantMap *values, Stamps *stamps,
                                                  std::optional<QByteArray> *bytes) const
{
    return readStoreFile(m_filePath, values, stamps, bytes);
}

bool KeyValueStore::writeFile(const QVariantMap &values, const Stamps &stamps, QString *reason,
                              const std::optional<QByteArray> &read, bool *brought) const
{
    QJsonObject stored;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        stored.insert(it.key(), encodeValue(it.value()));
    QJsonObject root;
    root.insert(QStringLiteral("format"), kFormatVersion);
    root.insert(QStringLiteral("values"), stored);
    // Readers that know no times pass over them.
    if (!stamps.isEmpty()) {
        QJsonObject times;
        for (auto it = stamps.cbegin(); it != stamps.cend(); ++it)
            times.insert(it.key(), double(it.value()));
        root.insert(QStringLiteral("changed"), times);
    }
    const QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Indented);
    if (brought)
        *brought = false;

    // Written whole and on the disk beside the file first, under a hidden name sync clients leave alone; the file
    // keeps its permissions, a new one gets the user's usual ones.
    const QFileInfo info(m_filePath);
    const QString unique = QString::number(quint64(QRandomGenerator::global()->generate64()), 36);
    const QString hidden = info.absoluteDir().filePath(QStringLiteral(".%1.%2").arg(info.fileName(), unique));
    const int fd = ::open(QFile::encodeName(hidden).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        *reason = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    struct stat target;
    if (::stat(QFile::encodeName(m_filePath).constData(), &target) == 0)
        (void)::fchmod(fd, target.st_mode & 07777);
    const bool whole = core::writeAll(fd, bytes) && ::fdatasync(fd) == 0;
    const int writeError = errno;
    if (::close(fd) != 0 || !whole) {
        *reason = QString::fromLocal8Bit(std::strerror(whole ? errno : writeError));
        QFile::remove(hidden);
        return false;
    }
    std::function<void(const char *)> step;
    {
        std::lock_guard g(m_mutex);
        step = m_writeStep;
    }
    if (step)
        step("written");

    // Whole, it takes a conflicted copy's name, and then trades names with the file in one step: a file a sync client
    // brought since the read is never written over, and is a conflicted copy from that moment, which this store
    // (or another, should this process end there) takes in key by key. Ended before the trade, the copy holds
    // this store's own view, which changes nothing when taken in.
    const QString copy = info.absoluteDir().filePath(
        QStringLiteral("%1 (conflicted copy of a write %2).%3").arg(info.completeBaseName(), unique, info.suffix()));
    if (!core::moveFileDurably(hidden, copy)) {
        *reason = QString::fromLocal8Bit(std::strerror(errno));
        QFile::remove(hidden);
        return false;
    }
    switch (core::exchangeFiles(copy, m_filePath)) {
    case core::Exchange::Failed:
        // Taken in by another writer meanwhile, or the folder refused: the change waits for the next write.
        *reason = QString::fromLocal8Bit(std::strerror(errno));
        QFile::remove(copy);
        return false;
    case core::Exchange::Placed:
    case core::Exchange::Replaced:
        return true;
    case core::Exchange::Exchanged:
        break;
    }
    if (step)
        step("exchanged");
    QFile old(copy);
    const QByteArray was = old.open(QIODevice::ReadOnly) ? old.readAll() : QByteArray();
    old.close();
    if ((read && was == *read) || was.trimmed().isEmpty()) {
        QFile::remove(copy);
        return true;
    }
    qCInfo(lcKvStore) << "a file brought during the write is kept as" << copy;
    if (brought)
        *brought = true;
    return true;
}

QByteArray KeyValueStore::folderState(const QStringList &copies) const
{
    QByteArray state;
    const auto add = [&state](const QString &path) {
        state += QFile::encodeName(path);
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) == 0) {
            for (const qint64 each : {qint64(st.st_ino), qint64(st.st_size), qint64(st.st_mtim.tv_sec),
                                      qint64(st.st_mtim.tv_nsec), qint64(st.st_ctim.tv_sec), qint64(st.st_ctim.tv_nsec)})
                state += ' ' + QByteArray::number(each);
        }
        state += '\n';
    };
    add(m_filePath);
    for (const QString &copy : copies)
        add(copy);
    return state;
}

void KeyValueStore::clearLeftovers() const
{
    // A writer ended (killed, the power gone) before its hidden file took the file's name leaves it behind, and a
    // sync client may carry it to every computer. While this store holds the folder's lock no writer of this
    // computer writes one, unless it held the lock past its stale time and lost it: one as old as this is left over.
    constexpr qint64 kLeftoverMs = 10 * 60 * 1000;
    const QFileInfo info(m_filePath);
    const QDir folder = info.absoluteDir();
    const qint64 now = wallClockMs();
    const QStringList names =
        folder.entryList({QStringLiteral(".%1.*").arg(info.fileName())}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        const QFileInfo leftover(folder.filePath(name));
        if (now - leftover.lastModified().toMSecsSinceEpoch() < kLeftoverMs)
            continue;
        if (QFile::remove(leftover.filePath()))
            qCInfo(lcKvStore) << "removed what an ended write left:" << leftover.filePath();
    }
}

QStringList KeyValueStore::conflictedCopies() const
{
    // Sync clients name a copy after the file, with "conflict" in the name, and keep its extension:
    // "KeyValueStore (Ann's conflicted copy 2026-12-17).json", "KeyValueStore.sync-conflict-20261217-101010-X.json".
    const QFileInfo info(m_filePath);
    const QDir folder = info.absoluteDir();
    QStringList copies;
    const QStringList names = folder.entryList({info.completeBaseName() + QStringLiteral("*.") + info.suffix()},
                                               QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString &name : names)
        if (name != info.fileName() && name.contains(QLatin1String("conflict"), Qt::CaseInsensitive))
            copies << folder.filePath(name);
    return copies;
}

bool KeyValueStore::keepLaterThanFile(const QVariantMap &seenValues, const Stamps &seenStamps, QVariantMap *values,
                                      Stamps *stamps)
{
    // Only a key the file dates can be judged: one it holds without a time is another writer's that keeps none.
    bool kept = false;
    for (auto it = seenStamps.cbegin(); it != seenStamps.cend(); ++it) {
        const auto inFile = stamps->constFind(it.key());
        if (inFile == stamps->cend() || *inFile >= it.value())
            continue;
        stamps->insert(it.key(), it.value());
        if (seenValues.contains(it.key()))
            values->insert(it.key(), seenValues.value(it.key()));
        else
            values->remove(it.key());
        kept = true;
    }
    return kept;
}

void KeyValueStore::takeConflictedCopy(const QVariantMap &copyValues, const Stamps &copyStamps, QVariantMap *values,
                                       Stamps *stamps)
{
    QStringList keys = copyValues.keys() + copyStamps.keys();
    keys.removeDuplicates();
    for (const QString &key : std::as_const(keys)) {
        const auto copyStamp = copyStamps.constFind(key);
        if (copyStamp == copyStamps.cend()) {
            // No time to judge by: only a key the file never had, nor had removed, is taken.
            if (!values->contains(key) && !stamps->contains(key))
                values->insert(key, copyValues.value(key));
            continue;
        }
        // The later change wins; the file's own on a tie.
        if (*copyStamp <= stamps->value(key, std::numeric_limits<qint64>::min()))
            continue;
        stamps->insert(key, *copyStamp);
        if (copyValues.contains(key))
            values->insert(key, copyValues.value(key));
        else
            values->remove(key);
    }
}

QJsonValue KeyValueStore::encodeValue(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
        return QJsonValue(QJsonValue::Null);
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return QJsonValue(value.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return QJsonObject{{QStringLiteral("$real"), value.toDouble()}};
    case QMetaType::QDateTime:
        return QJsonObject{{QStringLiteral("$date"), value.toDateTime().toUTC().toString(Qt::ISODateWithMs)}};
    case QMetaType::QByteArray:
        return QJsonObject{{QStringLiteral("$data"), QString::fromLatin1(value.toByteArray().toBase64())}};
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        QJsonArray a;
        for (const QVariant &v : value.toList())
            a.append(encodeValue(v));
        return a;
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        const QVariantMap m = value.toMap();
        QJsonObject o;
        for (auto it = m.cbegin(); it != m.cend(); ++it)
            o.insert(it.key(), encodeValue(it.value()));
        // A dictionary that would read back as a tagged value is wrapped once more.
        if (o.size() == 1 && o.begin().key().startsWith(QLatin1Char('$')))
            return QJsonObject{{QStringLiteral("$dict"), o}};
        return o;
    }
    default:
        return value.toString();
    }
}

QVariant KeyValueStore::decodeValue(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return QVariant();
    case QJsonValue::Bool:
        return value.toBool();
    case QJsonValue::Double: {
        const QVariant v = value.toVariant();
        if (v.typeId() == QMetaType::LongLong || v.typeId() == QMetaType::Int)
            return v.toLongLong();
        return value.toDouble();
    }
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Array: {
        QVariantList list;
        for (const QJsonValue &v : value.toArray())
            list.append(decodeValue(v));
        return list;
    }
    case QJsonValue::Object: {
        const QJsonObject o = value.toObject();
        if (o.size() == 1) {
            const QString tag = o.begin().key();
            const QJsonValue inner = o.begin().value();
            if (tag == QLatin1String("$real"))
                return inner.toDouble();
            if (tag == QLatin1String("$date"))
                return QDateTime::fromString(inner.toString(), Qt::ISODateWithMs).toUTC();
            if (tag == QLatin1String("$data"))
                return QByteArray::fromBase64(inner.toString().toLatin1());
            if (tag == QLatin1String("$dict")) {
                QVariantMap m;
                const QJsonObject d = inner.toObject();
                for (auto it = d.begin(); it != d.end(); ++it)
                    m.insert(it.key(), decodeValue(it.value()));
                return m;
            }
        }
        QVariantMap m;
        for (auto it = o.begin(); it != o.end(); ++it)
            m.insert(it.key(), decodeValue(it.value()));
        return m;
    }
    }
    return QVariant();
}

} // namespace platform::kvstore
