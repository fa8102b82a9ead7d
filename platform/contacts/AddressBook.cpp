/*
 * Keeps a tree of vCard files, two folder levels deep, in memory as records by UID, and writes
 * edits back one card at a time. A read copies what is known under the lock, goes through the
 * folders without it, and merges the result under the lock again; the first background read merges
 * in batches on its worker, later ones on the book's own thread. Edits change only memory and keep
 * the earlier entry in m_pending, from which save() writes the files and revert() restores. Hashes
 * of files and cards tell real changes from mere rewrites, and a write counter keeps a scan from
 * undoing a save made while it was reading.
 */
#include "platform/contacts/AddressBook.h"

#include "platform/core/StandardPaths.h"
#include "platform/core/UserDefaults.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QSaveFile>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <algorithm>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::contacts {

using platform::core::QDError;

namespace {

// Guards sharedBook in both shared() and setShared(); it is separate from a book's own m_mutex.
std::mutex sharedMutex;
std::shared_ptr<AddressBook> sharedBook;

QDError bookError(qint64 code, const QString &text, const QString &path = QString())
{
    QDError error = QDError::withDescription(AddressBookErrorDomain, code, text);
    if (!path.isEmpty())
        error.setUserInfoValue(QDError::FilePathKey, path);
    return error;
}

// The hash only serves to notice that bytes differ. Whole files are compared by it in the scan,
// and single cards through cardHashOf().
QByteArray contentHash(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha1);
}

// Drops everything but digits, so "+1 (555) 01-00" and "1555 0100" both become "15550100". A text
// without digits gives an empty string, which the caller must not take for a number.
QString digitsOf(const QString &text)
{
    QString digits;
    for (const QChar c : text)
        if (c.isDigit())
            digits += c;
    return digits;
}

bool sameText(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The division cuts off what is below a millisecond: 12 s and 345999999 ns give 12345. All stored
// and compared file times go through here, so they are cut alike.
qint64 mtimeMs(const struct stat &st)
{
    return qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Size and time of the file a path leads to, without opening it: opening a FIFO would wait for a writer.
bool statFile(const QString &path, qint64 *size, qint64 *mtime, bool *regular)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    *size = st.st_size;
    *mtime = mtimeMs(st);
    *regular = S_ISREG(st.st_mode);
    return true;
}

// The outcome starts as Unreadable, so an early return needs to set it only when it knows better.
// The data is filled in only together with Ok, while size and time are set as soon as the open
// file has been examined.
struct FileRead
{
    enum Outcome { Ok, Missing, NotRegular, TooLarge, Unreadable };
    Outcome outcome = Unreadable;
    QByteArray data;
    qint64 size = -1;
    qint64 mtime = -1;
};

// Reads a regular file of at most `limit` bytes. A device, a FIFO or a socket (also behind a symlink) is
// refused without reading, since it may never end or never answer; a file that grows past the limit while
// being read is refused too.
FileRead readRegularFile(const QString &path, qint64 limit)
{
    FileRead result;
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, O_NOCTTY keeps a terminal
    // from becoming the program's own, and O_CLOEXEC keeps the descriptor out of started programs.
    // The checks below ask the open descriptor and not the path, so they judge the very file that
    // is read even if the path is replaced meanwhile.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        result.outcome = errno == ENOENT ? FileRead::Missing : FileRead::Unreadable;
        return result;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return result;
    }
    result.size = st.st_size;
    result.mtime = mtimeMs(st);
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        result.outcome = FileRead::NotRegular;
        return result;
    }
    if (st.st_size > limit) {
        ::close(fd);
        result.outcome = FileRead::TooLarge;
        return result;
    }
    QByteArray data;
    data.reserve(qsizetype(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal may interrupt a read before any byte arrives; that is no failure, so the read
        // is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return result;
        }
        if (n == 0)
            break;
        // The size seen at the start is only a first check. This one counts what really arrived,
        // so memory stays bounded for a file that is still growing.
        if (data.size() + n > limit) {
            ::close(fd);
            result.outcome = FileRead::TooLarge;
            return result;
        }
        data.append(buffer, n);
    }
    ::close(fd);
    result.outcome = FileRead::Ok;
    result.data = data;
    return result;
}

// The identifier of a card without UID: the file's base name, and for the later cards of a file holding
// several, the base name with the card's place in the file.
QString fallbackUid(const QString &baseName, qsizetype index)
{
    // In team.vcf the first card without a UID is "team" and the third is "team-3". The name
    // depends on the card's place, so applyScan() and writeCardIntoFile() must count the cards
    // alike, the unread ones included, or a write would look for the wrong card.
    return index == 0 ? baseName : baseName + QLatin1Char('-') + QString::number(index + 1);
}

// Hashes the card as the codec writes it and not its bytes in the file, so a difference that
// parsing drops is no change. The skipped lines are added because the written form lacks them, and
// an edit to one of them must still be noticed.
QByteArray cardHashOf(const VCard &card)
{
    return contentHash(VCardCodec::write(card) + card.skippedLines.join(QLatin1Char('\n')).toUtf8());
}

// A file cut into its cards and the text around them, every byte kept, so that one card can be replaced
// or taken out and the rest written back as it was.
struct Segment
{
    QByteArray bytes;
    bool card = false;
};

// Works line by line and puts each line into exactly one segment, so the segments joined in order
// give the input back byte for byte. Text before, between and after cards becomes segments with
// card false; empty input gives an empty list.
QList<Segment> segmentsOf(const QByteArray &data)
{
    QList<Segment> segments;
    QByteArray outside, card;
    int depth = 0;
    qsizetype start = 0;
    while (start < data.size()) {
        qsizetype end = start;
        while (end < data.size() && data.at(end) != '\n' && data.at(end) != '\r')
            ++end;
        qsizetype next = end;
        // A line ends at "\n", at "\r" or at the pair "\r\n", which is taken as one end. The end
        // stays with its line, so mixed line ends survive a rewrite.
        if (next < data.size() && data.at(next) == '\r')
            ++next;
        if (next < data.size() && data.at(next) == '\n')
            ++next;
        const QByteArray line = data.mid(start, next - start);
        // Only this copy is trimmed and put in upper case for the comparison, so "begin:vcard " is
        // recognised too while the segment keeps the line as it was.
        const QByteArray key = data.mid(start, end - start).trimmed().toUpper();
        if (key == "BEGIN:VCARD") {
            if (depth == 0 && !outside.isEmpty()) {
                segments.append({outside, false});
                outside.clear();
            }
            // A card may hold another card. With BEGIN, BEGIN, END, END the depth goes 1, 2, 1, 0,
            // and only the last END closes the segment, so the inner card stays part of the outer
            // one. An END outside a card is plain text.
            ++depth;
            card += line;
        } else if (depth > 0) {
            card += line;
            if (key == "END:VCARD" && --depth == 0) {
                segments.append({card, true});
                card.clear();
            }
        } else {
            outside += line;
        }
        start = next;
    }
    outside += card; // a card without its end is no card
    if (!outside.isEmpty())
        segments.append({outside, false});
    return segments;
}

// Whether two states of a record say the same, whatever their modification dates.
bool sameContent(ContactRecord a, ContactRecord b)
{
    // Both records are taken by value, so clearing the dates changes only these copies.
    a.setModificationDate(QDateTime());
    b.setModificationDate(QDateTime());
    return a == b;
}

} // namespace

QString AddressBook::defaultRootPath()
{
    return platform::core::StandardPaths::dataFolderPath() + QStringLiteral("/contacts");
}

// Builds the book on first use and holds the lock until it is there, so two first callers cannot
// each make one. The returned book may still be loading: use waitUntilLoaded() or the loaded()
// signal before taking a missing record as absent.
std::shared_ptr<AddressBook> AddressBook::shared()
{
    std::lock_guard lock(sharedMutex);
    if (!sharedBook) {
        QString root = platform::core::UserDefaults::standardUserDefaults()->stringForKey(RootFolderKey);
        if (root.isEmpty())
            root = defaultRootPath();
        sharedBook = std::make_shared<AddressBook>(root);
        // The first caller may be on any thread, while queued results, the watcher and the timer
        // need one with an event loop. The move comes before the load starts its worker. Without
        // an application object the book stays on the thread that made it.
        if (QCoreApplication::instance())
            sharedBook->moveToThread(QCoreApplication::instance()->thread());
        // A book of thousands of cards with pictures takes seconds to read: never on the caller's thread,
        // which is the window's.
        sharedBook->loadInBackground();
    }
    return sharedBook;
}

// The book replaced here lives on for those who still hold it. A null pointer makes the next
// shared() build a new book from the stored or default folder.
void AddressBook::setShared(std::shared_ptr<AddressBook> book)
{
    std::lock_guard lock(sharedMutex);
    sharedBook = std::move(book);
}

// The root is made absolute and clean because paths are later compared as plain text.
AddressBook::AddressBook(const QString &rootPath, QObject *parent)
    : QObject(parent), m_root(QDir::cleanPath(QDir(rootPath).absolutePath()))
{
    // One worker thread makes background scans run one after another, never side by side.
    m_scanPool.setMaxThreadCount(1);
}

AddressBook::~AddressBook()
{
    // A background scan posts its result to this object: it must be over before the object goes. A read in
    // progress stops at the next file, so the end of the program does not wait for a large book.
    m_stopping = true;
    m_scanPool.waitForDone();
}

// Goes exactly two levels down, account and then collection, and leaves out names with a leading
// dot and linked folders. Both levels are sorted by name, so the first path, which serves as the
// default collection, does not change from one scan to the next unless the folders do.
QStringList AddressBook::listCollections(const QString &rootPath)
{
    QStringList collections;
    QDir root(rootPath);
    for (const QString &account : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name)) {
        if (account.startsWith(QLatin1Char('.')))
            continue;
        QDir accountDir(root.filePath(account));
        for (const QString &collection :
             accountDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name)) {
            if (!collection.startsWith(QLatin1Char('.')))
                collections << QDir::cleanPath(accountDir.filePath(collection));
        }
    }
    return collections;
}

// Reads the whole book on the caller's thread. False means that a folder could not be made;
// damaged cards do not make it fail and are listed by damagedFiles(). The lock ends before
// rescan(), which takes it again itself.
bool AddressBook::load(QDError *error)
{
    {
        QMutexLocker lock(&m_mutex);
        if (!QDir().mkpath(m_root))
            return setError(error, bookError(FolderError, QStringLiteral("The address book folder cannot be made."),
                                             m_root));
        if (listCollections(m_root).isEmpty()) {
            const QString path = m_root + QLatin1Char('/') + DefaultAccountName + QLatin1Char('/') + DefaultCollectionName;
            if (!QDir().mkpath(path))
                return setError(error,
                                bookError(FolderError, QStringLiteral("The address book folder cannot be made."), path));
        }
    }
    rescan();
    return true;
}

// A file read just after it was written could be rewritten within the same time step at the same
// size, and neither value would show it. With mtime 10000, a check at 11500 is only 1500 ms later,
// so the file is read again; a check at 12001 is 2001 ms later and the stamp is believed. A time
// in the future is not believed either.
bool AddressBook::Entry::unchangedSince(qint64 fileSize, qint64 fileMtime) const
{
    // Two seconds covers the coarsest common step (FAT); finer file systems step a few milliseconds.
    constexpr qint64 TimestampStepMs = 2000;
    return size == fileSize && mtime == fileMtime && checkedAt - mtime > TimestampStepMs;
}

// What a rescan starts from (taken under the lock) and what it found (gathered without it).
struct AddressBook::Scan
{
    QString root;
    QHash<QString, Entry> known; // by path: the file as last read or written
    QHash<QString, Damage> damaged;
    const std::atomic<bool> *stop = nullptr; // set: the read ends early

    // A file whose content was read in this scan. One passed over on its size and time has no File
    // and shows up only in `seen`.
    struct File
    {
        QString path;
        qint64 size = -1;
        qint64 mtime = -1;
        QByteArray hash;
        bool sameAsKnown = false; // read, and found as we knew it
        QList<VCard> cards;
        QList<qsizetype> tooLarge;   // places of the cards over MaximumCardSize, left unread (empty cards here)
        QList<qsizetype> unreadable; // places of cards that did not read when read one by one
    };
    quint64 writeCount = 0; // the book's writes when the scan began
    QStringList collections;
    // The .vcf paths found on disk, whether read or not. A full scan drops the records of known
    // files missing here.
    QSet<QString> seen;
    QList<File> files; // read this time
    QHash<QString, Damage> damagedNow;
};

// The caller holds m_mutex. The result is a copy, so the scan can work from it after the lock is
// released.
AddressBook::Scan AddressBook::snapshotLocked() const
{
    Scan scan;
    scan.root = m_root;
    // The cards of one file have an entry each, but size, time and hash belong to the file, so one
    // entry can stand for the path. A new record from setRecord() has a path and no hash until it
    // is saved, and is left out since no file stands behind it yet.
    for (const Entry &entry : m_entries)
        if (!entry.path.isEmpty() && !entry.hash.isEmpty() && !scan.known.contains(entry.path))
            scan.known.insert(entry.path, entry);
    scan.damaged = m_damaged;
    scan.writeCount = m_writeCount;
    return scan;
}

// Works on `scan` alone and not on the book's members, so it needs no lock. Without `batch` the
// findings pile up in `scan`; with it, the files and damaged entries are handed over and emptied
// each time, while the collections and seen paths stay. When the stop flag is set it returns at
// once, and what came after the last batch is not handed over.
void AddressBook::scanFolders(Scan &scan, const std::function<void(Scan &)> &batch)
{
    // A batch every so many cards or so much time, so that a large book shows its first cards soon.
    constexpr qsizetype BatchFiles = 200;
    constexpr qint64 BatchMs = 250;
    QElapsedTimer sinceBatch;
    sinceBatch.start();
    // The last one is handed over even when empty: it brings the list of collections.
    const auto handOver = [&](bool last) {
        if (!batch || (!last && scan.files.isEmpty() && scan.damagedNow.isEmpty()))
            return;
        batch(scan);
        scan.files.clear();
        scan.damagedNow.clear();
        sinceBatch.restart();
    };
    scan.collections = listCollections(scan.root);
    for (const QString &collection : std::as_const(scan.collections)) {
        QDir dir(collection);
        for (const QFileInfo &info : dir.entryInfoList({QStringLiteral("*.vcf")}, QDir::Files, QDir::Name)) {
            if (scan.stop && scan.stop->load())
                return;
            // Checked between files, so a batch holds at most 200 read files, and one slow file
            // can make it later than 250 ms.
            if (scan.files.size() >= BatchFiles || sinceBatch.elapsed() >= BatchMs)
                handOver(false);
            const QString path = QDir::cleanPath(info.absoluteFilePath());
            qint64 size = -1, mtime = -1;
            bool regular = false;
            if (!statFile(path, &size, &mtime, &regular))
                continue; // gone since the listing
            // Noted before the file is read: one that turns out unreadable or too large still
            // counts as present, so records known from it are kept and not reported as deleted.
            // Only a file that vanishes before it can be opened is taken out again.
            scan.seen.insert(path);
            const auto known = scan.known.constFind(path);
            const auto damaged = scan.damaged.constFind(path);
            // A file holding a card set aside is read whole every time, so that the card is still listed, and
            // is taken once the card that kept it out is gone.
            const bool readAgain = damaged != scan.damaged.cend() && damaged->retry;
            if (known != scan.known.cend() && known->unchangedSince(size, mtime) && !readAgain)
                continue;
            // A file set aside as a whole, with no record known from it, is not opened again while
            // its size and time stay the same. Its entry must be carried over, because a full scan
            // replaces the list of damaged files with this one.
            if (known == scan.known.cend() && damaged != scan.damaged.cend() && !damaged->retry &&
                damaged->size == size && damaged->mtime == mtime) {
                scan.damagedNow.insert(path, *damaged);
                continue;
            }
            const auto setAside = [&](const QString &reason) {
                scan.damagedNow.insert(path, Damage{reason, size, mtime, false});
                qWarning("address book: %s is left aside (%s)", qPrintable(path), qPrintable(reason));
            };
            if (!regular) {
                setAside(QStringLiteral("the file is not a regular file"));
                continue;
            }
            const FileRead read = readRegularFile(path, VCardCodec::MaximumFileSize);
            if (read.outcome == FileRead::NotRegular) {
                setAside(QStringLiteral("the file is not a regular file"));
                continue;
            }
            if (read.outcome == FileRead::TooLarge) {
                setAside(QStringLiteral("the file is too large"));
                continue;
            }
            if (read.outcome != FileRead::Ok) {
                if (read.outcome == FileRead::Missing)
                    scan.seen.remove(path);
                else
                    setAside(QStringLiteral("the file cannot be read"));
                continue;
            }
            Scan::File file;
            file.path = path;
            file.size = read.size;
            file.mtime = read.mtime;
            file.hash = contentHash(read.data);
            // The file was touched or rewritten with the same bytes. Parsing is skipped, and
            // applyScan() only renews the stamps.
            if (known != scan.known.cend() && known->hash == file.hash && !readAgain) {
                file.sameAsKnown = true;
                scan.files << file;
                continue;
            }
            QDError parseError;
            bool oversized = false;
            QList<Segment> segments;
            // A file no larger than one card may be cannot hold a card over the bound, so the
            // cutting is spared for it.
            if (read.data.size() > MaximumCardSize) {
                segments = segmentsOf(read.data);
                oversized = std::any_of(segments.cbegin(), segments.cend(), [](const Segment &segment) {
                    return segment.card && segment.bytes.size() > MaximumCardSize;
                });
            }
            if (!oversized) {
                file.cards = VCardCodec::readTolerant(read.data, &parseError);
            } else {
                // Card by card, the oversized ones left unread in their places.
                for (const Segment &segment : std::as_const(segments)) {
                    if (!segment.card)
                        continue;
                    if (segment.bytes.size() > MaximumCardSize) {
                        // An empty card takes the place of the one left unread, so the cards after
                        // it keep their index, on which fallbackUid() depends. If the first of
                        // three cards is too large, tooLarge holds 0 and the second card is still
                        // found at index 1. Cards that do not parse hold their place in the same
                        // way.
                        file.tooLarge << file.cards.size();
                        file.cards << VCard();
                        continue;
                    }
                    const QList<VCard> one = VCardCodec::readTolerant(segment.bytes, &parseError);
                    if (one.isEmpty())
                        file.unreadable << file.cards.size();
                    file.cards << one.value(0);
                }
                // No card of the file could be used, so it is set aside whole and not passed on as
                // a file without cards. Passed on, it would make applyScan() delete the records
                // known from it.
                if (file.cards.size() == file.tooLarge.size() + file.unreadable.size()) {
                    setAside(QStringLiteral("the card is larger than %1 MB, so it is set aside; it stays in the file")
                                 .arg(MaximumCardSize / (1024 * 1024)));
                    continue;
                }
            }
            if (file.cards.isEmpty()) {
                // Left in place and untouched: it may be another program's file half written, or damaged.
                setAside(parseError.localizedDescription());
                continue;
            }
            for (const VCard &card : std::as_const(file.cards))
                if (!card.isWhole())
                    qWarning("address book: %s is read without its damaged lines (%s); it will not be written back",
                             qPrintable(path), qPrintable(card.skippedLines.join(QStringLiteral("; "))));
            scan.files << file;
        }
    }
    handOver(true);
}

// Merges what scanFolders() found. A batch of the first read sees only part of the folders, so it
// removes no record and announces just the new ones, through a queued call since it runs on the
// worker. Otherwise the scan counts as the full state: a record missing from it is deleted, and
// changedExternally is emitted after the lock is released, so that a slot can ask the book.
void AddressBook::applyScan(const Scan &scan, ApplyMode mode)
{
    const bool firstRead = mode == ApplyMode::FirstReadBatch;
    QStringList inserted, updated, deleted;
    {
        QMutexLocker lock(&m_mutex);
        m_collections = scan.collections;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // A batch of the first read adds to what the batches before it found.
        QHash<QString, Damage> damaged = firstRead ? m_damaged : scan.damagedNow;
        if (firstRead)
            damaged.insert(scan.damagedNow);

        // What each file read anew holds now.
        struct Found
        {
            QString uid;
            ContactRecord record;
            QByteArray cardHash;
            const Scan::File *file;
        };
        QList<Found> found;
        QHash<QString, QSet<QString>> uidsInFile;
        QHash<const Scan::File *, QStringList> twins; // UIDs of a file's second cards, set aside
        QSet<const Scan::File *> tooLarge;            // files with cards over the size bound
        // A file this book wrote or removed since the scan began was read as it was before: what the book
        // knows of it is newer. It is left as known, and read again by the next scan.
        const auto writtenSince = [&](const QString &path) {
            if (m_writtenAt.isEmpty())
                return false;
            // The numbers come from noteWrittenLocked(), which starts at 1, so 0 means the path
            // was not written. For a scan begun at count 7, a write numbered 8 is newer than what
            // was read, while one numbered 7 was already on disk. The second lookup uses the clean
            // absolute form under which writes are noted.
            quint64 at = m_writtenAt.value(path, 0);
            if (at == 0)
                at = m_writtenAt.value(QDir::cleanPath(QFileInfo(path).absoluteFilePath()), 0);
            return at > scan.writeCount;
        };
        // Set when a result of this scan is thrown away as outdated; a new scan is then asked for
        // at the end.
        bool stale = false;
        // For a file written meanwhile the scan's verdict is dropped, and the loop after this one
        // puts back what the book had noted, so the damaged list fits the entries that are kept.
        for (auto it = damaged.begin(); it != damaged.end();) {
            if (writtenSince(it.key())) {
                stale = true;
                it = damaged.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = m_damaged.cbegin(); it != m_damaged.cend(); ++it)
            if (writtenSince(it.key()))
                damaged.insert(it.key(), it.value());
        for (const Scan::File &file : scan.files) {
            if (writtenSince(file.path)) {
                stale = true;
                continue;
            }
            // With the renewed checkedAt the file passes unchangedSince() once its time lies more
            // than two seconds back, and later scans no longer open it. The hash is compared again
            // because the entry may have changed since the snapshot.
            if (file.sameAsKnown) {
                for (Entry &entry : m_entries) {
                    if (entry.path == file.path && entry.hash == file.hash) {
                        entry.size = file.size;
                        entry.mtime = file.mtime;
                        entry.checkedAt = now;
                    }
                }
                continue;
            }
            const QString baseName = QFileInfo(file.path).completeBaseName();
            QSet<QString> &inFile = uidsInFile[file.path];
            for (qsizetype i = 0; i < file.cards.size(); ++i) {
                if (file.tooLarge.contains(i)) {
                    tooLarge.insert(&file);
                    continue;
                }
                if (file.unreadable.contains(i))
                    continue;
                ContactRecord record = ContactRecord::fromVCard(file.cards.at(i), fallbackUid(baseName, i));
                const QString uid = record.uniqueId();
                if (uid.isEmpty())
                    continue;
                // The first card with a UID wins and the later ones are only listed.
                // writeCardIntoFile() also takes the first match, so reading and writing mean the
                // same card.
                if (inFile.contains(uid)) {
                    if (!twins[&file].contains(uid))
                        twins[&file] << uid;
                    continue;
                }
                inFile.insert(uid);
                found.append({uid, record, cardHashOf(file.cards.at(i)), &file});
            }
        }

        // Records whose file is gone, or no longer holds them; a card moved elsewhere claims its record back.
        QSet<QString> gone;
        for (auto it = m_entries.cbegin(); it != m_entries.cend() && !firstRead; ++it) {
            if (it->path.isEmpty() || it->hash.isEmpty())
                continue; // not written yet
            if (writtenSince(it->path)) {
                stale = true;
                continue;
            }
            // A record is gone when its file is not on disk, or when the file was read anew and no
            // longer holds the UID. A file passed over as unchanged is in `seen` but has no set of
            // UIDs, so its records stay.
            if (!scan.seen.contains(it->path) ||
                (uidsInFile.contains(it->path) && !uidsInFile.value(it->path).contains(it.key())))
                gone.insert(it.key());
        }

        for (Found &f : found) {
            const Scan::File &file = *f.file;
            const auto existing = m_entries.find(f.uid);
            const bool known = existing != m_entries.end();
            // Two files claim one UID, and the one known first keeps it. If the old file no longer
            // holds the card, the UID is in `gone` and this file takes the record over: renaming
            // a.vcf to b.vcf thus gives one update and not a deletion and an insertion.
            if (known && existing->path != file.path && !gone.contains(f.uid)) {
                damaged.insert(file.path, Damage{QStringLiteral("another file holds the same contact"), file.size,
                                                 file.mtime, true});
                continue;
            }
            // The card's REV says when it changed, unless another program changed it without moving REV
            // forward (or the card has none): then the file's time does, and always later than before.
            const bool hasRev = f.record.modificationDate().isValid();
            const QDateTime fileTime = QDateTime::fromMSecsSinceEpoch(file.mtime, Qt::UTC);
            if (known) {
                const QDateTime before = existing->record.modificationDate();
                const bool changed = existing->cardHash != f.cardHash;
                if (changed && (!hasRev || (before.isValid() && f.record.modificationDate() <= before))) {
                    // Whole seconds: readers of the date compare it at that precision.
                    QDateTime when = fileTime;
                    // If the known date is 10:00:05 and the file's time 10:00:03, the record gets
                    // 10:00:06. Without the step forward, a reader that compares dates would miss
                    // the change.
                    if (before.isValid() && when.toSecsSinceEpoch() <= before.toSecsSinceEpoch())
                        when = before.addSecs(1);
                    f.record.setModificationDate(when);
                } else if (!changed) {
                    // An unchanged card keeps the date it had. For a card without REV that date
                    // came from the file's time, which also moves when only a neighbour in the
                    // same file was edited.
                    f.record.setModificationDate(before);
                }
            } else if (!hasRev) {
                f.record.setModificationDate(fileTime);
            }
            Entry entry{f.record, file.path, file.hash, file.size, file.mtime, now, f.cardHash};
            // The file's hash plays no part in this choice: when one card of three in a file
            // changes, only that one is reported. A move to another file counts as an update even
            // if the card is the same.
            if (!known)
                inserted << f.uid;
            else if (existing->cardHash != f.cardHash || existing->path != file.path)
                updated << f.uid;
            gone.remove(f.uid);
            m_entries.insert(f.uid, entry);
            damaged.remove(file.path);
        }
        for (const QString &uid : std::as_const(gone)) {
            m_entries.remove(uid);
            deleted << uid;
        }
        // Comes after the loop over the found cards, which clears the damaged entry of each file
        // it took a card from. A file can give good cards and still hold others set aside, so its
        // entry has to be made last.
        QSet<const Scan::File *> setAside(tooLarge);
        for (auto it = twins.cbegin(); it != twins.cend(); ++it)
            setAside.insert(it.key());
        for (const Scan::File *file : std::as_const(setAside)) {
            QStringList reasons;
            if (twins.contains(file))
                reasons << QStringLiteral("a second card with the UID %1 is set aside; it stays in the file")
                               .arg(twins.value(file).join(QStringLiteral(", ")));
            if (tooLarge.contains(file))
                reasons << QStringLiteral("a card larger than %1 MB is set aside; it stays in the file")
                               .arg(MaximumCardSize / (1024 * 1024));
            const QString reason = reasons.join(QStringLiteral("; "));
            damaged.insert(file->path, Damage{reason, file->size, file->mtime, true});
            qWarning("address book: in %s, %s", qPrintable(file->path), qPrintable(reason));
        }
        m_damaged = damaged;
        // The watcher lives on the book's thread; the first read's batches come from its worker.
        if (m_watcher && !firstRead)
            watchFoldersLocked();
        // Queued because the timer belongs to the book's thread, and a batch of the first read
        // runs on the worker. The call has an effect only once startWatching() has made the timer.
        if (stale)
            QMetaObject::invokeMethod(this, [this] { scheduleRescan(); }, Qt::QueuedConnection);
    }
    if (firstRead) {
        if (!inserted.isEmpty())
            QMetaObject::invokeMethod(
                this, [this, inserted] { emit cardsArrived(inserted); }, Qt::QueuedConnection);
        return;
    }
    if (!inserted.isEmpty() || !updated.isEmpty() || !deleted.isEmpty())
        emit changedExternally(inserted, updated, deleted);
}

// Makes the folders on the caller's thread, then reads on the worker, where each batch is merged
// as soon as it is handed over. Records can therefore be asked for while the load goes on, and the
// answer may be incomplete until loaded() is emitted.
void AddressBook::loadInBackground()
{
    {
        QMutexLocker lock(&m_mutex);
        if (!QDir().mkpath(m_root))
            qWarning("address book: the folder %s cannot be made", qPrintable(m_root));
        else if (listCollections(m_root).isEmpty() &&
                 !QDir().mkpath(m_root + QLatin1Char('/') + DefaultAccountName + QLatin1Char('/') + DefaultCollectionName))
            qWarning("address book: the default collection in %s cannot be made", qPrintable(m_root));
        m_loaded = false;
    }
    // Set before the worker starts: a rescan asked for during the load only sets m_scanAgain, and
    // the queued call at the end starts it.
    m_scanRunning = true;
    auto scan = std::make_shared<Scan>();
    {
        QMutexLocker lock(&m_mutex);
        *scan = snapshotLocked();
    }
    scan->stop = &m_stopping;
    m_scanPool.start([this, scan] {
        scanFolders(*scan, [this](Scan &part) { applyScan(part, ApplyMode::FirstReadBatch); });
        {
            QMutexLocker lock(&m_mutex);
            // Set on the worker and not in the queued call below. A waitUntilLoaded() on the
            // book's own thread blocks that thread's event loop, so a flag set there would not
            // come before the wait ends.
            m_loaded = true;
            m_loadedChanged.wakeAll();
        }
        // With the book as its context the call runs on the book's thread, and Qt drops it if the
        // book is destroyed first.
        QMetaObject::invokeMethod(
            this,
            [this] {
                {
                    QMutexLocker lock(&m_mutex);
                    // Watching may have begun during the load, and the batches add no paths
                    // because they run on the worker. They are caught up on here, on the watcher's
                    // thread.
                    if (m_watcher)
                        watchFoldersLocked();
                }
                m_scanRunning = false;
                emit loaded();
                if (m_scanAgain) {
                    m_scanAgain = false;
                    rescanInBackground();
                }
            },
            Qt::QueuedConnection);
    });
}

bool AddressBook::isLoaded() const
{
    QMutexLocker lock(&m_mutex);
    return m_loaded;
}

// A negative timeout waits without limit and 0 just asks for the state. The deadline is set once,
// so waking early does not start the time over. The wait releases the mutex, without which the
// worker could neither merge its batches nor set the flag.
bool AddressBook::waitUntilLoaded(int timeoutMs) const
{
    QMutexLocker lock(&m_mutex);
    const QDeadlineTimer deadline(timeoutMs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(timeoutMs));
    while (!m_loaded) {
        if (!m_loadedChanged.wait(&m_mutex, deadline))
            return m_loaded;
    }
    return true;
}

// Does on the caller's thread what rescanInBackground() spreads over two; when it returns, the
// changes are merged.
void AddressBook::rescan()
{
    Scan scan;
    {
        QMutexLocker lock(&m_mutex);
        scan = snapshotLocked();
    }
    scanFolders(scan);
    applyScan(scan);
}

// Reads on the worker and merges on the book's thread. However many requests come in while a scan
// runs, they lead to one more scan afterwards. The running flag falls only after the merge, so the
// next snapshot starts from the merged state.
void AddressBook::rescanInBackground()
{
    if (m_scanRunning) {
        m_scanAgain = true;
        return;
    }
    m_scanRunning = true;
    auto scan = std::make_shared<Scan>();
    {
        QMutexLocker lock(&m_mutex);
        *scan = snapshotLocked();
    }
    std::function<void()> hook;
    {
        QMutexLocker lock(&m_mutex);
        // Copied under the lock, so the worker calls its own copy even if the hook is replaced
        // meanwhile. It runs between the read and the merge, which is where a save can overtake
        // the scan.
        hook = m_scanReadHook;
    }
    m_scanPool.start([this, scan, hook] {
        scanFolders(*scan);
        if (hook)
            hook();
        QMetaObject::invokeMethod(
            this,
            [this, scan] {
                applyScan(*scan);
                m_scanRunning = false;
                if (m_scanAgain) {
                    m_scanAgain = false;
                    rescanInBackground();
                }
            },
            Qt::QueuedConnection);
    });
}

// Call it on the book's thread, since the watcher and the timer become its children. A second call
// changes nothing.
void AddressBook::startWatching()
{
    QMutexLocker lock(&m_mutex);
    if (m_watcher)
        return;
    m_watcher = new QFileSystemWatcher(this);
    m_rescanTimer = new QTimer(this);
    m_rescanTimer->setSingleShot(true);
    // Each notice starts the time over, so a burst gives one scan: notices at 0, 50 and 120 ms
    // lead to a scan at 270 ms.
    m_rescanTimer->setInterval(150);
    connect(m_rescanTimer, &QTimer::timeout, this, &AddressBook::rescanInBackground);
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, &AddressBook::scheduleRescan);
    connect(m_watcher, &QFileSystemWatcher::fileChanged, this, &AddressBook::scheduleRescan);
    watchFoldersLocked();
}

// The caller holds m_mutex and m_watcher exists. Paths are only added here; Qt drops a file from
// the watcher once it is removed or renamed, so a card replaced by a new file has to be added
// again, which is why this runs after merges and saves.
void AddressBook::watchFoldersLocked()
{
    // The root shows new accounts, the account folders new collections, and the collections new
    // files. A path that does not exist yet, such as that of an unsaved card, is passed over below
    // and picked up by a later call.
    QStringList wanted{m_root};
    for (const QString &collection : std::as_const(m_collections))
        wanted << QFileInfo(collection).absolutePath() << collection;
    // Editors that rewrite a file in place change no folder; watch the cards themselves too.
    for (const Entry &entry : std::as_const(m_entries))
        wanted << entry.path;
    // A set, not a list: this runs on every save and rescan with one path per card, and a list lookup per
    // card made a book of thousands of cards slow to save.
    const QStringList watchedList = m_watcher->directories() + m_watcher->files();
    QSet<QString> watched(watchedList.cbegin(), watchedList.cend());
    QStringList missing;
    for (const QString &path : std::as_const(wanted))
        if (!watched.contains(path) && QFileInfo::exists(path)) {
            watched.insert(path);
            missing << path;
        }
    if (!missing.isEmpty())
        m_watcher->addPaths(missing);
}

void AddressBook::scheduleRescan()
{
    if (m_rescanTimer)
        m_rescanTimer->start();
}

QStringList AddressBook::accountPaths() const
{
    QMutexLocker lock(&m_mutex);
    QStringList accounts;
    for (const QString &collection : m_collections) {
        const QString account = QFileInfo(collection).absolutePath();
        if (!accounts.contains(account))
            accounts << account;
    }
    return accounts;
}

QStringList AddressBook::collectionPaths() const
{
    QMutexLocker lock(&m_mutex);
    return m_collections;
}

// While no scan has brought the collections, this is the path load() would create, and nothing may
// exist there yet.
QString AddressBook::defaultCollectionPath() const
{
    QMutexLocker lock(&m_mutex);
    if (!m_collections.isEmpty())
        return m_collections.first();
    return m_root + QLatin1Char('/') + DefaultAccountName + QLatin1Char('/') + DefaultCollectionName;
}

QHash<QString, QString> AddressBook::damagedFiles() const
{
    QMutexLocker lock(&m_mutex);
    QHash<QString, QString> result;
    for (auto it = m_damaged.cbegin(); it != m_damaged.cend(); ++it)
        result.insert(it.key(), it->reason);
    return result;
}

std::optional<ContactRecord> AddressBook::recordForUniqueId(const QString &uid) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_entries.constFind(uid);
    if (it == m_entries.cend())
        return std::nullopt;
    return it->record;
}

// The caller holds m_mutex, which also keeps the collected pointers valid, as they lead into
// m_entries. The hash has no fixed order, so sorting by path and then UID gives equal books equal
// lists.
QList<ContactRecord> AddressBook::sortedLocked(bool groups) const
{
    QList<const Entry *> entries;
    for (const Entry &entry : m_entries)
        if (entry.record.isGroup() == groups)
            entries << &entry;
    std::sort(entries.begin(), entries.end(), [](const Entry *a, const Entry *b) {
        if (a->path != b->path)
            return a->path < b->path;
        return a->record.uniqueId() < b->record.uniqueId();
    });
    QList<ContactRecord> records;
    records.reserve(entries.size());
    for (const Entry *entry : entries)
        records << entry->record;
    return records;
}

QList<ContactRecord> AddressBook::people() const
{
    QMutexLocker lock(&m_mutex);
    return sortedLocked(false);
}

QList<ContactRecord> AddressBook::groups() const
{
    QMutexLocker lock(&m_mutex);
    return sortedLocked(true);
}

bool AddressBook::matches(const ContactRecord &record, const SearchElement &element) const
{
    const QString &name = element.property;
    if (element.comparison == SearchElement::BitsSet) {
        // All the wanted bits must be set: for 6, a value of 7 matches and 4 does not. Wanting 0
        // matches each record.
        const qint64 bits = element.value.toLongLong();
        return (record.valueForProperty(name).toLongLong() & bits) == bits;
    }
    if (name == property::Phone || name == property::Email || name == property::URLs) {
        const QString wanted = element.value.toString();
        const QString wantedDigits = name == property::Phone ? digitsOf(wanted) : QString();
        for (const MultiValueEntry &entry : record.multiValue(name).entries) {
            const QString value = entry.value.toString();
            if (sameText(value, wanted))
                return true;
            // Without the check for emptiness, a wanted text with no digits would match each
            // stored value that has none either.
            if (!wantedDigits.isEmpty() && digitsOf(value) == wantedDigits)
                return true;
        }
        return false;
    }
    // All five parts must agree within one address, and a missing part counts as empty. A search
    // for just the city Oslo therefore finds only an address whose other four parts are empty.
    if (name == property::Address) {
        const QVariantMap wanted = element.value.toMap();
        for (const MultiValueEntry &entry : record.multiValue(name).entries) {
            const QVariantMap value = entry.value.toMap();
            bool all = true;
            for (const QString &key : {address_key::Street, address_key::City, address_key::State, address_key::ZIP,
                                       address_key::Country})
                all = all && sameText(value.value(key).toString(), wanted.value(key).toString());
            if (all)
                return true;
        }
        return false;
    }
    // An absent text compares as the empty text.
    return sameText(record.stringValue(name), element.value.toString());
}

// Looks at people and not at groups. The elements are joined by "and", so an empty list returns
// all people.
QList<ContactRecord> AddressBook::search(const QList<SearchElement> &elements) const
{
    QMutexLocker lock(&m_mutex);
    QList<ContactRecord> result;
    for (const ContactRecord &record : sortedLocked(false)) {
        bool all = true;
        for (const SearchElement &element : elements) {
            if (!matches(record, element)) {
                all = false;
                break;
            }
        }
        if (all)
            result << record;
    }
    return result;
}

// Finds the text anywhere in a name, whatever its case, and lists a person once even if several
// names match. Blank text finds nobody, unlike search() without elements.
QList<ContactRecord> AddressBook::peopleMatchingName(const QString &text) const
{
    const QString wanted = text.trimmed();
    QList<ContactRecord> result;
    if (wanted.isEmpty())
        return result;
    QMutexLocker lock(&m_mutex);
    for (const ContactRecord &record : sortedLocked(false)) {
        for (const QString &candidate : {record.fullName(1), record.fullName(2),
                                         record.stringValue(property::Organization),
                                         record.stringValue(property::Nickname)}) {
            if (candidate.contains(wanted, Qt::CaseInsensitive)) {
                result << record;
                break;
            }
        }
    }
    return result;
}

// Finds only the groups that list the UID themselves, not the groups those belong to.
QList<ContactRecord> AddressBook::parentGroups(const QString &uid) const
{
    QMutexLocker lock(&m_mutex);
    QList<ContactRecord> result;
    for (const ContactRecord &group : sortedLocked(true))
        if (group.memberIds().contains(uid))
            result << group;
    return result;
}

// For a record not yet saved this is the folder it will be written to. An unknown UID gives an
// empty string.
QString AddressBook::collectionPathForRecord(const QString &uid) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_entries.constFind(uid);
    if (it == m_entries.cend() || it->path.isEmpty())
        return QString();
    return QFileInfo(it->path).absolutePath();
}

QString AddressBook::accountPathForRecord(const QString &uid) const
{
    const QString collection = collectionPathForRecord(uid);
    return collection.isEmpty() ? QString() : QFileInfo(collection).absolutePath();
}

QString AddressBook::fileNameForUid(const QString &uid) const
{
    bool safe = !uid.isEmpty() && uid.size() <= 200 && !uid.startsWith(QLatin1Char('.'));
    for (const QChar c : uid)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('-') && c != QLatin1Char('_') &&
            c != QLatin1Char('.') && c != QLatin1Char('@'))
            safe = false;
    if (safe)
        return uid + QStringLiteral(".vcf");
    return QString::fromLatin1(QCryptographicHash::hash(uid.toUtf8(), QCryptographicHash::Sha1).toHex()) +
           QStringLiteral(".vcf");
}

// Changes only memory; save() writes the file. A record already in the book keeps its path unless
// another collection is named.
void AddressBook::setRecord(const ContactRecord &record, const QString &collectionPath)
{
    QMutexLocker lock(&m_mutex);
    const QString uid = record.uniqueId();
    // Only the first edit since the last save stores the earlier entry, so revert() goes back past
    // all edits in between.
    if (!m_pending.contains(uid))
        m_pending.insert(uid, m_entries.value(uid)); // what revert() restores; empty path: did not exist
    m_pendingRemovals.remove(uid);
    Entry &entry = m_entries[uid];
    entry.record = record;
    // The folders are compared as text, so collectionPath should have the form collectionPaths()
    // gives out. A differing path makes save() write the card in the new place and take it out of
    // the old one.
    if (entry.path.isEmpty() || (!collectionPath.isEmpty() && QFileInfo(entry.path).absolutePath() != collectionPath)) {
        QString folder = collectionPath;
        if (folder.isEmpty())
            folder = m_collections.isEmpty() ? m_root + QLatin1Char('/') + DefaultAccountName + QLatin1Char('/') +
                                                   DefaultCollectionName
                                             : m_collections.first();
        entry.path = QDir::cleanPath(folder + QLatin1Char('/') + fileNameForUid(uid));
    }
}

// Takes the record out of memory and leaves the file to save(), which finds its path in m_pending.
// False means the UID is unknown.
bool AddressBook::removeRecord(const QString &uid)
{
    QMutexLocker lock(&m_mutex);
    if (!m_entries.contains(uid))
        return false;
    if (!m_pending.contains(uid))
        m_pending.insert(uid, m_entries.value(uid));
    m_pendingRemovals.insert(uid);
    m_entries.remove(uid);
    // Groups lose the member as well.
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        // The group's earlier state is kept before the member goes, so save() rewrites the group's
        // card and revert() gives the member back.
        if (it->record.isGroup() && it->record.memberIds().contains(uid)) {
            if (!m_pending.contains(it.key()))
                m_pending.insert(it.key(), *it);
            it->record.removeMember(uid);
        }
    }
    return true;
}

// Counts records touched and not real differences: setting a record to what it already says counts
// until save() finds that nothing changed.
bool AddressBook::hasUnsavedChanges() const
{
    QMutexLocker lock(&m_mutex);
    return !m_pending.isEmpty();
}

// Rebuilds the file from a fresh read with the card of `uid` replaced by `card`, or taken out when
// `card` is null. `written` receives the new content and stays empty when the file was removed or
// the call failed. A non-empty expectedCardHash sets a condition: the card must still be there
// with that hash, or nothing is written and changedElsewhere is set.
bool AddressBook::writeCardIntoFile(const QString &path, const QString &uid, const QByteArray *card,
                                    QByteArray *written, QString *problem, const QByteArray &expectedCardHash,
                                    bool *changedElsewhere)
{
    written->clear();
    const auto refuseAsChanged = [&] {
        *problem = QStringLiteral("another program changed the card since Quendel read it, so it is left as that "
                                  "program wrote it");
        if (changedElsewhere)
            *changedElsewhere = true;
        return false;
    };
    const FileRead current = readRegularFile(path, VCardCodec::MaximumFileSize);
    if (current.outcome == FileRead::TooLarge || current.outcome == FileRead::Unreadable) {
        // Whatever else the file holds could not be kept.
        *problem = QStringLiteral("the file there cannot be read whole");
        return false;
    }
    QList<Segment> segments;
    if (current.outcome == FileRead::Ok)
        segments = segmentsOf(current.data);
    const QString baseName = QFileInfo(path).completeBaseName();
    qsizetype cardIndex = 0, others = 0;
    bool placed = false;
    QByteArray out;
    for (const Segment &segment : std::as_const(segments)) {
        if (!segment.card) {
            out += segment.bytes;
            continue;
        }
        if (segment.bytes.size() > MaximumCardSize) {
            // Never read, so never ours to change: kept as it is.
            ++cardIndex;
            ++others;
            out += segment.bytes;
            continue;
        }
        const VCard parsed = VCardCodec::readTolerant(segment.bytes).value(0);
        // The UID is found just as applyScan() finds it, with the card's place as the fallback, so
        // the second card in team.vcf without a UID is still "team-2". The index has to advance
        // for each card, ours or not.
        const bool ours = ContactRecord::fromVCard(parsed, fallbackUid(baseName, cardIndex++)).uniqueId() == uid;
        if (ours && !placed) {
            placed = true;
            if (!expectedCardHash.isEmpty() && cardHashOf(parsed) != expectedCardHash)
                return refuseAsChanged();
            if (card)
                out += *card;
            continue;
        }
        // Another card, or a second card with the same UID (never shown, so never ours to change): kept as it is.
        ++others;
        out += segment.bytes;
    }
    // Gone since it was read: writing it now would bring back what another program removed.
    if (!expectedCardHash.isEmpty() && !placed)
        return refuseAsChanged();
    // In a file with cards A and B, taking out A leaves one other, so B's bytes are written back.
    // Taking out B afterwards leaves none, and the file itself is removed. If it is gone already,
    // the removal counts as done.
    if (others == 0) {
        // The file is this card's alone: written whole (any text around a lone card goes with it).
        if (!card) {
            if (current.outcome == FileRead::Ok && !QFile::remove(path)) {
                *problem = QStringLiteral("the file cannot be removed");
                return false;
            }
            return true;
        }
        out = *card;
    } else if (card && !placed) {
        // The added card must begin on a line of its own; joined to an unfinished last line, its
        // BEGIN would not be recognised by segmentsOf().
        if (!out.isEmpty() && !out.endsWith('\n'))
            out += "\r\n";
        out += *card;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile writes beside the target and puts the result in its place at commit(), so a
    // failure leaves the old file whole and a reader does not see half a card.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size() || !file.commit()) {
        *problem = file.errorString();
        return false;
    }
    *written = out;
    return true;
}

void AddressBook::setScanReadHookForTesting(std::function<void()> hook)
{
    QMutexLocker lock(&m_mutex);
    m_scanReadHook = std::move(hook);
}

// Gives each write a higher number than the one before, which applyScan() compares with the count
// at the start of a scan. save() holds the lock over both the write and this note, so no merge can
// come between them.
void AddressBook::noteWrittenLocked(const QString &path)
{
    if (!path.isEmpty())
        m_writtenAt.insert(QDir::cleanPath(QFileInfo(path).absoluteFilePath()), ++m_writeCount);
}

// Renews the entries of all cards in the file, not only the one saved: they share the file's hash,
// and snapshotLocked() may pick any of them to stand for the path. `data` must be what was just
// written there.
void AddressBook::stampEntriesAtLocked(const QString &path, const QByteArray &data)
{
    qint64 size = -1, mtime = -1;
    bool regular = false;
    if (!statFile(path, &size, &mtime, &regular))
        return;
    const QByteArray hash = contentHash(data);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (Entry &entry : m_entries) {
        if (entry.path != path)
            continue;
        entry.hash = hash;
        entry.size = size;
        entry.mtime = mtime;
        entry.checkedAt = now;
    }
}

// Handles each pending record on its own, so one failure does not stop the rest; the first error
// is the one returned. False can therefore come with some cards written, and changedInternally
// names those that were. The signal is emitted after the lock is released.
bool AddressBook::save(QDError *error)
{
    QStringList inserted, updated, deleted;
    QDError first;
    const auto fail = [&](qint64 code, const QString &text, const QString &path) {
        if (first.isNull())
            first = bookError(code, text, path);
    };
    {
        QMutexLocker lock(&m_mutex);
        // A copy of the keys, because the loop removes finished records from m_pending.
        const QStringList uids = m_pending.keys();
        for (const QString &uid : uids) {
            const Entry before = m_pending.value(uid);
            QByteArray written;
            QString problem;
            if (m_pendingRemovals.contains(uid)) {
                // An empty earlier path means the record was added and removed between two saves,
                // so there is no file to change.
                if (!before.path.isEmpty() && !writeCardIntoFile(before.path, uid, nullptr, &written, &problem)) {
                    fail(RemoveError, QStringLiteral("The contact card cannot be removed: %1").arg(problem), before.path);
                    continue;
                }
                noteWrittenLocked(before.path);
                if (!written.isEmpty())
                    stampEntriesAtLocked(before.path, written);
                m_pendingRemovals.remove(uid);
                m_pending.remove(uid);
                deleted << uid;
                continue;
            }
            Entry &entry = m_entries[uid];
            // Gives the edit up: memory returns to the state before it, and the record no longer
            // counts as unsaved.
            const auto keepAsRead = [&] {
                if (before.path.isEmpty())
                    m_entries.remove(uid);
                else
                    m_entries.insert(uid, before);
                m_pending.remove(uid);
            };
            if (!before.path.isEmpty() && before.path == entry.path && !before.hash.isEmpty() &&
                sameContent(before.record, entry.record)) {
                // Nothing changed: the file stays byte for byte as its writer left it.
                entry.record = before.record;
                m_pending.remove(uid);
                continue;
            }
            if (!entry.record.isReadWhole()) {
                // Parts of the card could not be read: writing it would lose them. It stays as it is on disk.
                fail(WriteError,
                     QStringLiteral("The contact card could not be read whole, so it is left unchanged."), entry.path);
                keepAsRead();
                continue;
            }
            entry.record.setModificationDate(QDateTime::currentDateTimeUtc());
            const QByteArray data = VCardCodec::write(entry.record.toVCard());
            // Reads the text back before it touches the disk. Anything but exactly one card would
            // break the file for the next scan.
            const QList<VCard> readBack = VCardCodec::read(data);
            if (readBack.size() != 1) {
                fail(WriteError, QStringLiteral("The contact card would not read back as it was written."), entry.path);
                keepAsRead();
                continue;
            }
            // Compared with the card as it was last read, just before the write: another program's edit made
            // since then is never overwritten by a change made to what it replaced.
            const QByteArray expected = before.path == entry.path ? before.cardHash : QByteArray();
            bool changedElsewhere = false;
            const bool wrote = writeCardIntoFile(entry.path, uid, &data, &written, &problem, expected, &changedElsewhere);
            if (wrote)
                noteWrittenLocked(entry.path);
            if (!wrote) {
                if (changedElsewhere) {
                    fail(ChangedElsewhereError, QStringLiteral("The contact card was not written: %1.").arg(problem),
                         entry.path);
                    keepAsRead();
                    continue;
                }
                // Unlike the refusals above, the edit stays in m_pending: a full disk may be
                // cleared, and the next save() tries again.
                fail(WriteError, QStringLiteral("The contact card cannot be written: %1").arg(problem), entry.path);
                continue;
            }
            // A move writes the new file first and only then takes the card out of the old one, so
            // a failure in between leaves it in both places and not in neither.
            if (!before.path.isEmpty() && before.path != entry.path) {
                QByteArray rest;
                if (writeCardIntoFile(before.path, uid, nullptr, &rest, &problem)) {
                    noteWrittenLocked(before.path);
                    if (!rest.isEmpty())
                        stampEntriesAtLocked(before.path, rest);
                }
            }
            // Read back as the rescan would, so that our own write is not reported as someone else's.
            entry.record = ContactRecord::fromVCard(readBack.first(), uid);
            // Taken from the card as read back, the same way applyScan() computes it, so that the
            // next scan and the next save() compare like with like.
            entry.cardHash = cardHashOf(readBack.first());
            stampEntriesAtLocked(entry.path, written);
            (before.path.isEmpty() ? inserted : updated) << uid;
            m_pending.remove(uid);
        }
        if (m_watcher)
            watchFoldersLocked();
    }
    if (!inserted.isEmpty() || !updated.isEmpty() || !deleted.isEmpty())
        emit changedInternally(inserted, updated, deleted);
    if (!first.isNull())
        return setError(error, first);
    return true;
}

// Needs no file access, since edits have changed only memory. An empty path marks a record that
// did not exist before its first edit, so it is removed; the others, including removed records and
// groups that lost a member, get their earlier entry back.
void AddressBook::revert()
{
    QMutexLocker lock(&m_mutex);
    for (auto it = m_pending.cbegin(); it != m_pending.cend(); ++it) {
        if (it->path.isEmpty())
            m_entries.remove(it.key());
        else
            m_entries.insert(it.key(), *it);
    }
    m_pending.clear();
    m_pendingRemovals.clear();
}

} // namespace platform::contacts
