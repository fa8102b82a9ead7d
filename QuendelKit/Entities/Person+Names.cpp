#include "QuendelKit/Entities/Person.h"

#include "QuendelKit/Entities/Emails.h"
#include "QuendelKit/Entities/EntityValues.h"
#include "QuendelKit/Entities/PersonAddress.h"
#include "QuendelKit/Entities/PersonInfo.h"
#include "QuendelKit/Entities/Phones.h"
#include "QuendelKit/Infra/NormalizedStringTransformer.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/store/Predicate.h"

#include <QUuid>

using namespace entity_values;
using platform::store::ManagedObjectContext;

namespace {

QString joinedNonEmpty(std::initializer_list<QString> parts)
{
    QStringList kept;
    for (const QString &part : parts) {
        if (!part.isEmpty())
            kept.append(part);
    }
    return kept.join(QLatin1Char(' '));
}

qint64 setting(const QString &key)
{
    return dataPlistValues().integerValue(key);
}

// A section is a single capital (or title-case) letter; anything else a name may begin with (a digit,
// punctuation, an accent left after the base letter, a letter capitalisation could not raise) is "#".
bool isSectionLetter(const QString &letter)
{
    if (letter.isEmpty())
        return false;
    for (const char32_t codePoint : letter.toUcs4()) {
        const QChar::Category category = QChar::category(codePoint);
        if (category != QChar::Letter_Uppercase && category != QChar::Letter_Titlecase)
            return false;
    }
    return true;
}

} // namespace

void Person::setFirstName(const QString &value)
{
    setValue(QStringLiteral("firstName"), fromString(value));
    setDisplayName(makeDisplayName());
}

void Person::setLastName(const QString &value)
{
    setValue(QStringLiteral("lastName"), fromString(value));
    setDisplayName(makeDisplayName());
}

void Person::setDisplayName(const QString &value)
{
    setValue(QStringLiteral("displayName"), fromString(value));
    setNormalizedDisplayName(NormalizedStringTransformer::normalizeString(makeSortingName()));
}

void Person::setNormalizedDisplayName(const QString &value)
{
    setValue(QStringLiteral("normalizedDisplayName"), fromString(value));

    QString section;
    if (setting(SortOrderSettingKey) == SortByDisplayNameInCompanies) {
        const QString company = companyName();
        section = company.isEmpty() ? OtherSection : company;
    } else {
        const QString letter = NormalizedStringTransformer::normalizeStringForFirstLetter(value);
        section = isSectionLetter(letter) ? letter : OtherSection;
    }
    setNormalizedSectionLetter(section);
}

QString Person::makePersonGUID()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

Person *Person::getContactByGUID(const QString &guid, ManagedObjectContext *context)
{
    if (!context || guid.isEmpty())
        return nullptr;
    // Equality rather than a pattern: a guid is matched as it stands, never as wildcards.
    platform::store::FetchRequest request = fetchRequest();
    request.setPredicate(platform::store::Predicate::equal(QStringLiteral("guid"), guid));
    request.setFetchLimit(1);
    platform::core::QDError error;
    const QList<platform::store::ManagedObject *> found = context->executeFetchRequest(request, &error);
    return found.isEmpty() ? nullptr : dynamic_cast<Person *>(found.first());
}

QString Person::nameFromParts() const
{
    const PersonInfo *info = personinfo();
    const QString middle = info ? info->middleName() : QString();
    switch (setting(DisplayOrderSettingKey)) {
    case 0:
        return joinedNonEmpty({prefixName(), firstName(), middle, lastName(), suffixName()});
    case 1:
        return joinedNonEmpty({prefixName(), lastName(), middle, firstName(), suffixName()});
    default:
        return QString();
    }
}

QString Person::makeDisplayName() const
{
    if (const QString name = nameFromParts(); !name.isEmpty())
        return name;
    if (const QString company = companyName(); !company.isEmpty())
        return company;
    if (const QString email = primaryEmail(); !email.isEmpty())
        return email;
    return NoNameText;
}

QString Person::makeSortingName() const
{
    const qint64 order = setting(SortOrderSettingKey);
    const QString display = displayName();
    if (order == SortByDisplayNameInCompanies)
        return display.isEmpty() ? OtherSection : display;

    const QString company = companyName();
    if (!company.isEmpty() && display == company)
        return company;

    const PersonInfo *info = personinfo();
    const QString middle = info ? info->middleName() : QString();
    const QString nickname = info ? info->nickname() : QString();
    QString name = order == 0 ? joinedNonEmpty({firstName(), middle, lastName(), nickname})
                              : joinedNonEmpty({lastName(), middle, firstName(), nickname});
    if (name.isEmpty()) {
        for (const QString &fallback : {company, primaryEmail(), display, NoNameText}) {
            if (!fallback.isEmpty()) {
                name = fallback;
                break;
            }
        }
    }
    return name.isEmpty() ? OtherSection : name;
}

void Person::remakeDisplayName()
{
    const QString name = makeDisplayName();
    if (name != displayName())
        setDisplayName(name);
}

void Person::remakeSortingName()
{
    const QString previous = normalizedDisplayName();
    const QString sortingName = NormalizedStringTransformer::normalizeString(makeSortingName());
    // Set also when alike: the list section follows the sort order, which may have changed.
    setNormalizedDisplayName(sortingName);
    // A contact that had none (a new or a received one) is no change worth a line.
    if (!previous.isEmpty() && previous != sortingName)
        QDLogInfo(QStringLiteral("remakeSortingName: sortingName of %1 changed").arg(guid()));
}

QString Person::primaryEmail() const
{
    if (!m_primaryEmail.isEmpty())
        return m_primaryEmail;
    // Read from the e-mails as they are now, never kept: a kept address outlived its e-mail's edit or removal
    // and went on naming the contact. Each computer holds the e-mails in the order they reached it, so the
    // first is the one with the least record name: the same e-mail everywhere, and the oldest, as record
    // names grow with time.
    // A record without a name yet (never saved) comes after those with one; the address settles a tie.
    const auto precedes = [](const QString &name, const QString &address, const QString &otherName,
                             const QString &otherAddress) {
        if (name.isEmpty() != otherName.isEmpty())
            return !name.isEmpty();
        return name != otherName ? name < otherName : address < otherAddress;
    };
    QString firstName, firstAddress;
    for (const Emails *email : emails()) {
        if (!email || email->isDeleted())
            continue;
        const QString address = email->emailAddress();
        if (address.isEmpty())
            continue;
        const QString name = email->cloudKitID();
        if (firstAddress.isEmpty() || precedes(name, address, firstName, firstAddress)) {
            firstName = name;
            firstAddress = address;
        }
    }
    return firstAddress;
}

void Person::emailsChanged()
{
    // Only a contact shown by its e-mail: a named one keeps the name it has, made in the order of its day.
    if (isDeleted() || !nameFromParts().isEmpty() || !companyName().isEmpty())
        return;
    // A new e-mail gets its record name at its own save, which may come after this one. It gets it now, so that
    // the e-mail chosen here is the one every other computer chooses by the same names.
    for (Emails *email : emails())
        if (email && !email->isDeleted())
            email->giveCloudKitIDIfNone();
    remakeDisplayName();
}

void Person::willSave()
{
    // Its e-mails changed (one added, moved here or away, or removed), here or by a record from another
    // computer: every computer makes the name from the same e-mails.
    if (!isDeleted() && !isInMigrateStoreDestinationContext() && hasChangedKey(QStringLiteral("emails")))
        emailsChanged();
    NSManagedObjectQDBase::willSave();
}

void Person::didTakeStoreValues(const QStringList &keys)
{
    NSManagedObjectQDBase::didTakeStoreValues(keys);
    if (isDeleted() || isInMigrateStoreDestinationContext())
        return;
    // The name shown is made, never typed: a merge that took one side's first name and the other side's name
    // shown would leave a name no part of the contact says, here and on every computer it is sent to.
    remakeDisplayName();
}

void Person::setPrimaryEmail(const QString &email)
{
    m_primaryEmail = email;
}

QString Person::contactIdentifier() const
{
    if (m_contactIdentifier.isNull())
        m_contactIdentifier = SharedSettingController::sharedSettings().contactUniqueIdentiferForObjectID(objectID());
    return m_contactIdentifier;
}

void Person::setContactIdentifier(const QString &identifier)
{
    m_contactIdentifier = identifier;
    if (objectID().isNull() || objectID().isTemporaryID())
        return;
    SharedSettingController &settings = SharedSettingController::sharedSettings();
    if (identifier.isNull())
        settings.cleanupContactReferenceIDWithObjectID(objectID());
    else
        settings.setContactUniqueIdentifer(identifier, objectID());
}

QString Person::personReferenceKey() const
{
    if (SharedSettingController::sharedSettings().globalContactStore())
        return contactIdentifier();
    return macUniqueIdentifier();
}

Person *Person::cloneObjectWithContext(ManagedObjectContext *context) const
{
    auto *clone = dynamic_cast<Person *>(makeCloneOfObjectWithContext(context));
    if (!clone)
        return nullptr;
    if (const PersonInfo *info = personinfo())
        clone->setPersoninfo(dynamic_cast<PersonInfo *>(info->makeCloneOfObjectWithContext(context)));
    for (const Phones *phone : phones()) {
        if (auto *copy = dynamic_cast<Phones *>(phone->makeCloneOfObjectWithContext(context)))
            clone->addPhonesObject(copy);
    }
    for (const Emails *email : emails()) {
        if (auto *copy = dynamic_cast<Emails *>(email->makeCloneOfObjectWithContext(context)))
            clone->addEmailsObject(copy);
    }
    for (const PersonAddress *address : addresses()) {
        if (auto *copy = dynamic_cast<PersonAddress *>(address->makeCloneOfObjectWithContext(context)))
            clone->addAddressesObject(copy);
    }
    clone->setGuid(makePersonGUID());
    return clone;
}

void Person::cleanupReferences()
{
    const platform::store::ManagedObjectID id = objectID();
    if (id.isNull())
        return;
    SharedSettingController &settings = SharedSettingController::sharedSettings();
    settings.cleanupContactReferenceIDWithObjectID(id);
    const QString pictureKey = id.URIRepresentation().toString();
    const auto removePicture = [pictureKey] { imageCacheApp().remove(pictureKey); };
    if (const std::shared_ptr<platform::core::DispatchQueue> queue = settings.imageCacheQueue())
        queue->syncBarrier(removePicture);
    else
        removePicture();
}

void Person::awakeFromInsert()
{
    NSManagedObjectQDBase::awakeFromInsert();
    const ManagedObjectContext *context = managedObjectContext();
    // Editors, imports and the address-book bridge work in child contexts and give their new contacts a
    // guid themselves, so a discarded draft never takes one.
    if (!context || context->parentContext() || isInMigrateStoreDestinationContext())
        return;
    if (guid().isEmpty())
        setGuid(makePersonGUID());
}

void Person::prepareForDeletion()
{
    QDLogInfo(QStringLiteral("Person - prepareForDeletion - %1").arg(guid()));
    cleanupReferences();
    NSManagedObjectQDBase::prepareForDeletion();
}
