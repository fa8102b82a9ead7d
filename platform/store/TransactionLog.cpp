#include "platform/store/TransactionLog.h"

#include "platform/core/Clock.h"
#include "platform/core/DiskSync.h"

#include <QCborArray>
#include <QCborStreamReader>
#include <QCborStreamWriter>
#include <QCborValue>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <unistd.h>

namespace platform::store {

namespace {

using platform::core::writeAll;

// Keys and kinds are written as Latin-1 views: ASCII, they become the same text items as QStrings would,
// without a conversion per item.
constexpr QLatin1String kFormat("format");
constexpr QLatin1String kVersion("version");
constexpr QLatin1String kBody("body");
constexpr QLatin1String kChecksum("blake2b256");
constexpr QLatin1String kDevice("device");
constexpr QLatin1String kContent("content");
constexpr QLatin1String kNumber("number");
constexpr QLatin1String kEntries("entries");
constexpr QLatin1String kKind("kind");
constexpr QLatin1String kEntity("entity");
constexpr QLatin1String kIdentity("id");
constexpr QLatin1String kClock("clock");
constexpr QLatin1String kValues("values");

QLatin1String kindName(TransactionLogEntry::Kind kind)
{
    switch (kind) {
    case TransactionLogEntry::Kind::Insert:
        return QLatin1String("insert");
    case TransactionLogEntry::Kind::Update:
        return QLatin1String("update");
    case TransactionLogEntry::Kind::Delete:
        return QLatin1String("delete");
    }
    return QLatin1String("");
}

bool fail(QString *problem, const QString &text)
{
    if (problem)
        *problem = text;
    return false;
}
} // namespace

// Written straight to CBOR with a stream writer (definite lengths, keys in the order a QCborMap built in the
// same order would keep them), so a save does not first build and then copy a tree of CBOR containers. The
// bytes are those of the tree form; the log tests hold the two side by side.
QByteArray TransactionLog::encode() const
{
    QByteArray bodyBytes;
    {
        QCborStreamWriter writer(&bodyBytes);
        writer.startMap(4);
        writer.append(kDevice);
        writer.append(device);
        writer.append(kContent);
        writer.append(contentName);
        writer.append(kNumber);
        writer.append(number);
        writer.append(kEntries);
        writer.startArray(quint64(entries.size()));
        for (const TransactionLogEntry &entry : entries) {
            const bool withValues = entry.kind != TransactionLogEntry::Kind::Delete;
            writer.startMap(withValues ? 6 : 5);
            writer.append(kKind);
            writer.append(kindName(entry.kind));
            writer.append(kEntity);
            writer.append(entry.entity);
            writer.append(kIdentity);
            writer.append(entry.identity);
            writer.append(kClock);
            writer.append(entry.clock);
            writer.append(kDevice);
            writer.append(entry.device);
            if (withValues) {
                writer.append(kValues);
                writer.startMap(quint64(entry.values.size()));
                for (auto it = entry.values.constBegin(); it != entry.values.constEnd(); ++it) {
                    it.key().toCbor(writer);
                    it.value().toCbor(writer);
                }
                writer.endMap();
            }
            writer.endMap();
        }
        writer.endArray();
        writer.endMap();
    }
    QByteArray out;
    out.reserve(bodyBytes.size() + 96);
    QCborStreamWriter writer(&out);
    writer.startMap(4);
    writer.append(kFormat);
    writer.append(FormatName);
    writer.append(kVersion);
    writer.append(qint64(FormatVersion));
    writer.append(kChecksum);
    writer.append(QCryptographicHash::hash(bodyBytes, QCryptographicHash::Blake2b_256));
    writer.append(kBody);
    writer.append(bodyBytes);
    writer.endMap();
    return out;
}

namespace {

// A text key or word of the format, as raw UTF-8 in place; anything longer than the longest of them is no
// such word and has size -1.
struct Word
{
    char data[16];
    qsizetype size = 0;

    template <size_t N> bool is(const char (&literal)[N]) const
    {
        static_assert(N - 1 <= sizeof data);
        return size == qsizetype(N - 1) && std::memcmp(data, literal, N - 1) == 0;
    }
    QString toString() const { return size < 0 ? QStringLiteral("...") : QString::fromUtf8(data, size); }
};

// A small reader over one CBOR item stream that answers as QCborValue's conversions would: a value of
// another type reads as the empty default, unknown keys are passed over, and keys may come in any order.
class LogReader
{
public:
    explicit LogReader(const QByteArray &bytes)
        : m_bytes(bytes)
        , m_reader(bytes)
    {
    }

    bool ok() { return !m_damaged && m_reader.lastError() == QCborError::NoError; }

    // Runs body(key) for each text key of the map at the reader, which must read the value or leave it
    // (then it is skipped). The keys are only compared, so they are not made into strings. False when the
    // item is not a map or the map is damaged.
    template <typename Body> bool forEachKey(Body body)
    {
        if (!m_reader.isMap() || !m_reader.enterContainer())
            return false;
        while (ok() && m_reader.hasNext()) {
            Word key;
            const bool text = m_reader.isString();
            if (text)
                readWord(key);
            else
                m_reader.next(); // a key of another kind: its value is nobody's
            if (!ok() || !m_reader.hasNext())
                return false;
            if (!text || !body(key))
                m_reader.next();
        }
        return ok() && m_reader.leaveContainer();
    }

    // A text item that is one of the format's words, for comparing.
    Word word()
    {
        Word out;
        if (m_reader.isString())
            readWord(out);
        else
            m_reader.next();
        return out;
    }

    template <typename Body> bool forEachItem(Body body)
    {
        if (!m_reader.isArray()) {
            m_reader.next();
            return false;
        }
        if (!m_reader.enterContainer())
            return false;
        while (ok() && m_reader.hasNext())
            body();
        return ok() && m_reader.leaveContainer();
    }

    QString text()
    {
        if (!m_reader.isString()) {
            m_reader.next();
            return {};
        }
        QByteArray utf8;
        if (!readCheckedChunks(&utf8))
            return {};
        const QString out = QString::fromUtf8(utf8);
        return out.isNull() ? QString(QLatin1String("")) : out;
    }

    QByteArray bytes()
    {
        if (!m_reader.isByteArray()) {
            m_reader.next();
            return {};
        }
        QByteArray out;
        if (!readCheckedChunks(&out))
            return {};
        return out;
    }

    qint64 integer(qint64 fallback = 0)
    {
        if (!m_reader.isInteger()) {
            m_reader.next();
            return fallback;
        }
        const qint64 value = m_reader.toInteger();
        m_reader.next();
        return value;
    }

    // Checked through first, so that no size the bytes claim is taken on trust.
    QCborMap map()
    {
        const QByteArray encoded = encodedMap();
        return encoded.isEmpty() ? QCborMap() : QCborValue::fromCbor(encoded).toMap();
    }

    // A map's own bytes, checked through as map() would read it (nesting, UTF-8 of its texts); empty when the
    // item is no map, as map() would then give an empty one.
    QByteArray encodedMap()
    {
        if (!m_reader.isMap()) {
            m_reader.next();
            return {};
        }
        const qint64 start = m_reader.currentOffset();
        if (!skipChecked(0))
            return {};
        return m_bytes.mid(start, m_reader.currentOffset() - start);
    }

    // A text that most entries repeat (their entity, their device): the same bytes again give the same string
    // again instead of a new one.
    QString repeatedText(QString &last, QByteArray &lastBytes)
    {
        if (!m_reader.isString()) {
            m_reader.next();
            return {};
        }
        m_text.clear();
        if (!readCheckedChunks(&m_text))
            return {};
        if (last.isNull() || m_text != lastBytes) {
            lastBytes = m_text;
            last = QString::fromUtf8(m_text);
            if (last.isNull())
                last = QString(QLatin1String(""));
        }
        return last;
    }

    bool atMap() const { return m_reader.isMap(); }
    void skip() { m_reader.next(); }

private:
    // The chunks of the string at the reader, appended to out when it is given; false when a text is no UTF-8
    // (an error of the stream, as QCborStreamReader::readString would make it).
    bool readCheckedChunks(QByteArray *out)
    {
        const bool text = m_reader.isString();
        QCborStreamReader::StringResult<qsizetype> chunk;
        do {
            const qsizetype size = std::max<qsizetype>(m_reader.currentStringChunkSize(), 0);
            if (size > remaining()) {
                m_damaged = true;
                return false;
            }
            QByteArray &into = out ? *out : m_spill;
            const qsizetype at = out ? into.size() : 0;
            into.resize(at + size);
            chunk = m_reader.readStringChunk(into.data() + at, size);
            if (chunk.status != QCborStreamReader::Ok) {
                into.resize(at);
                break;
            }
            into.resize(at + chunk.data);
            if (text && !QByteArrayView(into.constData() + at, chunk.data).isValidUtf8()) {
                m_damaged = true;
                return false;
            }
        } while (true);
        return chunk.status == QCborStreamReader::EndOfString;
    }

    // Passes over one item as QCborValue::fromCbor would read it: containers whole, texts of valid UTF-8, no
    // deeper nesting than it takes; without making any value of it.
    bool skipChecked(int depth)
    {
        if (depth > kMaximumDepth) {
            m_damaged = true;
            return false;
        }
        if (m_reader.isString() || m_reader.isByteArray())
            return readCheckedChunks(nullptr);
        if (m_reader.isArray() || m_reader.isMap()) {
            if (!m_reader.enterContainer())
                return false;
            while (ok() && m_reader.hasNext())
                if (!skipChecked(depth + 1))
                    return false;
            return ok() && m_reader.leaveContainer();
        }
        if (m_reader.isTag()) {
            if (!m_reader.next()) // onto the tagged item
                return false;
            return ok() && m_reader.hasNext() && skipChecked(depth + 1);
        }
        return m_reader.next();
    }
    static constexpr int kMaximumDepth = 1024;

    // The bytes after the reader's place: no string there can be longer, whatever its header claims.
    qsizetype remaining() const { return m_bytes.size() - qsizetype(m_reader.currentOffset()); }

    void readWord(Word &out)
    {
        out.size = 0;
        QCborStreamReader::StringResult<qsizetype> chunk;
        do {
            const qsizetype size = std::max<qsizetype>(m_reader.currentStringChunkSize(), 0);
            if (size > remaining()) {
                m_damaged = true;
                out.size = -1;
                return;
            }
            if (out.size >= 0 && out.size + size <= qsizetype(sizeof out.data)) {
                chunk = m_reader.readStringChunk(out.data + out.size, size);
                if (chunk.status == QCborStreamReader::Ok)
                    out.size += chunk.data;
            } else {
                m_spill.resize(size); // no word of the format: read past it
                chunk = m_reader.readStringChunk(m_spill.data(), size);
                out.size = -1;
            }
        } while (chunk.status == QCborStreamReader::Ok);
    }

    const QByteArray &m_bytes;
    QCborStreamReader m_reader;
    QByteArray m_spill;
    QByteArray m_text;
    bool m_damaged = false;
};

} // namespace

// Read as a stream rather than as a tree of CBOR containers: the importer reads thousands of logs.
std::optional<TransactionLog> TransactionLog::decode(const QByteArray &bytes, QString *problem, ValuesForm form)
{
    QString format;
    qint64 version = -1;
    QByteArray checksum;
    QByteArray bodyBytes;
    {
        LogReader outer(bytes);
        const bool whole = outer.forEachKey([&](const Word &key) {
            if (key.is("format"))
                format = outer.text();
            else if (key.is("version"))
                version = outer.integer(-1);
            else if (key.is("blake2b256"))
                checksum = outer.bytes();
            else if (key.is("body"))
                bodyBytes = outer.bytes();
            else
                return false;
            return true;
        });
        if (!whole || format != FormatName) {
            fail(problem, QStringLiteral("not a transaction log"));
            return std::nullopt;
        }
    }
    if (version != FormatVersion) {
        fail(problem, QStringLiteral("transaction log version %1 is not known").arg(version));
        return std::nullopt;
    }
    if (checksum != QCryptographicHash::hash(bodyBytes, QCryptographicHash::Blake2b_256)) {
        fail(problem, QStringLiteral("wrong checksum"));
        return std::nullopt;
    }
    TransactionLog log;
    QString entryProblem;
    LogReader body(bodyBytes);
    QString lastEntity, lastDevice;
    QByteArray lastEntityBytes, lastDeviceBytes;
    const bool whole = body.forEachKey([&](const Word &key) {
        if (key.is("device")) {
            log.device = body.text();
        } else if (key.is("content")) {
            log.contentName = body.text();
        } else if (key.is("number")) {
            log.number = body.integer();
        } else if (key.is("entries")) {
            log.entries.clear();
            const bool entriesWhole = body.forEachItem([&] {
                TransactionLogEntry entry;
                Word kind;
                if (body.atMap()) {
                    body.forEachKey([&](const Word &field) {
                        if (field.is("kind"))
                            kind = body.word();
                        else if (field.is("entity"))
                            entry.entity = body.repeatedText(lastEntity, lastEntityBytes);
                        else if (field.is("id"))
                            entry.identity = body.text();
                        else if (field.is("clock"))
                            entry.clock = body.integer();
                        else if (field.is("device"))
                            entry.device = body.repeatedText(lastDevice, lastDeviceBytes);
                        else if (field.is("values") && form == ValuesForm::Encoded)
                            entry.encodedValues = body.encodedMap();
                        else if (field.is("values"))
                            entry.values = body.map();
                        else
                            return false;
                        return true;
                    });
                } else {
                    body.skip();
                }
                if (!entryProblem.isNull())
                    return;
                if (kind.is("insert"))
                    entry.kind = TransactionLogEntry::Kind::Insert;
                else if (kind.is("update"))
                    entry.kind = TransactionLogEntry::Kind::Update;
                else if (kind.is("delete"))
                    entry.kind = TransactionLogEntry::Kind::Delete;
                else
                    entryProblem = QStringLiteral("unknown change kind \"%1\"").arg(kind.toString());
                if (entryProblem.isNull() && (entry.entity.isEmpty() || entry.identity.isEmpty() || entry.device.isEmpty()))
                    entryProblem = QStringLiteral("an entry without entity, identity or device");
                if (entryProblem.isNull())
                    log.entries.push_back(std::move(entry));
            });
            if (!entriesWhole && body.ok())
                log.entries.clear(); // not a list: no entries, as the tree form read it
        } else {
            return false;
        }
        return true;
    });
    if (!whole) {
        fail(problem, QStringLiteral("damaged body"));
        return std::nullopt;
    }
    if (!entryProblem.isNull()) {
        fail(problem, entryProblem);
        return std::nullopt;
    }
    if (log.device.isEmpty() || log.number <= 0) {
        fail(problem, QStringLiteral("no device or number"));
        return std::nullopt;
    }
    return log;
}

QString TransactionLog::fileName(qint64 number)
{
    return QStringLiteral("%1").arg(number, 10, 10, QLatin1Char('0')) + FileSuffix;
}

qint64 TransactionLog::numberOfFileName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^([0-9]{1,18})\\.qdlog$"));
    const auto match = pattern.match(name);
    return match.hasMatch() ? match.captured(1).toLongLong() : 0;
}

QString TransactionLog::temporaryFileName(qint64 number)
{
    return QLatin1Char('.') + fileName(number) + QLatin1String(".tmp");
}

qint64 TransactionLog::numberOfTemporaryFileName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^\\.([0-9]{1,18})\\.qdlog\\.tmp$"));
    const auto match = pattern.match(name);
    return match.hasMatch() ? match.captured(1).toLongLong() : 0;
}

namespace {

// "<folder>/0000000042.qdlog", or with `temporary` "<folder>/.0000000042.qdlog.tmp", as the system wants it.
QByteArray logPath(const QByteArray &folder, qint64 number, bool temporary)
{
    char name[48];
    const int length = std::snprintf(name, sizeof name, temporary ? "/.%010lld.qdlog.tmp" : "/%010lld.qdlog",
                                     static_cast<long long>(number));
    QByteArray path;
    path.reserve(folder.size() + length);
    path.append(folder).append(name, length);
    return path;
}

// `what` names the path as %1 and the reason as %2; only a failure pays for the text.
bool failWithErrno(QString *problem, const char *what, const QByteArray &path, int error)
{
    return fail(problem, QString::fromLatin1(what).arg(QFile::decodeName(path), QString::fromLocal8Bit(std::strerror(error))));
}

// The log's bytes under its hidden name; with `durable`, on the disk before the call returns.
bool writeHidden(const QByteArray &folder, qint64 number, const QByteArray &bytes, bool durable, QString *problem)
{
    const QByteArray temporaryPath = logPath(folder, number, true);
    constexpr int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    int fd = ::open(temporaryPath.constData(), flags, 0644);
    if (fd < 0 && errno == ENOENT) {
        // The first log of this device, or the folder went away: make it and try once more.
        if (!QDir().mkpath(QFile::decodeName(folder)))
            return fail(problem, QStringLiteral("cannot make the folder %1").arg(QFile::decodeName(folder)));
        fd = ::open(temporaryPath.constData(), flags, 0644);
    }
    if (fd < 0)
        return failWithErrno(problem, "cannot write %1: %2", temporaryPath, errno);
    bool ok = writeAll(fd, bytes) && (!durable || ::fdatasync(fd) == 0);
    const int why = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(temporaryPath.constData());
        return failWithErrno(problem, "cannot write %1: %2", temporaryPath, why);
    }
    return true;
}

} // namespace

bool TransactionLog::writeTemporaryFile(const QByteArray &folder, qint64 number, const QByteArray &bytes, QString *problem)
{
    return writeHidden(folder, number, bytes, false, problem);
}

bool TransactionLog::writeTemporaryFile(const QString &folder, qint64 number, const QByteArray &bytes, QString *problem)
{
    return writeHidden(QFile::encodeName(folder), number, bytes, false, problem);
}

bool TransactionLog::publishTemporaryFile(const QByteArray &folder, qint64 number, QString *problem)
{
    const QByteArray temporaryPath = logPath(folder, number, true);
    if (::rename(temporaryPath.constData(), logPath(folder, number, false).constData()) != 0)
        return failWithErrno(problem, "cannot rename %1 into place: %2", temporaryPath, errno);
    return true;
}

int TransactionLog::writeUnnamedFile(const QByteArray &folder, const QByteArray &bytes, bool *unsupported, QString *problem)
{
    *unsupported = false;
#ifdef O_TMPFILE
    constexpr int flags = O_TMPFILE | O_WRONLY | O_CLOEXEC;
    int fd = ::open(folder.constData(), flags, 0644);
    if (fd < 0 && errno == ENOENT) {
        if (!QDir().mkpath(QFile::decodeName(folder))) {
            fail(problem, QStringLiteral("cannot make the folder %1").arg(QFile::decodeName(folder)));
            return -1;
        }
        fd = ::open(folder.constData(), flags, 0644);
    }
    if (fd < 0) {
        // A file system without unnamed files, or a kernel from before them.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOSYS)
            *unsupported = true;
        else
            failWithErrno(problem, "cannot write a log in %1: %2", folder, errno);
        return -1;
    }
    if (!writeAll(fd, bytes)) {
        const int why = errno;
        ::close(fd);
        failWithErrno(problem, "cannot write a log in %1: %2", folder, why);
        return -1;
    }
    return fd;
#else
    (void)folder;
    (void)bytes;
    (void)problem;
    *unsupported = true;
    return -1;
#endif
}

bool TransactionLog::linkUnnamedFile(int fd, const QByteArray &folder, qint64 number, QString *problem)
{
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const QByteArray path = logPath(folder, number, false);
    const bool ok = ::linkat(AT_FDCWD, self, AT_FDCWD, path.constData(), AT_SYMLINK_FOLLOW) == 0;
    const int why = errno;
    ::close(fd);
    return ok || failWithErrno(problem, "cannot name %1: %2", path, why);
}

bool TransactionLog::publishTemporaryFile(const QString &folder, qint64 number, QString *problem)
{
    return publishTemporaryFile(QFile::encodeName(folder), number, problem);
}

bool TransactionLog::removeTemporaryFile(const QByteArray &folder, qint64 number)
{
    return ::unlink(logPath(folder, number, true).constData()) == 0;
}

bool TransactionLog::writeFile(const QString &folder, qint64 number, const QByteArray &bytes, QString *problem)
{
    // The bytes reach the disk before the name does, so a crash never leaves a log that is only partly there.
    const QByteArray encoded = QFile::encodeName(folder);
    if (!writeHidden(encoded, number, bytes, true, problem))
        return false;
    if (!publishTemporaryFile(encoded, number, problem)) {
        removeTemporaryFile(encoded, number);
        return false;
    }
    return true;
}

LogFileKind classifyLogFileName(const QString &name)
{
    static const QRegularExpression numberedCopy(QStringLiteral(" \\([0-9]+\\)"));
    if (name.startsWith(QLatin1Char('.'))) {
        if (name.endsWith(QLatin1String(".tmp")) || name.endsWith(QLatin1String(".part")))
            return LogFileKind::Partial;
        return LogFileKind::Hidden;
    }
    if (name.endsWith(QLatin1String(".tmp")) || name.endsWith(QLatin1String(".part")))
        return LogFileKind::Partial;
    if (name.contains(QLatin1String("conflicted copy"), Qt::CaseInsensitive)
        || name.contains(QLatin1String(".sync-conflict-")) || numberedCopy.match(name).hasMatch())
        return LogFileKind::Conflicted;
    if (TransactionLog::numberOfFileName(name) > 0)
        return LogFileKind::Log;
    return LogFileKind::Foreign;
}

qint64 HybridLogicalClock::tick()
{
    const qint64 physical = platform::core::Clock::now().toMSecsSinceEpoch() << 16;
    std::lock_guard lock(m_mutex);
    // At the largest clock there is it stays there rather than wrap round to the smallest.
    m_last = std::max(physical, m_last == std::numeric_limits<qint64>::max() ? m_last : m_last + 1);
    return m_last;
}

void HybridLogicalClock::observe(qint64 clock)
{
    std::lock_guard lock(m_mutex);
    m_last = std::max(m_last, clock);
}

qint64 HybridLogicalClock::last() const
{
    std::lock_guard lock(m_mutex);
    return m_last;
}

} // namespace platform::store
