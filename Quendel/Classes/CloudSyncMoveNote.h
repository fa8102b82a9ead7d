#pragma once

#include "platform/core/QDError.h"

#include <QDateTime>
#include <QString>

// Where a computer of the older shared store moved the journal when it went over to CloudSync, kept in the
// shared container folder that every computer of that store reads. The other computers find there which
// cloud service to join, instead of their own default one. Only the service's address is kept, never a
// password. The file comes from other machines through a file-sync client, so it is read as untrusted: a
// damaged, oversized or odd file reads as no note.
class CloudSyncMoveNote
{
public:
    static inline const QString FileName = QStringLiteral("CloudSyncMove.json");
    static constexpr qint64 MaximumBytes = 4096;

    QString serviceURL;
    QDateTime movedAt;
    QString deviceName;

    bool isNull() const { return serviceURL.isEmpty(); }

    // The address as it may be kept and shown: "sqlite:" with a file, or a PostgreSQL address, any password
    // taken out. Empty for anything else.
    static QString shareableURL(const QString &url);

    // Writes the note into the container, replacing an earlier one whole.
    static bool write(const QString &container, const CloudSyncMoveNote &note, platform::core::QDError *error);
    // The note the container holds; a null note when there is none or it cannot be taken as one.
    static CloudSyncMoveNote read(const QString &container);
};
