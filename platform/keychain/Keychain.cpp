/*
 * Keeps secrets in a text file made of a header and one line of checksummed JSON per item. Changes
 * go through modify, which takes the process mutex and then the lock file, loads every line,
 * applies the change and replaces the whole file. Lookups only load, without either lock, and rely
 * on the file being replaced in one step. Lines that fail to decode travel through load and write
 * as raw text, and their count decides whether a failed search reports ItemNotFound or
 * DamagedFile.
 */
#include "platform/keychain/Keychain.h"

#include "platform/core/Clock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QSaveFile>
#include <QStandardPaths>

#include <mutex>
#include <set>

namespace platform::keychain {

namespace {

// Threads of one process queue here; the lock file is what keeps two processes apart.
std::mutex &processWriteMutex()
{
    // One mutex for every Keychain object of the process, whichever file it uses.
    static std::mutex mutex;
    return mutex;
}

const QString kService = QStringLiteral("svce");
const QString kAccount = QStringLiteral("acct");
const QString kLabel = QStringLiteral("labl");
const QString kCreated = QStringLiteral("cdat");
const QString kModified = QStringLiteral("mdat");
const QString kData = QStringLiteral("data");

// The first 16 hex digits, that is 64 bits, of the SHA-256. It detects damage; it does not encrypt
// anything.
QByteArray checksum(const QByteArray &payload)
{
    return QCryptographicHash::hash(payload, QCryptographicHash::Sha256).toHex().left(16);
}

// An invalid date becomes an empty text, which dateFromText turns back into a null date.
QString dateText(const QDateTime &date)
{
    return date.isValid() ? date.toUTC().toString(Qt::ISODateWithMs) : QString();
}

QDateTime dateFromText(const QString &text)
{
    QDateTime date = QDateTime::fromString(text, Qt::ISODateWithMs);
    return date.isValid() ? date.toUTC() : QDateTime();
}

// Gives checksum, tab, payload. Compact JSON escapes tabs and newlines inside strings, so the
// first tab always ends the checksum and an item never spans two lines, whatever its service or
// label contains.
QByteArray encodeLine(const Item &item)
{
    QJsonObject object;
    object.insert(kService, item.service);
    object.insert(kAccount, item.account);
    // Left out when null, so decodeLine can tell "no label" from an empty one.
    if (!item.label.isNull())
        object.insert(kLabel, item.label);
    object.insert(kCreated, dateText(item.created));
    object.insert(kModified, dateText(item.modified));
    object.insert(kData, QString::fromLatin1(item.data.toBase64()));
    const QByteArray payload = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return checksum(payload) + '\t' + payload;
}

// The item is filled only after every check has passed, so a rejected line leaves it untouched.
bool decodeLine(const QByteArray &line, Item *item)
{
    const qsizetype tab = line.indexOf('\t');
    // Refuses both a line without a tab (-1) and one with nothing before it (0).
    if (tab <= 0)
        return false;
    const QByteArray sum = line.left(tab);
    const QByteArray payload = line.mid(tab + 1);
    if (sum != checksum(payload))
        return false;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonObject object = document.object();
    if (!object.value(kService).isString() || !object.value(kAccount).isString() || !object.value(kData).isString())
        return false;
    // Strict decoding: a stray character rejects the line instead of being skipped and giving a
    // shortened secret.
    const auto decoded = QByteArray::fromBase64Encoding(object.value(kData).toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return false;
    item->service = object.value(kService).toString();
    item->account = object.value(kAccount).toString();
    item->label = object.contains(kLabel) ? object.value(kLabel).toString() : QString();
    item->data = *decoded;
    item->created = dateFromText(object.value(kCreated).toString());
    item->modified = dateFromText(object.value(kModified).toString());
    return true;
}

bool matches(const Item &item, const QString &service, const QString &account)
{
    return item.service == service && item.account == account;
}

} // namespace

QString statusMessage(qint64 status)
{
    switch (status) {
    case Success:
        return QStringLiteral("No error.");
    case ItemNotFound:
        return QStringLiteral("The item could not be found in the keychain.");
    case FileError:
        return QStringLiteral("The keychain file could not be read or written.");
    case DamagedFile:
        return QStringLiteral("The keychain file is damaged; some of its items could not be read.");
    case Busy:
        return QStringLiteral("The keychain is in use by another program.");
    }
    return QString();
}

// The file as read: every line in order, each either an item or the raw text of a line that could not be
// read, which is written back exactly as found.
struct Keychain::Contents
{
    struct Line
    {
        // When false, only raw counts: searches pass over the line and write puts raw back.
        bool readable = false;
        Item item;
        QByteArray raw;
    };
    std::vector<Line> lines;
    // Lines with readable false, second copies of an item included.
    int damaged = 0;

    const Item *find(const QString &service, const QString &account) const
    {
        for (const Line &line : lines)
            if (line.readable && matches(line.item, service, account))
                return &line.item;
        return nullptr;
    }
};

QString Keychain::defaultFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Quendel/keychain");
}

Keychain::Keychain(QString filePath) : m_filePath(std::move(filePath)) {}

// A file that does not exist is Success with no lines, so the first save can create it. Damaged
// lines do not fail the load either; they are only counted.
Status Keychain::load(Contents *contents) const
{
    QFile file(m_filePath);
    if (!file.exists())
        return Success;
    if (!file.open(QIODevice::ReadOnly))
        return FileError;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return FileError;
    // write puts a header even into a keychain without items, so zero bytes cannot mean "no
    // items".
    if (bytes.isEmpty())
        return DamagedFile;

    std::set<std::pair<QString, QString>> seen;
    bool first = true;
    // The newline after the last line gives an empty last piece: "header\nA\n" splits into header,
    // A and "", and the empty one is skipped.
    for (const QByteArray &rawLine : bytes.split('\n')) {
        const bool isFirst = first;
        first = false;
        if (rawLine.isEmpty())
            continue;
        // The header is dropped here because write adds it anew. Any other first line goes through
        // decodeLine and, if unreadable, is carried over as a damaged line.
        if (isFirst && rawLine == FileHeader)
            continue;
        Contents::Line line;
        line.raw = rawLine;
        line.readable = decodeLine(rawLine, &line.item);
        // A second copy of an item can only come from outside; the first stays the item, the copy is kept as text.
        if (line.readable && !seen.insert({line.item.service, line.item.account}).second)
            line.readable = false;
        if (!line.readable)
            ++contents->damaged;
        contents->lines.push_back(std::move(line));
    }
    return Success;
}

Status Keychain::write(const Contents &contents) const
{
    QByteArray bytes = FileHeader + '\n';
    for (const Contents::Line &line : contents.lines)
        bytes += (line.readable ? encodeLine(line.item) : line.raw) + '\n';

    // QSaveFile writes to a temporary file that takes the real name only in commit; each early
    // return below discards it and leaves the old keychain as it was.
    QSaveFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly))
        return FileError;
    // The temporary file is made private before a single secret goes into it.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return FileError;
    if (file.write(bytes) != bytes.size())
        return FileError;
    if (!file.commit())
        return FileError;
    return Success;
}

// Runs change on freshly loaded contents while holding both locks. Loading inside the locks
// matters: contents read earlier could lack another writer's item, and the rewrite would drop it.
// Any status but Success from change skips the write.
template <typename Change> Status Keychain::modify(Change change)
{
    std::lock_guard guard(processWriteMutex());
    const QDir dir = QFileInfo(m_filePath).dir();
    if (!dir.exists()) {
        if (!QDir().mkpath(dir.path()))
            return FileError;
        // Only a folder made here is restricted to its owner; an existing one keeps its
        // permissions.
        QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // The lock is a file of its own because each write replaces the keychain file.
    QLockFile lock(m_filePath + QStringLiteral(".lock"));
    // LockFailedError means another holder kept the lock past the timeout; other errors, such as a
    // folder that cannot be written, are FileError.
    if (!lock.tryLock(m_lockTimeoutMs))
        return lock.error() == QLockFile::LockFailedError ? Busy : FileError;

    Contents contents;
    if (Status status = load(&contents); status != Success)
        return status;
    if (Status status = change(contents); status != Success)
        return status;
    return write(contents);
}

QString Keychain::setAsideIfEmpty() const
{
    std::lock_guard guard(processWriteMutex());
    const QFileInfo info(m_filePath);
    if (!info.exists() || !info.isFile() || info.size() != 0)
        return QString();
    const QString aside =
        m_filePath + DamagedSuffix + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    // QFile::rename does not overwrite, so an existing copy of that name makes this fail and the
    // empty file stays.
    if (!QFile::rename(m_filePath, aside))
        return QString();
    return aside;
}

QStringList Keychain::keptAsideCopies() const
{
    const QFileInfo info(m_filePath);
    QStringList copies;
    // The time stamp in the name has a fixed width and runs from year to millisecond, so sorting
    // by name is sorting by time.
    for (const QFileInfo &copy : info.dir().entryInfoList({info.fileName() + DamagedSuffix + QLatin1Char('*')},
                                                          QDir::Files, QDir::Name))
        copies << copy.filePath();
    return copies;
}

Status Keychain::save(const Item &item)
{
    return modify([&](Contents &contents) {
        Item stored = item;
        stored.created = platform::core::Clock::now();
        stored.modified = stored.created;
        // A replaced item keeps its place in the file; a new one goes to the end. load leaves at
        // most one readable line per service and account, so the first match is the only one.
        for (Contents::Line &line : contents.lines) {
            if (line.readable && matches(line.item, item.service, item.account)) {
                line.item = stored;
                return Success;
            }
        }
        Contents::Line line;
        line.readable = true;
        line.item = stored;
        contents.lines.push_back(std::move(line));
        return Success;
    });
}

Status Keychain::remove(const QString &service, const QString &account)
{
    return modify([&](Contents &contents) {
        for (auto it = contents.lines.begin(); it != contents.lines.end(); ++it) {
            if (it->readable && matches(it->item, service, account)) {
                contents.lines.erase(it);
                // Returns at once, as erase has made the iterator invalid.
                return Success;
            }
        }
        // Not Success, so modify leaves the file unwritten.
        return contents.damaged > 0 ? DamagedFile : ItemNotFound;
    });
}

// out is set only on Success and may be null to ask just whether the item exists.
Status Keychain::find(const QString &service, const QString &account, Item *out) const
{
    Contents contents;
    if (Status status = load(&contents); status != Success)
        return status;
    const Item *item = contents.find(service, account);
    if (!item)
        return contents.damaged > 0 ? DamagedFile : ItemNotFound;
    if (out)
        *out = *item;
    return Success;
}

Status Keychain::findAll(const QString &service, std::vector<Item> *out, int *damagedLines) const
{
    Contents contents;
    Status status = load(&contents);
    // Set before the status is looked at, so the caller gets a count even when loading failed (0
    // if no line was read).
    if (damagedLines)
        *damagedLines = contents.damaged;
    if (status != Success)
        return status;
    std::vector<Item> items;
    for (const Contents::Line &line : contents.lines)
        if (line.readable && (service.isNull() || line.item.service == service))
            items.push_back(line.item);
    // With two damaged lines and no match the result is DamagedFile; with two damaged lines and
    // one match it is Success, and damagedLines says 2.
    if (items.empty())
        return contents.damaged > 0 ? DamagedFile : ItemNotFound;
    if (out)
        *out = std::move(items);
    return Success;
}

} // namespace platform::keychain
