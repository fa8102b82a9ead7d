/*
 * Represents one entry of the queue of local changes to be sent to the cloud. An entry names its
 * record twice, by a local object URI and by a cloud ID; managedObjectForOperation resolves the
 * first and uses the second to confirm that it found the right record. Type and status are stored
 * as plain integers that the string methods translate, and the changed keys of an update sit in an
 * archived map in the properties. For diagnostics, the whole queue can be written to a text file.
 */
#include "QuendelKit/Entities/QDCloudProcessItem.h"

#include "QuendelKit/Entities/EntityValues.h"
#include "QuendelKit/Entities/FieldFormatters.h"
#include "QuendelKit/Entities/NSManagedObjectQDBase.h"
#include "QuendelKit/Infra/QDLog.h"

#include "platform/core/Clock.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/StandardPaths.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/SortDescriptor.h"
#include "platform/store/StoreCoordinator.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QSaveFile>
#include <QUrl>

using namespace entity_values;

platform::store::FetchRequest QDCloudProcessItem::fetchRequest()
{
    return platform::store::FetchRequest(EntityName);
}

QString QDCloudProcessItem::objectTableName() const
{
    return string(*this, QStringLiteral("objectTableName"));
}
void QDCloudProcessItem::setObjectTableName(const QString &value)
{
    setValue(QStringLiteral("objectTableName"), fromString(value));
}
QString QDCloudProcessItem::objectCloudID() const
{
    return string(*this, QStringLiteral("objectCloudID"));
}
void QDCloudProcessItem::setObjectCloudID(const QString &value)
{
    setValue(QStringLiteral("objectCloudID"), fromString(value));
}
QString QDCloudProcessItem::objectLocalURL() const
{
    return string(*this, QStringLiteral("objectLocalURL"));
}
void QDCloudProcessItem::setObjectLocalURL(const QString &value)
{
    setValue(QStringLiteral("objectLocalURL"), fromString(value));
}
qint64 QDCloudProcessItem::operationType() const
{
    return integer(*this, QStringLiteral("operationType"));
}
void QDCloudProcessItem::setOperationType(qint64 value)
{
    setValue(QStringLiteral("operationType"), QVariant(value));
}
qint64 QDCloudProcessItem::operationStatus() const
{
    return integer(*this, QStringLiteral("operationStatus"));
}
void QDCloudProcessItem::setOperationStatus(qint64 value)
{
    setValue(QStringLiteral("operationStatus"), QVariant(value));
}
QByteArray QDCloudProcessItem::properties() const
{
    return data(*this, QStringLiteral("properties"));
}
void QDCloudProcessItem::setProperties(const QByteArray &value)
{
    setValue(QStringLiteral("properties"), fromData(value));
}
QVariant QDCloudProcessItem::operationErrorDetails() const
{
    return value(QStringLiteral("operationErrorDetails"));
}
void QDCloudProcessItem::setOperationErrorDetails(const QVariant &value)
{
    setValue(QStringLiteral("operationErrorDetails"), value);
}
QDateTime QDCloudProcessItem::dateCreated() const
{
    return date(*this, QStringLiteral("dateCreated"));
}
void QDCloudProcessItem::setDateCreated(const QDateTime &value)
{
    setValue(QStringLiteral("dateCreated"), fromDate(value));
}
QDateTime QDCloudProcessItem::dateCompleted() const
{
    return date(*this, QStringLiteral("dateCompleted"));
}
void QDCloudProcessItem::setDateCompleted(const QDateTime &value)
{
    setValue(QStringLiteral("dateCompleted"), fromDate(value));
}

// Turns the stored URI into an object ID and loads that object. Each step that fails leaves
// `found` null: no coordinator, a URI that gives no ID, a record that no longer exists, a record
// of another kind or one with a different cloud ID.
platform::store::ManagedObject *QDCloudProcessItem::managedObjectForOperation() const
{
    platform::store::ManagedObjectContext *context = managedObjectContext();
    if (!context)
        return nullptr;
    platform::store::ManagedObject *found = nullptr;
    // The lambda returns nothing, so its early returns only leave the block; the result travels
    // through `found`, which is set as the very last step.
    context->performAndWait([&] {
        const auto coordinator = context->persistentStoreCoordinator();
        if (!coordinator)
            return;
        const platform::store::ManagedObjectID id =
            coordinator->managedObjectIDForURIRepresentation(QUrl(objectLocalURL()));
        if (id.isNull())
            return;
        platform::core::QDError error;
        platform::store::ManagedObject *object = context->existingObjectWithID(id, &error);
        if (!object) {
            QDLogError(QStringLiteral("🚨🚨 QDCloudProcessItem: error fetching existingObjectWithID = %1 🚨🚨")
                           .arg(error.toString()));
            return;
        }
        // Only records that sync have a cloud identity to send. The store may give a deleted record's identifier
        // to a record made later: a row whose record is gone must not take that one for its own.
        auto *record = dynamic_cast<NSManagedObjectQDBase *>(object);
        if (!record)
            return;
        const QString expected = objectCloudID();
        // Rows without a cloud ID skip this test, as there is nothing to compare with. With "A"
        // expected and a record now carrying "B", the result is null.
        if (!expected.isEmpty() && record->cloudKitID() != expected) {
            QDLogInfo(QStringLiteral("QDCloudProcessItem: the record %1 is gone; its identifier now names %2")
                          .arg(expected, record->cloudKitID()));
            return;
        }
        found = object;
    });
    return found;
}

void QDCloudProcessItem::markItemComplete()
{
    setDateCompleted(platform::core::Clock::now());
    setOperationStatus(Finished);
}

QString QDCloudProcessItem::itemTypeString() const
{
    switch (operationType()) {
    case Insert:
        return QStringLiteral("Insert");
    case Update:
        return QStringLiteral("Update");
    case Delete:
        return QStringLiteral("Delete");
    default:
        return QString();
    }
}

// An unknown number gives a null string and not a guess, so a caller can tell it from the five
// known states.
QString QDCloudProcessItem::itemStatusString() const
{
    switch (operationStatus()) {
    case Initial:
        return QStringLiteral("Initial");
    case Uploading:
        return QStringLiteral("Uploading");
    case TemporaryError:
        return QStringLiteral("TemporaryError");
    case PersistentError:
        return QStringLiteral("PersistentError");
    case Finished:
        return QStringLiteral("Finished");
    default:
        return QString();
    }
}

// The properties are an archive whose root is a map with the list under ChangedKeysKey. A root
// that is not a map, or a map without that key, converts to an empty list as well, so callers
// cannot tell these cases from an update without keys.
QStringList QDCloudProcessItem::changedKeys() const
{
    const QByteArray archived = properties();
    if (archived.isEmpty())
        return {};
    const std::optional<QVariant> root = platform::core::KeyedArchive::unarchive(archived);
    if (!root)
        return {};
    return root->toMap().value(ChangedKeysKey).toStringList();
}

// Fetches the rows, builds the text in memory and only then touches the file. The returned path
// says where the file belongs, not that it exists.
QString QDCloudProcessItem::dumpProcessItemsToFilePathWithMOC(platform::store::ManagedObjectContext *context)
{
    const QString caches = platform::core::StandardPaths::cachesPath();
    if (caches.isEmpty() || !context)
        return QString();

    platform::store::FetchRequest request = fetchRequest();
    // Status ascending puts Initial rows (0) first and Finished ones (4) last; within one status
    // the newest row comes first.
    request.setSortDescriptors({platform::store::SortDescriptor(QStringLiteral("operationStatus"), true),
                                platform::store::SortDescriptor(QStringLiteral("dateCreated"), false)});
    const QList<platform::store::ManagedObject *> rows = context->executeFetchRequest(request);

    const QLocale locale;
    QStringList lines;
    for (platform::store::ManagedObject *object : rows) {
        const auto *row = dynamic_cast<const QDCloudProcessItem *>(object);
        if (!row)
            continue;
        const QDateTime created = row->dateCreated();
        // A row without a creation date gets an empty string, so its line starts with ": ".
        const QString date = created.isValid() ? DateFormatter::mediumDate(created, locale) + QStringLiteral(", ") +
                                                     locale.toString(created.toLocalTime().time(), QLocale::ShortFormat)
                                               : QString();
        // Only updates carry keys, giving a line such as "date: ID - Update - [title,note]";
        // inserts and deletes end after the type. All values go into one arg() call, which
        // replaces the markers in a single pass, so a "%1" inside a value is not expanded.
        if (row->operationType() == Update)
            lines << QStringLiteral("%1: %2 - %3 - [%4]")
                         .arg(date, row->objectCloudID(), row->itemTypeString(), row->changedKeys().join(QLatin1Char(',')));
        else
            lines << QStringLiteral("%1: %2 - %3").arg(date, row->objectCloudID(), row->itemTypeString());
    }

    // The diagnostics read the file from its own folder, which nothing else makes.
    const QString folder = QDir(caches).filePath(LogsFolderName);
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(OutgoingQueueFileName);
    // The old dump goes first, so a failed write below leaves no file instead of an outdated one
    // that looks current. If the removal fails, this is logged and the write is still tried.
    if (QFile::exists(path) && !QFile::remove(path))
        QDLogError(QStringLiteral("🚨🚨 Error in writingToFile = %1 🚨🚨").arg(QStringLiteral("cannot remove ") + path));

    // QSaveFile writes to a temporary file and puts it in place on commit(), so a half-written
    // dump never appears under the final name.
    QSaveFile file(path);
    const QByteArray text = lines.join(QLatin1Char('\n')).toUtf8();
    // The conditions run in order and stop at the first failure: a file that did not open is not
    // written, and a short write is not committed. The size is compared in UTF-8 bytes, not
    // characters.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        QDLogError(QStringLiteral("🚨🚨 Error in writingToFile = %1 🚨🚨").arg(file.errorString()));
    return path;
}
