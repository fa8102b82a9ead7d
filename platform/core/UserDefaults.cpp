/*
 * Keeps named settings in memory and in an INI file. Getters read m_values, the stored text under
 * escaped keys, and fall back to the registered defaults; setters encode values to text, change
 * m_values at once and note the same change in m_unwritten. writeFile() moves m_unwritten into
 * QSettings, syncs, and reloads m_values from the result. Changes made on the main thread, or
 * marked as later, are normally written by the thread pool, others before the call returns.
 * m_mutex guards the values, m_fileMutex is taken before it and serialises writes, and
 * m_writerMutex guards the background write count.
 */
#include "platform/core/UserDefaults.h"

#include "platform/core/KeyedArchive.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QLocale>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QThreadPool>

#include <cmath>
#include <limits>
#include <mutex>

namespace platform::core {

namespace {

std::mutex g_standardMutex;
std::shared_ptr<UserDefaults> g_standard;

// The INI format keeps only text, so every value is stored as text that says its own type:
// "s:" string, "b:" bool, "i:" integer, "d:" double, "t:" date (ISO 8601, UTC, milliseconds), and "a:" the
// base64 of a keyed archive for everything else (data, lists, dictionaries, date components, null marker).
// Text without one of these prefixes (a file edited by hand) is read as a plain string.
const QLatin1String StringPrefix("s:");
const QLatin1String BoolPrefix("b:");
const QLatin1String IntegerPrefix("i:");
const QLatin1String DoublePrefix("d:");
const QLatin1String DatePrefix("t:");
const QLatin1String ArchivePrefix("a:");

// The C locale, strict: "1,000" is not a number.
const QLocale &strictC()
{
    static const QLocale locale = [] {
        QLocale l = QLocale::c();
        l.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
        return l;
    }();
    return locale;
}

// Widths are not kept: integers up to the qint64 maximum come back as qint64, and a float as
// double. A value that its case can't express breaks out of the switch to the archive below.
std::optional<QString> encodeValue(const QVariant &value, QDError *error)
{
    switch (value.typeId()) {
    case QMetaType::QString:
        // A null string goes to the archive, since "s:" alone would read back as an empty one.
        if (!value.toString().isNull())
            return StringPrefix + value.toString();
        break;
    case QMetaType::Bool:
        return BoolPrefix + (value.toBool() ? QLatin1Char('1') : QLatin1Char('0'));
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::Long:
    case QMetaType::LongLong:
        return IntegerPrefix + QString::number(value.toLongLong());
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::UChar:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        if (value.toULongLong() <= quint64(std::numeric_limits<qint64>::max()))
            return IntegerPrefix + QString::number(value.toLongLong());
        break;
    case QMetaType::Double:
    case QMetaType::Float:
        // Infinity and NaN take the archive path, so DoublePrefix is followed only by finite
        // numbers.
        if (std::isfinite(value.toDouble()))
            return DoublePrefix + QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
        break;
    case QMetaType::QDateTime:
        if (value.toDateTime().isValid())
            return DatePrefix + value.toDateTime().toUTC().toString(Qt::ISODateWithMs);
        break;
    default:
        break;
    }
    const QByteArray archived = KeyedArchive::archive(value, error);
    if (archived.isEmpty())
        return std::nullopt;
    return ArchivePrefix + QString::fromLatin1(archived.toBase64());
}

QVariant decodeValue(const QVariant &raw)
{
    // QSettings reads an unquoted comma list in an INI file as a QStringList, which is passed on
    // untouched.
    if (raw.typeId() != QMetaType::QString)
        return raw;
    const QString text = raw.toString();
    const QStringView rest = QStringView(text).mid(2);
    if (text.startsWith(StringPrefix))
        return QVariant(rest.toString());
    if (text.startsWith(BoolPrefix))
        return QVariant(rest == QLatin1String("1"));
    if (text.startsWith(IntegerPrefix)) {
        bool ok = false;
        const qint64 v = rest.toLongLong(&ok);
        if (ok)
            return QVariant(v);
    } else if (text.startsWith(DoublePrefix)) {
        bool ok = false;
        const double v = strictC().toDouble(rest, &ok);
        if (ok)
            return QVariant(v);
    } else if (text.startsWith(DatePrefix)) {
        const QDateTime d = QDateTime::fromString(rest.toString(), Qt::ISODateWithMs);
        if (d.isValid())
            return QVariant(d.toUTC());
    } else if (text.startsWith(ArchivePrefix)) {
        const auto bytes =
            QByteArray::fromBase64Encoding(rest.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (bytes) {
            if (auto value = KeyedArchive::unarchive(bytes.decoded))
                return *value;
        }
    }
    // Also reached when the text after a tag can't be decoded: "i:abc" comes back whole, as the
    // string "i:abc".
    return QVariant(text);
}

// QSettings reads "/" and "\\" in a key as group separators; escaping them keeps every key flat, so that
// removing "a" never takes "a/b" with it.
QString escapeKey(const QString &key)
{
    QString out = key;
    // The percent sign goes first; later it would also escape the ones just added. "a/b%" becomes
    // "a%2Fb%25".
    out.replace(QLatin1Char('%'), QLatin1String("%25"));
    out.replace(QLatin1Char('/'), QLatin1String("%2F"));
    out.replace(QLatin1Char('\\'), QLatin1String("%5C"));
    return out;
}

// Undoes escapeKey() in a single pass, so "%252F" gives "%2F" and isn't decoded a second time to a
// slash. Text that matches no code, such as a lone percent sign, is copied.
QString unescapeKey(const QString &key)
{
    QString out;
    out.reserve(key.size());
    for (qsizetype i = 0; i < key.size(); ++i) {
        const QStringView code = QStringView(key).mid(i, 3);
        if (code == QLatin1String("%25")) {
            out += QLatin1Char('%');
            i += 2;
        } else if (code == QLatin1String("%2F")) {
            out += QLatin1Char('/');
            i += 2;
        } else if (code == QLatin1String("%5C")) {
            out += QLatin1Char('\\');
            i += 2;
        } else {
            out += key.at(i);
        }
    }
    return out;
}

// Bool counts as a number here, so callers that treat it differently must test for it first.
bool isNumber(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Bool:
        return true;
    default:
        return false;
    }
}

bool isFloating(const QVariant &v)
{
    return v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float;
}

// Drops the fraction (2.9 gives 2, -2.9 gives -2) and pins what doesn't fit, because converting an
// out-of-range double to an integer is undefined.
qint64 clampToInteger(double d)
{
    if (std::isnan(d))
        return 0;
    // This literal rounds to 2^63 as a double, the first value that no longer fits; hence >= and
    // not >.
    if (d >= 9223372036854775807.0)
        return std::numeric_limits<qint64>::max();
    if (d <= -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    return qint64(d);
}

// The leading number of a text, as a settings value typed in by hand would be read: "12abc" is 12.
qint64 leadingInteger(const QString &text)
{
    static const QRegularExpression re(QStringLiteral("^\\s*([+-]?\\d+)"));
    const auto m = re.match(text);
    if (!m.hasMatch())
        return 0;
    bool ok = false;
    const qint64 v = m.captured(1).toLongLong(&ok);
    if (ok)
        return v;
    // The pattern admits only a sign and digits, so a failed conversion means overflow, and the
    // sign picks the limit.
    return m.captured(1).startsWith(QLatin1Char('-')) ? std::numeric_limits<qint64>::min()
                                                      : std::numeric_limits<qint64>::max();
}

// Reads the number at the start: "12.5kg" is 12.5, ".5x" is 0.5, and "3e" is 3 because an exponent
// without digits isn't matched. Text with no number in front gives 0.
double leadingDouble(const QString &text)
{
    static const QRegularExpression re(QStringLiteral("^\\s*([+-]?(\\d+\\.?\\d*|\\.\\d+)([eE][+-]?\\d+)?)"));
    const auto m = re.match(text);
    if (!m.hasMatch())
        return 0.0;
    return strictC().toDouble(m.captured(1));
}

// Every key the settings hold, with its stored text.
QMap<QString, QVariant> storedValues(const QSettings &settings)
{
    QMap<QString, QVariant> values;
    const QStringList keys = settings.allKeys();
    for (const QString &key : keys)
        values.insert(key, settings.value(key));
    return values;
}

// Puts changes (a missing value removes its key) onto stored values.
void applyChanges(const QMap<QString, std::optional<QVariant>> &changes, QMap<QString, QVariant> &values)
{
    for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
        if (it.value())
            values.insert(it.key(), *it.value());
        else
            values.remove(it.key());
    }
}

QDError saveError(const QString &filePath)
{
    return QDError::withDescription(
        QuendelErrorDomain, UserDefaults::FileWriteError,
        QStringLiteral("The user defaults couldn\u2019t be saved to \u201c%1\u201d.").arg(filePath),
        {{QDError::FilePathKey, filePath}});
}

} // namespace

std::shared_ptr<UserDefaults> UserDefaults::standardUserDefaults()
{
    std::lock_guard lock(g_standardMutex);
    if (!g_standard)
        g_standard = std::make_shared<UserDefaults>(standardFilePath());
    return g_standard;
}

void UserDefaults::setStandardUserDefaults(std::shared_ptr<UserDefaults> defaults)
{
    std::lock_guard lock(g_standardMutex);
    g_standard = std::move(defaults);
}

QString UserDefaults::standardFilePath()
{
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QDir(config).filePath(QStringLiteral("Quendel/Quendel.ini"));
}

UserDefaults::UserDefaults(const QString &filePath)
    : m_filePath(filePath), m_settings(std::make_unique<QSettings>(filePath, QSettings::IniFormat))
{
    // Every change is synced by hand; detached from any thread, the object never syncs itself from an event
    // loop behind the lock's back.
    m_settings->moveToThread(nullptr);
    // Keys stay escaped and values stay encoded in m_values; decoding happens on each read.
    m_values = storedValues(*m_settings);
}

UserDefaults::~UserDefaults()
{
    // The writes already handed to the pool end before this object goes; what is left is written here.
    {
        std::unique_lock lock(m_writerMutex);
        m_writerDone.wait(lock, [this] { return m_writesRunning == 0; });
    }
    writeFile();
}

void UserDefaults::registerDefaults(const QVariantMap &defaults)
{
    QMutexLocker lock(&m_mutex);
    for (auto it = defaults.constBegin(); it != defaults.constEnd(); ++it)
        m_registered.insert(it.key(), it.value());
}

QVariantMap UserDefaults::registeredDefaults() const
{
    QMutexLocker lock(&m_mutex);
    return m_registered;
}

// The caller must hold m_mutex.
QVariant UserDefaults::storedValueLocked(const QString &key) const
{
    const QVariant raw = m_values.value(escapeKey(key));
    if (!raw.isValid())
        return QVariant();
    return decodeValue(raw);
}

QVariant UserDefaults::objectForKey(const QString &key) const
{
    if (key.isEmpty())
        return QVariant();
    QMutexLocker lock(&m_mutex);
    const QVariant stored = storedValueLocked(key);
    if (stored.isValid())
        return stored;
    return m_registered.value(key);
}

QString UserDefaults::stringForKey(const QString &key) const
{
    const QVariant v = objectForKey(key);
    if (v.typeId() == QMetaType::QString)
        return v.toString();
    // Tested before isNumber(), which also accepts Bool and would give "true" instead of "1".
    if (v.typeId() == QMetaType::Bool)
        return v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    if (isFloating(v))
        return QString::number(v.toDouble(), 'g', QLocale::FloatingPointShortest);
    if (isNumber(v))
        return v.toString();
    return QString();
}

bool UserDefaults::boolForKey(const QString &key) const
{
    const QVariant v = objectForKey(key);
    if (v.typeId() == QMetaType::Bool)
        return v.toBool();
    if (isFloating(v))
        return v.toDouble() != 0.0;
    if (isNumber(v))
        return v.toLongLong() != 0 || v.toULongLong() != 0;
    if (v.typeId() == QMetaType::QString) {
        // "YES", "true" and any text that starts with a non-zero number count as true.
        QString text = v.toString().trimmed();
        if (text.isEmpty())
            return false;
        const QChar first = text.at(0).toLower();
        if (first == QLatin1Char('y') || first == QLatin1Char('t'))
            return true;
        // Skips one sign and the leading zeros, then lets the next character decide: "-007" is
        // true, "000" runs out and is false, and "0.5" stops at the dot and is false.
        if (first == QLatin1Char('+') || first == QLatin1Char('-'))
            text.remove(0, 1);
        for (QChar c : text) {
            if (c == QLatin1Char('0'))
                continue;
            return c >= QLatin1Char('1') && c <= QLatin1Char('9');
        }
    }
    return false;
}

// Converts by type: floating values are truncated and pinned, text gives its leading integer, Bool
// gives 0 or 1, and types that are neither number nor text give 0.
qint64 UserDefaults::integerForKey(const QString &key) const
{
    const QVariant v = objectForKey(key);
    if (isFloating(v))
        return clampToInteger(v.toDouble());
    // Registered defaults keep the type they were given, so unsigned values can arrive here.
    if (v.typeId() == QMetaType::ULongLong || v.typeId() == QMetaType::ULong)
        return v.toULongLong() > quint64(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                                              : v.toLongLong();
    if (isNumber(v))
        return v.toLongLong();
    if (v.typeId() == QMetaType::QString)
        return leadingInteger(v.toString());
    return 0;
}

double UserDefaults::doubleForKey(const QString &key) const
{
    const QVariant v = objectForKey(key);
    if (isNumber(v))
        return v.toDouble();
    if (v.typeId() == QMetaType::QString)
        return leadingDouble(v.toString());
    return 0.0;
}

QDateTime UserDefaults::dateForKey(const QString &key) const
{
    const QVariant v = objectForKey(key);
    if (v.typeId() == QMetaType::QDateTime && v.toDateTime().isValid())
        return v.toDateTime().toUTC();
    return QDateTime();
}

QByteArray UserDefaults::dataForKey(const QString &key) const
{
    const QVariant v = objectForKey(key);
    if (v.typeId() == QMetaType::QByteArray)
        return v.toByteArray();
    return QByteArray();
}

// Only real lists count: a single value isn't wrapped, and gives an empty list.
QVariantList UserDefaults::arrayForKey(const QString &key) const
{
    const QVariant v = objectForKey(key);
    if (v.typeId() == QMetaType::QVariantList || v.typeId() == QMetaType::QStringList)
        return v.toList();
    return QVariantList();
}

QVariantMap UserDefaults::dictionaryForKey(const QString &key) const
{
    const QVariant v = objectForKey(key);
    if (v.typeId() == QMetaType::QVariantMap || v.typeId() == QMetaType::QVariantHash)
        return v.toMap();
    return QVariantMap();
}

// An invalid QVariant removes the key, after which the registered default shows again.
bool UserDefaults::setObject(const QVariant &value, const QString &key, QDError *error)
{
    return setObjects({{key, value}}, error);
}

// The result maps each escaped key to its encoded text, or to nullopt for a removal. The first bad
// key or value ends the work.
std::optional<UserDefaults::Changes> UserDefaults::encodeChanges(const QVariantMap &values, QDError *error)
{
    // Encoded first, so a value that cannot be stored changes nothing.
    Changes changes;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        if (it.key().isEmpty()) {
            setError(error, QDError::withDescription(QuendelErrorDomain, InvalidKeyError,
                                                     QStringLiteral("A user default needs a non-empty key.")));
            return std::nullopt;
        }
        if (!it.value().isValid()) {
            changes.insert(escapeKey(it.key()), std::nullopt);
            continue;
        }
        const auto encoded = encodeValue(it.value(), error);
        if (!encoded)
            return std::nullopt;
        changes.insert(escapeKey(it.key()), QVariant(*encoded));
    }
    return changes;
}

bool UserDefaults::setObjects(const QVariantMap &values, QDError *error)
{
    const auto changes = encodeChanges(values, error);
    return changes && change(*changes, error);
}

// Like setObjects(), but the file write goes to the pool from any thread unless the application is
// closing down, so true then means only that the change is in memory.
bool UserDefaults::setObjectsLater(const QVariantMap &values, QDError *error)
{
    const auto changes = encodeChanges(values, error);
    return changes && change(*changes, error, true);
}

bool UserDefaults::change(const Changes &changes, QDError *error, bool later)
{
    {
        QMutexLocker lock(&m_mutex);
        // Both maps change under one lock, before any write is requested: readers see the value at
        // once, and the write that follows is sure to find it.
        applyChanges(changes, m_values);
        for (auto it = changes.cbegin(); it != changes.cend(); ++it)
            m_unwritten.insert(it.key(), it.value());
    }
    // Once the application ends there is no pool to hand a write to: it is made here.
    const QCoreApplication *app = QCoreApplication::instance();
    // A background write reports failure only in the log, so true here says nothing about the
    // file. A worker thread that didn't ask for later waits for its write and gets the error.
    if (!QCoreApplication::closingDown() && (later || (app && QThread::currentThread() == app->thread()))) {
        requestBackgroundWrite();
        return true;
    }
    if (writeFile() != QSettings::NoError)
        return setError(error, saveError(m_filePath));
    return true;
}

int UserDefaults::writeFile()
{
    // Held through the whole write, so only one thread at a time works on the file. m_mutex is
    // taken only briefly inside it, so getters don't wait for the disk.
    QMutexLocker fileLock(&m_fileMutex);
    Changes changes;
    std::function<void()> hook;
    {
        QMutexLocker lock(&m_mutex);
        changes.swap(m_unwritten);
        hook = m_beforeWrite;
    }
    for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
        if (it.value())
            m_settings->setValue(it.key(), *it.value());
        else
            m_settings->remove(it.key());
    }
    // Called without m_mutex and after the swap, so a setting changed by the hook lands in
    // m_unwritten and survives the reload.
    if (hook)
        hook();
    m_settings->sync();
    const QSettings::Status status = m_settings->status();
    // The file as it is now, others' changes included; what was changed meanwhile stays on top of it.
    QMap<QString, QVariant> values = storedValues(*m_settings);
    QMutexLocker lock(&m_mutex);
    // If a key was written as 1 and set to 2 during the sync, the reloaded map says 1; this puts 2
    // back until the next write stores it.
    applyChanges(m_unwritten, values);
    m_values = std::move(values);
    return status;
}

void UserDefaults::requestBackgroundWrite()
{
    {
        std::lock_guard lock(m_writerMutex);
        if (m_writeRequested)
            return; // the write already waiting takes this change too
        m_writeRequested = true;
        // Counted at the request, not at the start of the job, so the destructor also waits for a
        // job still queued, which uses this object.
        ++m_writesRunning;
    }
    QThreadPool::globalInstance()->start([this] {
        {
            std::lock_guard lock(m_writerMutex);
            // Cleared before writeFile() takes the changes. If it were cleared afterwards, a
            // change arriving in between would find a write still marked as waiting, start none,
            // and stay unwritten.
            m_writeRequested = false;
        }
        if (writeFile() != QSettings::NoError)
            qWarning().noquote() << saveError(m_filePath).localizedDescription();
        // Notified with the lock held, so the destructor can't wake, finish and destroy the
        // condition variable while it is still in use. Nothing may touch the object after this
        // scope.
        std::lock_guard lock(m_writerMutex);
        --m_writesRunning;
        m_writerDone.notify_all();
    });
}

// The result of setObject() is dropped here, as in the two setters below; callers that need the
// error use setObject().
void UserDefaults::setBool(bool value, const QString &key)
{
    setObject(QVariant(value), key);
}

void UserDefaults::setInteger(qint64 value, const QString &key)
{
    setObject(QVariant(value), key);
}

void UserDefaults::setDouble(double value, const QString &key)
{
    setObject(QVariant(value), key);
}

void UserDefaults::removeObjectForKey(const QString &key)
{
    if (key.isEmpty())
        return;
    // Goes straight to change(), as a removal has nothing to encode. A registered default for the
    // key stays visible.
    change({{escapeKey(key), std::nullopt}}, nullptr);
}

// Also brings in changes that others made to the file, since writeFile() reloads the values. Only
// an access error counts as failure here, while change() fails on any status but NoError.
bool UserDefaults::synchronize(QDError *error)
{
    if (writeFile() == QSettings::AccessError)
        return setError(error, saveError(m_filePath));
    return true;
}

QVariantMap UserDefaults::dictionaryRepresentation() const
{
    QMutexLocker lock(&m_mutex);
    // Starts from the registered defaults and lays the stored values over them, under their
    // unescaped keys.
    QVariantMap result = m_registered;
    for (auto it = m_values.cbegin(); it != m_values.cend(); ++it) {
        const QVariant v = decodeValue(it.value());
        if (v.isValid())
            result.insert(unescapeKey(it.key()), v);
    }
    return result;
}

void UserDefaults::setBeforeWriteHookForTesting(std::function<void()> hook)
{
    QMutexLocker lock(&m_mutex);
    m_beforeWrite = std::move(hook);
}

} // namespace platform::core
