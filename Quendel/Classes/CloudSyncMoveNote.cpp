/*
 * Carries the new cloud address between computers as a small JSON object in the shared container
 * folder. Writing and reading pass the address through the same filter, so an address the filter
 * refuses is neither stored nor handed to a caller. A failed write is reported through the error
 * argument, while a failed read just gives a null note.
 */
#include "CloudSyncMoveNote.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QUrl>

namespace {

const QString ErrorDomain = QStringLiteral("CloudSyncMoveNote");
const QString ServiceKey = QStringLiteral("cloudServiceURL");
const QString MovedAtKey = QStringLiteral("movedAt");
const QString DeviceKey = QStringLiteral("deviceName");

} // namespace

// Surrounding white space is dropped first, then an address over 1024 characters or with a line
// break inside is refused. For a PostgreSQL address, "user:pw@host" comes back as "user@host".
QString CloudSyncMoveNote::shareableURL(const QString &url)
{
    const QString trimmed = url.trimmed();
    if (trimmed.size() > 1024 || trimmed.contains(QLatin1Char('\n')) || trimmed.contains(QLatin1Char('\r')))
        return QString();
    // The prefix itself is 7 characters long, so a bare "sqlite:" that names no file gives an
    // empty result.
    if (trimmed.startsWith(QLatin1String("sqlite:")))
        return trimmed.size() > 7 ? trimmed : QString();
    if (trimmed.startsWith(QLatin1String("postgresql://")) || trimmed.startsWith(QLatin1String("postgres://"))) {
        QUrl parsed(trimmed, QUrl::StrictMode);
        if (!parsed.isValid() || parsed.host().isEmpty())
            return QString();
        parsed.setPassword(QString());
        // A password can also ride in the query.
        QString query = parsed.query();
        // The query goes as a whole, so other parameters beside the password are lost too. A query
        // without that word stays as it is.
        if (query.contains(QLatin1String("password"), Qt::CaseInsensitive))
            parsed.setQuery(QString());
        return parsed.toString();
    }
    return QString();
}

bool CloudSyncMoveNote::write(const QString &container, const CloudSyncMoveNote &note, platform::core::QDError *error)
{
    // The address is filtered before the file is touched, so a refused one leaves an earlier note
    // as it was.
    const QString url = shareableURL(note.serviceURL);
    if (url.isEmpty() || container.isEmpty() || !QFileInfo(container).isDir()) {
        if (error)
            *error = platform::core::QDError::withDescription(ErrorDomain, 1,
                                                               QStringLiteral("Where CloudSync keeps the data cannot be noted "
                                                                              "in the shared folder."));
        return false;
    }
    QJsonObject object;
    object.insert(ServiceKey, url);
    // Stored in UTC, so computers in different time zones read the same moment.
    object.insert(MovedAtKey, note.movedAt.toUTC().toString(Qt::ISODateWithMs));
    object.insert(DeviceKey, note.deviceName.left(200));
    QSaveFile file(QDir(container).filePath(FileName));
    // QSaveFile writes to a temporary file and puts it in place on commit, so a failure at one of
    // these steps leaves the earlier note intact.
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(object).toJson()) < 0 || !file.commit()) {
        if (error)
            *error = platform::core::QDError::withDescription(ErrorDomain, 2,
                                                               QStringLiteral("The note in the shared folder cannot be "
                                                                              "written: %1")
                                                                   .arg(file.errorString()));
        return false;
    }
    return true;
}

CloudSyncMoveNote CloudSyncMoveNote::read(const QString &container)
{
    if (container.isEmpty())
        return {};
    QFile file(QDir(container).filePath(FileName));
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaximumBytes)
        return {};
    QJsonParseError parseError;
    // The read is bounded as well, since the file can grow after its size was checked.
    const QJsonDocument document = QJsonDocument::fromJson(file.read(MaximumBytes), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return {};
    const QJsonObject object = document.object();
    if (!object.value(ServiceKey).isString())
        return {};
    CloudSyncMoveNote note;
    note.serviceURL = shareableURL(object.value(ServiceKey).toString());
    if (note.serviceURL.isEmpty())
        return {};
    // Only the address is required. A missing or unreadable date leaves movedAt invalid, and the
    // note still counts.
    note.movedAt = QDateTime::fromString(object.value(MovedAtKey).toString(), Qt::ISODateWithMs);
    note.deviceName = object.value(DeviceKey).toString().left(200);
    return note;
}
