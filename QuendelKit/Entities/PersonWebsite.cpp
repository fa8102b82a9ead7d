/*
 * Keeps a contact's website entry in the object store and in step with the linked address-book
 * contact. The URL and label setters store first and then pass the old value to the bridge, while
 * deletion and arrival from the cloud use the same bridge to remove an entry or find its
 * identifier. Duplicates are found by URL and label within one contact, with "homepage" and "home
 * page" taken as the same label.
 */
#include "QuendelKit/Entities/PersonWebsite.h"

#include "QuendelKit/Entities/ContactDetailSupport.h"
#include "QuendelKit/Entities/EntityValues.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Infra/QDLog.h"

#include <QRegularExpression>

using namespace entity_values;
using platform::store::Predicate;

platform::store::FetchRequest PersonWebsite::fetchRequest()
{
    return platform::store::FetchRequest(EntityName);
}

PersonWebsite *PersonWebsite::createPersonWebsiteWithURL(const QString &url, const QString &label,
                                                         const QString &identifier, Person *person)
{
    // The new record goes into the person's own context, so a person without one cannot get a
    // website, and the caller must expect null.
    if (!person || !person->managedObjectContext())
        return nullptr;
    auto *record = person->managedObjectContext()->insertNewObject<PersonWebsite>(EntityName);
    if (!record)
        return nullptr;
    // The person is linked before the label and URL, because both of those setters look up the
    // owner.
    record->setPerson(person);
    record->setWebsiteLabel(label);
    record->setWebsiteURL(url);
    record->setLocalIdentifier(identifier);
    return record;
}

QString PersonWebsite::websiteURL() const
{
    return string(*this, QStringLiteral("websiteURL"));
}
void PersonWebsite::setWebsiteURL(const QString &value)
{
    // Read before the new value is stored, since the bridge is handed the old URL along with the
    // record.
    const QString previous = websiteURL();
    setValue(QStringLiteral("websiteURL"), fromString(value));
    Person *owner = person();
    // A URL reaches the address book only if the flag was set beforehand. It is cleared after one
    // update, but stays set when the record is unsaved or the owner is not linked.
    if (updateValueInAddressBook() && contact_detail::wasSaved(*this) && contact_detail::isLinkedPublic(owner)) {
        PersonAddressBookBridge::shared().updatePersonWebsiteInAddressBook(*owner, *this, previous);
        setUpdateValueInAddressBook(false);
    }
}
QString PersonWebsite::websiteLabel() const
{
    return string(*this, QStringLiteral("websiteLabel"));
}
void PersonWebsite::setWebsiteLabel(const QString &value)
{
    const QString previous = websiteLabel();
    setValue(QStringLiteral("websiteLabel"), fromString(value));
    Person *owner = person();
    // Unlike the URL, a label change needs no flag.
    if (contact_detail::wasSaved(*this) && contact_detail::isLinkedPublic(owner))
        PersonAddressBookBridge::shared().updatePersonWebsiteLabelInAddressBook(*owner, *this, previous);
}
QString PersonWebsite::localIdentifier() const
{
    return string(*this, QStringLiteral("localIdentifier"));
}
void PersonWebsite::setLocalIdentifier(const QString &value)
{
    setValue(QStringLiteral("localIdentifier"), fromString(value));
}

Person *PersonWebsite::person() const
{
    return toOne<Person>(*this, QStringLiteral("person"));
}
void PersonWebsite::setPerson(Person *object)
{
    setRelatedObject(QStringLiteral("person"), object);
}

// Matches these two exact spellings, case included; other labels have no alternative and give an
// empty string.
QString PersonWebsite::checkAleternativeSpellingForLabel(const QString &label)
{
    if (label == QLatin1String("home page"))
        return QStringLiteral("homepage");
    if (label == QLatin1String("homepage"))
        return QStringLiteral("home page");
    return QString();
}

QUrl PersonWebsite::browsableURLFromString(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return QUrl();
    // A scheme is letters, digits, "+", "-" or "." after a letter, then ":"; "example.com:8080" has none.
    static const QRegularExpression schemePattern(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*):(?!\\d+(/|$))"));
    QString candidate = trimmed;
    const QRegularExpressionMatch match = schemePattern.match(trimmed);
    if (!match.hasMatch())
        candidate = QStringLiteral("http://") + trimmed;
    const QUrl url(candidate, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty())
        return QUrl();
    return url;
}

void PersonWebsite::prepareForDeletion()
{
    NSManagedObjectQDBase::prepareForDeletion();
    Person *owner = person();
    // Deleting the record touches the address book only when this was asked for, and the owner is
    // needed to find the contact there.
    if (!deleteFromAddressBook() || !owner)
        return;
    QDLogInfo(QStringLiteral("PersonWebsite - prepareForDeletion for localID = %1").arg(localIdentifier()));
    PersonAddressBookBridge::shared().deletePersonWebsiteFromAddressBook(*owner, *this);
}

// Finds the address-book entry that belongs to a record come from the cloud. URL and label must
// both match exactly, and the first match gives its identifier; without a match the identifier
// stays as it was.
void PersonWebsite::handleCloudKitInserted()
{
    Person *owner = person();
    if (!owner || owner->isContactPrivate() || owner->contactIdentifier().isEmpty())
        return;
    const auto entries =
        PersonAddressBookBridge::shared().multiValueEntries(*owner, PersonAddressBookBridge::DetailKind::Website);
    if (!entries)
        return;
    for (const PersonAddressBookBridge::Entry &entry : *entries) {
        if (entry.value == websiteURL() && entry.label == websiteLabel()) {
            setLocalIdentifier(entry.identifier);
            QDLogInfo(
                QStringLiteral("websiteURL and websitelabel matching; setting local id = %1").arg(entry.identifier));
            return;
        }
    }
}

bool PersonWebsite::checkIfDuplicateRecord()
{
    Person *owner = person();
    if (!owner)
        return false;
    const QString alternative = checkAleternativeSpellingForLabel(websiteLabel());
    for (PersonWebsite *other : owner->websites()) {
        // Object ids are compared as well as pointers, so the record is not taken for its own
        // duplicate through another object.
        if (other == this || other->objectID() == objectID())
            continue;
        if (!contact_detail::sameText(other->websiteURL(), websiteURL()))
            continue;
        if (contact_detail::sameText(other->websiteLabel(), websiteLabel()) ||
            contact_detail::sameText(other->websiteLabel(), alternative)) {
            QDLogInfo(QStringLiteral("PersonWebsite - checkIfDuplicateRecord returning YES - localID = %1 for %2")
                          .arg(other->localIdentifier(), owner->guid()));
            return true;
        }
    }
    return false;
}

QList<platform::store::ManagedObject *> PersonWebsite::duplicateRecords()
{
    const QString alternative = checkAleternativeSpellingForLabel(websiteLabel());
    Predicate labels = contact_detail::equalOrNil(QStringLiteral("websiteLabel"), websiteLabel());
    // The second label is added only when there is one: "homepage" also finds "home page", while
    // "work" looks for its own label alone.
    if (!alternative.isEmpty())
        labels = labels || Predicate::equal(QStringLiteral("websiteLabel"), alternative);
    const Predicate predicate =
        Predicate::andOf({Predicate::equal(QStringLiteral("person"), person()),
                          contact_detail::equalOrNil(QStringLiteral("websiteURL"), websiteURL()), labels});
    return contact_detail::duplicatesMatching(*this, predicate);
}

// Narrows the matches to a single record and hands it back; the removal itself is left to the
// caller.
platform::store::ManagedObject *PersonWebsite::duplicateRecordToRemove()
{
    return contact_detail::newestOfDuplicates(duplicateRecords());
}
