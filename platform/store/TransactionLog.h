#pragma once

#include <QByteArray>
#include <QCborMap>
#include <QString>

#include <mutex>
#include <optional>
#include <vector>

namespace platform::store {

// One change of one shared record, as a device saved it.
struct TransactionLogEntry
{
    enum class Kind { Insert, Update, Delete };
    Kind kind = Kind::Update;
    QString entity;
    QString identity; // the record's cloudKitID
    qint64 clock = 0; // hybrid logical clock of the save
    QString device;
    // Attribute and relationship name -> value; a relationship holds the other side's identity (a string,
    // null for none, an array for a to-many). An insert carries every value, an update the changed ones.
    QCborMap values;
    // The same map as the log holds it, CBOR bytes, when the log was read with ValuesForm::Encoded (values is
    // then empty); empty for an entry without values.
    QByteArray encodedValues = {};
};

// The changes of one save, as one file in the device's logs folder. On disk: a CBOR map with the format
// name, the format version, the body (the encoded changes, as bytes) and the BLAKE2b-256 hash of the body, so a file
// changed on the way is told from one that is whole.
struct TransactionLog
{
    static constexpr int FormatVersion = 1;
    static inline const QString FormatName = QStringLiteral("QuendelTransactionLog");
    static inline const QString FileSuffix = QStringLiteral(".qdlog");

    QString device;
    QString contentName;
    qint64 number = 0;
    std::vector<TransactionLogEntry> entries;

    QByteArray encode() const;
    // How decode hands over an entry's values: as a map, or as the map's bytes for a reader that converts them
    // itself (the importer), which spares a tree of CBOR values per entry. Both check the whole log alike.
    enum class ValuesForm { Map, Encoded };
    // Null with the reason when the bytes are not a whole log of a version this program reads.
    static std::optional<TransactionLog> decode(const QByteArray &bytes, QString *problem,
                                                ValuesForm form = ValuesForm::Map);

    // "0000000042.qdlog"; the numbers of one device start at 1 and only grow.
    static QString fileName(qint64 number);
    // The number a log's file name gives, or 0 when the name is not a log's.
    static qint64 numberOfFileName(const QString &name);
    // Writes the file under a hidden temporary name that file-sync clients leave alone, syncs it to the
    // disk and renames it into place, so nobody ever sees half a log.
    static bool writeFile(const QString &folder, qint64 number, const QByteArray &bytes, QString *problem);

    // writeFile in two steps, for a log whose durability is the store's (see UbiquitousStore): the bytes under
    // the hidden temporary name, not synced...
    static bool writeTemporaryFile(const QString &folder, qint64 number, const QByteArray &bytes, QString *problem);
    // ...and, once the save it records has committed, the rename to the real name.
    static bool publishTemporaryFile(const QString &folder, qint64 number, QString *problem);
    // The same on the folder's path as the system spells it, for the saves of a running store.
    static bool writeTemporaryFile(const QByteArray &folder, qint64 number, const QByteArray &bytes, QString *problem);
    static bool publishTemporaryFile(const QByteArray &folder, qint64 number, QString *problem);
    static bool removeTemporaryFile(const QByteArray &folder, qint64 number);
    // The same two steps without the hidden name, where the folder's file system has files without a name (a
    // log that is never named leaves nothing behind, and naming it is one new entry in the folder instead of
    // two and a rename). writeUnnamedFile gives the open file, or -1 with `*unsupported` set when the file
    // system has none (then use writeTemporaryFile); linkUnnamedFile names it and never replaces a file, and
    // closes it either way. A log not named is dropped by closing its file.
    static int writeUnnamedFile(const QByteArray &folder, const QByteArray &bytes, bool *unsupported, QString *problem);
    static bool linkUnnamedFile(int fd, const QByteArray &folder, qint64 number, QString *problem);
    // ".0000000042.qdlog.tmp"
    static QString temporaryFileName(qint64 number);
    // The number a temporary name gives, or 0.
    static qint64 numberOfTemporaryFileName(const QString &name);
};

// What a file in a logs folder is, by its name.
enum class LogFileKind { Log, Partial, Hidden, Conflicted, Foreign };
LogFileKind classifyLogFileName(const QString &name);

// A hybrid logical clock: wall time in milliseconds shifted left by 16 bits, plus a counter for stamps
// within one millisecond. It never goes backwards and stays ahead of every clock it has seen, so a change
// made after another device's change was imported always wins over it, whatever the machines' clocks say.
class HybridLogicalClock
{
public:
    qint64 tick();
    void observe(qint64 clock);
    qint64 last() const;

private:
    mutable std::mutex m_mutex;
    qint64 m_last = 0;
};

} // namespace platform::store
