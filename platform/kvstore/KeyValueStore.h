#pragma once

#include <QDateTime>
#include <QHash>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <condition_variable>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class QFileSystemWatcher;
class QTimer;

namespace platform::kvstore {

// Posted on the default notification centre, object = the store, when values arrive from elsewhere
// (another process or device writing the shared file). Delivered on the thread the store lives on.
inline const QString DidChangeExternallyNotification = QStringLiteral("KeyValueStoreDidChangeExternallyNotification");
// userInfo: the reason (an int, see ChangeReason) and the list of changed keys (QStringList).
// Posted (object: the store) when the file could not be used and was kept aside; the user info holds the
// file's path and the path it was kept as.
inline const QString FileKeptAsideNotification = QStringLiteral("KeyValueStoreFileKeptAsideNotification");
inline const QString FilePathKey = QStringLiteral("KeyValueStoreFilePathKey");
inline const QString KeptAsidePathKey = QStringLiteral("KeyValueStoreKeptAsidePathKey");
inline const QString ChangeReasonKey = QStringLiteral("KeyValueStoreChangeReasonKey");
inline const QString ChangedKeysKey = QStringLiteral("KeyValueStoreChangedKeysKey");

enum ChangeReason : int {
    ServerChange = 0,
    InitialSyncChange = 1,
    QuotaViolationChange = 2,
    AccountChange = 3,
};

// Where a store keeps its values when they do not live in the shared folder's file: a service of the user's
// account. One row per key, so two writers that change different keys never lose each other's changes.
class KeyValueBacking
{
public:
    virtual ~KeyValueBacking() = default;
    // Every key with its value.
    virtual bool readAll(QVariantMap *values, QString *reason) = 0;
    // In one step: reads every value, asks `changes` what to write (key -> value; an invalid value removes
    // the key) and writes it, telling the account's other writers of the change.
    virtual bool update(const std::function<QVariantMap(const QVariantMap &current)> &changes, QString *reason) = 0;
    // Starts calling `changed` on `context`'s thread whenever another writer may have changed the values, and
    // once as soon as it watches (for what was written before). Called on `context`'s thread.
    virtual void watch(QObject *context, std::function<void()> changed) = 0;
    // Stops calling `changed`; called on the watching thread. Nothing the backing holds is written or dropped.
    virtual void stopWatching() {}
    // Whether there is an account to keep the values for.
    virtual bool isAvailable() const = 0;
    // A name for logs and tests in place of the file's path.
    virtual QString location() const = 0;
    // A file of this computer's own where the store keeps the changes the backing has not taken yet, so that
    // they outlive the program; none when empty.
    virtual QString pendingChangesPath() const { return {}; }
};

// A small typed key-value store shared by the user's computers: one JSON file in a folder that every
// device of the user sees. Values are strings, integers, reals, bools, dates, data, lists and
// dictionaries of those. A change made on the window's thread is seen at once and written a moment later on
// Qt's global pool; on any other thread it is written before the call returns. A write takes a lock file,
// reads what others wrote meanwhile, merges its own changes key by key and replaces the file atomically, so
// two processes writing at the same time never lose each other's keys.
class KeyValueStore : public QObject
{
    Q_OBJECT
public:
    // The folder the default store lives in: $QUENDEL_KVSTORE_FOLDER, else the folder set through
    // setDefaultFolder(), else "QuendelSharedStore" under the user's data home.
    static QString defaultFolder();
    static void setDefaultFolder(const QString &folder);
    static inline const QString FileName = QStringLiteral("KeyValueStore.json");

    // The process-wide store, created on first use: on the backing the provider gives, when one is set and
    // gives one, else in defaultFolder(). Null after setDefaultStore(nullptr).
    static std::shared_ptr<KeyValueStore> defaultStore();
    static void setDefaultBackingProvider(std::function<std::shared_ptr<KeyValueBacking>()> provider);
    static void setDefaultStore(std::shared_ptr<KeyValueStore> store);
    // Puts `store` in place of the default store, as a change of account does; the store replaced ends as retire()
    // says. Called on the thread the default store lives on.
    static void replaceDefaultStore(std::shared_ptr<KeyValueStore> store);
    // Lets go of a store no longer used, called on the thread it lives on (the window's). Its last work (a write that
    // waits for a busy disk or a server gone silent, the changes it still holds) may take up to a server's reply time:
    // it is done on the pool, as the store's writes are, and the store ends there. The store hears nothing more.
    static void retire(std::shared_ptr<KeyValueStore> store);
    // Forgets any store set or made, so the next defaultStore() makes a new one.
    static void resetDefaultStore();
    // Where a store in the file `filePath` keeps the changes the file has not taken yet: a file of this computer's own,
    // in the program's data folder, one for each shared file.
    static QString pendingChangesPathFor(const QString &filePath);

    explicit KeyValueStore(const QString &filePath, QObject *parent = nullptr);
    // A store in a file that keeps the changes the file has not taken yet in `pendingChangesPath`, a file of this
    // computer's own, so that they outlive the program.
    KeyValueStore(const QString &filePath, const QString &pendingChangesPath, QObject *parent = nullptr);
    // A store whose values live in `backing` instead of a file; filePath() names the backing's location.
    explicit KeyValueStore(std::shared_ptr<KeyValueBacking> backing, QObject *parent = nullptr);
    std::shared_ptr<KeyValueBacking> backing() const { return m_backing; }
    ~KeyValueStore() override;

    QString filePath() const { return m_filePath; }

    // An "account" is available when the shared folder exists or can be made. Tests may force the answer.
    bool isAccountAvailable() const;
    void setAccountAvailableOverride(std::optional<bool> available);

    // Reads give an invalid QVariant (or the type's zero) for a missing key.
    QVariant object(const QString &key) const;
    bool contains(const QString &key) const;
    QString string(const QString &key) const;
    qint64 longLong(const QString &key) const;
    double doubleValue(const QString &key) const;
    bool boolValue(const QString &key) const;
    QDateTime date(const QString &key) const;
    QByteArray data(const QString &key) const;
    QVariantList array(const QString &key) const;
    QVariantMap dictionary(const QString &key) const;
    QVariantMap dictionaryRepresentation() const;
    QStringList keys() const;

    // An invalid or null QVariant removes the key.
    void setObject(const QString &key, const QVariant &value);
    void setString(const QString &key, const QString &value) { setObject(key, value); }
    void setLongLong(const QString &key, qint64 value) { setObject(key, value); }
    void setDouble(const QString &key, double value) { setObject(key, value); }
    void setBool(const QString &key, bool value) { setObject(key, value); }
    void removeObject(const QString &key);

    // Writes any change still pending (after a failed write) and takes in what others wrote; changes
    // found are announced as a server change. False when the shared file cannot be read or written.
    bool synchronize();

    // Whether the store holds what its file or backing held: a file is read when the store is made, and so is a
    // backing off the window's thread. On the window's thread a backing (a server that may be slow or stand still)
    // is read in the background, tried again until it answers; its values are then announced as a server change.
    bool isLoaded() const;
    // Runs `done` on the store's thread once the store is loaded: at once when it is. What decides from the values
    // whether to write (a key missing here may only not be read yet) waits for it this way. Called on the store's
    // thread; `done` goes with the store when it never loads.
    void whenLoaded(std::function<void()> done);

    // Tests and callers that learn of a change out of band: applies `values` (invalid = removed) as if
    // another device had written them, then announces them with the given reason.
    void injectExternalChange(ChangeReason reason, const QVariantMap &values);
    // Announces a change without touching any value (account change, quota violation, initial sync).
    void postExternalChange(ChangeReason reason, const QStringList &changedKeys);

    // The encoding of one value in the file, exposed for tests and tools.
    static QJsonValue encodeValue(const QVariant &value);
    static QVariant decodeValue(const QJsonValue &value);

    // Runs before each write of the shared file or the backing, on the writing thread, while the writer
    // holds the file: tests make the disk slow with it.
    void setBeforeWriteHookForTesting(std::function<void()> hook);
    // Runs at each step of a write of the shared file ("written": the new file whole beside it; "exchanged": the
    // new file in its place), on the writing thread: tests end the process there.
    void setWriteStepHookForTesting(std::function<void(const char *step)> hook);

    // How often a store in a file reads it again with no notice from the file system: a network share gives none
    // for another computer's writes, and the user's file watches can run out (a sync client takes many).
    static constexpr int FilePollIntervalMs = 60'000;
    // How long a file once seen may be away before a change is written without it: a sync client removes it for
    // a moment before it writes the one it brings, and a write in that moment would be taken for the newer file.
    static constexpr int FileAwayGraceMs = 30'000;
    // How long a conflicted copy that brings nothing new stays beside the file before it goes.
    static constexpr int CopySettleMs = 2'000;
    // Tests: another interval for the stores made afterwards (0: the usual one).
    static void setFilePollIntervalForTesting(int ms);
    // Tests: this store's computer's clock is `ms` ahead of the others' (behind when negative).
    void setClockSkewForTesting(qint64 ms);
    // Tests: how many times a store in a file looked at its folder for others' changes.
    int looksForTesting() const { return m_looks; }

private:
    enum class ReadResult { Ok, Missing, Damaged, Unreadable };
    // When each key was last changed or removed, in ms since the epoch by the writer's clock: what tells which of
    // two computers' changes is the later when a sync client kept one of their files as a conflicted copy.
    using Stamps = QHash<QString, qint64>;
    // `bytes`, when asked for: what the file held as read; none when there was no file.
    static ReadResult readStoreFile(const QString &path, QVariantMap *values, Stamps *stamps,
                                    std::optional<QByteArray> *bytes = nullptr);
    ReadResult readFile(QVariantMap *values, Stamps *stamps = nullptr, std::optional<QByteArray> *bytes = nullptr) const;
    // Writes the file in place of the one read as `read` (none: no file then). A file a sync client brought since
    // is never written over: it is kept beside as a conflicted copy, and `brought` says so, for the caller to take
    // it in.
    bool writeFile(const QVariantMap &values, const Stamps &stamps, QString *reason,
                   const std::optional<QByteArray> &read, bool *brought = nullptr) const;
    // The conflicted copies of the file a sync client left beside it, in the order of their names.
    QStringList conflictedCopies() const;
    // Puts back into `values` each key the file dates earlier than this store last saw it (`seenValues` at
    // `seenStamps`); whether there was one.
    static bool keepLaterThanFile(const QVariantMap &seenValues, const Stamps &seenStamps, QVariantMap *values,
                                  Stamps *stamps);
    // Takes into `values` what a conflicted copy changed later than they did.
    static void takeConflictedCopy(const QVariantMap &copyValues, const Stamps &copyStamps, QVariantMap *values,
                                   Stamps *stamps);
    // Lock, read, merge pending, write; returns keys changed by others since our last look.
    bool mergeWithDisk(QStringList *externalKeys);
    // One read and write of the file; `again` when a file brought during the write waits to be taken in.
    bool mergeWithFile(QStringList *externalKeys, bool *again);
    bool mergeWithBacking(QStringList *externalKeys);
    // Compares what the other writers left (`current`) with what we last saw, takes in their changes and
    // returns the keys they changed; the caller holds m_mutex.
    QStringList takeExternalChangesLocked(const QVariantMap &current);
    // A look at the file (or the backing) whatever its folder's state: the slow look, the look at the end of a
    // conflicted copy's while, a backing's notice. Called on the store's thread; the reading itself never runs on the
    // window's thread.
    void reloadFromDisk();
    // The look a notice of the file or its folder asks for: none when nothing the store reads changed there since
    // the last look that went through.
    void lookAfterNotice();
    // What the store reads in its folder, as the file system tells it (which file stands at each name, its size and
    // times): the file and its conflicted copies `copies`.
    QByteArray folderState(const QStringList &copies) const;
    void readOthersChanges();
    // Called once the store has taken in every value of its backing; on any thread.
    void markLoaded();
    // The changes a backing has not taken yet, kept in the backing's pending file: taken back when the store is made
    // (a damaged file is kept aside and told), written before each write to the backing, removed once it took
    // them all. The callers hold m_fileMutex, or are the constructor.
    void takePendingFromFile();
    void keepPendingInFile(const QVariantMap &pending, const Stamps &stamps);
    // Forgets the pending change of `key` once written or given way; the caller holds m_mutex.
    void dropPendingLocked(const QString &key);
    // A file that cannot be read is renamed aside for inspection, never written over, and its observers are told;
    // false when it could not be moved.
    bool keepAside(const QString &path);
    // Whether a file that does not read as a store file stays so: one changed a while ago, or seen unchanged for a
    // while. Until then it may be one a sync client is still writing in place.
    bool damagedForAWhile(const QString &path);
    // A look in a while, when what is found now may have settled (a copy kept for a while, a file being written).
    void lookAgainLater();
    // Removes the hidden files writes that ended half-way left beside the file; the caller holds the folder's lock.
    void clearLeftovers() const;
    // The file system the folder lay on when it last held the file (its device), kept on this computer's disk beside
    // the pending file, so that a later run knows it too: a folder on another file system that lacks the file is a
    // share not mounted, whose mount point stands in its place, not the folder. The callers hold m_fileMutex, or are
    // the constructor.
    void takePlaceFromFile();
    void notePlace(const QString &folder);
    // Notes the folder's file system before the file was seen, where none is known yet and the folder holds something.
    void noteFolderHoldingSomething(const QString &folder);
    // Whether `folder` (or, gone, the nearest folder on its way that is there) lies on another file system than the
    // one that last held the file, and the file is not there.
    bool placeIsAway(const QString &folder) const;
    // The first read of a backing failed: it is tried again a little later, on the pool.
    void loadLater();
    // Runs `work` on the store's thread once the caller's call is over, unless the store is gone by then.
    void later(std::function<void(KeyValueStore *)> work);
    void watch();
    // Adds `path` to the file's watch; false (told once in the log) when the file system refuses it.
    bool addWatch(const QString &path);
    // Starts the file's watch on the thread the store lives on, and reads the file again.
    void startWatchingFile();
    // What the store's end waits for: the work running on the pool, then the changes not written yet.
    void finishWork();
    // On the window's thread a change is written, and others' changes read, on Qt's global pool (which the
    // application waits for at its end); these keep one of each waiting at most and count those running.
    bool onWindowsThread() const;
    void runInBackground(bool *requested, void (KeyValueStore::*work)());
    void writePending();
    void announce(ChangeReason reason, const QStringList &keys);

    QString m_filePath;
    std::shared_ptr<KeyValueBacking> m_backing;
    QString m_pendingPath; // the backing's pending file; empty without one
    QString m_placePath;   // where the folder's file system is kept; empty without a pending file
    std::optional<quint64> m_placeDevice; // the file system that last held the file; none before it was seen
    mutable std::mutex m_mutex; // guards the maps below
    std::mutex m_fileMutex;     // one reader or writer of the shared file at a time in this process
    QVariantMap m_values;       // what this process sees
    QVariantMap m_diskSnapshot; // the file as last read or written by us
    Stamps m_diskStamps;                 // the file's times of change, as last read or written by us
    qint64 m_missingSinceMs = -1;        // when the file once seen was first found away; -1: not away
    std::atomic<qint64> m_clockSkewMs{0};
    std::atomic<int> m_looks{0};
    std::atomic<bool> m_lookForced{true}; // the next look reads whatever the folder's state; not only a notice asked
    QByteArray m_lastLookedAt;            // the folder's state at the last look; guarded by m_mutex
    std::map<QString, qint64> m_copiesSeen; // each conflicted copy kept for now, and since when (steady ms)
    // each file found unreadable a moment after it changed: how it was (inode, size, time), and since when (steady
    // ms); guarded by m_mutex
    std::map<QString, std::pair<QByteArray, qint64>> m_damagedSeen;
    QVariantMap m_pending;      // our changes not yet on disk; invalid QVariant = removal
    // When each of them was made, by this computer's clock and later than every change of its key the store saw: a
    // change kept while the folder was away is judged by it against the others' changes made meanwhile.
    Stamps m_pendingStamps;
    bool m_loaded = false;
    QList<std::function<void()>> m_whenLoaded; // waiting for the first read; run on the store's thread
    std::optional<bool> m_accountOverride;
    QFileSystemWatcher *m_watcher = nullptr;
    bool m_letGo = false; // retired: it watches nothing more
    bool m_toldRefusedWatch = false;
    QTimer *m_reloadTimer = nullptr;
    QTimer *m_pollTimer = nullptr; // reads the file again with no notice; a store in a file only
    std::function<void()> m_beforeWrite; // guarded by m_mutex
    std::function<void(const char *)> m_writeStep; // guarded by m_mutex
    std::mutex m_workMutex;              // guards the three below
    std::condition_variable m_workDone;
    int m_workRunning = 0;
    bool m_writeRequested = false;
    bool m_reloadRequested = false;
};

} // namespace platform::kvstore
