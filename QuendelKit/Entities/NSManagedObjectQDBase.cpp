#include "QuendelKit/Entities/NSManagedObjectQDBase.h"

#include "QuendelKit/Entities/EntityValues.h"
#include "QuendelKit/Entities/ManagedObjectContextCloudKit.h"
#include "QuendelKit/Entities/NSManagedObject_Category.h"

#include "platform/core/Clock.h"

#include <algorithm>

using namespace entity_values;

NSManagedObjectQDBase::NSManagedObjectQDBase() = default;
// NSManagedObjectQDBase+CloudFiles.cpp: a record that is gone is not reached by its pending downloads.
void forgetCloudFileDownloads(const NSManagedObjectQDBase *record);

NSManagedObjectQDBase::~NSManagedObjectQDBase()
{
    forgetCloudFileDownloads(this);
}

QString NSManagedObjectQDBase::entityName() const
{
    return entity() ? entity()->name() : QString();
}

QString NSManagedObjectQDBase::cloudKitID() const
{
    return string(*this, CloudKitIDKey);
}
void NSManagedObjectQDBase::setCloudKitID(const QString &cloudKitID)
{
    setValue(CloudKitIDKey, fromString(cloudKitID));
}
QByteArray NSManagedObjectQDBase::cloudKitFields() const
{
    return data(*this, CloudKitFieldsKey);
}
void NSManagedObjectQDBase::setCloudKitFields(const QByteArray &fields)
{
    setValue(CloudKitFieldsKey, fromData(fields));
}
bool NSManagedObjectQDBase::cloudKitRemotelyDeleted() const
{
    return boolean(*this, CloudKitRemotelyDeletedKey);
}
void NSManagedObjectQDBase::setCloudKitRemotelyDeleted(bool deleted)
{
    setValue(CloudKitRemotelyDeletedKey, deleted);
}
QDateTime NSManagedObjectQDBase::createdAt() const
{
    return date(*this, CreatedAtKey);
}
void NSManagedObjectQDBase::setCreatedAt(const QDateTime &createdAt)
{
    setValue(CreatedAtKey, fromDate(createdAt));
}
QDateTime NSManagedObjectQDBase::modifiedAt() const
{
    return date(*this, ModifiedAtKey);
}
void NSManagedObjectQDBase::setModifiedAt(const QDateTime &modifiedAt)
{
    setValue(ModifiedAtKey, fromDate(modifiedAt));
}

void NSManagedObjectQDBase::giveCloudKitIDIfNone()
{
    if (primitiveValue(CloudKitIDKey).toString().isEmpty())
        setPrimitiveValue(CloudKitIDKey, ManagedObjectContextCloudKit::generateCloudKitIDForEntityName(entityName()));
}

bool NSManagedObjectQDBase::isInMigrateStoreDestinationContext() const
{
    const platform::store::ManagedObjectContext *context = managedObjectContext();
    return context && context->name() == MigrateStoreDestinationContextName;
}

void NSManagedObjectQDBase::willSave()
{
    // A whole-store copy must reproduce the source exactly, empty identities and dates included.
    if (!isDeleted() && !isInMigrateStoreDestinationContext()) {
        // Primitive writes: stamping inside a save must not make the record changed again.
        giveCloudKitIDIfNone();
        const QDateTime now = platform::core::Clock::now().toUTC();
        setPrimitiveValue(ModifiedAtKey, now);
        if (!primitiveValue(CreatedAtKey).toDateTime().isValid())
            setPrimitiveValue(CreatedAtKey, now);
    }
    ManagedObject::willSave();
}

namespace {

// Characters that have no place in a text cell: a NUL ends the file early for many readers, and escape
// sequences act on the terminal of whoever prints the file.
bool isDroppedFromCsv(QChar c)
{
    const char16_t code = c.unicode();
    if (code == u'\t' || code == u'\n' || code == u'\r')
        return false;
    return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

// The characters with which spreadsheets start a formula (a tab or carriage return before one is skipped by
// some of them).
bool startsAFormula(QChar c)
{
    switch (c.unicode()) {
    case u'=':
    case u'+':
    case u'-':
    case u'@':
    case u'\t':
    case u'\r':
        return true;
    default:
        return false;
    }
}

bool isLineBreak(QChar c)
{
    return c == QLatin1Char('\n') || c == QLatin1Char('\r');
}

// A spreadsheet that takes a lone carriage return or a line feed as the end of a row reads what follows it as
// a new cell, so a formula start is neutralised at the start of every line of the value, not only the first.
QString withFormulasNeutralised(const QString &value)
{
    QString neutralised;
    neutralised.reserve(value.size() + 1);
    bool lineStart = true;
    for (const QChar c : value) {
        if (lineStart && startsAFormula(c))
            neutralised += QLatin1Char('\'');
        neutralised += c;
        lineStart = isLineBreak(c);
    }
    return neutralised;
}

// A value holding a line break of either kind is enclosed in double quotes, so no reader ends the row inside it.
QString quotedCsvField(QString escaped)
{
    if (escaped.contains(QLatin1Char('"')))
        escaped.replace(QLatin1String("\""), QLatin1String("\"\""));
    if (escaped.contains(QLatin1Char(',')) || escaped.contains(QLatin1Char('"')) || escaped.contains(QLatin1Char('\n'))
        || escaped.contains(QLatin1Char('\r')))
        return QLatin1Char('"') + escaped + QLatin1Char('"');
    return escaped;
}

QString withoutDroppedCharacters(const QString &value)
{
    if (std::none_of(value.cbegin(), value.cend(), isDroppedFromCsv))
        return value;
    QString kept;
    kept.reserve(value.size());
    for (const QChar c : value) {
        if (!isDroppedFromCsv(c))
            kept += c;
    }
    return kept;
}

} // namespace

// Values are free text a user or another program wrote: control characters other than tab, carriage return
// and line feed are dropped, and every line of the value a spreadsheet would run as a formula (one that begins
// with "=", "+", "-", "@", a tab or a carriage return) starts with a single quote, so it is read as the text it is.
QString NSManagedObjectQDBase::escapeString(const QString &value)
{
    return quotedCsvField(withFormulasNeutralised(withoutDroppedCharacters(value)));
}

NSManagedObjectQDBase *
NSManagedObjectQDBase::makeCloneOfObjectWithContext(platform::store::ManagedObjectContext *context) const
{
    return dynamic_cast<NSManagedObjectQDBase *>(
        NSManagedObject_Category::makeCloneOfObjectWithContext(*this, context));
}

void NSManagedObjectQDBase::reassignToPerson(Person *)
{
    NSManagedObject_Category::logReassignFallback();
}
