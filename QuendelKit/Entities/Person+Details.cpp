// The contact's details as its page shows and edits them: the Info rows, new details, the optional fields,
// the writes to the linked address-book record, and the fetches of sets of contacts.

#include "QuendelKit/Entities/ContactDetailSupport.h"
#include "QuendelKit/Entities/Emails.h"
#include "QuendelKit/Entities/EntityValues.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/PersonAddress.h"
#include "QuendelKit/Entities/PersonAddressBookBridge.h"
#include "QuendelKit/Entities/PersonInfo.h"
#include "QuendelKit/Entities/PersonWebsite.h"
#include "QuendelKit/Entities/Phones.h"
#include "QuendelKit/Entities/PrivateGroups.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/Clock.h"
#include "platform/store/SortDescriptor.h"

#include <QBuffer>
#include <QImage>
#include <QLocale>
#include <QUuid>

#include <algorithm>
#include <functional>

using platform::store::ManagedObjectContext;
using platform::store::Predicate;
using platform::store::SortDescriptor;
using namespace contact_info;

namespace {

// Marks a key path whose value lives on the contact's PersonInfo record. The rest after the prefix
// is the attribute there: personinfo.nickname gives nickname.
const QString PersonInfoPrefix = QStringLiteral("personinfo.");

// Details not marked as deleted on another device, oldest first.
template <typename T> QList<ContactInfoRowPtr> liveDetailRows(const QList<T *> &records)
{
    QList<T *> kept;
    for (T *record : records) {
        if (!record->cloudKitRemotelyDeleted())
            kept.append(record);
    }
    // Records without a valid date come before dated ones, and two undated ones compare as equal,
    // which keeps the ordering consistent. The stable sort leaves equal records in the order they
    // came in.
    std::stable_sort(kept.begin(), kept.end(), [](T *a, T *b) {
        const QDateTime da = a->createdAt();
        const QDateTime db = b->createdAt();
        if (!da.isValid() || !db.isValid())
            return da.isValid() < db.isValid();
        return da < db;
    });
    QList<ContactInfoRowPtr> rows;
    for (T *record : kept)
        rows.append(ContactInfoRow::forRecord(record));
    return rows;
}

QString mediumDateText(const QDateTime &date)
{
    // Local time is taken before the date, so a moment of 23:30 UTC on 2 May reads as 3 May where
    // the clock is two hours ahead.
    return QLocale().toString(date.toLocalTime().date(), QStringLiteral("MMM d, yyyy"));
}

QString namesOrNone(const QStringList &names)
{
    return names.isEmpty() ? QStringLiteral("None") : names.join(QStringLiteral(", "));
}

// Runs the work on the contact's context queue and returns only when it is finished, which is why
// callers can capture their locals by reference. A contact without a context has no queue, so the
// work runs directly.
void performOn(const Person &person, const std::function<void()> &work)
{
    if (ManagedObjectContext *context = person.managedObjectContext())
        context->performAndWait(work);
    else
        work();
}

} // namespace

// ---- Info page rows

void Person::addContactDetailsInfoToDictionary(ContactInfoDictionary &dictionary, QStringList &sortedKeys)
{
    // Fills the dictionary and the key list together, so the list gives the order of the sections.
    // Keys are appended without a check for duplicates: the caller passes a list that does not
    // hold them yet, or a section would be listed twice.
    performOn(*this, [&] {
        // A section with no rows gets neither a dictionary entry nor a key, so the two stay in
        // step.
        const auto addSection = [&](const QString &key, const QList<ContactInfoRowPtr> &rows) {
            if (rows.isEmpty())
                return;
            dictionary.insert(key, rows);
            sortedKeys.append(key);
        };
        addSection(PhonesKey, liveDetailRows(phones()));
        addSection(EmailsKey, liveDetailRows(emails()));
        addSection(AddressesKey, liveDetailRows(addresses()));
        addSection(URLsKey, liveDetailRows(websites()));

        // The groups section is there for every contact, with the text None when it has no names.
        // The public row is left out for a private contact; updateContactDictionaryForGroupChanges
        // later finds these rows by their keys.
        QList<ContactInfoRowPtr> groups;
        if (!isContactPrivate())
            groups.append(ContactInfoRow::entry(PublicGroupsKey, namesOrNone(loadGroupsListFromContacts())));
        groups.append(ContactInfoRow::entry(PrivateGroupsKey, namesOrNone(privateGroupNames())));
        dictionary.insert(GroupsKey, groups);
        sortedKeys.append(GroupsKey);

        dictionary.insert(NotesKey, {ContactInfoRow::entry(NotesKey, notesField().isEmpty() ? QString(QLatin1String(""))
                                                                                            : notesField())});
        sortedKeys.append(NotesKey);

        QList<ContactInfoRowPtr> other;
        // The text fields are tested for null, not for empty, so a field that holds an empty text
        // still gets its row. A contact without a PersonInfo gets no rows here and, as a result,
        // no section.
        if (PersonInfo *info = personinfo()) {
            if (info->birthday().isValid())
                other.append(ContactInfoRow::entry(BirthdayTitle, mediumDateText(info->birthday())));
            // The titles of these three rows are the same texts that descriptionForKey returns.
            // updateContactDictionaryWithOtherKey looks a row up by that text, so a title changed
            // in one place only would lead to a second row for the same field.
            if (!info->jobDescription().isNull())
                other.append(ContactInfoRow::entry(QStringLiteral("Job Title"), info->jobDescription()));
            if (!info->departmentName().isNull())
                other.append(ContactInfoRow::entry(QStringLiteral("Department"), info->departmentName()));
            if (!info->nickname().isNull())
                other.append(ContactInfoRow::entry(QStringLiteral("Nickname"), info->nickname()));
        }
        if (!other.isEmpty()) {
            dictionary.insert(OtherInfoKey, other);
            sortedKeys.append(OtherInfoKey);
        }
    });
}

// Does not switch to the context's queue itself; the callers in this file run it inside performOn.
// Groups with the same display order keep the order in which the relationship returned them.
QStringList Person::privateGroupNames() const
{
    QList<PrivateGroups *> privateGroups = privategroup();
    std::stable_sort(privateGroups.begin(), privateGroups.end(), [](PrivateGroups *a, PrivateGroups *b) {
        return a->groupDisplayOrder() < b->groupDisplayOrder();
    });
    QStringList names;
    for (PrivateGroups *group : privateGroups)
        names.append(group->groupName());
    return names;
}

// `isPrivate` picks which of the two group rows is refreshed, not whether the contact is private.
// For a private contact the public row does not exist, and asking for it changes nothing.
void Person::updateContactDictionaryForGroupChanges(ContactInfoDictionary &dictionary, bool isPrivate) const
{
    const QString key = isPrivate ? PrivateGroupsKey : PublicGroupsKey;
    performOn(*this, [&] {
        const QString text = namesOrNone(isPrivate ? privateGroupNames() : loadGroupsListFromContacts());
        // The list is a copy but its elements are pointers to the rows, so a new text is seen
        // through the dictionary without an insert.
        for (const ContactInfoRowPtr &row : dictionary.value(GroupsKey)) {
            if (row && row->isEntry() && row->key == key)
                row->text = text;
        }
    });
}

QStringList Person::loadGroupsListFromContacts() const
{
    return PersonAddressBookBridge::shared().loadPublicGroupsListWithNamesForContact(*this);
}

QStringList Person::loadPublicGroupsListForContact() const
{
    return PersonAddressBookBridge::shared().loadPublicGroupsListForContact(*this);
}

// ---- New details

Phones *Person::addPhoneNumberWithNumber(const QString &number, const QString &label, ManagedObjectContext *context)
{
    // Inserts the phone but does not save; that is left to the caller. The result is null when
    // there is no context or the insert fails. The email, website and address versions below
    // follow the same steps.
    Phones *phone = nullptr;
    if (!context)
        return nullptr;
    context->performAndWait([&] {
        phone = context->insertNewObject<Phones>(Phones::EntityName);
        if (!phone)
            return;
        // Set here and not left to the save, because liveDetailRows would put a record without a
        // date at the top of its section.
        phone->setCreatedAt(platform::core::Clock::now().toUTC());
        phone->setPerson(this);
        phone->setPhoneNumber(number);
        phone->setLabel(label);
        // The record is filled in before this call, since the address-book write is handed only
        // the contact and the phone. A failed write is logged and the new phone stays in the
        // context.
        if (!isContactPrivate() && !addPersonPhoneToAddressBook(phone))
            QDLogInfo(QStringLiteral("AddressBook save didn't work - newPhone"));
    });
    return phone;
}

Emails *Person::addEmailWithEmail(const QString &email, const QString &label, ManagedObjectContext *context)
{
    Emails *record = nullptr;
    if (!context)
        return nullptr;
    // The whole build runs as one block on the context's queue, and `record` is assigned from
    // inside it; performAndWait has finished before the return below reads it.
    context->performAndWait([&] {
        record = context->insertNewObject<Emails>(Emails::EntityName);
        if (!record)
            return;
        record->setCreatedAt(platform::core::Clock::now().toUTC());
        record->setPerson(this);
        record->setEmailAddress(email);
        record->setLabel(label);
        if (!isContactPrivate() && !addPersonEmailToAddressBook(record))
            QDLogInfo(QStringLiteral("AddressBook save didn't work - newEmail"));
    });
    return record;
}

PersonWebsite *Person::addWebsiteWithURLString(const QString &url, const QString &label, ManagedObjectContext *context)
{
    PersonWebsite *website = nullptr;
    if (!context)
        return nullptr;
    context->performAndWait([&] {
        website = context->insertNewObject<PersonWebsite>(PersonWebsite::EntityName);
        if (!website)
            return;
        website->setCreatedAt(platform::core::Clock::now().toUTC());
        website->setPerson(this);
        website->setWebsiteURL(url);
        website->setWebsiteLabel(label);
        if (!isContactPrivate() && !addPersonWebsiteToAddressBook(website))
            QDLogInfo(QStringLiteral("AddressBook save didn't work - newWebsite"));
    });
    return website;
}

PersonAddress *Person::addAddressWithText(const QString &text, const QString &fieldKey, const QString &label,
                                          const QString &defaultCountry, ManagedObjectContext *context)
{
    // Limits setValue to attributes known here. With any other field key the address is still
    // made, with its label and the default country, and the text is dropped.
    static const QStringList fieldKeys = {QStringLiteral("street"), QStringLiteral("city"), QStringLiteral("state"),
                                          QStringLiteral("zip"), QStringLiteral("country")};
    PersonAddress *address = nullptr;
    if (!context)
        return nullptr;
    context->performAndWait([&] {
        address = context->insertNewObject<PersonAddress>(PersonAddress::EntityName);
        if (!address)
            return;
        address->setCreatedAt(platform::core::Clock::now().toUTC());
        address->setPerson(this);
        address->setAddressLabel(label);
        // The default comes first so that a typed country can replace it. With default Spain, the
        // key city and the text Lyon give Lyon in Spain; the key country and the text France give
        // France.
        address->setCountry(defaultCountry);
        if (fieldKeys.contains(fieldKey)) {
            if (fieldKey == QLatin1String("country"))
                address->setCountry(text);
            else
                address->setValue(fieldKey, text);
        }
        if (!isContactPrivate() && !addPersonAddressToAddressBook(address))
            QDLogInfo(QStringLiteral("AddressBook save didn't work - newAddress"));
    });
    return address;
}

// ---- Address-book writes

bool Person::addPersonPhoneToAddressBook(Phones *phone)
{
    // The null test comes first and stops the evaluation, so the reference is never made from a
    // null pointer. False therefore means either no phone or a write that did not succeed. The
    // one-line wrappers below work the same way.
    return phone && PersonAddressBookBridge::shared().addPersonPhoneToAddressBook(*this, *phone);
}
bool Person::deletePersonPhoneFromAddressBook(Phones *phone)
{
    return phone && PersonAddressBookBridge::shared().deletePersonPhoneFromAddressBook(*this, *phone);
}
bool Person::updatePersonPhoneInAddressBook(Phones *phone, const QString &existingValue)
{
    return phone && PersonAddressBookBridge::shared().updatePersonPhoneInAddressBook(*this, *phone, existingValue);
}
bool Person::updatePhoneLabelInAddressBook(Phones *phone, const QString &existingLabel)
{
    return phone && PersonAddressBookBridge::shared().updatePhoneLabelInAddressBook(*this, *phone, existingLabel);
}
bool Person::addPersonEmailToAddressBook(Emails *email)
{
    return email && PersonAddressBookBridge::shared().addPersonEmailToAddressBook(*this, *email);
}
bool Person::deletePersonEmailFromAddressBook(Emails *email)
{
    return email && PersonAddressBookBridge::shared().deletePersonEmailFromAddressBook(*this, *email);
}
bool Person::updatePersonEmailInAddressBook(Emails *email, const QString &existingValue)
{
    return email && PersonAddressBookBridge::shared().updatePersonEmailInAddressBook(*this, *email, existingValue);
}
bool Person::updateEmailLabelInAddressBook(Emails *email, const QString &existingLabel)
{
    return email && PersonAddressBookBridge::shared().updateEmailLabelInAddressBook(*this, *email, existingLabel);
}
bool Person::addPersonAddressToAddressBook(PersonAddress *address)
{
    return address && PersonAddressBookBridge::shared().addPersonAddressToAddressBook(*this, *address);
}
bool Person::deletePersonAddressFromAddressBook(PersonAddress *address)
{
    return address && PersonAddressBookBridge::shared().deletePersonAddressFromAddressBook(*this, *address);
}
// Besides the write, this decides when the address's position is dropped: after a successful
// write, or at once when the contact has no linked public record. In the second case the result is
// false although the position was discarded, so false alone does not mean an error.
bool Person::updatePersonAddressInAddressBook(PersonAddress *address, const QString &fieldKey)
{
    if (!address)
        return false;
    bool written = false;
    if (contact_detail::isLinkedPublic(this)) {
        written = PersonAddressBookBridge::shared().updatePersonAddressInAddressBook(*this, *address, fieldKey);
        // A field that matched no entry of the linked record leaves the position alone.
        if (written)
            address->discardPosition();
    } else {
        address->discardPosition();
    }
    return written;
}
bool Person::updatePersonAddressLabelInAddressBook(PersonAddress *address, const QString &existingLabel)
{
    return address &&
           PersonAddressBookBridge::shared().updatePersonAddressLabelInAddressBook(*this, *address, existingLabel);
}
bool Person::addPersonWebsiteToAddressBook(PersonWebsite *website)
{
    return website && PersonAddressBookBridge::shared().addPersonWebsiteToAddressBook(*this, *website);
}
bool Person::deletePersonWebsiteFromAddressBook(PersonWebsite *website)
{
    return website && PersonAddressBookBridge::shared().deletePersonWebsiteFromAddressBook(*this, *website);
}
bool Person::updatePersonWebsiteInAddressBook(PersonWebsite *website, const QString &existingValue)
{
    return website &&
           PersonAddressBookBridge::shared().updatePersonWebsiteInAddressBook(*this, *website, existingValue);
}
bool Person::updatePersonWebsiteInAddressBookWithExistingLabel(PersonWebsite *website, const QString &existingLabel)
{
    return website &&
           PersonAddressBookBridge::shared().updatePersonWebsiteLabelInAddressBook(*this, *website, existingLabel);
}
QString Person::macUniqueIdentifier() const
{
    return PersonAddressBookBridge::shared().macUniqueIdentifier(*this);
}
void Person::setMacUniqueIdentifier(const QString &identifier)
{
    PersonAddressBookBridge::shared().setMacUniqueIdentifier(*this, identifier);
}
bool Person::createABPersonRecordWithIsNewContact(bool isNewContact, bool saveContext)
{
    return PersonAddressBookBridge::shared().createABPersonRecord(*this, isNewContact, saveContext);
}
// Returns a copy made under the lock. An unset optional and a set but empty identifier are
// different answers, so a caller must test for a value before it looks at the text.
std::optional<QString> Person::macUniqueIdentifierCache() const
{
    std::lock_guard lock(m_linkMutex);
    return m_macUniqueIdentifierCache;
}
void Person::setMacUniqueIdentifierCache(const std::optional<QString> &identifier)
{
    // The same mutex also guards the picture bytes in m_personImage, so it is held only for the
    // assignment.
    std::lock_guard lock(m_linkMutex);
    m_macUniqueIdentifierCache = identifier;
}

// ---- Picture shown for a contact of the address book

namespace {

// The page's picture is 80 points wide, drawn at up to twice that in pixels.
constexpr int CachedPictureSide = 160;

// A contact's entry in the process-wide picture cache: the text of its object identifier's URI, which
// the objects of one contact in every context share.
QString pictureCacheKey(const platform::store::ManagedObjectID &id)
{
    // A null identifier gives an empty key, which both picture methods take as a sign to leave the
    // cache alone.
    return id.isNull() ? QString() : id.URIRepresentation().toString();
}

// Reads run synchronously on the settings object's picture queue, writes as barriers behind them.
void readPictureCache(const std::function<void()> &read)
{
    // The read is finished when this returns, so personImage can let its block write into a local
    // variable. Without a queue the read runs directly.
    if (const std::shared_ptr<platform::core::DispatchQueue> queue =
            SharedSettingController::sharedSettings().imageCacheQueue())
        queue->sync(read);
    else
        read();
}

void writePictureCache(std::function<void()> write)
{
    // The write may run after the caller has returned, so its block must own what it uses. The
    // callers capture the key and the image by value; a reference to a local would be dead by
    // then.
    if (const std::shared_ptr<platform::core::DispatchQueue> queue =
            SharedSettingController::sharedSettings().imageCacheQueue())
        queue->asyncBarrier(std::move(write));
    else
        write();
}

QByteArray encodedPicture(const QImage &image)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return data;
}

} // namespace

// Looks first at the bytes this object holds, then at the shared cache, and keeps what it finds
// there for the next call. A picture from the cache comes back as PNG at the cached size, so it
// need not equal the bytes once given to setPersonImage. An empty result means that neither place
// has one.
QByteArray Person::personImage() const
{
    {
        // The lock ends with this block, so it is not held while the read waits for the cache
        // queue or while the picture is encoded.
        std::lock_guard lock(m_linkMutex);
        if (!m_personImage.isEmpty())
            return m_personImage;
    }
    // Another object of the same contact (a background refresh, the contact page) may have filed it.
    const QString key = pictureCacheKey(objectID());
    if (key.isEmpty())
        return QByteArray();
    QImage cached;
    readPictureCache([&] { cached = imageCacheApp().value(key); });
    if (cached.isNull())
        return QByteArray();
    const QByteArray data = encodedPicture(cached);
    std::lock_guard lock(m_linkMutex);
    // Checked again because the lock was released in between: another thread may have set a
    // picture meanwhile, and that one is kept and returned instead of the older cached one.
    if (m_personImage.isEmpty())
        m_personImage = data;
    return m_personImage;
}

// Replaces this object's own bytes at once and then brings the shared cache in line, where the
// change is queued. Empty bytes take the picture away from both.
void Person::setPersonImage(const QByteArray &image)
{
    {
        std::lock_guard lock(m_linkMutex);
        m_personImage = image;
    }
    const platform::store::ManagedObjectID id = objectID();
    const QString key = pictureCacheKey(id);
    if (key.isEmpty())
        return;
    QImage decoded;
    if (!image.isEmpty())
        decoded.loadFromData(image);
    // Bytes that cannot be decoded end up here as well: this object keeps them as they are, but
    // the cache entry is removed.
    if (decoded.isNull()) {
        // No picture (or none that can be drawn): no object of the contact shows the one filed before.
        writePictureCache([key] { imageCacheApp().remove(key); });
        return;
    }
    // A contact not saved yet has no lasting key: its picture stays with this object only.
    if (id.isTemporaryID())
        return;
    // The cache holds every listed contact's picture decoded: kept at the largest size it is drawn at.
    if (decoded.width() > CachedPictureSide || decoded.height() > CachedPictureSide)
        decoded = decoded.scaled(CachedPictureSide, CachedPictureSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    writePictureCache([key, decoded] { imageCacheApp().insert(key, decoded); });
}

void Person::resetPersonImage()
{
    {
        // The held bytes must go first, because personImage returns them without a look at the
        // cache as long as they are not empty. The call below is made for its effect of refilling
        // them.
        std::lock_guard lock(m_linkMutex);
        m_personImage.clear();
    }
    // Takes whatever the cache holds now, or nothing.
    personImage();
}

// ---- Optional fields

QStringList Person::supportedPersonFieldKeys()
{
    // Position links each key with its title in fieldDescriptions: index 5 is
    // personinfo.jobDescription here and Job Title there. A new field must be added at the same
    // place in both lists, or the lookups in both directions give wrong pairs.
    return {QStringLiteral("prefixName"),
            QStringLiteral("suffixName"),
            QStringLiteral("notesField"),
            QStringLiteral("personinfo.birthday"),
            QStringLiteral("personinfo.departmentName"),
            QStringLiteral("personinfo.jobDescription"),
            QStringLiteral("personinfo.middleName"),
            QStringLiteral("personinfo.nickname")};
}

namespace {
const QStringList &fieldDescriptions()
{
    static const QStringList titles = {QStringLiteral("Prefix"),      QStringLiteral("Suffix"),
                                       QStringLiteral("Notes"),       QStringLiteral("Birthday"),
                                       QStringLiteral("Department"),  QStringLiteral("Job Title"),
                                       QStringLiteral("Middle Name"), QStringLiteral("Nickname")};
    return titles;
}
} // namespace

QString Person::descriptionForKey(const QString &keyPath)
{
    // A key that is not in the list gives index -1 and a null text, so the title list is never
    // read out of range.
    const int index = supportedPersonFieldKeys().indexOf(keyPath);
    return index < 0 ? QString() : fieldDescriptions().at(index);
}

QString Person::infoKeyForDescription(const QString &description)
{
    // The reverse lookup works because no title occurs twice; with a repeated title the first key
    // would be returned for both.
    const int index = fieldDescriptions().indexOf(description);
    return index < 0 ? QString() : supportedPersonFieldKeys().at(index);
}

// Reading never creates anything: without a PersonInfo a prefixed key gives an invalid value.
// setFieldValue, by contrast, makes the missing record before it writes.
QVariant Person::valueForFieldKeyPath(const QString &keyPath) const
{
    if (keyPath.startsWith(PersonInfoPrefix)) {
        PersonInfo *info = personinfo();
        return info ? info->value(keyPath.mid(PersonInfoPrefix.size())) : QVariant();
    }
    return value(keyPath);
}

QStringList Person::fieldNotAddedToPerson() const
{
    QStringList missing;
    performOn(*this, [&] {
        for (const QString &keyPath : supportedPersonFieldKeys()) {
            const QVariant current = valueForFieldKeyPath(keyPath);
            // Emptiness is tested for texts only; a value of another type, such as the birthday,
            // counts as missing only when it is invalid or null.
            if (!current.isValid() || current.isNull() ||
                (current.typeId() == QMetaType::QString && current.toString().isEmpty()))
                missing.append(keyPath);
        }
    });
    return missing;
}

namespace {
// Returns the contact's PersonInfo and makes one on first use, with the relationship set from both
// sides. The result is null when a new one is needed but the contact has no context or the insert
// fails.
PersonInfo *ensurePersonInfo(Person &person)
{
    if (PersonInfo *info = person.personinfo())
        return info;
    ManagedObjectContext *context = person.managedObjectContext();
    auto *info = context ? context->insertNewObject<PersonInfo>(PersonInfo::EntityName) : nullptr;
    if (info) {
        info->setPerson(&person);
        person.setPersoninfo(info);
    }
    return info;
}

// Runs where it is called and does not switch queues; setNewFieldForKey and
// setBirthdayFieldWithDate wrap it in performOn for that reason. When no PersonInfo can be had, a
// prefixed value is not stored and nothing is reported.
void setFieldValue(Person &person, const QString &keyPath, const QVariant &value)
{
    if (keyPath.startsWith(PersonInfoPrefix)) {
        if (PersonInfo *info = ensurePersonInfo(person))
            info->setValue(keyPath.mid(PersonInfoPrefix.size()), value);
        return;
    }
    person.setValue(keyPath, value);
}
} // namespace

void Person::setNewFieldForKey(const QString &keyPath)
{
    // Writes the stored field only. The linked address-book record is not touched here, unlike in
    // updateOtherFieldsWithValue.
    performOn(*this, [&] { setFieldValue(*this, keyPath, QString(QLatin1String(""))); });
}

void Person::setBirthdayFieldWithDate(const QDateTime &date)
{
    performOn(*this,
              [&] { setFieldValue(*this, QStringLiteral("personinfo.birthday"), entity_values::fromDate(date)); });
}

// Brings one optional field's row up to date after an edit: it reads the stored value, so the
// field must be written before this call. A row with the field's title gets the new text,
// otherwise a row is added at the end.
void Person::updateContactDictionaryWithOtherKey(const QString &keyPath, ContactInfoDictionary &dictionary,
                                                 QStringList &sortedKeys)
{
    QString text;
    if (keyPath == QLatin1String("personinfo.birthday")) {
        // A missing birthday is no entry, not today's date.
        const QDateTime birthday = valueForFieldKeyPath(keyPath).toDateTime();
        if (!birthday.isValid())
            return;
        text = mediumDateText(birthday);
    } else {
        const QVariant stored = valueForFieldKeyPath(keyPath);
        // A field without a value leaves the dictionary as it was, including a row that is already
        // there.
        if (!stored.isValid() || stored.isNull())
            return;
        text = stored.toString();
    }
    const QString label = descriptionForKey(keyPath);
    QList<ContactInfoRowPtr> rows = dictionary.value(OtherInfoKey);
    for (const ContactInfoRowPtr &row : rows) {
        if (row->key == label) {
            row->text = text;
            dictionary.insert(OtherInfoKey, rows);
            return;
        }
    }
    rows.append(ContactInfoRow::entry(label, text));
    // One row after the append means the section was empty or missing until now, so its key is
    // listed. The second test covers a key that was listed already although its section had no
    // rows.
    if (rows.size() == 1 && !sortedKeys.contains(OtherInfoKey))
        sortedKeys.append(OtherInfoKey);
    dictionary.insert(OtherInfoKey, rows);
}

// Stores the value first and then mirrors it, but only for a public contact linked to an
// address-book record. Updating the page's rows is a separate step, done by
// updateContactDictionaryWithOtherKey.
void Person::updateOtherFieldsWithValue(const QVariant &value, const QString &keyPath)
{
    setFieldValue(*this, keyPath, value);
    if (!contact_detail::isLinkedPublic(this))
        return;
    // Only the birthday is translated to an address-book property name here. Other fields go to
    // the bridge under their full key path, with the personinfo prefix still on it.
    if (keyPath == QLatin1String("personinfo.birthday"))
        PersonAddressBookBridge::shared().setRecordProperty(*this, address_book::BirthdayProperty, value);
    else
        PersonAddressBookBridge::shared().setRecordProperty(*this, keyPath, value);
}

void Person::updateNotesFieldWithText(const QString &text)
{
    setNotesField(text);
    // The contact's own notes are already set at this point, so a private or unlinked contact
    // simply ends here.
    if (contact_detail::isLinkedPublic(this))
        PersonAddressBookBridge::shared().setRecordProperty(*this, address_book::NoteProperty, text);
}

// Remakes the names derived from the contact's name fields and sends the changed one to the linked
// record. The contact's own field is not written here: `value` goes to the address book only.
void Person::updateNameFieldWithKey(const QString &property, const QString &value)
{
    QDLogInfo(QStringLiteral("updateNameField to call remakeDisplayName"));
    remakeDisplayName();
    // The sorting name is remade only if both hold: the organization was changed, and the sort
    // setting is the one that uses display names in companies. For other name fields or settings
    // it is left as it is.
    if (property == address_book::OrganizationProperty &&
        dataPlistValues().integerValue(SortOrderSettingKey) == SortByDisplayNameInCompanies)
        remakeSortingName();
    if (contact_detail::isLinkedPublic(this))
        PersonAddressBookBridge::shared().setRecordProperty(*this, property, value);
}

// Can be called again without harm to the identity: names are written only when the made name
// differs from the stored one, and a guid that is already there is kept.
void Person::prepareNewPersonRecord()
{
    const QString name = makeDisplayName();
    if (name != displayName()) {
        setDisplayName(name);
        setCompositeName(name);
    }
    if (primitiveValue(QStringLiteral("guid")).toString().isEmpty())
        setGuid(makePersonGUID());
}

// Returns false only when the save fails, with the reason in `error`. The result of making the
// address-book record is not passed on, so true does not prove that one exists. Without
// saveContext nothing is saved here before that record is made.
bool Person::savingNewPersonRecordWithSaveContext(bool saveContext, platform::core::QDError *error)
{
    prepareNewPersonRecord();
    // The contact is saved before its address-book record is made, so a failed save leaves no record behind.
    if (saveContext && managedObjectContext() && !managedObjectContext()->save(error))
        return false;
    if (!isContactPrivate())
        createABPersonRecordWithIsNewContact(true, saveContext);
    return true;
}

// ---- Fetches

QList<Person *> Person::getAllContactsInDBWithMOC(ManagedObjectContext *context)
{
    QList<Person *> result;
    if (!context)
        return result;
    context->performAndWait([&] {
        platform::store::FetchRequest request = fetchRequest();
        // Sorted by section letter first and by name within a letter, both without regard to case,
        // so contacts of one section stand together in the list.
        request.setSortDescriptors({SortDescriptor(QStringLiteral("normalizedSectionLetter"), true,
                                                   SortDescriptor::Comparator::LocalizedCaseInsensitive),
                                    SortDescriptor(QStringLiteral("normalizedDisplayName"), true,
                                                   SortDescriptor::Comparator::LocalizedCaseInsensitive)});
        platform::core::QDError error;
        for (platform::store::ManagedObject *object : context->executeFetchRequest(request, &error)) {
            if (auto *person = dynamic_cast<Person *>(object))
                result.append(person);
        }
    });
    return result;
}

QList<Person *> Person::getAllPersonsWithContext(ManagedObjectContext *context)
{
    QList<Person *> result;
    if (!context)
        return result;
    platform::store::FetchRequest request = fetchRequest();
    // Leaves unsaved changes out of the fetch: a contact inserted but not yet saved is missing
    // from the result. This method does not switch to the context's queue, so the caller must
    // already be on it.
    request.setIncludesPendingChanges(false);
    platform::core::QDError error;
    const QList<platform::store::ManagedObject *> found = context->executeFetchRequest(request, &error);
    // A failed fetch gives an empty list, which the caller cannot tell from a store without
    // contacts.
    if (!error.isNull())
        return result;
    for (platform::store::ManagedObject *object : found) {
        if (auto *person = dynamic_cast<Person *>(object))
            result.append(person);
    }
    return result;
}

// Uses the same request as getAllPersonsWithContext, so unsaved contacts are not counted here
// either, but no records are handed out. A null context counts as 0. It too runs on the caller's
// queue.
qint64 Person::countForAllPersonsWithContext(ManagedObjectContext *context)
{
    if (!context)
        return 0;
    platform::store::FetchRequest request = fetchRequest();
    request.setIncludesPendingChanges(false);
    return context->countForFetchRequest(request);
}

// Unlike the two methods above, it switches to the queue of the context it is given, whichever
// that is, despite the wording of its log line. The result is not sorted.
QList<Person *> Person::getAllNonPrivatePersonsWithContext(ManagedObjectContext *context)
{
    QList<Person *> result;
    if (!context)
        return result;
    context->performAndWait([&] {
        QDLogInfo(QStringLiteral("getAllNonPrivatePersonsWithContext - going to fetch in backgroundContext"));
        platform::store::FetchRequest request = fetchRequest();
        // The private contacts are filtered out by the fetch itself, so they never reach the loop.
        request.setPredicate(Predicate::equal(QStringLiteral("isContactPrivate"), false));
        platform::core::QDError error;
        for (platform::store::ManagedObject *object : context->executeFetchRequest(request, &error)) {
            if (auto *person = dynamic_cast<Person *>(object))
                result.append(person);
        }
        QDLogInfo(QStringLiteral("getAllNonPrivatePersonsWithContext - fetched = %1 objects").arg(result.size()));
    });
    return result;
}
