/*
 * Stores one phone number of a contact as a record and carries local edits on to the linked system
 * contact through the shared PersonAddressBookBridge. The setters write the store first and then
 * call the bridge, handing it the previous text next to the new one. Records arriving from the
 * cloud take the other direction: they look up their counterpart in the system contact and adopt
 * its identifier. The duplicate methods compare number and label among the phones of the same
 * person.
 */
#include "QuendelKit/Entities/Phones.h"

#include "QuendelKit/Entities/ContactDetailSupport.h"
#include "QuendelKit/Entities/EntityValues.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Infra/QDLog.h"

using namespace entity_values;
using platform::store::Predicate;

platform::store::FetchRequest Phones::fetchRequest()
{
    return platform::store::FetchRequest(EntityName);
}

// The new record has no person here; the caller has to set one. Nothing is saved, and a null
// context or a failed insert gives null.
Phones *Phones::createPhoneWithPhoneNumber(const QString &value, const QString &label, const QString &identifier,
                                           platform::store::ManagedObjectContext *context)
{
    if (!context)
        return nullptr;
    auto *record = context->insertNewObject<Phones>(EntityName);
    if (record)
        record->updatePhoneWithPhoneNumber(value, label, identifier);
    return record;
}

void Phones::updatePhoneWithPhoneNumber(const QString &value, const QString &label, const QString &identifier)
{
    setPhoneNumber(value);
    setLabel(label);
    setLocalIdentifier(identifier);
}

QString Phones::phoneNumber() const
{
    return string(*this, QStringLiteral("phoneNumber"));
}
// The old number is read before the write because the bridge receives it along with the record,
// which by then holds the new one. The system contact is reached only when the edit asked for it,
// the record was saved before and its person is linked.
void Phones::setPhoneNumber(const QString &value)
{
    const QString previous = phoneNumber();
    setValue(QStringLiteral("phoneNumber"), fromString(value));
    Person *owner = person();
    if (updateValueInAddressBook() && contact_detail::wasSaved(*this) && contact_detail::isLinkedPublic(owner)) {
        PersonAddressBookBridge::shared().updatePersonPhoneInAddressBook(*owner, *this, previous);
        // The request covers a single edit: without this reset, the next change of the number
        // would reach the system contact unasked.
        setUpdateValueInAddressBook(false);
    }
}
QString Phones::label() const
{
    return string(*this, QStringLiteral("label"));
}
// Unlike the number, a label change needs no updateValueInAddressBook flag; being saved and having
// a linked person is enough.
void Phones::setLabel(const QString &value)
{
    const QString previous = label();
    setValue(QStringLiteral("label"), fromString(value));
    Person *owner = person();
    if (contact_detail::wasSaved(*this) && contact_detail::isLinkedPublic(owner))
        PersonAddressBookBridge::shared().updatePhoneLabelInAddressBook(*owner, *this, previous);
}
QString Phones::localIdentifier() const
{
    return string(*this, QStringLiteral("localIdentifier"));
}
void Phones::setLocalIdentifier(const QString &value)
{
    setValue(QStringLiteral("localIdentifier"), fromString(value));
}

Person *Phones::person() const
{
    return toOne<Person>(*this, QStringLiteral("person"));
}
void Phones::setPerson(Person *object)
{
    setRelatedObject(QStringLiteral("person"), object);
}

// Without deleteFromAddressBook, or without a person, only the stored record goes and the system
// contact keeps its number.
void Phones::prepareForDeletion()
{
    NSManagedObjectQDBase::prepareForDeletion();
    Person *owner = person();
    if (!deleteFromAddressBook() || !owner)
        return;
    QDLogInfo(QStringLiteral("Phones - prepareForDeletion"));
    PersonAddressBookBridge::shared().deletePersonPhoneFromAddressBook(*owner, *this);
}

// Finds the system contact's entry for a phone that came from the cloud and takes over its
// identifier. Private contacts and those without a contact identifier have no entries to search,
// so they leave early, as does a failed read of the entries.
void Phones::handleCloudKitInserted()
{
    Person *owner = person();
    if (!owner || owner->isContactPrivate() || owner->contactIdentifier().isEmpty())
        return;
    const auto entries =
        PersonAddressBookBridge::shared().multiValueEntries(*owner, PersonAddressBookBridge::DetailKind::Phone);
    if (!entries)
        return;
    for (const PersonAddressBookBridge::Entry &entry : *entries) {
        // Both texts must be equal character for character, so "+1 555" does not match "+1555".
        // The first match wins, and without one the local identifier stays as it was.
        if (entry.value == phoneNumber() && entry.label == label()) {
            setLocalIdentifier(entry.identifier);
            QDLogInfo(QStringLiteral("phone and label matching; setting local id = %1").arg(entry.identifier));
            return;
        }
    }
}

// Searches only the phones of the same person, so a record without a person never counts as a
// duplicate.
bool Phones::checkIfDuplicateRecord()
{
    Person *owner = person();
    if (!owner)
        return false;
    for (Phones *other : owner->phones()) {
        // The record is itself in the person's list and has to be skipped, by pointer and by
        // object ID, or it would match itself.
        if (other == this || other->objectID() == objectID())
            continue;
        if (contact_detail::sameText(other->phoneNumber(), phoneNumber()) &&
            contact_detail::sameText(other->label(), label())) {
            QDLogInfo(QStringLiteral("Phones - checkIfDuplicateRecord returning YES"));
            return true;
        }
    }
    return false;
}

// Asks the store with the same three criteria that checkIfDuplicateRecord tests in memory: person,
// number and label.
QList<platform::store::ManagedObject *> Phones::duplicateRecords()
{
    const Predicate predicate =
        Predicate::andOf({Predicate::equal(QStringLiteral("person"), person()),
                          contact_detail::equalOrNil(QStringLiteral("phoneNumber"), phoneNumber()),
                          contact_detail::equalOrNil(QStringLiteral("label"), label())});
    return contact_detail::duplicatesMatching(*this, predicate);
}

platform::store::ManagedObject *Phones::duplicateRecordToRemove()
{
    return contact_detail::newestOfDuplicates(duplicateRecords());
}
