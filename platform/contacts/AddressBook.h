#pragma once

#include "platform/contacts/ContactRecord.h"
#include "platform/core/QDError.h"

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QThreadPool>
#include <QWaitCondition>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QFileSystemWatcher;
class QTimer;

namespace platform::contacts {

inline const QString AddressBookErrorDomain = QStringLiteral("com.quendel.contacts.addressbook");

// One condition of a search. Text properties compare equal ignoring case; for a multi-value any one entry
// may match (phones also match on their digits alone); BitsSet tests that every bit of the value is set
// in the property (the flags).
struct SearchElement
{
    enum Comparison { EqualCaseInsensitive, BitsSet };
    QString property;
    QVariant value;
    Comparison comparison = EqualCaseInsensitive;
};

// The user's address book: a folder of accounts, each a folder of collections, each a folder holding one
// "<UID>.vcf" file per contact or group. Other programs (command-line contact tools, synchronisers with a
// contact server) read and write the same files; we notice their changes by watching the folders.
// A file holding several cards (an export dropped into a collection) gives every card; writing one of
// them rewrites that card's part of the file and keeps the others as they are. A card moved to another
// file keeps its record (it is known by its UID).
//
// Records are values: read one, change the copy, hand it back with setRecord(), then save(). Every
// operation may be called from any thread; the folder watching and its notices live on the thread that
// made the object.
class AddressBook : public QObject
{
    Q_OBJECT
public:
    enum ErrorCode : qint64 {
        FolderError = 4701,  // the root, an account or a collection cannot be made or read
        WriteError = 4702,   // a card could not be written or renamed into place, or was not read whole
        RemoveError = 4703,  // a card could not be removed
        NoRecordError = 4704,
        ChangedElsewhereError = 4705, // another program changed or removed the card since it was read
    };

    // Setting naming the root folder; absent means defaultRootPath().
    static inline const QString RootFolderKey = QStringLiteral("AddressBookRootFolder");
    static inline const QString DefaultAccountName = QStringLiteral("local");
    static inline const QString DefaultCollectionName = QStringLiteral("default");

    // A "contacts" folder in the data folder.
    static QString defaultRootPath();
    // The process-wide book on the root the settings name. Made on first use, which returns at once: the first
    // read runs on a worker (loadInBackground()).
    static std::shared_ptr<AddressBook> shared();
    // Replaces the process-wide book (tests; a changed root setting). Null: the next shared() makes a new one.
    static void setShared(std::shared_ptr<AddressBook> book);

    explicit AddressBook(const QString &rootPath, QObject *parent = nullptr);
    ~AddressBook() override;

    QString rootPath() const { return m_root; }
    // Reads every collection; an empty or missing root gets one account with one collection. Files that
    // cannot be read are left where they are, untouched, and listed by damagedFiles().
    bool load(platform::core::QDError *error = nullptr);
    // The same first read on a worker thread; returns at once. The records come in batches as they are read
    // (cardsArrived, on the book's thread), then loaded(). Until then isLoaded() is false: a record not found
    // may only not have been read yet.
    void loadInBackground();
    bool isLoaded() const;
    // Waits until the first read is over (never call it on the book's own thread while it reads); false when
    // `timeoutMs` passed first.
    bool waitUntilLoaded(int timeoutMs = -1) const;
    // The largest card that is read. A bigger one stays in its file untouched, is set aside and listed by
    // damagedFiles(): its pictures would hold the reader for many seconds and fill the memory.
    static constexpr qint64 MaximumCardSize = 16LL * 1024 * 1024;
    // Starts watching the folders for changes by other programs.
    void startWatching();
    // Reads the folders again now and reports what others changed. Only regular files up to
    // VCardCodec::MaximumFileSize are read; the watcher's rescans read on a worker thread.
    void rescan();
    // Tests: called on the worker after a watcher's rescan has read the folders and before what it read is
    // taken in, so that a test can change the book exactly there.
    void setScanReadHookForTesting(std::function<void()> hook);

    QStringList accountPaths() const;
    QStringList collectionPaths() const;
    // Where new records go: the first collection of the first account.
    QString defaultCollectionPath() const;
    // Files that are not valid contact cards, with the reason, by path.
    QHash<QString, QString> damagedFiles() const;

    std::optional<ContactRecord> recordForUniqueId(const QString &uid) const;
    // Every person (not group), in a stable order.
    QList<ContactRecord> people() const;
    QList<ContactRecord> groups() const;
    // Records matching every element (an empty list matches every person), in the order of people().
    QList<ContactRecord> search(const QList<SearchElement> &elements) const;
    // People whose name, company or nickname contains the text, ignoring case and surrounding blanks.
    QList<ContactRecord> peopleMatchingName(const QString &text) const;
    // The groups holding the record.
    QList<ContactRecord> parentGroups(const QString &uid) const;
    QString collectionPathForRecord(const QString &uid) const;
    QString accountPathForRecord(const QString &uid) const;

    // Adds or replaces a record (in `collectionPath`, or where it already is, or the default collection).
    void setRecord(const ContactRecord &record, const QString &collectionPath = QString());
    bool removeRecord(const QString &uid);
    bool hasUnsavedChanges() const;
    // Writes every change: each card to a temporary file renamed over its target. Answers false with the
    // first error; the changes that failed stay unsaved.
    bool save(platform::core::QDError *error = nullptr);
    // Drops unsaved changes.
    void revert();

signals:
    // Another program changed cards in the folders; record identifiers.
    void changedExternally(const QStringList &inserted, const QStringList &updated, const QStringList &deleted);
    // save() wrote cards.
    void changedInternally(const QStringList &inserted, const QStringList &updated, const QStringList &deleted);
    // The first read took in these records (not a change by anyone: nothing was known of them before).
    void cardsArrived(const QStringList &uids);
    // The first read is over.
    void loaded();

private:
    struct Entry
    {
        ContactRecord record;
        QString path;
        QByteArray hash; // of the file as last read or written
        qint64 size = -1;
        qint64 mtime = -1;
        // When size and mtime were taken. A file changed again within the file system's timestamp step keeps
        // both, so they prove nothing about a file whose mtime was that close to this moment.
        qint64 checkedAt = -1;
        QByteArray cardHash; // of this card alone, so a change to another card of the same file is no update

        bool unchangedSince(qint64 fileSize, qint64 fileMtime) const;
    };
    struct Damage
    {
        QString reason;
        qint64 size = -1;
        qint64 mtime = -1;
        bool retry = false; // read again on every rescan: the file itself may be fine (a duplicate)
    };
    struct Scan;

    QString fileNameForUid(const QString &uid) const;
    static QStringList listCollections(const QString &root);
    bool matches(const ContactRecord &record, const SearchElement &element) const;
    QList<ContactRecord> sortedLocked(bool groups) const;
    void scheduleRescan();
    void watchFoldersLocked();
    Scan snapshotLocked() const;
    // Reads what changed; with `batch`, hands over what was read every so many files (and then forgets it).
    static void scanFolders(Scan &scan, const std::function<void(Scan &)> &batch = {});
    // A batch of the first read is taken in on the worker: it adds to what is known, and removes nothing.
    enum class ApplyMode { Rescan, FirstReadBatch };
    void applyScan(const Scan &scan, ApplyMode mode = ApplyMode::Rescan);
    void rescanInBackground();
    // Writes `card` (null: removes the card of `uid`) into the file at `path`, keeping the file's other cards.
    // With `expectedCardHash`, a card no longer as it was read (changed or gone) is left alone: *changedElsewhere.
    bool writeCardIntoFile(const QString &path, const QString &uid, const QByteArray *card, QByteArray *written,
                           QString *problem, const QByteArray &expectedCardHash = {}, bool *changedElsewhere = nullptr);
    void stampEntriesAtLocked(const QString &path, const QByteArray &data);
    // A file this book wrote or removed: a scan that began before reads it as it was, and must not take that.
    void noteWrittenLocked(const QString &path);

    QString m_root;
    mutable QMutex m_mutex;
    QHash<QString, Entry> m_entries; // by uid
    QHash<QString, Entry> m_pending; // changed, not saved yet
    QSet<QString> m_pendingRemovals;
    QHash<QString, Damage> m_damaged;
    QStringList m_collections;
    QFileSystemWatcher *m_watcher = nullptr;
    QTimer *m_rescanTimer = nullptr;
    QThreadPool m_scanPool; // one background scan at a time
    bool m_scanRunning = false;
    bool m_scanAgain = false;
    // Writes so far, and for each file the count at its last write (under m_mutex).
    quint64 m_writeCount = 0;
    QHash<QString, quint64> m_writtenAt;
    std::function<void()> m_scanReadHook; // tests
    bool m_loaded = true;                 // under m_mutex
    mutable QWaitCondition m_loadedChanged; // with m_mutex
    std::atomic<bool> m_stopping{false};  // the book is going: a read in progress stops
};

} // namespace platform::contacts
