/*
 * Keeps a record's fields in a list sorted by name and found by binary search, and beside it a
 * sorted list of the names that were edited. setValue updates both lists, while setStoredValues
 * fills just the first, so values read from storage do not look like edits. The rest carries a
 * record's type, identifier and change tag into a keyed archive and back. Reading checks the kind
 * and version entries before the others, and a refusal gives the null record together with an
 * error.
 */
#include "platform/cloud/Record.h"

#include "platform/core/KeyedArchive.h"

#include <QVariantMap>

#include <algorithm>

namespace platform::cloud {

using platform::core::KeyedArchive;
using platform::core::QDError;

namespace {

// Keys of the system-fields archive. The "kind" entry tells a system-fields archive apart from any other
// archive of a dictionary, and "version" lets a later layout be told apart from this one.
const QString KindKey = QStringLiteral("kind");
const QString KindValue = QStringLiteral("QDCloudRecordSystemFields");
const QString VersionKey = QStringLiteral("version");
// Compared for equality when reading, so raising it makes archives with the old number unreadable
// unless fromEncodedSystemFields learns to accept both.
constexpr qint64 SystemFieldsVersion = 1;
const QString RecordTypeKey = QStringLiteral("recordType");
const QString RecordNameKey = QStringLiteral("recordName");
const QString ZoneNameKey = QStringLiteral("zoneName");
const QString OwnerNameKey = QStringLiteral("ownerName");
const QString ChangeTagKey = QStringLiteral("changeTag");

Record fail(QDError *error, qint64 code, const QString &description)
{
    platform::core::setError(error, QDError::withDescription(QuendelCloudKitErrorDomain, code, description));
    return Record();
}

// The entry as a string when it is one (or absent, when allowed); nullopt for any other kind.
std::optional<QString> stringEntry(const QVariantMap &map, const QString &key, bool required)
{
    const auto it = map.constFind(key);
    // An entry that is present but invalid counts as absent: an empty string when optional,
    // nullopt when required.
    if (it == map.constEnd() || !it->isValid())
        return required ? std::nullopt : std::optional<QString>(QString());
    // The type is tested first because QVariant::toString would turn a number such as 5 into "5"
    // and hide the wrong kind.
    if (it->metaType().id() != QMetaType::QString)
        return std::nullopt;
    return it->toString();
}

} // namespace

Record::Record(QString recordType, RecordID recordID)
    : m_recordType(std::move(recordType)), m_recordID(std::move(recordID))
{}

namespace {

// Compares an element with a bare name, so lower_bound needs no Field built just for the search.
bool fieldBefore(const Record::Field &field, const QString &key) { return field.first < key; }

} // namespace

const FieldValue *Record::find(const QString &key) const
{
    const auto it = std::lower_bound(m_fields.cbegin(), m_fields.cend(), key, fieldBefore);
    // lower_bound stops at the first name not less than the key, which may be a different name:
    // looking for "b" among "a" and "c" stops at "c". The pointer refers into m_fields and must
    // not be kept across a change of the fields.
    return it != m_fields.cend() && it->first == key ? &it->second : nullptr;
}

void Record::setValue(const QString &key, const FieldValue &value)
{
    if (key.isEmpty())
        return;
    const auto it = std::lower_bound(m_fields.cbegin(), m_fields.cend(), key, fieldBefore);
    // Kept as an index because changing m_fields may detach its shared data, after which the
    // iterator no longer refers to this list.
    const qsizetype at = it - m_fields.cbegin();
    const bool present = it != m_fields.cend() && it->first == key;
    if (value.isNull()) {
        // Removing a field the record does not hold changes no field, yet the key is still noted
        // below, so the removal can be sent.
        if (present)
            m_fields.remove(at);
    } else if (present) {
        m_fields[at].second = value;
    } else {
        m_fields.insert(at, Field(key, value));
    }
    const auto changed = std::lower_bound(m_changedKeys.cbegin(), m_changedKeys.cend(), key);
    // Inserted at its sorted place and only when missing, so setting one field twice lists its
    // name once.
    if (changed == m_changedKeys.cend() || *changed != key)
        m_changedKeys.insert(changed - m_changedKeys.cbegin(), key);
}

void Record::setStoredValues(QList<Field> &&values)
{
    // What the codec reads is already in order: taken as it is when nothing else is held.
    bool inOrder = m_fields.isEmpty();
    const Field *previous = nullptr;
    for (const Field &field : std::as_const(values)) {
        if (!inOrder)
            break;
        // The strict comparison also catches duplicates: with the names a, b, b the third fails
        // because b is not less than b, and the merge below takes over.
        inOrder = !field.first.isEmpty() && !field.second.isNull() && (!previous || previous->first < field.first);
        previous = &field;
    }
    if (inOrder) {
        m_fields = std::move(values);
        return;
    }
    // Merges into the fields already held. A later value replaces an earlier one of the same name,
    // and a Null value is skipped, so it leaves a held field as it was.
    for (auto &[key, value] : values) {
        if (key.isEmpty() || value.isNull())
            continue;
        const auto it = std::lower_bound(m_fields.cbegin(), m_fields.cend(), key, fieldBefore);
        const qsizetype at = it - m_fields.cbegin();
        if (it != m_fields.cend() && it->first == key)
            m_fields[at].second = std::move(value);
        else
            m_fields.insert(at, Field(std::move(key), std::move(value)));
    }
}

QStringList Record::allKeys() const
{
    QStringList keys;
    keys.reserve(m_fields.size());
    for (const Field &field : m_fields)
        keys.append(field.first);
    return keys;
}

QStringList Record::changedKeys() const
{
    return m_changedKeys;
}

QByteArray Record::encodeSystemFields() const
{
    if (isNull())
        return QByteArray();
    // The entries in the order of their keys, as the archive of a map keeps them.
    QList<std::pair<QString, QVariant>> entries;
    // Four entries are written for every record, the change tag adds one and a zone adds two,
    // which makes seven at most.
    entries.reserve(7);
    if (!m_changeTag.isEmpty())
        entries.append({ChangeTagKey, m_changeTag});
    entries.append({KindKey, KindValue});
    if (m_recordID.hasZone())
        entries.append({OwnerNameKey, m_recordID.zoneID().ownerName()});
    entries.append({RecordNameKey, m_recordID.recordName()});
    entries.append({RecordTypeKey, m_recordType});
    // The constant is a qint64, so the variant has the LongLong type that fromEncodedSystemFields
    // insists on.
    entries.append({VersionKey, SystemFieldsVersion});
    if (m_recordID.hasZone())
        entries.append({ZoneNameKey, m_recordID.zoneID().zoneName()});
    return KeyedArchive::archiveMap(entries);
}

Record Record::fromEncodedSystemFields(const QByteArray &data, QDError *error)
{
    QDError archiveError;
    const std::optional<QVariant> root = KeyedArchive::unarchive(data, &archiveError);
    if (!root) {
        return fail(
            error, SystemFieldsNotAnArchiveError,
            QStringLiteral("The record's system fields cannot be read: %1").arg(archiveError.localizedDescription()));
    }
    // Only an archive written by encodeSystemFields is accepted; any other value tree is refused, whatever
    // it holds.
    if (root->metaType().id() != QMetaType::QVariantMap)
        return fail(error, SystemFieldsMalformedError, QStringLiteral("The archive holds no record system fields."));
    const QVariantMap map = root->toMap();
    const std::optional<QString> kind = stringEntry(map, KindKey, true);
    if (!kind || *kind != KindValue)
        return fail(error, SystemFieldsMalformedError, QStringLiteral("The archive holds no record system fields."));
    const QVariant version = map.value(VersionKey);
    // A missing version gives an invalid variant, whose type is not LongLong, so it is refused
    // here as well.
    if (version.metaType().id() != QMetaType::LongLong || version.toLongLong() != SystemFieldsVersion)
        return fail(error, SystemFieldsMalformedError,
                    QStringLiteral("The record's system fields have an unknown layout."));

    const std::optional<QString> type = stringEntry(map, RecordTypeKey, true);
    const std::optional<QString> name = stringEntry(map, RecordNameKey, true);
    const std::optional<QString> zone = stringEntry(map, ZoneNameKey, false);
    const std::optional<QString> owner = stringEntry(map, OwnerNameKey, false);
    const std::optional<QString> tag = stringEntry(map, ChangeTagKey, false);
    // An optional entry is nullopt only when it is there with the wrong type. A zone needs its
    // owner, while an owner without a zone passes and is dropped below.
    if (!type || !name || !zone || !owner || !tag || type->isEmpty() || name->isEmpty() ||
        (!zone->isEmpty() && owner->isEmpty())) {
        return fail(error, SystemFieldsMalformedError, QStringLiteral("The record's system fields are incomplete."));
    }
    Record record(*type, RecordID(*name, zone->isEmpty() ? RecordZoneID() : RecordZoneID(*zone, *owner)));
    record.setRecordChangeTag(*tag);
    // Clears what an earlier call may have left in the caller's error.
    if (error)
        *error = QDError();
    return record;
}

bool Record::operator==(const Record &other) const
{
    return m_recordType == other.m_recordType && m_recordID == other.m_recordID && m_changeTag == other.m_changeTag &&
           m_parent == other.m_parent && m_fields == other.m_fields;
}

QString Record::toDebugString() const
{
    QStringList fields;
    for (const auto &[key, value] : m_fields)
        fields.append(key + QStringLiteral(": ") + value.toDebugString());
    // The arg call with several arguments replaces the places in one pass, so a "%1" inside a
    // field's text is not taken for a place to fill.
    return QStringLiteral("%1 %2 (%3) {%4}")
        .arg(m_recordType, m_recordID.toString(), m_changeTag, fields.join(QStringLiteral(", ")));
}

} // namespace platform::cloud
