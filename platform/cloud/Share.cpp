/*
 * Converts a share between its typed form and the plain record it is stored as, and looks up who
 * takes part in it. toRecord flattens the participants into five parallel lists, in which the same
 * index stands for the same person. fromRecord goes the other way and accepts the lists only when
 * their lengths agree and the numbers in them are known enumerators. The root record is stored by
 * name alone and gets the share's own zone back on reading.
 */
#include "platform/cloud/CloudError.h"
#include "platform/cloud/CloudTypes.h"

#include <algorithm>

namespace platform::cloud {

using platform::core::QDError;

// Gives a copy of the first participant with the owner's role. Without one the result is a
// default-constructed participant, so a caller has to look at its identity before relying on it.
ShareParticipant Share::owner() const
{
    for (const ShareParticipant &participant : participants) {
        if (participant.role == ShareParticipant::Role::Owner)
            return participant;
    }
    return {};
}

// Compares record names and leaves the zones out of it. fromRecord builds user record identifiers
// without a zone, while a caller may hold one with the default zone, and comparing whole
// identifiers would then miss the same user.
std::optional<ShareParticipant> Share::participant(const RecordID &userRecordID) const
{
    for (const ShareParticipant &participant : participants) {
        if (participant.identity.userRecordID.recordName() == userRecordID.recordName())
            return participant;
    }
    return std::nullopt;
}

// Invitation codes are not written, so a share that went through a record and back has none.
Record Share::toRecord() const
{
    Record record(ShareRecordType, recordID);
    record.setRecordChangeTag(recordChangeTag);
    QStringList names;
    QStringList userRecordNames;
    QList<qint64> roles;
    QList<qint64> permissions;
    QList<qint64> statuses;
    // One pass appends to all five lists, so three participants give five lists of three entries.
    // Skipping an entry in just one list would shift the people after it, or make fromRecord
    // refuse the record.
    for (const ShareParticipant &participant : participants) {
        names.append(participant.identity.accountName);
        userRecordNames.append(participant.identity.userRecordID.recordName());
        roles.append(qint64(participant.role));
        permissions.append(qint64(participant.permission));
        statuses.append(qint64(participant.status));
    }
    QList<Record::Field> fields;
    // The test is for null, not for empty: a title set to an empty text is stored, while one that
    // was never set leaves its key out.
    if (!title.isNull())
        fields.append({ShareRecordKeys::Title, FieldValue(title)});
    if (!type.isNull())
        fields.append({ShareRecordKeys::Type, FieldValue(type)});
    if (!thumbnail.isEmpty())
        fields.append({ShareRecordKeys::Thumbnail, FieldValue(thumbnail)});
    // The name is enough because the root lives in the share's zone; fromRecord puts the two
    // together again.
    if (!rootRecordID.isNull())
        fields.append({ShareRecordKeys::RootRecordName, FieldValue(rootRecordID.recordName())});
    fields.append({ShareRecordKeys::ParticipantNames, FieldValue(names)});
    fields.append({ShareRecordKeys::ParticipantUserRecordNames, FieldValue(userRecordNames)});
    fields.append({ShareRecordKeys::ParticipantRoles, FieldValue(roles)});
    fields.append({ShareRecordKeys::ParticipantPermissions, FieldValue(permissions)});
    fields.append({ShareRecordKeys::ParticipantStatuses, FieldValue(statuses)});
    // The keys differ from one another, so the result has one definite order whichever of the
    // optional fields are present.
    std::sort(fields.begin(), fields.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    record.setStoredValues(std::move(fields));
    return record;
}

namespace {
// Turns a stored number into an enumerator only if it is in the given list, where a bare cast
// would let any number through. An enumerator added later must be added to the lists in fromRecord
// too, or shares that use it are refused as malformed.
template <typename Enum> std::optional<Enum> enumValue(qint64 value, std::initializer_list<Enum> allowed)
{
    for (Enum candidate : allowed) {
        if (qint64(candidate) == value)
            return candidate;
    }
    return std::nullopt;
}
} // namespace

// Gives the share or nothing, never a partly read one. The error is written on failure only and
// may be null.
std::optional<Share> Share::fromRecord(const Record &record, QDError *error)
{
    const auto fail = [&](const QString &why) -> std::optional<Share> {
        if (error)
            *error = CloudErrors::make(InvalidArguments, QStringLiteral("Not a share record: %1").arg(why));
        return std::nullopt;
    };
    if (record.recordType() != ShareRecordType)
        return fail(QStringLiteral("the record is of type \"%1\"").arg(record.recordType()));
    Share share;
    share.recordID = record.recordID();
    share.recordChangeTag = record.recordChangeTag();
    share.title = record.value(ShareRecordKeys::Title).toString();
    share.type = record.value(ShareRecordKeys::Type).toString();
    share.thumbnail = record.value(ShareRecordKeys::Thumbnail).toBytes();
    const QString rootName = record.value(ShareRecordKeys::RootRecordName).toString();
    if (!rootName.isEmpty())
        share.rootRecordID = RecordID(rootName, record.recordID().zoneID());
    const QStringList names = record.value(ShareRecordKeys::ParticipantNames).toStringList();
    const QStringList userRecordNames = record.value(ShareRecordKeys::ParticipantUserRecordNames).toStringList();
    const QList<qint64> roles = record.value(ShareRecordKeys::ParticipantRoles).toIntegerList();
    const QList<qint64> permissions = record.value(ShareRecordKeys::ParticipantPermissions).toIntegerList();
    const QList<qint64> statuses = record.value(ShareRecordKeys::ParticipantStatuses).toIntegerList();
    // The names set the expected length. With 3 names and 2 roles the record is refused here,
    // before the loop reads a third role that is not there.
    const qsizetype count = names.size();
    if (userRecordNames.size() != count || roles.size() != count || permissions.size() != count ||
        statuses.size() != count)
        return fail(QStringLiteral("its participant lists differ in length"));
    for (qsizetype i = 0; i < count; ++i) {
        ShareParticipant participant;
        participant.identity.accountName = names.at(i);
        participant.identity.userRecordID = RecordID(userRecordNames.at(i));
        const auto role = enumValue(roles.at(i), {ShareParticipant::Role::Owner, ShareParticipant::Role::PrivateUser});
        const auto permission = enumValue(permissions.at(i), {ShareParticipant::Permission::None,
                                                              ShareParticipant::Permission::ReadOnly,
                                                              ShareParticipant::Permission::ReadWrite});
        const auto status = enumValue(statuses.at(i), {ShareParticipant::Status::Invited,
                                                       ShareParticipant::Status::Accepted,
                                                       ShareParticipant::Status::Removed});
        // One bad participant refuses the whole share instead of being dropped from it. The
        // message counts from 1, so index 0 is reported as participant 1. An empty account name
        // passes, an empty user record name does not.
        if (!role || !permission || !status || participant.identity.userRecordID.isNull())
            return fail(QStringLiteral("participant %1 is malformed").arg(i + 1));
        participant.role = *role;
        participant.permission = *permission;
        participant.status = *status;
        share.participants.append(participant);
    }
    return share;
}

} // namespace platform::cloud
