#pragma once

#include "platform/core/QDError.h"
#include "platform/store/TransactionLog.h"
#include "platform/store/UbiquityOptions.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <deque>
#include <map>
#include <limits>
#include <set>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <ctime>

namespace platform::core {
class DispatchQueue;
}

namespace platform::store {

class Connection;
class ManagedObject;
class ManagedObjectContext;
class ManagedObjectModel;
class SqliteStore;
class StoreCoordinator;
struct SaveChanges;

// What one pass of the importer did and what it left alone.
struct UbiquitousImportReport
{
    int logsApplied = 0;
    int entriesApplied = 0;  // entries that changed at least one value or deleted a record
    int partialFiles = 0;    // still being written (temporary names)
    int hiddenFiles = 0;
    int conflictedFiles = 0; // copies a file-sync client made of a file changed on two machines
    int foreignFiles = 0;    // not a log, damaged, wrong checksum or an unknown version
    int failedLogs = 0;      // whole logs the store could not take; tried again on the next pass
    int refusedLogs = 0;     // whole logs that no store may take as they are (values the model cannot hold, a
                             // changed identity, a clock far ahead); left alone, looked at again on the next pass
    int awaitedLogs = 0;     // numbers missing between a computer's logs, waited for (not yet long)
    int missingLogs = 0;     // numbers missing for longer than MissingLogPatienceMs: each is also a problem
    QStringList problems;    // "<path>: <why>", one per file left alone
    // Of those, what a user must hear of: changes that will not arrive unless someone acts (conflicted copies,
    // refused logs, logs missing for long, a second store under this computer's name).
    QStringList attention;

    int skippedFiles() const { return partialFiles + hiddenFiles + conflictedFiles + foreignFiles; }
};

// The shared mode of one coordinator's store (see UbiquityOptions). The coordinator makes it when the store
// is added with ubiquity options and hands it every save.
//
// Saves: each save of shared records writes one transaction log into this device's folder of the content,
// inside the save's transaction (a log that cannot be written fails the save; a save that then fails to
// commit takes its log back). Every changed property is stamped with the save's clock in the store file.
// The log is as durable as the save it records, no more: nothing waits for the disk (the store's saves
// do not either), the log is written inside the transaction as a file without a name (under a hidden
// temporary name where the file system has no such files) and named once the save has committed, and its
// bytes ride in the store's outbox table in the save's own transaction, with its number and clock (the
// bookkeeping takes those only when an outbox row goes, so a save writes no page of it). The outbox keeps them for OutboxKeepMs, longer than the system takes to write a file out; the
// next open writes again, from there, every log that a crash lost, cut short or left unnamed, and throws away
// the temporary logs of saves that never committed.
//
// Imports: the logs of the other devices' folders, in number order per device, each with its stamps and the
// note that it was applied in a savepoint of its own (several logs share a transaction, so a log the store
// cannot take is rolled back alone). Per property the greatest (clock, device) wins, whatever order
// logs arrive in. A deletion leaves a tombstone, and a record once deleted stays deleted: later edits of it
// are dropped, because an edit log carries only the changed values and could not bring the record back whole.
// Imported deletions do not cascade: they only cut the record's relationships, as the deleting device logged
// its own cascaded deletions. A relationship naming a record not yet imported is kept pending and set when
// that record arrives.
//
// The importer's bookkeeping (which logs are applied, the stamps, the pending relationships) lives in the
// store file itself, in the same transaction as the changes: it can never disagree with the records, and a
// store rebuilt from the logs or put back from a copy brings its own bookkeeping along.
class UbiquitousStore
{
public:
    UbiquitousStore(StoreCoordinator &coordinator, SqliteStore &store, UbiquityOptions options);
    ~UbiquitousStore();
    UbiquitousStore(const UbiquitousStore &) = delete;
    UbiquitousStore &operator=(const UbiquitousStore &) = delete;

    // Makes the bookkeeping tables and reads where this device's numbering and clock stand.
    bool open(platform::core::QDError *error);

    const UbiquityOptions &options() const { return m_options; }
    // <container>/QuendelLogs/<content name>
    static QString contentPath(const UbiquityOptions &options);
    QString contentPath() const { return contentPath(m_options); }
    QString deviceLogsPath() const;
    HybridLogicalClock &clock() { return m_clock; }

    // The save hook, called inside the save's transaction before its rows are written. loggedNumber receives
    // the number of the log it wrote (0 for none), for saveEnded once the transaction has ended.
    bool recordSave(Connection &c, ManagedObjectContext *context, const std::vector<ManagedObject *> &inserted,
                    const std::vector<ManagedObject *> &updated, const std::vector<ManagedObject *> &deleted,
                    qint64 *loggedNumber, platform::core::QDError *error);
    // The log of a save that committed goes to the folder on the publisher's queue; that of a save that did not
    // is taken back.
    void saveEnded(qint64 loggedNumber, bool committed);
    // Waits until the logs of the saves that ended so far are out, or the publisher has given up on them for now
    // (the folder is away, refuses them, or holds content of another generation).
    void waitForPublishing();
    // How far ahead of this computer's clock a log's clock may be. A computer whose clock is a year wrong (in
    // either direction) still exchanges logs with one whose clock is right; a clock further ahead is refused.
    static constexpr qint64 MaximumClockLeadMs = 1000LL * 86'400'000;
    // Why no store may take the log as it is (values the model cannot hold, a changed identity, a clock far
    // from this computer's), or empty. The log must have been read with its values encoded.
    static QString whyRefused(const TransactionLog &log, const ManagedObjectModel &model, qint64 nowMs);
    // How long a number missing between another computer's logs is waited for before it is said missing.
    static constexpr qint64 MissingLogPatienceMs = 10 * 60 * 1000;
    // How long the outbox keeps a published log's bytes.
    static constexpr qint64 OutboxKeepMs = 120000;

    // Applies every log of the other devices not applied yet (with includeOwnDevice, this device's too, as a
    // rebuild does), then posts the did-import notice. Runs on the caller's thread through a private context
    // of its own; call it off the main thread (importAsync does).
    UbiquitousImportReport importNow(bool includeOwnDevice = false, platform::core::QDError *error = nullptr);
    // Queues importNow on the importer's own queue.
    void importAsync();
    // Waits until the imports queued so far have run.
    void waitForImports();
    UbiquitousImportReport lastImportReport() const;
    // Whether the first import has run and posted its initial-import notice (a rebuild runs it while the store
    // is added).
    bool initialImportAnnounced() const;

    // Looks at the container, its identity file and the content's logs folder, and posts will-change and
    // did-change when one of them came, went or changed since the last look; content of another generation
    // than this store's (reset by another computer, also while this one was closed) is posted once as content
    // removed. The folder itself going is no change: see StoreUbiquitousContainerAvailabilityNotification.
    void checkContainer();
    // Whether the content in the folder is of another generation than this store's: another computer reset
    // it. The store then writes no log there and imports nothing from it; it must be made again from the
    // content (rebuildFromContent).
    bool contentWasReset() const;
    // The content's generation file is read again at each look until it has been still for this long; from
    // then on only when its status changed. (A local file system stamps a change with the kernel's coarse clock,
    // whose tick is at most 10 ms: a rewrite within one tick of the last may keep the time stamps.)
    static constexpr qint64 GenerationSettleMs = 100;
    // The generation this store belongs to (empty until its first log or its first look at the content).
    QString generation() const;
    // The generation file's text of a content folder, or empty.
    static QString readGeneration(const QString &contentFolder);
    static QString makeGeneration(const QString &contentFolder);

    // Before the store file at storePath is thrown away to be rebuilt from the logs: writes out every log its
    // outbox keeps that is not whole in this device's folder, so that the rebuild has the last saves too. A
    // log that cannot be written is an error, and the file must then be kept.
    static bool writeOutKeptLogs(const QString &storePath, const UbiquityOptions &options,
                                 platform::core::QDError *error = nullptr);

    // Compaction, so that a folder does not grow for ever. After each import pass a computer says, in a file of
    // its own folder (AppliedMarksFileName), how far it has applied every other computer's logs without a hole.
    // A computer folds those of its own logs that every computer holding them back has applied into one
    // baseline ("Baseline-<last number>.qdbase", its earlier baseline included), written whole under a hidden
    // name, synced and renamed into place, and only then removes them. A computer that joins later, a store
    // made again from the folder, or one that was away takes the baseline as one more log of that computer:
    // every change in it carries its own stamp, so taking it again, or after later logs, changes nothing.
    //
    // A computer holds compaction back while its marks say it has not applied a log, and always while its
    // folder has no marks (a program from before compaction, which cannot read a baseline); one with marks
    // whose folder has not changed for PeerPatienceMs (by this computer's clock) holds it back no more, and
    // takes the baseline when it is back.
    static inline const QString AppliedMarksFileName = QStringLiteral("Applied.qdmarks");
    static inline const QString BaselineFileSuffix = QStringLiteral(".qdbase");
    // "Baseline-0000000042.qdbase"
    static QString baselineFileName(qint64 upTo);
    // The last number a baseline's file name gives, or 0 when the name is not a baseline's.
    static qint64 numberOfBaselineFileName(const QString &name);
    static constexpr qint64 PeerPatienceMs = 60LL * 86'400'000;
    // An import pass compacts once this many of this computer's logs can go.
    static constexpr int CompactAtLogs = 200;
    struct Compaction
    {
        qint64 baseline = 0;      // the last number the baseline now holds
        int logsRemoved = 0;
        QStringList holding;      // the computers that hold logs back, and why
    };
    // Compacts when at least minimumLogs of this computer's logs can go. False with the error when a step
    // failed; the logs then stay.
    bool compactNow(int minimumLogs, Compaction *result = nullptr, platform::core::QDError *error = nullptr);
    // How far this store has applied a computer's logs without a hole.
    qint64 appliedMark(const QString &device);

    // Removes the content's logs folder (every device's logs) from the container.
    static bool removeUbiquitousContent(const UbiquityOptions &options, platform::core::QDError *error = nullptr);
    // Writes a new random account identity into the container (making the folder), as signing in does.
    static bool createIdentityFile(const QString &containerPath, platform::core::QDError *error = nullptr);
    // The account the container's identity file names, once the file is whole.
    struct AccountIdentity
    {
        bool fileThere = false; // a file is there, whole or still being written
        QString token;          // empty: no account named yet
    };
    static AccountIdentity readAccountIdentity(const QString &containerPath);

private:
    struct Stamp;
    struct RecordStamps;
    struct ContainerState
    {
        bool containerExists = false;
        QByteArray identity; // empty: no identity file, or none whole yet
        bool identityBeingWritten = false; // a file there that names no account yet
        bool contentExists = false;
    };
    // Where the content's generation stands against this store's.
    enum class Generation { Same, Away, Reset };
    Generation generationNow() const;
    // What generationNow() found the last time it looked, without looking: a save never waits for the folder.
    Generation generationLastSeen() const { return Generation(m_generationSeen.load()); }
    // The generation file's text of this store's content, read again only when the file changed since the last
    // read (a save asks at every log; the file is made once and replaced whole by a reset).
    QString contentGeneration() const;
    // What the generation file was when it was last read, and its text; `known` false: read it again.
    struct GenerationFile
    {
        bool known = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified = {};
        timespec changed = {};
        QString text;
    };
    bool belongToContent(Connection &c, platform::core::QDError *error);
    class Import;

    ContainerState readContainerState() const;
    void postStoreChange(int transitionType, bool willChangeToo);
    bool recoverOutbox(platform::core::QDError *error);
    bool chooseDeviceName(platform::core::QDError *error);
    void checkForGaps(const QString &folder, const std::set<qint64> &present, UbiquitousImportReport &report,
                      QSet<QString> &seen, qint64 floor);
    void checkOwnFolder(const QString &folder, UbiquitousImportReport &report);
    qint64 stateNumber(const QString &key);
    bool keepClock(Connection &c, platform::core::QDError *error);
    bool keepNumberAndClock(Connection &c, qint64 number, platform::core::QDError *error);
    void observeKeptClocks();
    qint64 maxAppliedNumber(const QString &device);
    // Reads how many relationships wait for their records, at open and after a rollback moved it.
    void recountPending();
    enum class KeptLog { AlreadyOut, Written, NotThisDevices, NotWritten };
    static KeptLog writeOutKeptLog(const QString &folder, const UbiquityOptions &options, qint64 number,
                                   const QByteArray &bytes, QString *problem);

    // Under the import mutex.
    bool compactLocked(int minimumLogs, Compaction *result, platform::core::QDError *error);
    void publishAppliedMarks(const QStringList &peers);
    void notePeer(const QString &device, const QByteArray &fingerprint);
    qint64 appliedThrough(const QString &device);
    QHash<QString, std::pair<QByteArray, qint64>> m_peersSeen; // under the import mutex: fingerprint, since when
    bool m_peersSeenLoaded = false;

    StoreCoordinator &m_coordinator;
    SqliteStore &m_store;
    UbiquityOptions m_options;
    HybridLogicalClock m_clock;
    qint64 m_nextNumber = 1;
    std::atomic<qint64> m_pendingCount{0};
    std::atomic<ManagedObjectContext *> m_importContext{nullptr};
    mutable std::mutex m_mutex; // guards the members below
    QSet<QString> m_entitiesWithoutIdentity;
    UbiquitousImportReport m_lastReport;
    ContainerState m_containerState;
    bool m_initialImportAnnounced = false;
    QString m_generation;   // the generation this store belongs to
    bool m_resetSaid = false; // the content of another generation was posted as removed
    mutable GenerationFile m_generationFile;
    mutable std::atomic<int> m_generationSeen{int(Generation::Same)};
    QByteArray m_generationPath; // the content's generation file, as the system spells it
    std::mutex m_importMutex; // one import at a time
    QHash<QString, qint64> m_gapsSince; // under the import mutex: "<folder>/<first>-<last>" -> when first seen
    QSet<QString> m_refusalsSaid;
    QSet<QString> m_attentionSaid; // under the import mutex: what the attention notice already said // under the import mutex: refused logs already named in the program's log
    std::shared_ptr<platform::core::DispatchQueue> m_queue;

    // A log of a save, from the save until its file is out: whether its bytes wait under the hidden temporary
    // name, and the bytes, to write them there again when that file could not be written.
    struct WrittenLog
    {
        bool hidden = false;
        QByteArray bytes;
        int unnamed = -1; // the log's file, open and not named yet, where the file system has such files

        WrittenLog(bool hidden, QByteArray bytes, int unnamed = -1)
            : hidden(hidden), bytes(std::move(bytes)), unnamed(unnamed) {}
        WrittenLog(WrittenLog &&other) noexcept
            : hidden(other.hidden), bytes(std::move(other.bytes)), unnamed(std::exchange(other.unnamed, -1)) {}
        WrittenLog &operator=(WrittenLog &&other) noexcept
        {
            if (this != &other) {
                closeUnnamed();
                hidden = other.hidden;
                bytes = std::move(other.bytes);
                unnamed = std::exchange(other.unnamed, -1);
            }
            return *this;
        }
        ~WrittenLog() { closeUnnamed(); }
        // A file without a name goes with its last descriptor.
        void closeUnnamed();
    };
    bool publish(qint64 number, WrittenLog &log, QString *problem);
    // Queues a pass of the publisher over the waiting logs, oldest first.
    void publishLater();
    void publishWaitingLogs();
    // The shared folder may be a network share that answers slowly or not at all: its log files are written on
    // a queue of their own, never on the thread that saves (often the window's), and never under a lock a save
    // takes.
    std::shared_ptr<platform::core::DispatchQueue> m_publishQueue;
    std::atomic<bool> m_publishQueued{false};

    QByteArray m_logsFolder; // deviceLogsPath() as the system spells it
    // The rest is under the write connection's lock.
    int m_savesSinceTrim = 0;
    // The publisher's: logs are written as files without a name until they are named.
    std::atomic<bool> m_unnamedFiles{true};

    // The outbox's rows by number with the time each was written, so that letting old ones go deletes a range
    // of numbers instead of searching the table.
    std::deque<std::pair<qint64, qint64>> m_outboxRows;
    // Logs of saves that have not ended yet.
    std::map<qint64, WrittenLog> m_written;
    // Logs of committed saves whose file is not out yet: the publisher takes them oldest first, a log it could
    // not write is tried again after each save and import, and each is kept in the outbox, however old, until
    // it is out.
    std::map<qint64, WrittenLog> m_unpublished;
    qint64 oldestUnpublished() const
    {
        return m_unpublished.empty() ? std::numeric_limits<qint64>::max() : m_unpublished.begin()->first;
    }
};

} // namespace platform::store
