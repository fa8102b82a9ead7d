/*
 * Keeps the app's contacts and the cards of a vCard address book in step, in both directions. A
 * contact finds its card through the link kept in the settings, then by names, phones and emails,
 * then by a content hash. Imports and change checks copy card values into the contact, pairing
 * phones, emails, websites and addresses entry by entry. Edits go the other way: a record is
 * fetched, changed, handed back with setRecord and saved, and a failed save reverts the book. The
 * later half does the same pairing for contacts known by their contact identifier, and shares a
 * set of cards already matched.
 */
#include "QuendelKit/AddressBook/VCardAddressBookBridge.h"

#include "QuendelKit/Entities/Emails.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/PersonAddress.h"
#include "QuendelKit/Entities/PersonImage.h"
#include "QuendelKit/Entities/PersonInfo.h"
#include "QuendelKit/Entities/PersonWebsite.h"
#include "QuendelKit/Entities/Phones.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Settings/QDAlertDisplay.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/store/ManagedObjectContext.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace ab = platform::contacts;
using platform::core::QDError;

namespace {

// Guards installedBridge alone; installFor and installed both take it.
std::mutex installedMutex;
// Held weakly, so this global does not keep the bridge alive: once the last owner lets go,
// installed() gives a null pointer.
std::weak_ptr<VCardAddressBookBridge> installedBridge;

using DetailKind = PersonAddressBookBridge::DetailKind;

// Ties each kind of detail to the record property that holds its list. Reading and writing both go
// through here, so the two cannot disagree on where a kind lives.
QString propertyFor(DetailKind kind)
{
    switch (kind) {
    case DetailKind::Phone: return ab::property::Phone;
    case DetailKind::Email: return ab::property::Email;
    case DetailKind::Website: return ab::property::URLs;
    case DetailKind::Address: return ab::property::Address;
    }
    return {};
}

// Drops the parts whose text is empty, so that an address with an empty part equals one without
// that part. Example: {Street: "Main 1", City: ""} becomes {Street: "Main 1"}. For a fair
// comparison both sides have to pass through here.
QVariantMap withoutEmpty(const QVariantMap &map)
{
    QVariantMap out;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        if (!it.value().toString().isEmpty())
            out.insert(it.key(), it.value());
    return out;
}

// Uniform access to the four detail entities.
struct Detail
{
    // Decides the type `object` is cast to in every method below. The casts are unchecked, so the
    // two fields must be set as a pair that agrees.
    DetailKind kind;
    // Not owned: the object belongs to its context, and a Detail is of no use once the object is
    // deleted there. The methods are const because this pointer stays the same, though the setters
    // change the object behind it.
    NSManagedObjectQDBase *object;

    // The plain text by which a detail is compared. An address has no single value, so its
    // composed addressString stands for it, and entryText builds the card's side of that
    // comparison.
    QString text() const
    {
        switch (kind) {
        case DetailKind::Phone: return static_cast<Phones *>(object)->phoneNumber();
        case DetailKind::Email: return static_cast<Emails *>(object)->emailAddress();
        case DetailKind::Website: return static_cast<PersonWebsite *>(object)->websiteURL();
        case DetailKind::Address: return static_cast<PersonAddress *>(object)->addressString();
        }
        return {};
    }
    // The value an entry of the record holds for it.
    QVariant entryValue() const
    {
        // A record keeps an address as a map of parts, not as text. Empty parts are left out here,
        // so the result can be compared directly with a card's map that went through withoutEmpty.
        if (kind == DetailKind::Address)
            return withoutEmpty(static_cast<PersonAddress *>(object)->addressInDictionaryFormat());
        return text();
    }
    // The label comes back as stored. Null and empty are different answers here, and sameLabel and
    // labelStays treat them differently, so do not normalize them in this method.
    QString label() const
    {
        switch (kind) {
        case DetailKind::Phone: return static_cast<Phones *>(object)->label();
        case DetailKind::Email: return static_cast<Emails *>(object)->label();
        case DetailKind::Website: return static_cast<PersonWebsite *>(object)->websiteLabel();
        case DetailKind::Address: return static_cast<PersonAddress *>(object)->addressLabel();
        }
        return {};
    }
    void setLabel(const QString &label) const
    {
        switch (kind) {
        case DetailKind::Phone: static_cast<Phones *>(object)->setLabel(label); break;
        case DetailKind::Email: static_cast<Emails *>(object)->setLabel(label); break;
        case DetailKind::Website: static_cast<PersonWebsite *>(object)->setWebsiteLabel(label); break;
        case DetailKind::Address: static_cast<PersonAddress *>(object)->setAddressLabel(label); break;
        }
    }
    QString localIdentifier() const
    {
        switch (kind) {
        case DetailKind::Phone: return static_cast<Phones *>(object)->localIdentifier();
        case DetailKind::Email: return static_cast<Emails *>(object)->localIdentifier();
        case DetailKind::Website: return static_cast<PersonWebsite *>(object)->localIdentifier();
        // The address identifier is read by attribute name. The same string is used by
        // setLocalIdentifier, fillAddress and updatePersonAddressInAddressBook, so a change of the
        // name has to reach all of them.
        case DetailKind::Address: return object->value(QStringLiteral("localIdentifier")).toString();
        }
        return {};
    }
    void setLocalIdentifier(const QString &identifier) const
    {
        switch (kind) {
        case DetailKind::Phone: static_cast<Phones *>(object)->setLocalIdentifier(identifier); break;
        case DetailKind::Email: static_cast<Emails *>(object)->setLocalIdentifier(identifier); break;
        case DetailKind::Website: static_cast<PersonWebsite *>(object)->setLocalIdentifier(identifier); break;
        case DetailKind::Address: object->setValue(QStringLiteral("localIdentifier"), identifier); break;
        }
    }
    // Value, label and identifier of an entry, as a reused or new detail takes them.
    void fill(const ab::MultiValueEntry &entry, const QString &label) const
    {
        // The label comes as its own argument because `entry.label` is the card's raw label:
        // callers pass either the localized form or the label the detail already has, and
        // `entry.label` is not read here.
        switch (kind) {
        case DetailKind::Phone:
            static_cast<Phones *>(object)->updatePhoneWithPhoneNumber(entry.value.toString(), label, entry.identifier);
            break;
        case DetailKind::Email:
            static_cast<Emails *>(object)->updateEmailWithEmailAddress(entry.value.toString(), label, entry.identifier);
            break;
        case DetailKind::Website: {
            auto *site = static_cast<PersonWebsite *>(object);
            site->setWebsiteLabel(label);
            site->setWebsiteURL(entry.value.toString());
            site->setLocalIdentifier(entry.identifier);
            break;
        }
        case DetailKind::Address: {
            auto *address = static_cast<PersonAddress *>(object);
            // The parts and the identifier are set by fillAddress; the label is not among them, so
            // it has to be set separately on the next line.
            fillAddress(address, entry.value.toMap(), entry.identifier);
            address->setAddressLabel(label);
            break;
        }
        }
    }
    static void fillAddress(PersonAddress *address, const QVariantMap &map, const QString &identifier)
    {
        // Each part is set, also when the map lacks its key: a missing key gives a null string. A
        // reused address therefore keeps no part of the one it replaces.
        address->setStreet(map.value(ab::address_key::Street).toString());
        address->setCity(map.value(ab::address_key::City).toString());
        address->setState(map.value(ab::address_key::State).toString());
        address->setZip(map.value(ab::address_key::ZIP).toString());
        address->setCountry(map.value(ab::address_key::Country).toString());
        address->setCountryCode(map.value(ab::address_key::CountryCode).toString());
        // Both coordinates are overwritten as well, so a reused address does not keep the position
        // of the address it held before.
        address->setValue(QStringLiteral("longitude"), 0.000001);
        address->setValue(QStringLiteral("latitude"), 0.000001);
        address->setValue(QStringLiteral("localIdentifier"), identifier);
    }
    // The text an entry's value is compared with.
    static QString entryText(DetailKind kind, const QVariant &value)
    {
        // Builds the address text from the card's map, to be compared with what text() gives for
        // the stored address. The two strings have to be composed alike, or unchanged addresses
        // would look edited.
        if (kind == DetailKind::Address)
            return PersonAddress::makeAddressStringFromRecord(value.toMap());
        return value.toString();
    }
};

// Gathers the contact's details of one kind under the common Detail interface. The list holds
// pointers into the contact's context, so a caller that deletes an object must not use its entry
// afterwards.
QList<Detail> detailsOf(const Person &person, DetailKind kind)
{
    QList<Detail> out;
    switch (kind) {
    case DetailKind::Phone:
        for (Phones *p : person.phones())
            out << Detail{kind, p};
        break;
    case DetailKind::Email:
        for (Emails *e : person.emails())
            out << Detail{kind, e};
        break;
    case DetailKind::Website:
        for (PersonWebsite *w : person.websites())
            out << Detail{kind, w};
        break;
    case DetailKind::Address:
        for (PersonAddress *a : person.addresses())
            out << Detail{kind, a};
        break;
    }
    // A stable order: by object identifier, so the same details are matched the same way every time.
    std::stable_sort(out.begin(), out.end(), [](const Detail &a, const Detail &b) {
        // The identifiers are compared as text. That makes the order repeatable, but it says
        // nothing about which detail was added first.
        return a.object->objectID().URIRepresentation().toString() < b.object->objectID().URIRepresentation().toString();
    });
    return out;
}

// Inserts a detail into the contact's own context and ties it to the contact. The contact must
// therefore have a context already. Nothing is saved here; that is left to whoever started the
// import or the check.
Detail createDetail(Person &person, DetailKind kind, const ab::MultiValueEntry &entry, const QString &label)
{
    platform::store::ManagedObjectContext *context = person.managedObjectContext();
    switch (kind) {
    case DetailKind::Phone: {
        Phones *p = Phones::createPhoneWithPhoneNumber(entry.value.toString(), label, entry.identifier, context);
        p->setPerson(&person);
        return {kind, p};
    }
    case DetailKind::Email: {
        Emails *e = Emails::createEmailWithEmailAddress(entry.value.toString(), label, entry.identifier, context);
        e->setPerson(&person);
        return {kind, e};
    }
    case DetailKind::Website:
        // The website factory takes the contact itself, so no setPerson call follows as it does
        // for phones and emails.
        return {kind, PersonWebsite::createPersonWebsiteWithURL(entry.value.toString(), label, entry.identifier, &person)};
    case DetailKind::Address: {
        auto *address = context->insertNewObject<PersonAddress>(PersonAddress::EntityName);
        address->setAddressLabel(label);
        address->setPerson(&person);
        Detail::fillAddress(address, entry.value.toMap(), entry.identifier);
        QDLogInfo(QStringLiteral("Person_Mac: setupAddresses: address localID = %1").arg(entry.identifier));
        return {kind, address};
    }
    }
    // Reached only with a kind outside the enumeration; the Detail then has no object, and its
    // methods must not be called.
    return {kind, nullptr};
}

// "None" and "" are one label; in an identifier match two labels without characters are one as well.
bool sameLabel(const QString &a, const QString &b, bool identifierMatch)
{
    // Where the identifiers already prove the pair, a null label and an empty one are no
    // difference worth writing.
    if (identifierMatch && a.isEmpty() && b.isEmpty())
        return true;
    // This test has to come before the comparison below, because Qt treats a null string and an
    // empty one as equal. Without it, null against "" would count as the same label in a match by
    // text.
    if (a.isNull() != b.isNull() && !(a == QLatin1String("None") || b == QLatin1String("None")))
        return false;
    if (a == b)
        return true;
    // "None" stands for an empty label but not for a null one. Example: "None" against "" is the
    // same label, while "None" against null passes the test above, fails the plain comparison and
    // ends here as different.
    return (a == QLatin1String("None") && b.isEmpty() && !b.isNull()) ||
           (b == QLatin1String("None") && a.isEmpty() && !a.isNull());
}

// Reduces a phone number to its digits, so that two ways of writing it compare equal: "+1 (555)
// 010-2030" and "1 555 0102030" both give "15550102030". The plus sign is lost too, so use the
// result for comparing and not for storing.
QString digitsOnly(const QString &text)
{
    QString out;
    for (const QChar c : text)
        if (c.isDigit())
            out += c;
    return out;
}

// Stored birthdays are set to noon UTC, so the day stays the same when the moment is read in a
// zone up to twelve hours behind or just under twelve hours ahead. 1604 is a leap year, which lets
// 29 February without a year be a valid date.
QDateTime birthdayDate(const ab::PartialDate &date)
{
    // A birthday without a year keeps the year the address books of other programs use for "no year".
    return QDateTime(QDate(date.hasYear() ? date.year : 1604, date.month, date.day), QTime(12, 0), Qt::UTC);
}

// The way back from birthdayDate: it reads the day in UTC, as it was written, and turns 1604 into
// year 0. Example: 1604-02-29 12:00 UTC gives {0, 2, 29}. An invalid date gives no value, which
// callers use to take a birthday off a card.
std::optional<ab::PartialDate> partialDate(const QDateTime &date)
{
    if (!date.isValid())
        return std::nullopt;
    const QDate d = date.toUTC().date();
    return ab::PartialDate{d.year() == 1604 ? 0 : d.year(), d.month(), d.day()};
}

// True until the contact has a permanent object identifier. Links are stored in the settings under
// that identifier, so an unsaved contact can keep its link in its own cache at most.
bool isTemporary(const Person &person)
{
    return person.objectID().isNull() || person.objectID().isTemporaryID();
}

} // namespace

// ---------------------------------------------------------------------------------------------------------

VCardAddressBookBridge::VCardAddressBookBridge(std::shared_ptr<ab::AddressBook> book) : m_book(std::move(book)) {}

// Creates the bridge and registers it for contacts, and a second, smaller bridge for the settings,
// both over the same book. A later call replaces what installed() returns. The lock covers only
// the global pointer, not the two registrations before it.
std::shared_ptr<VCardAddressBookBridge> VCardAddressBookBridge::installFor(std::shared_ptr<ab::AddressBook> book)
{
    auto bridge = std::make_shared<VCardAddressBookBridge>(book);
    PersonAddressBookBridge::install(bridge);
    SharedSettingController::setContactsBridge(std::make_shared<VCardSettingsContactsBridge>(book));
    std::lock_guard lock(installedMutex);
    installedBridge = bridge;
    return bridge;
}

// Turns the weak pointer into an owning one under the lock. The result is null before installFor
// has run and after the bridge is gone, so callers have to test it.
std::shared_ptr<VCardAddressBookBridge> VCardAddressBookBridge::installed()
{
    std::lock_guard lock(installedMutex);
    return installedBridge.lock();
}

// Looks up the linked card and nothing more: it does not search by name and does not change the
// link, as abRecordPerson may. Callers that edit the result hand it back with setRecord before
// saving.
std::optional<VCardAddressBookBridge::Record> VCardAddressBookBridge::recordFor(const Person &person) const
{
    // The cast is needed because macUniqueIdentifier is not const: it may fill the contact's cache
    // on the way.
    const QString id = const_cast<VCardAddressBookBridge *>(this)->macUniqueIdentifier(person);
    if (id.isEmpty())
        return std::nullopt;
    return m_book->recordForUniqueId(id);
}

// Counts announcements per card instead of just noting them. A card announced twice has to be
// withdrawn twice before cardNotReadYet stops treating it as on its way.
void VCardAddressBookBridge::announceCardsComing(const QStringList &uids)
{
    std::lock_guard lock(m_comingMutex);
    for (const QString &uid : uids)
        ++m_cardsComing[uid];
}

void VCardAddressBookBridge::cardsNoLongerComing(const QStringList &uids)
{
    std::lock_guard lock(m_comingMutex);
    for (const QString &uid : uids) {
        const auto it = m_cardsComing.find(uid);
        // The entry goes when its count reaches zero: with two announcements the first withdrawal
        // leaves 1 and the second erases it. Identifiers that were not announced are passed over.
        if (it != m_cardsComing.end() && --it.value() <= 0)
            m_cardsComing.erase(it);
    }
}

// Tells a card that is missing from one the book has not read yet. abRecordPerson and loadRecordID
// ask this before they give up a link, since a true answer means the link must be left alone.
bool VCardAddressBookBridge::cardNotReadYet(const QString &uid) const
{
    // While the book's first read runs, a card not found may only not have been read yet.
    if (!m_book->isLoaded())
        return true;
    {
        // The inner block releases the mutex before the file system is asked below, so a slow disk
        // does not hold up a thread that announces cards.
        std::lock_guard lock(m_comingMutex);
        if (m_cardsComing.contains(uid))
            return true;
    }
    // A card written by our own background import is on disk before the book reads it; the link to it is
    // not a link to a deleted card.
    return QFileInfo::exists(QDir(m_book->defaultCollectionPath()).filePath(uid + QStringLiteral(".vcf")));
}

// Builds the text of the alert, with a fallback for each missing part. Example: an error whose
// file path ends in "cards/A1.vcf" names the card “A1.vcf”; without a path the text speaks of the
// address book, and an unnamed contact becomes "this contact".
QString VCardAddressBookBridge::unsavedChangeMessage(const QString &contactName, const QDError &error)
{
    const QString card = QFileInfo(error.userInfo().value(QDError::FilePathKey).toString()).fileName();
    const QString name = contactName.isEmpty() ? QStringLiteral("this contact") : QStringLiteral("\u201c%1\u201d").arg(contactName);
    const QString where = card.isEmpty() ? QStringLiteral("the address book")
                                         : QStringLiteral("its address-book card \u201c%1\u201d").arg(card);
    // The three texts go into one arg() call, which replaces the markers in a single pass. With
    // chained calls, a contact name containing "%2" would be taken for a marker itself.
    return QStringLiteral("Your change to %1 did not reach %2. %3\n\nQuendel keeps your change; the card was left as it "
                          "is.")
        .arg(name, where, error.localizedDescription());
}

// Queues the alert for the main thread. The block captures the finished message and not the
// contact, because it runs later, when the contact may be gone.
void VCardAddressBookBridge::tellChangeNotSaved(const Person &person, const QDError &error)
{
    const QString message = unsavedChangeMessage(person.displayName(), error);
    // Several fields of one edit that one card refuses make one alert, not one per field.
    static std::mutex pendingMutex;
    // Messages waiting to be shown. The whole text is the key, so failures differing in contact
    // name, card or error text each get their own alert.
    static QSet<QString> pending;
    {
        std::lock_guard lock(pendingMutex);
        if (pending.contains(message))
            return;
        pending.insert(message);
    }
    // After the write that failed has returned: the alert never opens inside an edit or a context's work.
    platform::core::dispatchAsyncMain([message] {
        {
            std::lock_guard lock(pendingMutex);
            // Removed before the alert is shown, so that a failure that happens from now on can
            // queue a new alert with the same text.
            pending.remove(message);
        }
        QDAlertDisplay::sharedAlert()->showAlertWithTitle(ChangeNotSavedAlertTitle, message);
    });
}

// Writes the book after a change. False means either that there was nothing to save or that the
// save failed, so a caller that finds the card already right has to return before coming here.
// With a contact the failure is also told to the user; without one it is only logged.
bool VCardAddressBookBridge::saveBook(const QString &what, const Person *person)
{
    if (!m_book->hasUnsavedChanges())
        return false;
    QDLogInfo(what + QStringLiteral(" - saving AddressBook"));
    QDError error;
    if (!m_book->save(&error)) {
        QDLogError(QStringLiteral("AddressBook error = %1 (%2)")
                       .arg(error.localizedDescription(), error.userInfo().value(QDError::FilePathKey).toString()));
        // The refused change is dropped from the book, so that it does not linger there and go out
        // with the next, unrelated save.
        m_book->revert();
        if (person)
            tellChangeNotSaved(*person, error);
        return false;
    }
    return true;
}

// ---- Lookup and linking

QString VCardAddressBookBridge::macUniqueIdentifier(const Person &person)
{
    // A cached null string means that the link was cleared, not that there is none: the search
    // then goes on to the settings. That is why setMacUniqueIdentifier stores null and not an
    // empty string.
    if (const auto cached = person.macUniqueIdentifierCache(); cached && !cached->isNull())
        return *cached;
    // Without a permanent identifier there is no key to look up in the settings.
    if (isTemporary(person))
        return QString();
    // Only a link that was found is cached. For an unlinked contact the settings are asked again
    // each time, so a link made elsewhere in the meantime is picked up.
    const QString stored = SharedSettingController::sharedSettings().contactReferenceIDForObjectID(person.objectID());
    if (!stored.isEmpty())
        const_cast<Person &>(person).setMacUniqueIdentifierCache(stored);
    return stored.isEmpty() ? QString() : stored;
}

QStringList VCardAddressBookBridge::linkedContactURIs()
{
    return SharedSettingController::sharedSettings().contactReferenceObjectURIs();
}

void VCardAddressBookBridge::setMacUniqueIdentifier(Person &person, const QString &identifier)
{
    // The cache is set even for an unsaved contact, which has no other place for the link. An
    // empty identifier is turned into null, the form macUniqueIdentifier reads as not cached.
    person.setMacUniqueIdentifierCache(identifier.isEmpty() ? QString() : identifier);
    if (isTemporary(person))
        return;
    // For a saved contact the link is stored under its object identifier, and an empty identifier
    // removes it. Passing an empty string is therefore the way to unlink a contact.
    if (!identifier.isEmpty())
        SharedSettingController::sharedSettings().setContactReferenceID(identifier, person.objectID());
    else
        SharedSettingController::sharedSettings().cleanupContactReferenceIDWithObjectID(person.objectID());
}

// Finds the contact's card and repairs the link on the way. A working link is used as it is; a
// card still to be read gives no record but keeps the link; otherwise the contact is searched for
// and linked anew. If that fails too, the link is dropped and the contact is marked so that later
// calls return at once.
std::optional<VCardAddressBookBridge::Record> VCardAddressBookBridge::abRecordPerson(Person &person)
{
    if (person.dontReloadRecord() || person.isContactPrivate() || isTemporary(person))
        return std::nullopt;
    const QString id = macUniqueIdentifier(person);
    if (!id.isEmpty()) {
        if (auto record = m_book->recordForUniqueId(id))
            return record;
        // Without this check, a contact looked up while the book is still loading would lose a
        // good link or be tied to another card of the same name.
        if (cardNotReadYet(id))
            return std::nullopt;
    }
    person.setMacUniqueIdentifierCache(QString());
    auto found = findRecordByName(person);
    if (found) {
        // The new link has to be in place before the picture is loaded, because loadImageRecord
        // finds the card through the cached identifier.
        setMacUniqueIdentifier(person, found->uniqueId());
        loadImageRecord(person);
        return found;
    }
    // `id` is what this object knew; the same contact on another context (an import's, say) may have been
    // linked to a card meanwhile, and that link stays.
    person.setMacUniqueIdentifierCache(QString());
    if (!isTemporary(person))
        SharedSettingController::sharedSettings().cleanupContactReferenceIDWithObjectIDIfStill(person.objectID(), id);
    // Spares the next calls the whole search: the test at the top returns at once while this mark
    // is set.
    person.setDontReloadRecord(true);
    return std::nullopt;
}

// Turns the name fields into search terms. A null field is left out, while an empty one is
// searched for as an empty value, so the two are not interchangeable here.
QList<ab::SearchElement> VCardAddressBookBridge::getSearchPropertiesForName(const Person &person)
{
    QList<SearchElement> elements;
    const QList<QPair<QString, QString>> parts = {{ab::property::LastName, person.lastName()},
                                                  {ab::property::FirstName, person.firstName()},
                                                  {ab::property::Title, person.prefixName()},
                                                  {ab::property::Suffix, person.suffixName()},
                                                  {ab::property::Organization, person.companyName()}};
    for (const auto &[property, value] : parts)
        if (!value.isNull())
            elements << SearchElement{property, value};
    return elements;
}

// One term for each phone. findRecordByName joins these with the email terms when the names alone
// do not settle on one card.
QList<ab::SearchElement> VCardAddressBookBridge::getSearchElementsForPhones(const Person &person)
{
    QList<SearchElement> elements;
    for (Phones *phone : person.phones())
        elements << SearchElement{ab::property::Phone, phone->phoneNumber()};
    return elements;
}

QList<ab::SearchElement> VCardAddressBookBridge::getSearchElementsForEmails(const Person &person)
{
    QList<SearchElement> elements;
    for (Emails *email : person.emails())
        elements << SearchElement{ab::property::Email, email->emailAddress()};
    return elements;
}

// Websites are searched for by findABRecordIdentifier only; findRecordByName leaves them out.
QList<ab::SearchElement> VCardAddressBookBridge::getSearchElementsForWebsites(const Person &person)
{
    QList<SearchElement> elements;
    for (PersonWebsite *site : person.websites())
        elements << SearchElement{ab::property::URLs, site->websiteURL()};
    return elements;
}

ab::SearchElement VCardAddressBookBridge::searchForCompanies()
{
    // Asks for the flag value 1, the same value isRecordFromCompany looks for in the low three
    // bits.
    return SearchElement{ab::property::Flags, 1, SearchElement::BitsSet};
}

bool VCardAddressBookBridge::isRecordFromCompany(const Record &record)
{
    // Only the low three bits count, and they have to be exactly 1. Flags of 9 (binary 1001) give
    // 1 and mean a company; flags of 3 give 3 and do not, although the lowest bit is set.
    return (record.flags() & 7) == 1;
}

// Searches for a card without linking it; that is left to the caller. A result counts only when it
// is the single one, because a guess between namesakes would tie the contact to someone else's
// card. When searching does not settle it, the stored hash list has the last word.
std::optional<VCardAddressBookBridge::Record> VCardAddressBookBridge::findRecordByName(Person &person)
{
    if (isTemporary(person))
        return std::nullopt;
    const QList<SearchElement> names = getSearchPropertiesForName(person);
    const QList<SearchElement> contactDetails = getSearchElementsForPhones(person) + getSearchElementsForEmails(person);
    if (!names.isEmpty()) {
        QList<Record> found = m_book->search(names);
        if (found.size() == 1)
            return found.first();
        // Several namesakes are narrowed down with the phones and emails. When the names find
        // nobody, the phones and emails are tried alone, which still finds a person whose name was
        // changed on one side. Several namesakes without such details go on to the hash.
        if (found.size() >= 2 && !contactDetails.isEmpty())
            found = m_book->search(names + contactDetails);
        else if (found.isEmpty() && !contactDetails.isEmpty())
            found = m_book->search(contactDetails);
        if (found.size() == 1)
            return found.first();
    }
    // Also the only attempt for a contact without any name field, since the searches above are
    // skipped then.
    const QVariant byHash = SharedSettingController::sharedSettings().abRecordFromAllHashesListWithPersonHash(
        customHashForPerson(person));
    if (!byHash.isValid())
        return std::nullopt;
    // The list may name a card that is no longer in the book, so the record is looked up and the
    // answer can still be empty.
    return m_book->recordForUniqueId(byHash.toString());
}

// Makes sure the contact is linked, without returning the card. The part after the first call
// matters where abRecordPerson returned early, for instance for a contact marked not to reload
// that still has an identifier.
void VCardAddressBookBridge::loadRecordID(Person &person)
{
    if (abRecordPerson(person))
        return;
    const QString id = macUniqueIdentifier(person);
    if (person.isContactPrivate() || id.isEmpty())
        return;
    // A card that exists, or that may still turn up, keeps its link; only a link to a card that is
    // really missing is replaced below.
    if (m_book->recordForUniqueId(id) || cardNotReadYet(id))
        return;
    person.setMacUniqueIdentifierCache(QString());
    if (auto found = findRecordByName(person)) {
        setMacUniqueIdentifier(person, found->uniqueId());
        loadImageRecord(person);
    } else {
        person.setDontReloadRecord(true);
    }
}

void VCardAddressBookBridge::loadImageRecord(Person &person)
{
    // Reads the cache and not the settings, so the link has to be set or looked up before this is
    // called.
    const QString id = person.macUniqueIdentifierCache().value_or(QString());
    if (!person.dontReloadRecord() && !person.isContactPrivate() && !id.isEmpty()) {
        if (auto record = m_book->recordForUniqueId(id); record && !record->imageData().isEmpty())
            person.setPersonImage(record->imageData());
        // A linked card without a picture ends here as well, leaving the picture the contact shows
        // at the moment.
        return;
    }
    // The default picture: the page draws its own when the contact has none.
    person.setPersonImage(QByteArray());
}

// Searches once with everything known of the contact and links the single hit. Among several hits,
// the first whose content hash equals the contact's wins; if none does, the contact counts as not
// found.
void VCardAddressBookBridge::findABRecordIdentifier(Person &person)
{
    QDLogInfo(QStringLiteral("start findABRecordIdentifier for %1").arg(person.guid()));
    QList<SearchElement> elements = getSearchPropertiesForName(person) + getSearchElementsForPhones(person) +
                                    getSearchElementsForEmails(person) + getSearchElementsForWebsites(person);
    const QList<Record> found = m_book->search(elements);
    std::optional<Record> result;
    if (found.size() == 1) {
        result = found.first();
    } else if (found.size() > 1) {
        const quint64 hash = customHashForPerson(person);
        for (const Record &record : found) {
            if (customHashForABRecord(record) == hash) {
                QDLogInfo(QStringLiteral("found matching record with custom hash"));
                result = record;
                break;
            }
        }
    }
    // Set in any case: when nothing was found, an existing link is removed. Call this only where
    // the old link may go.
    setMacUniqueIdentifier(person, result ? result->uniqueId() : QString());
    QDLogInfo(QStringLiteral("found matching macUniqueIdentifier = %1, main id = %2")
                  .arg(person.macUniqueIdentifierCache().value_or(QString()), person.contactIdentifier()));
}

void VCardAddressBookBridge::linkABRecordIdentifier(Person &person)
{
    // Uses the stepwise search of findRecordByName instead of one search with all details. As in
    // findABRecordIdentifier, finding nothing takes an existing link away.
    const auto found = findRecordByName(person);
    setMacUniqueIdentifier(person, found ? found->uniqueId() : QString());
}

// ---- Hashes

quint64 VCardAddressBookBridge::textHash(const QString &text)
{
    // Empty text gives 0, which changes nothing when combined by XOR. An empty field and a missing
    // one therefore leave the same hash, and null and "" need no special care.
    if (text.isEmpty())
        return 0;
    // The FNV-1a scheme in 64 bits, fed with UTF-16 units in place of bytes. The multiplication
    // wraps around, as unsigned arithmetic does by definition. Contact and card hashes are
    // compared with each other, so both must keep using this one function.
    quint64 hash = 14695981039346656037ULL;
    for (const QChar c : text) {
        hash ^= c.unicode();
        hash *= 1099511628211ULL;
    }
    return hash;
}

// A fingerprint of the contact's content, to be compared with customHashForABRecord. XOR makes the
// order irrelevant: two phones give the same value whichever comes first. Middle name, department,
// job title and birthday are left out on both sides; a field added here has to be added there too,
// or no contact would match its card any more.
quint64 VCardAddressBookBridge::customHashForPerson(const Person &person)
{
    PersonInfo *info = person.personinfo();
    quint64 hash = textHash(person.firstName()) ^ textHash(person.lastName()) ^ textHash(person.companyName()) ^
                   textHash(person.suffixName()) ^ textHash(person.prefixName()) ^ textHash(person.notesField()) ^
                   textHash(info ? info->nickname() : QString());
    for (DetailKind kind : {DetailKind::Phone, DetailKind::Email, DetailKind::Address, DetailKind::Website})
        for (const Detail &d : detailsOf(person, kind))
            hash ^= textHash(d.label()) ^ textHash(d.text());
    return hash;
}

// The card's side of customHashForPerson, over the same fields. Card labels are localized first,
// because that is the form in which an imported detail keeps its label.
quint64 VCardAddressBookBridge::customHashForABRecord(const Record &record)
{
    quint64 hash = 0;
    for (const QString &p : {ab::property::FirstName, ab::property::LastName, ab::property::Organization,
                             ab::property::Suffix, ab::property::Title, ab::property::Note, ab::property::Nickname})
        hash ^= textHash(record.stringValue(p));
    for (DetailKind kind : {DetailKind::Phone, DetailKind::Email, DetailKind::Address, DetailKind::Website})
        for (const ab::MultiValueEntry &entry : record.multiValue(propertyFor(kind)).entries)
            hash ^= textHash(Record::localizedLabel(entry.label)) ^ textHash(Detail::entryText(kind, entry.value));
    return hash;
}

// ---- Import and change check

namespace {

// The string rule: true when the attribute took the record's value.
bool checkAndUpdateString(Person &person, const QString &key, const QString &incoming)
{
    // Null and empty count as the same value, so a field empty on both sides is not written and
    // the contact is not marked as changed for nothing.
    const QString current = person.value(key).toString();
    if (incoming.isEmpty() && current.isEmpty())
        return false;
    if (incoming == current)
        return false;
    QDLogInfo(QStringLiteral("checkAndUpdateStringProperty: update propertyKey for %1 - %2").arg(person.guid(), key));
    // A value emptied on the card empties the contact's too, and it is stored as null so that the
    // other methods' tests for null see it as missing.
    const QString value = incoming.isEmpty() ? QString() : incoming;
    // The setter is picked by name, so every key a caller passes needs its own branch in this
    // chain.
    if (key == QLatin1String("firstName"))
        person.setFirstName(value);
    else if (key == QLatin1String("lastName"))
        person.setLastName(value);
    else if (key == QLatin1String("companyName"))
        person.setCompanyName(value);
    else if (key == QLatin1String("suffixName"))
        person.setSuffixName(value);
    else if (key == QLatin1String("prefixName"))
        person.setPrefixName(value);
    else if (key == QLatin1String("notesField"))
        person.setNotesField(value);
    return true;
}

// The card's values for PersonInfo, keyed by the card's property names. Properties the card does
// not have are left out, so an empty map means that the card has none of them.
QVariantMap personInfoValues(const ab::ContactRecord &record)
{
    QVariantMap map;
    for (const QString &p : {ab::property::MiddleName, ab::property::Nickname, ab::property::Department,
                             ab::property::JobTitle})
        if (!record.stringValue(p).isNull())
            map.insert(p, record.stringValue(p));
    return map;
}

bool personInfoHasData(PersonInfo *info)
{
    if (!info)
        return false;
    // More fields are tested than an import fills: phonetic names and the previous family name
    // count too, so a PersonInfo that holds only those is not deleted as empty.
    for (const QString &key : {QStringLiteral("middleName"), QStringLiteral("nickname"), QStringLiteral("departmentName"),
                               QStringLiteral("jobDescription"), QStringLiteral("phoneticFirstName"),
                               QStringLiteral("phoneticMiddleName"), QStringLiteral("phoneticLastName"),
                               QStringLiteral("previousFamilyName")})
        if (!info->value(key).toString().isEmpty())
            return true;
    return info->birthday().isValid();
}

// Creates the PersonInfo in the contact's own context and sets the relation from both ends, so
// that person.personinfo() gives the new object at once.
PersonInfo *insertPersonInfo(Person &person)
{
    auto *info = person.managedObjectContext()->insertNewObject<PersonInfo>(PersonInfo::EntityName);
    info->setPerson(&person);
    person.setPersoninfo(info);
    return info;
}

// Pairs each PersonInfo attribute with its card property, for the import, the checks and the
// write-back alike. A new pair also has to be added to personInfoValues and to the tests for
// whether a PersonInfo is needed or empty, which keep lists of their own.
const QList<QPair<QString, QString>> &infoStringMap()
{
    static const QList<QPair<QString, QString>> map = {{QStringLiteral("middleName"), ab::property::MiddleName},
                                                       {QStringLiteral("nickname"), ab::property::Nickname},
                                                       {QStringLiteral("departmentName"), ab::property::Department},
                                                       {QStringLiteral("jobDescription"), ab::property::JobTitle}};
    return map;
}

} // namespace

// True when the card has at least one PersonInfo string or a birthday. Asked before inserting, so
// that contacts without such data get no empty object.
bool VCardAddressBookBridge::shouldCreatePersonInfo(const std::optional<Record> &record)
{
    if (!record)
        return false;
    return !personInfoValues(*record).isEmpty() || record->birthday().has_value();
}

// Copies a whole card into the contact. Unlike checkAndUpdateContactInfo it compares no dates, and
// it takes over a missing birthday as well. It neither links the contact nor saves it;
// updatePersonWithABRecord does the linking.
void VCardAddressBookBridge::setupCommonPropertiesWithRecord(Person &person, const Record &record)
{
    checkAndUpdateString(person, QStringLiteral("firstName"), record.stringValue(ab::property::FirstName));
    checkAndUpdateString(person, QStringLiteral("lastName"), record.stringValue(ab::property::LastName));
    checkAndUpdateString(person, QStringLiteral("companyName"), record.stringValue(ab::property::Organization));
    checkAndUpdateString(person, QStringLiteral("suffixName"), record.stringValue(ab::property::Suffix));
    checkAndUpdateString(person, QStringLiteral("prefixName"), record.stringValue(ab::property::Title));
    checkAndUpdateString(person, QStringLiteral("notesField"), record.stringValue(ab::property::Note));
    // A contact that already has details of a kind is merged with the card, so its objects are
    // kept where they match. Only a kind without any is filled straight from the card, which would
    // otherwise create duplicates.
    for (DetailKind kind : {DetailKind::Phone, DetailKind::Email, DetailKind::Address, DetailKind::Website}) {
        if (!detailsOf(person, kind).isEmpty())
            updateDetailsOnFile(person, record, kind);
        else
            setupDetails(person, record, kind);
    }
    // An existing guid is kept through every import; only a contact without one gets a new one.
    if (person.guid().isEmpty())
        person.setGuid(Person::makePersonGUID());
    if (!person.personinfo() && shouldCreatePersonInfo(record))
        insertPersonInfo(person);
    if (PersonInfo *info = person.personinfo()) {
        const QVariantMap values = personInfoValues(record);
        for (const auto &[attribute, property] : infoStringMap())
            info->checkAndUpdateStringProperty(attribute, property, values);
        const auto birthday = record.birthday();
        if (birthday && birthday->isValid()) {
            // The two birthdays are compared as day, month and year, so a different time of day in
            // the stored date causes no write.
            if (partialDate(info->birthday()) != birthday)
                info->setBirthday(birthdayDate(*birthday));
        } else if (info->birthday().isValid()) {
            info->setBirthday(QDateTime());
        }
        // Done after all fields are set, because only then is it known whether the card emptied
        // the last of them.
        if (!personInfoHasData(info)) {
            QDLogInfo(QStringLiteral("setupCommonPropertiesWithRecord: deleting PersonInfo since it is empty"));
            // The relation is cut before the object is deleted, so that the contact does not go on
            // pointing at a deleted object.
            person.setPersoninfo(nullptr);
            person.managedObjectContext()->deleteObject(info);
        }
    }
    // An existing display name is kept; only a null one is made from the fields just copied.
    if (person.displayName().isNull())
        person.setDisplayName(person.makeDisplayName());
    person.setCompositeName(person.displayName());
}

// Imports a card into a contact and links the two. False tells the caller to leave the contact
// out: there was no card, or it gives nothing to show as a name. The fields may already have been
// filled by then, so a refused contact is not in its earlier state.
bool VCardAddressBookBridge::updatePersonWithABRecord(Person &person, const std::optional<Record> &record)
{
    if (!record)
        return false;
    setupCommonPropertiesWithRecord(person, *record);
    // A card may name its contact by its formatted name alone (FN without N, as version 4.0 allows): the
    // one-word-name rule below makes the names from it.
    const QString formatted = record->fullName(1).trimmed();
    // Only for cards without first, last and company name; otherwise the composite name set from
    // the display name stands.
    if (!formatted.isEmpty() && person.firstName().isEmpty() && person.lastName().isEmpty() &&
        person.companyName().isEmpty())
        person.setCompositeName(formatted);
    if (person.displayName().isEmpty() && person.compositeName().isEmpty()) {
        QDLogInfo(QStringLiteral("displayName is completely nil, no name / email / company. Ignore from list"));
        return false;
    }
    PersonInfo *info = person.personinfo();
    // The formatted name is split only when no other name field is filled. One word becomes the
    // first or the last name, depending on the display order setting; of several, the first two
    // become first and last name. "Anna Berg" gives first name Anna and last name Berg.
    if (!person.compositeName().isEmpty() && person.firstName().isEmpty() && person.lastName().isEmpty() &&
        person.companyName().isEmpty() && (!info || info->middleName().isEmpty()) && person.suffixName().isEmpty() &&
        person.prefixName().isEmpty()) {
        const QStringList words =
            person.compositeName().split(QRegularExpression(QStringLiteral("[ \\t]+")), Qt::SkipEmptyParts);
        if (words.size() == 1) {
            if (dataPlistValues().integerValue(Person::DisplayOrderSettingKey) != 0)
                person.setLastName(words.first());
            else
                person.setFirstName(words.first());
        } else if (words.size() >= 2) {
            person.setFirstName(words.at(0));
            person.setLastName(words.at(1));
        }
    }
    // Tested again after the names were split. A contact that still has nothing to show is refused
    // before it is linked to the card.
    if (person.displayName().isEmpty())
        return false;
    // Link, privacy and dates are set only for an accepted contact. The card's modification date
    // becomes the mark from which checkAndUpdateContactInfo later tells whether the card has
    // changed since.
    person.setIsContactPrivate(false);
    setMacUniqueIdentifier(person, record->uniqueId());
    person.setRecordAddedDate(record->creationDate());
    person.setRecordModifiedDate(record->modificationDate());
    return true;
}

// Brings a contact up to date with a card that changed, or the card with a contact that is newer.
// It returns false as soon as there is nothing to take from the card, also after a write to the
// card; true means that the check ran to its end, not that something changed.
bool VCardAddressBookBridge::checkAndUpdateContactInfo(Person &person)
{
    platform::store::ManagedObjectContext *context = person.managedObjectContext();
    if (!context || person.isDeleted())
        return false;
    bool exists = false;
    // The object may have been deleted through another context, so the store is asked for it, in
    // this context's own queue, before anything is written to it.
    context->performAndWait([&] {
        QDError error;
        exists = context->existingObjectWithID(person.objectID(), &error) != nullptr && error.isNull();
    });
    if (!exists)
        return false;
    std::optional<Record> record;
    // Private contacts and those marked not to reload have no card to compare with. They skip the
    // block and go straight to the bookkeeping at the end.
    if (!person.isContactPrivate() && !person.dontReloadRecord()) {
        record = abRecordPerson(person);
        if (!record)
            return false;
        // Times are compared in whole seconds. A card without a date counts as 0 and so as older
        // than a contact changed at a valid time.
        const qint64 recordTime = record->modificationDate().isValid() ? record->modificationDate().toSecsSinceEpoch() : 0;
        // The watermark is stored with the contact and so comes along from the other computers, where it
        // was the date of another card: it cannot tell whether this card is older than the contact. The
        // times of the two sides can. A card not changed since the contact last was holds nothing newer:
        // where the two differ the contact's value is the later one (a change imported from another
        // computer, or one this card missed), and reading the card would put the older value back here and,
        // with the next save, on every other computer. Within one second the contact stands, since the
        // contact page writes the card just before it saves the contact.
        const QDateTime contactChange = latestCardFieldsChange(person);
        if (contactChange.isValid() && recordTime <= contactChange.toSecsSinceEpoch()) {
            // A card of the contact's own second is the contact page's write: the two agree, and writing the
            // card again could only overwrite an edit another program made of it since this pass read it.
            if (recordTime < contactChange.toSecsSinceEpoch() && !followContactInRecord(person, *record))
                QDLogError(QStringLiteral("checkAndUpdateContactInfo: the card of %1 could not follow the contact")
                               .arg(person.guid()));
            return false;
        }
        const qint64 stored = person.recordModifiedDate().isValid() ? person.recordModifiedDate().toSecsSinceEpoch() : 0;
        // Only a card newer than the mark is read. With a mark of 1000, a card of 1000 has been
        // seen already, while one of 1001 is taken.
        if (recordTime <= stored)
            return false;
        // The `|=` does not stop at the first true value, so every field is updated; `||` would
        // skip the rest after the first change.
        bool nameChanged = false;
        nameChanged |= checkAndUpdateString(person, QStringLiteral("firstName"), record->stringValue(ab::property::FirstName));
        nameChanged |= checkAndUpdateString(person, QStringLiteral("lastName"), record->stringValue(ab::property::LastName));
        nameChanged |=
            checkAndUpdateString(person, QStringLiteral("companyName"), record->stringValue(ab::property::Organization));
        nameChanged |= checkAndUpdateString(person, QStringLiteral("suffixName"), record->stringValue(ab::property::Suffix));
        nameChanged |= checkAndUpdateString(person, QStringLiteral("prefixName"), record->stringValue(ab::property::Title));
        // The note is no part of the name, so a change of it does not ask for a new display name.
        checkAndUpdateString(person, QStringLiteral("notesField"), record->stringValue(ab::property::Note));
        // updateDetailsOnFile is called even when the contact has no details of the kind, since it
        // creates what is missing itself.
        for (DetailKind kind : {DetailKind::Address, DetailKind::Email, DetailKind::Phone, DetailKind::Website})
            updateDetailsOnFile(person, *record, kind);
        PersonInfo *info = person.personinfo();
        if (!info && shouldCreatePersonInfo(record)) {
            QDLogInfo(QStringLiteral("checkAndUpdateIfNameChanged: create new PersonInfo"));
            info = insertPersonInfo(person);
        }
        if (info) {
            const QVariantMap values = personInfoValues(*record);
            for (const auto &[attribute, property] : infoStringMap()) {
                const bool changed = info->checkAndUpdateStringProperty(attribute, property, values);
                // Of the four PersonInfo strings only the middle name is treated as part of the
                // displayed name.
                if (changed && attribute == QLatin1String("middleName"))
                    nameChanged = true;
            }
            // A changed birthday is taken; a birthday is never added or removed by the check.
            const auto birthday = record->birthday();
            if (birthday && birthday->isValid() && info->birthday().isValid() && partialDate(info->birthday()) != birthday)
                info->setBirthday(birthdayDate(*birthday));
            if (!personInfoHasData(info)) {
                QDLogInfo(QStringLiteral("checkAndUpdateIfNameChanged: deleting personInfo since it is now empty"));
                person.setPersoninfo(nullptr);
                context->deleteObject(info);
            }
        }
        if (nameChanged)
            person.remakeDisplayName();
    }
    PersonInfo *info = person.personinfo();
    // The mark moves only when the contact has unsaved changes anyway, so a check that finds
    // nothing new does not make the contact dirty. Where no card was read, the mark becomes an
    // invalid date.
    if (person.hasChanges() || (info && info->hasChanges())) {
        QDLogInfo(QStringLiteral("Person_Mac: checkAndUpdateIfNameChanged - change modificationDate for %1")
                      .arg(person.guid()));
        person.setRecordModifiedDate(record ? record->modificationDate() : QDateTime());
    }
    return true;
}

// The latest change of the contact or of an object whose values go on the card: its PersonInfo,
// phones, emails, websites and addresses. A changed phone thus makes the contact newer than its
// card even if the contact object itself was not touched.
QDateTime VCardAddressBookBridge::latestCardFieldsChange(const Person &person)
{
    QDateTime latest = person.modifiedAt();
    auto take = [&latest](const NSManagedObjectQDBase *object) {
        if (!object)
            return;
        const QDateTime at = object->modifiedAt();
        // Objects without a valid change date are ignored, and the first valid date is taken even
        // when the contact has none itself.
        if (at.isValid() && (!latest.isValid() || at > latest))
            latest = at;
    };
    take(person.personinfo());
    for (DetailKind kind : {DetailKind::Phone, DetailKind::Email, DetailKind::Website, DetailKind::Address})
        for (const Detail &d : detailsOf(person, kind))
            take(d.object);
    return latest;
}

// Writes the contact's newer values to its card, touching only what differs. True means that the
// card now agrees, whether or not it had to be written. False means that the contact is private or
// the book was not saved.
bool VCardAddressBookBridge::followContactInRecord(Person &person, const Record &found)
{
    if (person.isContactPrivate())
        return false;
    // All changes go into a copy, so that comparing it with `found` at the end shows whether there
    // is anything to write.
    Record record = found;
    // Null and empty are the same to the card, so a field empty on both sides is not set; setting
    // it could make the record differ for no reason.
    auto follow = [&record](const QString &property, const QString &value) {
        const QString current = record.stringValue(property);
        if (!(current.isEmpty() && value.isEmpty()) && current != value)
            record.setStringValue(property, value);
    };
    // A card that names its contact by the formatted name alone gave the contact its first and last names
    // by the one-word-name rule of the import: names that still read so are no change to write.
    bool namesAsImported = false;
    const QString formatted = found.fullName(1).trimmed();
    if (!formatted.isEmpty() && found.stringValue(ab::property::FirstName).isEmpty() &&
        found.stringValue(ab::property::LastName).isEmpty() && found.stringValue(ab::property::MiddleName).isEmpty() &&
        found.stringValue(ab::property::Title).isEmpty() && found.stringValue(ab::property::Suffix).isEmpty()) {
        // Has to split exactly as updatePersonWithABRecord does. Example: a card with only the
        // formatted name "Anna Berg" gave first name Anna and last name Berg; while the contact
        // still has these, no name fields are added to the card.
        const QStringList words = formatted.split(QRegularExpression(QStringLiteral("[ \\t]+")), Qt::SkipEmptyParts);
        QString first, last;
        if (words.size() == 1 && dataPlistValues().integerValue(Person::DisplayOrderSettingKey) != 0) {
            last = words.first();
        } else if (words.size() == 1) {
            first = words.first();
        } else if (words.size() >= 2) {
            first = words.at(0);
            last = words.at(1);
        }
        namesAsImported = person.firstName() == first && person.lastName() == last;
    }
    if (!namesAsImported) {
        follow(ab::property::FirstName, person.firstName());
        follow(ab::property::LastName, person.lastName());
    }
    follow(ab::property::Organization, person.companyName());
    follow(ab::property::Suffix, person.suffixName());
    follow(ab::property::Title, person.prefixName());
    follow(ab::property::Note, person.notesField());
    PersonInfo *info = person.personinfo();
    // Without a PersonInfo the contact has none of these values, so the card's are cleared.
    for (const auto &[attribute, property] : infoStringMap())
        follow(property, info ? info->value(attribute).toString() : QString());
    // The change check never adds a birthday to a contact, so a birthday only the card holds is no sign of
    // an older card.
    if (info && info->birthday().isValid() && partialDate(info->birthday()) != record.birthday())
        record.setBirthday(partialDate(info->birthday()));
    for (DetailKind kind : {DetailKind::Website, DetailKind::Phone, DetailKind::Email, DetailKind::Address}) {
        const QList<Detail> details = detailsOf(person, kind);
        // The card's entries keep their order, labels and identifiers where they already read as a detail.
        QList<ab::MultiValueEntry> entries = record.multiValue(propertyFor(kind)).entries;
        // Marks the card entries that already have their detail, so that no entry is paired twice.
        // Whatever is still unmarked at the end was removed from the contact.
        QList<bool> kept(entries.size(), false);
        // An address part the card keeps empty is no part at all, as for the contact.
        auto textOf = [kind](const QVariant &value) {
            return kind == DetailKind::Address ? PersonAddress::makeAddressStringFromRecord(withoutEmpty(value.toMap()))
                                               : value.toString();
        };
        // Looks for the entry of a detail in three rounds: by identifier, by text and label, then
        // by text alone. With "555" as Home and "555" as Work on the card, a Work detail without
        // an identifier gets the second entry; going by text alone it would get the first and
        // relabel it.
        auto matching = [&](const Detail &d) -> qsizetype {
            const QString known = d.localIdentifier();
            for (qsizetype i = 0; !known.isEmpty() && i < entries.size(); ++i)
                if (!kept.at(i) && entries.at(i).identifier == known)
                    return i;
            for (qsizetype i = 0; i < entries.size(); ++i)
                if (!kept.at(i) && textOf(entries.at(i).value) == d.text() &&
                    sameLabel(d.label(), Record::localizedLabel(entries.at(i).label), true))
                    return i;
            for (qsizetype i = 0; i < entries.size(); ++i)
                if (!kept.at(i) && textOf(entries.at(i).value) == d.text())
                    return i;
            return -1;
        };
        // Points into `details`, which must not change while this list is in use. New entries wait
        // until the kept ones are in place, so the card keeps its order and the new ones follow.
        QList<const Detail *> added;
        for (const Detail &d : details) {
            const qsizetype k = matching(d);
            if (k < 0) {
                added << &d;
                continue;
            }
            kept[k] = true;
            ab::MultiValueEntry &entry = entries[k];
            // An entry that already reads like the detail keeps its value as it is, including
            // address parts the text does not show.
            if (textOf(entry.value) != d.text())
                entry.value = kind == DetailKind::Address ? d.entryValue() : QVariant(d.text());
            if (!sameLabel(d.label(), Record::localizedLabel(entry.label), true))
                entry.label = d.label().isNull() ? QString(QLatin1String("")) : d.label();
        }
        ab::MultiValue mv;
        // Entries without a detail are left behind here, which is how a phone or address deleted
        // from the contact leaves the card.
        for (qsizetype i = 0; i < entries.size(); ++i)
            if (kept.at(i))
                mv.entries.append(entries.at(i));
        for (const Detail *d : added) {
            const QVariant value = kind == DetailKind::Address ? d->entryValue()
                                                               : QVariant(d->text().isNull() ? QString(QLatin1String("")) : d->text());
            const QString label = d->label().isNull() ? QString(QLatin1String("")) : d->label();
            // A detail that already has an identifier enters the card under it, so the two stay
            // paired, unless another entry of the list has that identifier. In that case the list
            // makes up a new one.
            if (const QString known = d->localIdentifier(); !known.isEmpty() && mv.indexForIdentifier(known) < 0) {
                mv.entries.append(ab::MultiValueEntry{known, label, value});
            } else {
                const QString identifier = mv.add(value, label);
                // Only a detail without an identifier takes the new one.
                if (d->localIdentifier().isEmpty())
                    d->setLocalIdentifier(identifier);
            }
        }
        // An equal list is not set again, so that the comparison of the whole record below stays
        // meaningful.
        if (mv != record.multiValue(propertyFor(kind)))
            record.setMultiValue(propertyFor(kind), mv);
    }
    // The card already says the same. This has to answer true here, because saveBook returns false
    // when there is nothing to save.
    if (record == found)
        return true;
    QDLogInfo(QStringLiteral("followContactInRecord: the card of %1 takes the contact's newer values").arg(person.guid()));
    m_book->setRecord(record);
    // Nobody asked for this write: a card that refuses it is reported in the log, not in an alert.
    return saveBook(QStringLiteral("Person-followContactInRecord"));
}

// ---- Multi-values from the record

void VCardAddressBookBridge::setupDetails(Person &person, const Record &record, DetailKind kind)
{
    // Creates a detail for every entry without looking for existing ones, so it must be used only
    // for a kind the contact has none of, as setupCommonPropertiesWithRecord makes sure.
    for (const ab::MultiValueEntry &entry : record.multiValue(propertyFor(kind)).entries)
        createDetail(person, kind, entry, Record::localizedLabel(entry.label));
}

// Makes the contact's details of one kind match the card's. Each entry is paired by identifier,
// else by equal text; entries left over then take over details left over, further ones are
// created, and details that still remain are deleted. It returns whether anything but a stored
// identifier changed.
bool VCardAddressBookBridge::updateDetailsOnFile(Person &person, const Record &record, DetailKind kind)
{
    const QList<ab::MultiValueEntry> entries = record.multiValue(propertyFor(kind)).entries;
    QList<Detail> existing = detailsOf(person, kind);
    QStringList values;
    QStringList identifiers;
    // `values` and `existing` run in parallel: the index found in one is used in the other, so an
    // item leaves both at the same time.
    for (const Detail &d : existing) {
        values << d.text();
        if (!d.localIdentifier().isEmpty())
            identifiers << d.localIdentifier();
    }
    const bool cloudOn = SharedSettingController::sharedSettings().isCloudKitEnabled();
    QList<qsizetype> toInsert;
    bool changed = false;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const ab::MultiValueEntry &entry = entries.at(i);
        const QString label = Record::localizedLabel(entry.label);
        const QString text = Detail::entryText(kind, entry.value);
        // The index found in `identifiers` is used on `existing`, so this way is taken only while
        // both lists have the same length.
        if (identifiers.size() == existing.size() && identifiers.contains(entry.identifier)) {
            const qsizetype k = identifiers.indexOf(entry.identifier);
            const Detail d = existing.at(k);
            if (d.text() != text) {
                if (kind == DetailKind::Address)
                    static_cast<PersonAddress *>(d.object)->updateAddressWithAddressDictionary(entry.value.toMap());
                else
                    d.fill(ab::MultiValueEntry{entry.identifier, d.label(), entry.value}, d.label());
                changed = true;
            }
            if (!sameLabel(d.label(), label, true)) {
                d.setLabel(label);
                changed = true;
            }
            // A paired detail leaves the lists, so it can be neither matched again nor deleted at
            // the end.
            values.removeAt(k);
            existing.removeAt(k);
            identifiers.removeAt(k);
            continue;
        }
        // Finds the first open detail with this text. With the same number stored twice, each card
        // entry uses up one of them.
        const qsizetype k = values.indexOf(text);
        if (k < 0) {
            if (kind == DetailKind::Phone)
                QDLogInfo(QStringLiteral("Person: updatePhonesOnFile: didn't find phone for %1; insert").arg(person.guid()));
            // New entries wait until all others are paired. Example: the contact has 555-01 and
            // the card lists 555-02, then 555-01. Placed at once, 555-02 would overwrite the
            // detail that 555-01 matches right after.
            toInsert << i;
            changed = true;
            continue;
        }
        const Detail d = existing.at(k);
        // Equal text proves less than an equal identifier, so here a null label and an empty one
        // count as different and the card's label is taken.
        if (!sameLabel(d.label(), label, false)) {
            d.setLabel(label);
            changed = true;
        }
        values.removeAt(k);
        existing.removeAt(k);
        // A detail without an identifier takes the card's. One with another identifier is changed
        // only when cloud sync is on; otherwise it keeps its own.
        if (d.localIdentifier().isEmpty() || (d.localIdentifier() != entry.identifier && cloudOn))
            d.setLocalIdentifier(entry.identifier);
    }
    for (qsizetype i : toInsert) {
        const ab::MultiValueEntry &entry = entries.at(i);
        const QString label = Record::localizedLabel(entry.label);
        // A detail without a counterpart is refilled before a new one is created. A phone number
        // replaced on the card thus remains the same object on the contact.
        if (!existing.isEmpty()) {
            existing.takeFirst().fill(entry, label);
        } else {
            createDetail(person, kind, entry, label);
        }
    }
    // Whatever is left has no entry on the card any more.
    for (const Detail &d : existing) {
        if (kind == DetailKind::Phone)
            QDLogInfo(QStringLiteral("Person: updatePhonesOnFile: remaining address; delete: localID = %1").arg(d.localIdentifier()));
        if (kind == DetailKind::Address)
            QDLogInfo(QStringLiteral("Person_Mac: updateAddresses: remaining address; delete: localID = %1")
                          .arg(d.localIdentifier()));
        // The record already lost it: nothing to write back.
        d.object->setDeleteFromAddressBook(false);
        person.managedObjectContext()->deleteObject(d.object);
        changed = true;
    }
    return changed;
}

// ---- Record creation, removal, privacy, picture

void VCardAddressBookBridge::populateRecordWithPersonData(Person &person, Record &record)
{
    // Null values are skipped, so the record does not get a field the contact does not have. An
    // empty string that is not null is written.
    auto put = [&](const QString &property, const QString &value) {
        if (!value.isNull())
            record.setStringValue(property, value);
    };
    put(ab::property::FirstName, person.firstName());
    put(ab::property::LastName, person.lastName());
    put(ab::property::Organization, person.companyName());
    put(ab::property::Suffix, person.suffixName());
    put(ab::property::Title, person.prefixName());
    put(ab::property::Note, person.notesField());
    if (PersonInfo *info = person.personinfo()) {
        put(ab::property::MiddleName, info->middleName());
        put(ab::property::Nickname, info->nickname());
        put(ab::property::Department, info->departmentName());
        put(ab::property::JobTitle, info->jobDescription());
        if (info->birthday().isValid())
            record.setBirthday(partialDate(info->birthday()));
    }
    // A contact that is only a company is one in the address book too.
    if (person.firstName().isEmpty() && person.lastName().isEmpty() && !person.companyName().isEmpty())
        record.setCompany(true);
    for (DetailKind kind : {DetailKind::Website, DetailKind::Phone, DetailKind::Email, DetailKind::Address}) {
        const QList<Detail> details = detailsOf(person, kind);
        if (details.isEmpty())
            continue;
        // Starts from the list the record already has and adds to it. createABPersonRecord passes
        // a new record; on one that has entries this would append, whereas
        // rewriteABRecordWithPersonData replaces.
        ab::MultiValue mv = record.multiValue(propertyFor(kind));
        for (const Detail &d : details) {
            const QVariant value = kind == DetailKind::Address ? d.entryValue() : QVariant(d.text().isNull() ? QString(QLatin1String("")) : d.text());
            const QString id = mv.add(value, d.label().isNull() ? QString(QLatin1String("")) : d.label());
            // The detail keeps the identifier the list gave its entry, so that later checks pair
            // the two by identifier even after the value was edited.
            d.setLocalIdentifier(id);
        }
        record.setMultiValue(propertyFor(kind), mv);
    }
}

// Replaces the values of an existing card with the contact's, without asking which side is newer;
// followContactInRecord is the variant that runs after comparing dates. False when the contact is
// private or has no card in the book, or when saving fails.
bool VCardAddressBookBridge::rewriteABRecordWithPersonData(Person &person)
{
    if (person.isContactPrivate())
        return false;
    const QString id = macUniqueIdentifier(person);
    const std::optional<Record> found = id.isEmpty() ? std::nullopt : m_book->recordForUniqueId(id);
    if (!found)
        return false;
    Record record = *found;
    // Every value the contact keeps replaces the card's; one it lacks is taken off the card. What the card
    // holds beyond the contact's fields (its picture, properties of other programs) stays.
    record.setStringValue(ab::property::FirstName, person.firstName());
    record.setStringValue(ab::property::LastName, person.lastName());
    record.setStringValue(ab::property::Organization, person.companyName());
    record.setStringValue(ab::property::Suffix, person.suffixName());
    record.setStringValue(ab::property::Title, person.prefixName());
    record.setStringValue(ab::property::Note, person.notesField());
    PersonInfo *info = person.personinfo();
    record.setStringValue(ab::property::MiddleName, info ? info->middleName() : QString());
    record.setStringValue(ab::property::Nickname, info ? info->nickname() : QString());
    record.setStringValue(ab::property::Department, info ? info->departmentName() : QString());
    record.setStringValue(ab::property::JobTitle, info ? info->jobDescription() : QString());
    record.setBirthday(info && info->birthday().isValid() ? partialDate(info->birthday()) : std::nullopt);
    record.setCompany(person.firstName().isEmpty() && person.lastName().isEmpty() && !person.companyName().isEmpty());
    for (DetailKind kind : {DetailKind::Website, DetailKind::Phone, DetailKind::Email, DetailKind::Address}) {
        // An entry keeps the identifier its detail knows it by, so the two stay paired.
        ab::MultiValue mv;
        for (const Detail &d : detailsOf(person, kind)) {
            const QVariant value = kind == DetailKind::Address ? d.entryValue() : QVariant(d.text().isNull() ? QString(QLatin1String("")) : d.text());
            const QString label = d.label().isNull() ? QString(QLatin1String("")) : d.label();
            const QString known = d.localIdentifier();
            // An identifier used by two details is kept for the first; the second gets a new one,
            // stored on the detail as well, so that no two entries of the card share one.
            if (!known.isEmpty() && mv.indexForIdentifier(known) < 0)
                mv.entries.append(ab::MultiValueEntry{known, label, value});
            else
                d.setLocalIdentifier(mv.add(value, label));
        }
        record.setMultiValue(propertyFor(kind), mv);
    }
    // Nothing to write is a success. It has to be answered here because saveBook would report
    // false for an unchanged book.
    if (record == *found)
        return true;
    m_book->setRecord(record);
    return saveBook(QStringLiteral("Person-rewriteABRecordWithPersonData"), &person);
}

void VCardAddressBookBridge::settleNamesForNewRecord(Person &person)
{
    // Gives a contact known only by its composite name a first or last name before its card is
    // made. The block runs only while every other name field is empty, so it does not overwrite a
    // name that was entered.
    PersonInfo *info = person.personinfo();
    if (!person.compositeName().isEmpty() && person.firstName().isEmpty() && person.lastName().isEmpty() &&
        person.companyName().isEmpty() && (!info || info->middleName().isEmpty()) && person.suffixName().isEmpty() &&
        person.prefixName().isEmpty()) {
        const QStringList parts = person.compositeName().split(QRegularExpression(QStringLiteral("[ \\t]")));
        if (parts.size() == 1) {
            if (dataPlistValues().integerValue(Person::DisplayOrderSettingKey) != 0)
                person.setLastName(parts.first());
            else
                person.setFirstName(parts.first());
        } else if (parts.size() >= 2) {
            person.setFirstName(parts.at(0));
            person.setLastName(parts.at(1));
        }
    }
}

// Makes a new card for a contact and links them. The order is save the contact, write the card,
// then move the picture, link and update the dates, and save again. `isNewContact` tells where the
// picture comes from: the shown picture for a new contact, the private one for a contact that
// turns public.
bool VCardAddressBookBridge::createABPersonRecord(Person &person, bool isNewContact, bool saveContext)
{
    platform::store::ManagedObjectContext *context = person.managedObjectContext();
    // The journal's contact is saved first: a record made for a contact whose save then fails would be left
    // in the address book with nothing pointing at it.
    if (saveContext && context && context->hasChanges()) {
        QDError error;
        if (!context->save(&error)) {
            QDLogError(QStringLiteral("Unresolved error %1, %2").arg(error.localizedDescription(), error.toString()));
            return false;
        }
    }
    // Names are settled before the record is filled, so that it carries them.
    settleNamesForNewRecord(person);
    Record record;
    populateRecordWithPersonData(person, record);
    // Fetched before the write but deleted only after it, so that a failed save leaves the contact
    // its picture.
    PersonImage *pictureRecord = person.fullimage();
    if (isNewContact)
        record.setImageData(person.personImage());
    else
        record.setImageData(person.privateImage().toByteArray());
    m_book->setRecord(record);
    // No contact is passed, so a failure is logged without an alert and reported by the return
    // value. The contact is still unlinked at this point and stays so.
    if (!saveBook(QStringLiteral("Person-createABPersonRecordWithIsNewContact"))) {
        QDLogError(QStringLiteral("error adding record"));
        return false;
    }
    // The picture moves to the record only now that the record holds it.
    if (isNewContact) {
        if (pictureRecord) {
            // Detached first and deleted second, so that the contact does not keep a reference to
            // the deleted picture.
            person.setFullimage(nullptr);
            context->deleteObject(pictureRecord);
            person.setPrivateImage(QVariant());
        }
    } else {
        person.setPersonImage(record.imageData());
        if (pictureRecord) {
            person.setFullimage(nullptr);
            context->deleteObject(pictureRecord);
        }
    }
    // Linked only now that the card is written; done earlier, a failed save would leave a link to
    // a card that does not exist.
    setMacUniqueIdentifier(person, record.uniqueId());
    // The hash is taken after the names were settled, so it covers the names that the card has.
    SharedSettingController::sharedSettings().savePersonObjectToRecentKVSContacts({customHashForPerson(person)});
    person.setIsContactPrivate(false);
    // One time for both dates. As the modification mark, it keeps the next check from reading the
    // card just written as news.
    const QDateTime now = platform::core::Clock::now();
    person.setRecordAddedDate(now);
    person.setRecordModifiedDate(now);
    if (saveContext && context) {
        QDError error;
        // False here means that the contact's changes were not saved; the card itself is already
        // in the book.
        if (!context->save(&error)) {
            QDLogError(QStringLiteral("Unresolved error %1, %2").arg(error.localizedDescription(), error.toString()));
            return false;
        }
    }
    // The new card is the contact's entry in the contact store as well: it is found and its picture loaded.
    if (person.contactIdentifier().isEmpty())
        loadReferenceImageForContactFramework(person);
    return true;
}

// Turns a public contact into a private one. The picture is copied and the contact saved first,
// and only then is the card removed, so that the data exists in one place at any moment. Unlinked
// and already private contacts are refused.
bool VCardAddressBookBridge::convertContactToPrivate(Person &person)
{
    const QString id = macUniqueIdentifier(person);
    if (person.isContactPrivate() || id.isEmpty())
        return false;
    const std::optional<Record> record = m_book->recordForUniqueId(id);
    // Remembered so that a failed save can put the old private picture back.
    const QVariant previousImage = person.privateImage();
    if (record && !record->imageData().isEmpty())
        person.setPrivateImage(record->imageData());
    person.setIsContactPrivate(true);
    if (platform::store::ManagedObjectContext *context = person.managedObjectContext()) {
        QDError error;
        if (!context->save(&error)) {
            // Nothing is deleted: the contact stays public and linked.
            QDLogError(QStringLiteral("Unresolved error %1, %2").arg(error.localizedDescription(), error.toString()));
            person.setIsContactPrivate(false);
            person.setPrivateImage(previousImage);
            return false;
        }
    }
    // A card that cannot be removed is only logged. The conversion still stands, and the link is
    // cut below either way.
    if (record && m_book->removeRecord(id) && !saveBook(QStringLiteral("Person-convertContactToPrivate")))
        QDLogError(QStringLiteral("error in deleting record = %1").arg(id));
    setMacUniqueIdentifier(person, QString());
    // The picture is now kept as the private one, so the copy that belonged to the public card is
    // cleared.
    person.setPersonImage(QByteArray());
    return true;
}

bool VCardAddressBookBridge::convertContactToPublic(Person &person)
{
    if (!person.isContactPrivate())
        return false;
    // The second argument is false because this contact is not new: its picture is taken from the
    // private image, where convertContactToPrivate puts it.
    return createABPersonRecord(person, false, true);
}

// Deletes the linked card and, once that is saved, the contact's references to it. If saving fails
// the book is reverted and the references stay, since the card is still there. It saves directly
// and not through saveBook, so no alert appears.
void VCardAddressBookBridge::deleteRecordFromAddressBook(Person &person)
{
    const QString id = macUniqueIdentifier(person);
    if (id.isEmpty() || !m_book->recordForUniqueId(id))
        return;
    m_book->removeRecord(id);
    QDError error;
    if (!m_book->save(&error)) {
        QDLogError(QStringLiteral("error in deleting record = %1").arg(error.localizedDescription()));
        m_book->revert();
        return;
    }
    person.cleanupReferences();
}

// Stores a new picture where the contact keeps it: on the contact itself when private, on the card
// when linked, or in the shown picture while the contact is being created. An unlinked public
// contact outside creation gets false and no picture.
bool VCardAddressBookBridge::updateContactImage(Person &person, const QByteArray &image, bool isInCreateContact)
{
    if (person.isContactPrivate()) {
        person.setPrivateImage(image);
        return true;
    }
    const QString id = macUniqueIdentifier(person);
    if (!id.isEmpty()) {
        std::optional<Record> record = m_book->recordForUniqueId(id);
        if (!record)
            return false;
        // Only the copy is changed here; the book learns of it through setRecord.
        record->setImageData(image);
        m_book->setRecord(*record);
        // The picture shown changes only once the record holds it.
        if (!saveBook(QStringLiteral("Person-updateContactImage")))
            return false;
        person.setPersonImage(image);
        return true;
    }
    if (isInCreateContact) {
        // There is no card yet. createABPersonRecord takes the picture from here when it makes the
        // card of a new contact.
        person.setPersonImage(image);
        if (PersonImage *pictureRecord = person.fullimage()) {
            person.setFullimage(nullptr);
            person.managedObjectContext()->deleteObject(pictureRecord);
            person.setPrivateImage(QVariant());
        }
        return true;
    }
    return false;
}

// ---- What the kit reads of the linked record

std::optional<QList<PersonAddressBookBridge::Entry>> VCardAddressBookBridge::multiValueEntries(const Person &person,
                                                                                                DetailKind kind)
{
    // No value means that there is no linked card; an empty list means that the card has no
    // entries of this kind. Callers can tell the two apart.
    const auto record = recordFor(person);
    if (!record)
        return std::nullopt;
    QList<Entry> entries;
    for (const ab::MultiValueEntry &e : record->multiValue(propertyFor(kind)).entries)
        entries << Entry{Record::localizedLabel(e.label), Detail::entryText(kind, e.value), e.identifier};
    return entries;
}

// Names of the address-book groups the card belongs to. Unlinked and private contacts get an empty
// list, as they have no card that could be a member.
QStringList VCardAddressBookBridge::loadPublicGroupsListWithNamesForContact(const Person &person)
{
    const QString id = const_cast<VCardAddressBookBridge *>(this)->macUniqueIdentifier(person);
    QStringList names;
    if (id.isEmpty() || person.isContactPrivate())
        return names;
    for (const Record &group : m_book->parentGroups(id))
        names << group.groupName();
    return names;
}

QStringList VCardAddressBookBridge::loadPublicGroupsListForContact(const Person &person)
{
    const QString id = const_cast<VCardAddressBookBridge *>(this)->macUniqueIdentifier(person);
    QStringList ids;
    if (id.isEmpty() || person.isContactPrivate())
        return ids;
    // Same walk as for the names, but with the identifiers, which stay distinct where two groups
    // have the same name.
    for (const Record &group : m_book->parentGroups(id))
        ids << group.uniqueId();
    return ids;
}

// ---- Write-back of edits

bool VCardAddressBookBridge::addDetail(Person &person, NSManagedObjectQDBase &object, DetailKind kind)
{
    // Adds one detail to the linked card. Called after the detail has its value and label, since
    // both are read from the object. Without a card there is nothing to add to, and the answer is
    // false.
    if (person.isContactPrivate() || macUniqueIdentifier(person).isEmpty())
        return false;
    std::optional<Record> record = recordFor(person);
    if (!record)
        return false;
    const Detail d{kind, &object};
    ab::MultiValue mv = record->multiValue(propertyFor(kind));
    // The list makes up the identifier for the new entry, and the detail takes it over below so
    // that the two can be paired later.
    const QString id = mv.add(kind == DetailKind::Address ? d.entryValue() : QVariant(d.text()), d.label());
    record->setMultiValue(propertyFor(kind), mv);
    m_book->setRecord(*record);
    d.setLocalIdentifier(id);
    return saveBook(QStringLiteral("Person-add"), &person);
}

bool VCardAddressBookBridge::deleteDetail(Person &person, NSManagedObjectQDBase &object, DetailKind kind)
{
    // Indexed by int(kind), so the lines have to stay in the order of the DetailKind values, and a
    // new kind needs a line here.
    static const QStringList notFound = {
        QStringLiteral("Person-deletePersonPhoneFromAddressBook - didn't find the reference"),
        QStringLiteral("Person-deletePersonEmailFromAddressBook - didn't find the reference"),
        QStringLiteral("Person-deletePersonWebsiteFromAddressBook_Mac - didn't find the reference"),
        QStringLiteral("Person-deletePersonAddressFromAddressBook - didn't find the reference")};
    const QString &line = notFound.at(int(kind));
    std::optional<Record> record;
    if (!person.isContactPrivate() && !macUniqueIdentifier(person).isEmpty())
        record = recordFor(person);
    if (record) {
        const Detail d{kind, &object};
        ab::MultiValue mv = record->multiValue(propertyFor(kind));
        // The entry is found by value and label, not by identifier. Of two equal entries only the
        // first is removed, as the method returns right after it.
        for (qsizetype i = 0; i < mv.count(); ++i) {
            const ab::MultiValueEntry &e = mv.entries.at(i);
            const bool sameValue = kind == DetailKind::Address ? withoutEmpty(e.value.toMap()) == d.entryValue()
                                                               : e.value.toString() == d.text();
            if (sameValue && Record::localizedLabel(e.label) == d.label()) {
                // `e` refers into the list, so it must not be used after this line.
                mv.remove(i);
                record->setMultiValue(propertyFor(kind), mv);
                m_book->setRecord(*record);
                return saveBook(QStringLiteral("Person-delete"), &person);
            }
        }
    }
    QDLogInfo(line);
    return false;
}

// Writes an edited value to the card. The object already has the new text, so the caller hands
// over the old one, by which the entry is found. Its label has to be unchanged. Addresses are
// edited through updatePersonAddressInAddressBook instead, since their value is a map.
bool VCardAddressBookBridge::changeDetailValue(Person &person, NSManagedObjectQDBase &object, DetailKind kind,
                                               const QString &previous)
{
    if (person.isContactPrivate() || macUniqueIdentifier(person).isEmpty())
        return false;
    std::optional<Record> record = recordFor(person);
    if (!record)
        return false;
    const Detail d{kind, &object};
    ab::MultiValue mv = record->multiValue(propertyFor(kind));
    for (qsizetype i = 0; i < mv.count(); ++i) {
        const ab::MultiValueEntry &e = mv.entries.at(i);
        if (e.value.toString() == previous && Record::localizedLabel(e.label) == d.label()) {
            // Only the value is replaced, so the entry keeps its label and its place in the list.
            // The method returns straight after, which leaves any further equal entry alone.
            mv.replaceValue(i, d.text());
            record->setMultiValue(propertyFor(kind), mv);
            m_book->setRecord(*record);
            return saveBook(QStringLiteral("Person-update"), &person);
        }
    }
    return false;
}

// The counterpart of changeDetailValue: here the value is the current one, and `previous` is the
// label the card still has. Value and label must therefore be edited and written one after the
// other, not both at once.
bool VCardAddressBookBridge::changeDetailLabel(Person &person, NSManagedObjectQDBase &object, DetailKind kind,
                                               const QString &previous)
{
    if (person.isContactPrivate() || macUniqueIdentifier(person).isEmpty())
        return false;
    std::optional<Record> record = recordFor(person);
    if (!record)
        return false;
    const Detail d{kind, &object};
    ab::MultiValue mv = record->multiValue(propertyFor(kind));
    for (qsizetype i = 0; i < mv.count(); ++i) {
        const ab::MultiValueEntry &e = mv.entries.at(i);
        const bool sameValue = kind == DetailKind::Address ? withoutEmpty(e.value.toMap()) == d.entryValue()
                                                           : e.value.toString() == d.text();
        if (sameValue && Record::localizedLabel(e.label) == previous) {
            mv.replaceLabel(i, d.label());
            record->setMultiValue(propertyFor(kind), mv);
            m_book->setRecord(*record);
            return saveBook(QStringLiteral("Person-updateLabel"), &person);
        }
    }
    return false;
}

// These typed methods only fix the kind that goes with the object type, which the casts in Detail
// depend on. The last argument of the update methods is the value or label from before the edit.
bool VCardAddressBookBridge::addPersonPhoneToAddressBook(Person &p, Phones &d) { return addDetail(p, d, DetailKind::Phone); }
bool VCardAddressBookBridge::deletePersonPhoneFromAddressBook(Person &p, Phones &d) { return deleteDetail(p, d, DetailKind::Phone); }
bool VCardAddressBookBridge::updatePersonPhoneInAddressBook(Person &p, Phones &d, const QString &v) { return changeDetailValue(p, d, DetailKind::Phone, v); }
bool VCardAddressBookBridge::updatePhoneLabelInAddressBook(Person &p, Phones &d, const QString &l) { return changeDetailLabel(p, d, DetailKind::Phone, l); }
bool VCardAddressBookBridge::addPersonEmailToAddressBook(Person &p, Emails &d) { return addDetail(p, d, DetailKind::Email); }
bool VCardAddressBookBridge::deletePersonEmailFromAddressBook(Person &p, Emails &d) { return deleteDetail(p, d, DetailKind::Email); }
bool VCardAddressBookBridge::updatePersonEmailInAddressBook(Person &p, Emails &d, const QString &v) { return changeDetailValue(p, d, DetailKind::Email, v); }
bool VCardAddressBookBridge::updateEmailLabelInAddressBook(Person &p, Emails &d, const QString &l) { return changeDetailLabel(p, d, DetailKind::Email, l); }
bool VCardAddressBookBridge::addPersonAddressToAddressBook(Person &p, PersonAddress &d) { return addDetail(p, d, DetailKind::Address); }
bool VCardAddressBookBridge::deletePersonAddressFromAddressBook(Person &p, PersonAddress &d) { return deleteDetail(p, d, DetailKind::Address); }
bool VCardAddressBookBridge::updatePersonAddressLabelInAddressBook(Person &p, PersonAddress &d, const QString &l) { return changeDetailLabel(p, d, DetailKind::Address, l); }
bool VCardAddressBookBridge::addPersonWebsiteToAddressBook(Person &p, PersonWebsite &d) { return addDetail(p, d, DetailKind::Website); }
bool VCardAddressBookBridge::deletePersonWebsiteFromAddressBook(Person &p, PersonWebsite &d) { return deleteDetail(p, d, DetailKind::Website); }
bool VCardAddressBookBridge::updatePersonWebsiteInAddressBook(Person &p, PersonWebsite &d, const QString &v) { return changeDetailValue(p, d, DetailKind::Website, v); }
bool VCardAddressBookBridge::updatePersonWebsiteLabelInAddressBook(Person &p, PersonWebsite &d, const QString &l) { return changeDetailLabel(p, d, DetailKind::Website, l); }

bool VCardAddressBookBridge::updatePersonAddressInAddressBook(Person &person, PersonAddress &address,
                                                              const QString &fieldKey)
{
    // Writes the change of one address field to the card. The entry is found by its identifier, or
    // by the address as it read before this edit, and only the one part is replaced.
    if (person.isContactPrivate() || macUniqueIdentifier(person).isEmpty())
        return false;
    std::optional<Record> record = recordFor(person);
    if (!record)
        return false;
    ab::MultiValue mv = record->multiValue(ab::property::Address);
    if (mv.count() == 0)
        return false;
    // The card has its own names for the parts of an address, so the contact's field name is
    // translated first.
    const QString key = PersonAddress::addressBookKeyForProperty(fieldKey);
    // The address as it was before this edit.
    QVariantMap comparison = address.addressInDictionaryFormat();
    // The address already has the new part, so the last saved value is put back for the
    // comparison. Example: the city changes from Rome to Milan; the address now reads Milan, the
    // committed value is Rome, and the comparison is made with Rome, which the card still has.
    const QVariantMap committed = address.committedValues({fieldKey});
    if (committed.contains(fieldKey)) {
        const QString before = committed.value(fieldKey).toString();
        if (before.isEmpty())
            comparison.remove(key);
        else
            comparison.insert(key, before);
    }
    // Both sides of the comparison leave out empty parts, so a part the card stores as empty does
    // not prevent a match.
    comparison = withoutEmpty(comparison);
    QDLogInfo(QStringLiteral("comparisonDictionary = %1 fields").arg(comparison.size()));
    const QString ownId = address.value(QStringLiteral("localIdentifier")).toString();
    for (qsizetype i = 0; i < mv.count(); ++i) {
        const ab::MultiValueEntry &e = mv.entries.at(i);
        const bool sameEntry = (!ownId.isEmpty() && e.identifier == ownId) || withoutEmpty(e.value.toMap()) == comparison;
        if (!sameEntry)
            continue;
        // A match by content alone must also have the same label. The same address stored as Home
        // and as Work would otherwise be changed in the wrong entry. An equal identifier is proof
        // enough without the label.
        if (Record::localizedLabel(e.label) != address.addressLabel() && e.identifier != ownId) {
            QDLogInfo(QStringLiteral("dictionary match but labels are different?? localID = %1").arg(e.identifier));
            continue;
        }
        // Starts from the card's own map, so parts other than the edited one stay as they are. An
        // emptied part is removed rather than stored empty.
        QVariantMap value = e.value.toMap();
        const QString now = address.value(fieldKey).toString();
        if (now.isEmpty())
            value.remove(key);
        else
            value.insert(key, now);
        mv.replaceValue(i, value);
        record->setMultiValue(ab::property::Address, mv);
        m_book->setRecord(*record);
        return saveBook(QStringLiteral("Person-updatePersonAddress"), &person);
    }
    return false;
}

// Writes one single-valued field to the card. For a contact without a card, only the note counts
// as written; every other property returns false, so the caller can tell that nothing was stored.
bool VCardAddressBookBridge::setRecordProperty(Person &person, const QString &property, const QVariant &value)
{
    if (person.isContactPrivate() || macUniqueIdentifier(person).isEmpty())
        return property == address_book::NoteProperty; // nothing to write for an unlinked contact
    std::optional<Record> record = recordFor(person);
    if (!record)
        return property == address_book::NoteProperty;
    // Translates the contact's key paths to card properties. A name missing from the table is
    // taken as a card property already and used as it is.
    static const QHash<QString, QString> keyPaths = {
        {QStringLiteral("prefixName"), ab::property::Title},
        {QStringLiteral("suffixName"), ab::property::Suffix},
        {QStringLiteral("notesField"), ab::property::Note},
        {QStringLiteral("personinfo.departmentName"), ab::property::Department},
        {QStringLiteral("personinfo.jobDescription"), ab::property::JobTitle},
        {QStringLiteral("personinfo.middleName"), ab::property::MiddleName},
        {QStringLiteral("personinfo.nickname"), ab::property::Nickname},
        {QStringLiteral("personinfo.birthday"), ab::property::Birthday},
    };
    const QString name = keyPaths.value(property, property);
    // The birthday is a date and not text, so it has a setter of its own. An invalid date takes
    // the birthday off the card.
    if (name == ab::property::Birthday) {
        const QDateTime date = value.toDateTime();
        record->setBirthday(date.isValid() ? partialDate(date) : std::nullopt);
    } else {
        record->setStringValue(name, value.toString());
    }
    m_book->setRecord(*record);
    return saveBook(QStringLiteral("Person-setRecordProperty"), &person);
}

// ---- Settings bridge

qint64 VCardSettingsContactsBridge::addressBookPeopleCount()
{
    return m_book->people().size();
}

// One pair of content hash and identifier for each person of the book. The hash is computed the
// same way as in the searches above, so a contact's own hash can be looked up among these.
QList<QPair<quint64, QString>> VCardSettingsContactsBridge::addressBookHashes()
{
    QList<QPair<quint64, QString>> hashes;
    for (const ab::ContactRecord &record : m_book->people())
        hashes << qMakePair(VCardAddressBookBridge::customHashForABRecord(record), record.uniqueId());
    return hashes;
}

QVariantList VCardSettingsContactsBridge::addressBookPeopleWithUniqueID(const QString &uniqueID)
{
    QVariantList out;
    // Compares without regard to case but returns the identifier as the card spells it, so callers
    // get the form that the book uses.
    for (const ab::ContactRecord &record : m_book->people())
        if (record.uniqueId().compare(uniqueID, Qt::CaseInsensitive) == 0)
            out << record.uniqueId();
    return out;
}

// ---- Matching by display name through the contact store

namespace {

// The contact order of the store's formatter: given name first.
constexpr int StoreNameOrder = 1;

// Compares case-insensitively as a whole string; it does not trim or normalize spaces, so callers
// have to strip those first.
bool equalIgnoringCase(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The contact's text at a key path of the matching tables.
QString personText(const Person &person, const QString &keyPath)
{
    // The two PersonInfo paths are resolved by hand, because a contact may have no PersonInfo;
    // they then give a null string. Any other key is read from the contact itself.
    PersonInfo *info = person.personinfo();
    if (keyPath == QLatin1String("personinfo.nickname"))
        return info ? info->nickname() : QString();
    if (keyPath == QLatin1String("personinfo.middleName"))
        return info ? info->middleName() : QString();
    return person.value(keyPath).toString();
}

// True for a card that findContactRecordByDisplayName has already matched to a contact. The
// filters pass over such cards, so that two contacts of the same name do not both end up with the
// first one.
bool inDedupeSet(const ab::ContactRecord &contact)
{
    return dedupeMatchingIDs().contains(contact.uniqueId());
}

// The values as text, for phones and emails. Address values are maps and would not give useful
// text here.
QStringList multiValueTexts(const ab::ContactRecord &contact, const QString &property)
{
    QStringList texts;
    for (const ab::MultiValueEntry &entry : contact.multiValue(property).entries)
        texts << entry.value.toString();
    return texts;
}

} // namespace

QString VCardAddressBookBridge::formattedFullName(const Record &contact)
{
    // Uses one fixed name order, so the result does not depend on the user's display order
    // setting.
    return contact.fullName(StoreNameOrder);
}

// Compares one field exactly, including case. A field missing on one side and empty on the other
// counts as equal.
bool VCardAddressBookBridge::matchContact(const Record &contact, const QString &property, const Person &person,
                                          const QString &personKeyPath)
{
    const QString theirs = contact.stringValue(property);
    const QString ours = personText(person, personKeyPath);
    if (theirs.isEmpty() && ours.isEmpty())
        return true;
    return theirs == ours;
}

bool VCardAddressBookBridge::contactPhonesMatchSavedPhones(const Record &contact, const QList<Phones *> &phones)
{
    QStringList saved;
    for (Phones *phone : phones)
        saved << phone->phoneNumber();
    // Goes one way only: every phone on the card has to be among the saved ones, but not the
    // reverse. A card without phones passes at once, and so does one with "1" against saved "1"
    // and "2". Callers compare the counts first where they want an exact match.
    for (const QString &value : multiValueTexts(contact, ab::property::Phone))
        if (!saved.contains(value))
            return false;
    return true;
}

bool VCardAddressBookBridge::contactEmailsMatchSavedEmails(const Record &contact, const QList<Emails *> &emails)
{
    QStringList saved;
    for (Emails *email : emails)
        saved << email->emailAddress();
    // The same one-way test as for phones, so it too needs the count compared by the caller.
    for (const QString &value : multiValueTexts(contact, ab::property::Email))
        if (!saved.contains(value))
            return false;
    return true;
}

// The first round looks for an equal hash among cards not yet matched. The second allows matched
// ones too, so that two identical contacts with a single card between them can both find it.
std::optional<VCardAddressBookBridge::Record> VCardAddressBookBridge::findContactByHashes(const Person &person,
                                                                                          const QList<Record> &contacts) const
{
    const quint64 hash = customHashForPerson(person);
    for (const Record &contact : contacts)
        if (customHashForABRecord(contact) == hash && !inDedupeSet(contact))
            return contact;
    for (const Record &contact : contacts)
        if (customHashForABRecord(contact) == hash)
            return contact;
    return std::nullopt;
}

// Narrows candidates down by full name, then by eight single fields. It returns a list and not a
// decision: only a list of one is a match, and a longer one goes on to
// filterMatchingContactsListByRecordDetails.
QList<VCardAddressBookBridge::Record> VCardAddressBookBridge::filterMatchingContactsList(const Person &person,
                                                                                        const QList<Record> &contacts,
                                                                                        const QString &name) const
{
    QList<Record> kept;
    for (const Record &contact : contacts) {
        const QString full = formattedFullName(contact);
        if (full.size() == name.size() && equalIgnoringCase(full, name))
            kept << contact;
    }
    if (kept.size() == 1)
        return kept;
    // When no full name agrees, the name says nothing, so all candidates are handed on instead of
    // none.
    if (kept.isEmpty())
        return contacts;
    static const QList<QPair<QString, QString>> pairs = {
        {ab::property::FirstName, QStringLiteral("firstName")},
        {ab::property::LastName, QStringLiteral("lastName")},
        {ab::property::Organization, QStringLiteral("companyName")},
        {ab::property::Note, QStringLiteral("notesField")},
        {ab::property::Nickname, QStringLiteral("personinfo.nickname")},
        {ab::property::MiddleName, QStringLiteral("personinfo.middleName")},
        {ab::property::Title, QStringLiteral("prefixName")},
        {ab::property::Suffix, QStringLiteral("suffixName")}};
    QList<Record> exact;
    // Cards already matched are passed over here, though they may still be in `kept`.
    for (const Record &contact : std::as_const(kept)) {
        if (inDedupeSet(contact))
            continue;
        bool all = true;
        for (const auto &[property, keyPath] : pairs)
            all = all && matchContact(contact, property, person, keyPath);
        if (all)
            exact << contact;
    }
    // The stricter test counts only if it leaves exactly one card. With none or several, the list
    // from the name test is returned.
    return exact.size() == 1 ? exact : kept;
}

// Chooses one card among namesakes, from the strongest evidence to the weakest: equal hash, the
// stored hash list, all details alike, one kind of detail alike, then a single shared email or
// phone.
std::optional<VCardAddressBookBridge::Record>
VCardAddressBookBridge::filterMatchingContactsListByRecordDetails(const Person &person, const QList<Record> &contacts) const
{
    const quint64 hash = customHashForPerson(person);
    for (const Record &contact : contacts)
        if (!inDedupeSet(contact) && customHashForABRecord(contact) == hash)
            return contact;
    // The stored list covers the whole book, so the card found here need not be among the
    // candidates.
    const QVariant byHash = SharedSettingController::sharedSettings().abRecordFromAllHashesListWithPersonHash(hash);
    if (byHash.isValid())
        if (auto found = m_book->recordForUniqueId(byHash.toString()))
            return found;

    const QList<Phones *> phones = person.phones();
    const QList<Emails *> emails = person.emails();
    const QString notes = person.notesField();
    for (const Record &contact : contacts) {
        if (!inDedupeSet(contact)) {
            const QString note = contact.stringValue(ab::property::Note);
            const bool notesAgree = (note.isEmpty() && notes.isEmpty()) || note == notes;
            // The counts are compared before the contents because the phone and email tests go one
            // way only. Addresses are compared by count alone.
            if (contact.multiValue(ab::property::Phone).count() == phones.size() &&
                contact.multiValue(ab::property::Email).count() == emails.size() &&
                contact.multiValue(ab::property::Address).count() == person.addresses().size() &&
                contactPhonesMatchSavedPhones(contact, phones) && contactEmailsMatchSavedEmails(contact, emails) &&
                notesAgree) {
                QDLogInfo(QStringLiteral("filterByRecordDetails: 1st pass - returning exact match"));
                return contact;
            }
        }
        // A company card may match by the company name even if it was matched before, since
        // several contacts can belong to one company.
        if (isRecordFromCompany(contact) && !person.companyName().isEmpty() &&
            person.companyName() == formattedFullName(contact)) {
            QDLogInfo(QStringLiteral("filterByRecordDetails: 1st pass - exact match on companyName"));
            return contact;
        }
    }
    for (const Record &contact : contacts) {
        if (inDedupeSet(contact))
            continue;
        const QString note = contact.stringValue(ab::property::Note);
        // In this round one agreeing trait is enough, tested in the order note, phones, emails for
        // each card. An empty note proves nothing and is not counted.
        if (!note.isEmpty() && note.size() == notes.size() && note == notes) {
            QDLogInfo(QStringLiteral("filterByRecordDetails: 2nd pass - returning with notes match"));
            return contact;
        }
        const qsizetype phoneCount = contact.multiValue(ab::property::Phone).count();
        // A card without phones would pass the one-way test trivially, so it has to have at least
        // one, and as many as the contact.
        if (phoneCount > 0 && phoneCount == phones.size() && contactPhonesMatchSavedPhones(contact, phones)) {
            QDLogInfo(QStringLiteral("filterByRecordDetails: 2nd pass - match by total phones"));
            return contact;
        }
        const qsizetype emailCount = contact.multiValue(ab::property::Email).count();
        if (emailCount > 0 && emailCount == emails.size() && contactEmailsMatchSavedEmails(contact, emails)) {
            QDLogInfo(QStringLiteral("filterByRecordDetails: 2nd pass -  match by total emails"));
            return contact;
        }
    }
    // The weakest round compares only the contact's first email and first phone. It does not stop
    // at a hit, so the last card that shares one of them is the result.
    std::optional<Record> best;
    for (const Record &contact : contacts) {
        if (inDedupeSet(contact))
            continue;
        if (!emails.isEmpty() && contact.multiValue(ab::property::Email).count() > 0 &&
            multiValueTexts(contact, ab::property::Email).contains(emails.first()->emailAddress())) {
            QDLogInfo(QStringLiteral("filterByRecordDetails: 3rd pass - found by emailAddress"));
            best = contact;
        }
        if (!phones.isEmpty() && contact.multiValue(ab::property::Phone).count() > 0 &&
            multiValueTexts(contact, ab::property::Phone).contains(phones.first()->phoneNumber())) {
            QDLogInfo(QStringLiteral("filterByRecordDetails: 3rd pass - found by phoneNumber"));
            best = contact;
        }
    }
    return best;
}

// Finds the card for a contact that has no contact identifier yet. The display name, without
// prefix and suffix, gives the candidates. A single one still has to agree with the contact; among
// several the hash, name and detail filters decide. Some clear matches return directly; a
// candidate that reaches the end is noted as matched.
std::optional<VCardAddressBookBridge::Record> VCardAddressBookBridge::findContactRecordByDisplayName(Person &person)
{
    const QString displayName = person.displayName();
    if (displayName.isEmpty())
        return std::nullopt;
    QString name = displayName;
    const QString prefix = person.prefixName();
    if (!prefix.isEmpty() && name.startsWith(prefix))
        name.remove(0, prefix.size());
    const QString suffix = person.suffixName();
    if (!suffix.isEmpty() && name.endsWith(suffix)) {
        // The space before the suffix goes too, if there is anything before it. Example: "Anna
        // Berg Jr." with the suffix "Jr." becomes "Anna Berg " and then "Anna Berg".
        const bool longer = name.size() > suffix.size();
        name.chop(suffix.size());
        if (longer)
            name.chop(1);
    }
    const quint64 hash = customHashForPerson(person);
    // The fallback by content, for when the name gives nothing to search with or finds nobody.
    const auto fromHashMap = [&]() -> std::optional<Record> {
        const QVariant byHash = SharedSettingController::sharedSettings().abRecordFromAllHashesListWithPersonHash(hash);
        return byHash.isValid() ? m_book->recordForUniqueId(byHash.toString()) : std::nullopt;
    };
    if (name.isEmpty())
        return fromHashMap();

    const QList<Record> results = m_book->peopleMatchingName(name);
    std::optional<Record> candidate;
    if (results.isEmpty()) {
        candidate = fromHashMap();
        if (candidate)
            QDLogInfo(QStringLiteral("FindContactsByName: found 0 results - returning a matched contact from allHashes"));
    }
    if (results.size() == 1) {
        const Record &only = results.first();
        // Equal content settles it whatever the names look like. This return skips the set of
        // matched cards at the end.
        if (customHashForABRecord(only) == hash)
            return only;
        const int displayOrder = int(dataPlistValues().integerValue(Person::DisplayOrderSettingKey));
        // With the display order that corresponds to the formatter's fixed one, the two full names
        // can be compared directly. If they differ, first and last name both have to agree, or the
        // card is refused.
        if (displayOrder == StoreNameOrder - 1) {
            if (equalIgnoringCase(formattedFullName(only), displayName)) {
                candidate = only;
            } else {
                const QString given = only.stringValue(ab::property::FirstName);
                const QString family = only.stringValue(ab::property::LastName);
                if (given.size() == person.firstName().size() && equalIgnoringCase(given, person.firstName()) &&
                    family.size() == person.lastName().size() && equalIgnoringCase(family, person.lastName()))
                    return only;
                return std::nullopt;
            }
        } else {
            // Only two filled fields can contradict each other. A card without a company does not
            // speak against a contact that has one, while Berg against Bergen does.
            const auto differ = [](const QString &a, const QString &b) {
                return !a.isEmpty() && !b.isEmpty() && !equalIgnoringCase(a, b);
            };
            PersonInfo *info = person.personinfo();
            if (differ(only.stringValue(ab::property::FirstName), person.firstName()) ||
                differ(only.stringValue(ab::property::LastName), person.lastName()) ||
                differ(only.stringValue(ab::property::Organization), person.companyName()) ||
                differ(only.stringValue(ab::property::MiddleName), info ? info->middleName() : QString()))
                return std::nullopt;
            candidate = only;
        }
    } else if (!candidate) {
        // The hash goes first because it covers the whole content; the name filter follows, and
        // the detail filter is asked only if several cards are still left.
        if (auto byHashes = findContactByHashes(person, results)) {
            candidate = byHashes;
        } else {
            const QList<Record> byName = filterMatchingContactsList(person, results, displayName);
            if (byName.size() == 1)
                candidate = byName.first();
            else if (byName.size() >= 2)
                candidate = filterMatchingContactsListByRecordDetails(person, byName);
        }
    }
    if (candidate && !candidate->uniqueId().isEmpty())
        dedupeMatchingIDs().insert(candidate->uniqueId());
    // The set was updated just before, so the next contact with the same name is led to another
    // card where one is left.
    return candidate;
}

// ---- Detail lists from a store contact

QString VCardAddressBookBridge::makeAddressStringFromPostalAddress(const QVariantMap &address)
{
    // Joins the filled parts with commas and leaves out the empty ones: street "Main 1", no city
    // and ZIP "1010" give "Main 1, 1010". The country code is not included, so a change of it
    // alone does not show in a comparison.
    QStringList parts;
    for (const QString &key : {ab::address_key::Street, ab::address_key::City, ab::address_key::State,
                               ab::address_key::ZIP, ab::address_key::Country}) {
        const QString part = address.value(key).toString();
        if (!part.isEmpty())
            parts << part;
    }
    QString joined = parts.join(QStringLiteral(", "));
    // Line breaks become spaces one for one, so the string stays on one line and keeps its length.
    // A street typed over two lines compares equal to the same street with a space.
    for (QChar &c : joined)
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar(0x2028) || c == QChar(0x2029))
            c = QLatin1Char(' ');
    return joined;
}

namespace {

// The card's side of the comparison in updateDetailsForContact; storedCompared makes the contact's
// side. Both send addresses through the same function, so only real differences show.
QString contactCompared(DetailKind kind, const QVariant &value)
{
    return kind == DetailKind::Address ? VCardAddressBookBridge::makeAddressStringFromPostalAddress(value.toMap())
                                       : value.toString();
}

QString storedCompared(const Detail &detail)
{
    if (detail.kind == DetailKind::Address) {
        auto *address = static_cast<PersonAddress *>(detail.object);
        // Built from the five stored parts and not from addressString, to match exactly what
        // contactCompared reads from the card's map.
        QVariantMap map;
        map.insert(ab::address_key::Street, address->street());
        map.insert(ab::address_key::City, address->city());
        map.insert(ab::address_key::State, address->state());
        map.insert(ab::address_key::ZIP, address->zip());
        map.insert(ab::address_key::Country, address->country());
        return VCardAddressBookBridge::makeAddressStringFromPostalAddress(map);
    }
    return detail.text();
}

// Whether the stored label stays against the contact's: `identifierMatch` tells the two variants apart.
bool labelStays(const QString &stored, const QString &localized, const QString &raw, bool identifierMatch,
                DetailKind kind)
{
    // With the identifiers equal, the card's raw label is looked at, and empty against empty
    // stays. Without that proof the localized label counts, and for an address only a null stored
    // label goes with an empty one.
    if (identifierMatch) {
        if (stored.isEmpty() && raw.isEmpty())
            return true;
    } else if (kind == DetailKind::Address) {
        if (localized.isEmpty() && stored.isNull())
            return true;
    } else if (stored.isEmpty() && localized.isEmpty()) {
        return true;
    }
    // The null test is needed because Qt treats a null string and an empty one as equal; without
    // it a missing label would pass for an empty one.
    if (!stored.isNull() && stored == localized)
        return true;
    // "None" and an empty label stand for each other, in either direction, but neither stands for
    // null. Stored "None" against "" stays; a null stored label against "None" is replaced.
    if (stored == QLatin1String("None") && localized.isEmpty() && !localized.isNull())
        return true;
    if (!stored.isNull() && stored.isEmpty() && localized == QLatin1String("None"))
        return true;
    return false;
}

void logCreation(DetailKind kind, const ab::MultiValueEntry &entry)
{
    // The label and value are the user's own text: only the identifier goes to the log.
    const char *format = kind == DetailKind::Phone   ? "createPhone: identifier = %1"
                         : kind == DetailKind::Email ? "createEmail: identifier = %1"
                         : kind == DetailKind::Website ? "createURL: identifier = %1"
                                                       : nullptr;
    // Addresses have no line in the log, so the format is null for them and nothing is written.
    if (format)
        QDLogInfo(QString::fromLatin1(format).arg(entry.identifier));
}

} // namespace

void VCardAddressBookBridge::setupDetailsForContact(Person &person, const Record &contact, DetailKind kind)
{
    // Creates without looking for existing details, so it is meant for a kind the contact has none
    // of. setupCommonPropertiesWithContact checks that before calling.
    for (const ab::MultiValueEntry &entry : contact.multiValue(propertyFor(kind)).entries) {
        logCreation(kind, entry);
        createDetail(person, kind, entry, Record::localizedLabel(entry.label));
    }
}

// The counterpart of updateDetailsOnFile for contacts known by contact identifier. It pairs in the
// same order but is more tolerant of phone formatting and reports more: 0 for no change, 1 for
// details changed in place, 2 for details created or deleted.
int VCardAddressBookBridge::updateDetailsForContact(Person &person, const Record &contact, DetailKind kind)
{
    const QList<ab::MultiValueEntry> entries = contact.multiValue(propertyFor(kind)).entries;
    QList<Detail> existing = detailsOf(person, kind);
    QStringList values;
    QStringList identifiers;
    for (const Detail &d : existing) {
        values << storedCompared(d);
        if (!d.localIdentifier().isEmpty())
            identifiers << d.localIdentifier();
    }
    const bool cloudOn = SharedSettingController::sharedSettings().isCloudKitEnabled();
    QList<ab::MultiValueEntry> toPlace;
    int result = 0;
    // Raises the result from 0 to 1 only, so that a 2 is not lowered by a later change in place.
    const auto changedInPlace = [&] {
        if (result == 0)
            result = 1;
    };
    for (const ab::MultiValueEntry &entry : entries) {
        const QString label = Record::localizedLabel(entry.label);
        const QString value = contactCompared(kind, entry.value);
        if (identifiers.size() == existing.size() && identifiers.contains(entry.identifier)) {
            const qsizetype k = identifiers.indexOf(entry.identifier);
            const Detail d = existing.at(k);
            if (storedCompared(d) != value) {
                bool store = true;
                // A phone number that differs only in its punctuation is left as it is stored.
                // "555-0100" against "555 0100" has the same digits, so the user's way of writing
                // it stays.
                if (kind == DetailKind::Phone)
                    store = digitsOnly(d.text()) != digitsOnly(value);
                if (store) {
                    if (kind == DetailKind::Address)
                        static_cast<PersonAddress *>(d.object)->updateAddressWithLabeledValue(entry);
                    else
                        d.fill(ab::MultiValueEntry{d.localIdentifier(), QString(), entry.value}, d.label());
                    changedInPlace();
                }
            }
            if (!labelStays(d.label(), label, entry.label, true, kind)) {
                d.setLabel(label);
                changedInPlace();
            }
            values.removeAt(k);
            existing.removeAt(k);
            identifiers.removeAt(k);
            continue;
        }
        // Equal text is the second choice, for details without identifiers or with identifiers
        // from elsewhere. The first open one is taken, so duplicates are used up one by one.
        const qsizetype k = values.indexOf(value);
        if (k >= 0) {
            const Detail d = existing.at(k);
            if (!labelStays(d.label(), label, entry.label, false, kind)) {
                d.setLabel(label);
                changedInPlace();
            }
            values.removeAt(k);
            existing.removeAt(k);
            if (d.localIdentifier().isEmpty() || (d.localIdentifier() != entry.identifier && cloudOn))
                d.setLocalIdentifier(entry.identifier);
            continue;
        }
        // Held back until every entry had its chance to match; placed now, it could overwrite a
        // detail that a later entry belongs to.
        toPlace << entry;
    }
    for (const ab::MultiValueEntry &entry : std::as_const(toPlace)) {
        const QString label = Record::localizedLabel(entry.label);
        if (!existing.isEmpty()) {
            // Refilling a left-over detail counts as a change in place. A contact whose only phone
            // was replaced by another number therefore gives 1, while a second phone added to it
            // gives 2.
            existing.takeFirst().fill(entry, label);
            changedInPlace();
        } else {
            logCreation(kind, entry);
            createDetail(person, kind, entry, label);
            result = 2;
        }
    }
    for (const Detail &d : std::as_const(existing)) {
        // The contact already lost it: nothing to write back.
        d.object->setDeleteFromAddressBook(false);
        person.managedObjectContext()->deleteObject(d.object);
        result = 2;
    }
    return result;
}

// ---- Import and refresh from the contact store

namespace {

// The six single-valued contact fields and their card properties. checkAndUpdateString picks its
// setter by these attribute names, so an addition here needs a branch there.
const QList<QPair<QString, QString>> &personStringMap()
{
    static const QList<QPair<QString, QString>> map = {{QStringLiteral("firstName"), ab::property::FirstName},
                                                       {QStringLiteral("lastName"), ab::property::LastName},
                                                       {QStringLiteral("companyName"), ab::property::Organization},
                                                       {QStringLiteral("suffixName"), ab::property::Suffix},
                                                       {QStringLiteral("prefixName"), ab::property::Title},
                                                       {QStringLiteral("notesField"), ab::property::Note}};
    return map;
}

// The PersonInfo rule: an emptied value in the store leaves the stored one.
bool updateInfoStrings(PersonInfo *info, const ab::ContactRecord &contact)
{
    // A null PersonInfo is allowed, so callers can pass person.personinfo() without testing it
    // first.
    if (!info)
        return false;
    bool changed = false;
    for (const auto &[attribute, property] : infoStringMap()) {
        const QString incoming = contact.stringValue(property);
        // An empty card value is skipped, so here a department cleared on the card stays on the
        // contact. The six fields of personStringMap behave differently: checkAndUpdateString
        // clears them.
        if (incoming.isEmpty() || info->value(attribute).toString() == incoming)
            continue;
        info->setValue(attribute, incoming);
        changed = true;
    }
    return changed;
}

void deletePersonInfo(Person &person)
{
    // Does nothing without a PersonInfo. The relation is cut before the object is deleted, so the
    // contact does not point at it afterwards.
    if (PersonInfo *info = person.personinfo()) {
        person.setPersoninfo(nullptr);
        person.managedObjectContext()->deleteObject(info);
    }
}

} // namespace

bool VCardAddressBookBridge::checkAndUpdateStringProperty(Person &person, const QString &attribute,
                                                          const Record &contact, const QString &property)
{
    return checkAndUpdateString(person, attribute, contact.stringValue(property));
}

// Decides whether the card has anything to put into a PersonInfo. Empty strings do not count,
// unlike in shouldCreatePersonInfo, where a property that is present but empty is enough.
bool VCardAddressBookBridge::shouldCreatePersonInfoWithContact(const std::optional<Record> &contact)
{
    if (!contact)
        return false;
    if (contact->birthday().has_value())
        return true;
    for (const QString &p : {ab::property::Department, ab::property::JobTitle, ab::property::MiddleName,
                             ab::property::Nickname})
        if (!contact->stringValue(p).isEmpty())
            return true;
    return false;
}

bool VCardAddressBookBridge::doesPersonInfoHaveData(const Person &person)
{
    PersonInfo *info = person.personinfo();
    if (!info)
        return false;
    for (const QString &key : {QStringLiteral("middleName"), QStringLiteral("nickname"), QStringLiteral("departmentName"),
                               QStringLiteral("jobDescription"), QStringLiteral("phoneticFirstName"),
                               QStringLiteral("phoneticMiddleName"), QStringLiteral("phoneticLastName"),
                               QStringLiteral("previousFamilyName")}) {
        // Tests whether the attribute is set and not whether its text is empty, so this is not the
        // same test as personInfoHasData.
        const QVariant value = info->value(key);
        if (value.isValid() && !value.isNull())
            return true;
    }
    return info->birthday().isValid();
}

ab::PartialDate VCardAddressBookBridge::relevantBirthdayDateComponentsFromComponent(const ab::PartialDate &components)
{
    // Years up to 1899 count as no year at all, so {1604, 2, 29} becomes {0, 2, 29} while 1900
    // stays 1900. This brings cards and stored birthdays with a placeholder year to one form
    // before they are compared.
    return ab::PartialDate{components.year > 1899 ? components.year : 0, components.month, components.day};
}

bool VCardAddressBookBridge::checkUpdateBirthdayPropertyWithContactDateComponent(
    Person &person, const std::optional<ab::PartialDate> &components)
{
    // Updates or removes a birthday the contact already has. One it does not have is not added
    // here; the method then returns false.
    PersonInfo *info = person.personinfo();
    const QDateTime stored = info ? info->birthday() : QDateTime();
    if (components && stored.isValid()) {
        const ab::PartialDate a = relevantBirthdayDateComponentsFromComponent(*components);
        const QDate storedDate = stored.toUTC().date();
        const ab::PartialDate b =
            relevantBirthdayDateComponentsFromComponent({storedDate.year(), storedDate.month(), storedDate.day()});
        // A card without a year agrees with any stored year, so the year the contact knows is not
        // lost. Stored 1980-05-03 against 3 May without a year stays; stored without a year
        // against 1980-05-03 is updated.
        const bool sameYear = !a.hasYear() || (b.hasYear() && a.year == b.year);
        if (a.day == b.day && a.month == b.month && sameYear)
            return false;
        // A card with an impossible date leaves the stored birthday alone.
        if (!a.isValid())
            return false;
        const QDateTime updated = birthdayDate(a);
        QDLogInfo(QStringLiteral("checkAndUpdateIfNameChanged: update birthday of %1").arg(person.guid()));
        info->setBirthday(updated);
        return true;
    }
    // The card was read and has no birthday, so the contact's is removed. An invalid birthday on
    // the card does not come here, since it still counts as present.
    if (!components && stored.isValid()) {
        QDLogInfo(QStringLiteral("checkAndUpdateIfNameChanged - self.person.birthday exists but empty contacts ... "
                                 "removed birthday"));
        info->setBirthday(QDateTime());
        return true;
    }
    return false;
}

// Fills a contact from a store contact. Existing details are merged and missing kinds created.
// Saving and linking are left to the callers.
void VCardAddressBookBridge::setupCommonPropertiesWithContact(Person &person, const Record &contact)
{
    person.setCompositeName(formattedFullName(contact));
    QDLogInfo(QStringLiteral("settingCommonProperties, contact composite name of %1").arg(person.guid()));
    for (const auto &[attribute, property] : personStringMap())
        checkAndUpdateStringProperty(person, attribute, contact, property);
    if (person.guid().isEmpty())
        person.setGuid(Person::makePersonGUID());
    for (DetailKind kind : {DetailKind::Phone, DetailKind::Email, DetailKind::Address, DetailKind::Website}) {
        if (detailsOf(person, kind).isEmpty())
            setupDetailsForContact(person, contact, kind);
        else
            updateDetailsForContact(person, contact, kind);
    }
    if (!person.personinfo() && shouldCreatePersonInfoWithContact(contact)) {
        // Created only after the check that there is something to put in, and before
        // updateInfoStrings, which does nothing without it.
        PersonInfo *info = insertPersonInfo(person);
        info->setValue(QStringLiteral("createdAt"), platform::core::Clock::now());
    }
    updateInfoStrings(person.personinfo(), contact);
    if (PersonInfo *info = person.personinfo()) {
        if (const auto birthday = contact.birthday()) {
            if (birthday->isValid()) {
                const QDateTime date = birthdayDate(*birthday);
                if (info->birthday() != date)
                    info->setBirthday(date);
            } else if (info->birthday().isValid()) {
                info->setBirthday(QDateTime());
            }
        }
        // The object can have become empty when an invalid card birthday cleared the only value it
        // had.
        if (!doesPersonInfoHaveData(person)) {
            QDLogInfo(QStringLiteral("setupCommonPropertiesWithRecord: deleting PersonInfo since it is empty"));
            deletePersonInfo(person);
        }
    }
    // The display name is made anew each time, whereas setupCommonPropertiesWithRecord keeps an
    // existing one.
    person.setDisplayName(person.makeDisplayName());
}

bool VCardAddressBookBridge::updatePersonWithContact(Person &person, const Record &contact)
{
    // Set first, so that the contact is tied to this store contact through contactIdentifier. That
    // is separate from the card link, which findABRecordIdentifier sets at the end.
    person.setContactIdentifier(contact.uniqueId());
    if (!person.value(QStringLiteral("createdAt")).toDateTime().isValid())
        person.setValue(QStringLiteral("createdAt"), platform::core::Clock::now());
    setupCommonPropertiesWithContact(person, contact);
    PersonInfo *info = person.personinfo();
    // Tests for null and not for empty, so a field that is present but empty is enough to stop the
    // composite name from being split.
    if (!person.compositeName().isEmpty() && person.firstName().isNull() && person.lastName().isNull() &&
        person.companyName().isNull() && (!info || info->middleName().isNull()) && person.suffixName().isNull() &&
        person.prefixName().isNull()) {
        const QStringList words =
            person.compositeName().split(QRegularExpression(QStringLiteral("[ \\t]+")), Qt::SkipEmptyParts);
        if (words.size() == 1) {
            if (dataPlistValues().integerValue(Person::DisplayOrderSettingKey) != 0)
                person.setLastName(words.first());
            else
                person.setFirstName(words.first());
        } else if (words.size() >= 2) {
            person.setFirstName(words.at(0));
            person.setLastName(words.at(1));
        }
    }
    // A public contact shows the thumbnail and leaves the full picture to the card. A private one
    // has no card to rely on, so it keeps its own copies, with the full picture standing in for a
    // missing thumbnail.
    if (!person.isContactPrivate()) {
        person.setPersonImage(thumbnailImageForContact(contact));
    } else {
        const QByteArray thumbnail = thumbnailImageForContact(contact);
        const QByteArray full = fullImageForContact(contact);
        if (!thumbnail.isEmpty())
            person.setPrivateImage(thumbnail);
        else if (!full.isEmpty())
            person.setPrivateImage(full);
        // A contact without a picture gets no empty picture record, and a picture file it has stays.
        if (!full.isEmpty()) {
            PersonImage *picture = person.fullimage();
            if (!picture) {
                picture = person.managedObjectContext()->insertNewObject<PersonImage>(PersonImage::EntityName);
                picture->setPerson(&person);
                person.setFullimage(picture);
            }
            if (!picture->saveImageReferenceForData(full))
                QDLogError(QStringLiteral("updatePersonWithContact: the picture file was not written"));
        }
    }
    // Comes last because it searches with the names and details filled in above. It sets or clears
    // the card link.
    findABRecordIdentifier(person);
    return true;
}

Person *VCardAddressBookBridge::makeNewPersonWithContact(const Record &contact, bool isPrivate,
                                                         platform::store::ManagedObjectContext *context)
{
    auto *person = context->insertNewObject<Person>(Person::EntityName);
    // Set before the contact is filled, because updatePersonWithContact decides by it where the
    // picture goes.
    person->setIsContactPrivate(isPrivate);
    updatePersonWithContact(*person, contact);
    QDError error;
    // A failed save is logged, and the contact is returned all the same, still unsaved in its
    // context. The context owns the object.
    if (!context->save(&error))
        QDLogError(QStringLiteral("Unresolved error %1, %2").arg(error.localizedDescription(), error.toString()));
    return person;
}

// Refreshes a contact from the store contact it is tied to and reports how much changed, so that
// the caller knows what to redraw. Picture, details, names, PersonInfo and birthday are checked in
// turn, with the result rising as changes are found.
int VCardAddressBookBridge::checkAndUpdateContactRecordWithImageCheck(Person &person, bool imageCheck)
{
    platform::store::ManagedObjectContext *context = person.managedObjectContext();
    if (!context || person.isDeleted())
        return RefreshNothing;
    // The object can be gone from the store although this context still has it; writing to it
    // would then be pointless.
    QDError fetchError;
    if (!context->existingObjectWithID(person.objectID(), &fetchError) || !fetchError.isNull())
        return RefreshNothing;
    const QString identifier = person.contactIdentifier();
    if (identifier.isEmpty()) {
        // Without an identifier there is nothing to look up, so the contact is marked and later
        // refreshes need not try again. The caller gets a code of its own for this case.
        person.setDontReloadRecord(true);
        return RefreshNoIdentifier;
    }
    const std::optional<Record> contact = m_book->recordForUniqueId(identifier);
    if (!contact) {
        person.setDontReloadRecord(true);
        return RefreshNothing;
    }
    if (person.isContactPrivate() || person.dontReloadRecord())
        return RefreshNothing;

    int result = RefreshNothing;
    if (imageCheck) {
        // Compared with what the contact would take, so that an unchanged picture is not reported again.
        const QByteArray full = fullImageForContact(*contact);
        // With no picture on either side there is nothing to compare. Otherwise a picture removed
        // from the card is also noticed, because the contact's own is then still filled.
        if ((!thumbnailImageForContact(*contact).isEmpty() || !person.personImage().isEmpty()) &&
            person.personImage() != full) {
            QDLogInfo(QStringLiteral("checkContactInfo - picture changed!"));
            person.setPersonImage(full);
            result = RefreshPictureOnly;
        }
    }
    const struct
    {
        DetailKind kind;
        const char *log;
    } lists[] = {{DetailKind::Address, "updateAddressForContact is true - %1"},
                 {DetailKind::Email, "updateEmailsForContact is true - %1"},
                 {DetailKind::Phone, "updatePhonesForContact is true - %1"},
                 {DetailKind::Website, "updateURLSForContact is true - %1"}};
    for (const auto &list : lists) {
        const int changed = updateDetailsForContact(person, *contact, list.kind);
        if (changed == 0)
            continue;
        if (list.kind == DetailKind::Address || result != RefreshChanged) {
            // The numbers 0, 1 and 2 of updateDetailsForContact are used directly as refresh
            // results, so they and the Refresh constants must be changed together. A later list
            // may replace an earlier result, except for RefreshChanged, which stays.
            result = changed;
            QDLogInfo(QString::fromLatin1(list.log).arg(person.guid()));
        }
    }
    if (person.guid().isEmpty()) {
        person.setGuid(Person::makePersonGUID());
        result = RefreshChanged;
    }
    const QString fullName = formattedFullName(*contact);
    // An empty full name is not taken over, so the contact does not lose the name it shows.
    if (!fullName.isEmpty() && fullName != person.compositeName()) {
        QDLogInfo(QStringLiteral("name for %1 changed").arg(person.guid()));
        person.setCompositeName(fullName);
        result = RefreshChanged;
    }
    for (const auto &[attribute, property] : personStringMap())
        if (checkAndUpdateStringProperty(person, attribute, *contact, property))
            result = RefreshChanged;
    // Inserted before the strings and the birthday are compared, since both need the object to be
    // there.
    if (!person.personinfo() && shouldCreatePersonInfoWithContact(contact)) {
        QDLogInfo(QStringLiteral("checkAndUpdateIfNameChanged: create new PersonInfo"));
        PersonInfo *info = insertPersonInfo(person);
        info->setValue(QStringLiteral("createdAt"), platform::core::Clock::now());
        result = RefreshChanged;
    }
    if (updateInfoStrings(person.personinfo(), *contact))
        result = RefreshChanged;
    const bool birthdayChanged = checkUpdateBirthdayPropertyWithContactDateComponent(person, contact->birthday());
    // Removing an emptied PersonInfo counts as a full change: this branch does not return, so the
    // display name is remade below.
    if (person.personinfo() && !doesPersonInfoHaveData(person)) {
        deletePersonInfo(person);
    } else if (result != RefreshChanged && !birthdayChanged) {
        // The mark moves to now only when details were created or deleted; a change in place or of
        // the picture alone leaves it.
        if (result == RefreshDetailsAddedOrRemoved)
            person.setRecordModifiedDate(platform::core::Clock::now());
        return result;
    }
    person.remakeDisplayName();
    return RefreshChanged;
}

// Loads the picture of a public contact from its store contact. Without an identifier the contact
// is first matched by display name and the identifier kept; if no match is found, it is marked so
// that the search is not repeated.
void VCardAddressBookBridge::loadReferenceImageForContactFramework(Person &person)
{
    if (person.dontReloadRecord() || person.isContactPrivate())
        return;
    const QString identifier = person.contactIdentifier();
    if (!identifier.isEmpty()) {
        const std::optional<Record> contact = m_book->recordForUniqueId(identifier);
        if (!contact) {
            QDLogInfo(QStringLiteral("loadImageRecord: contactIdentifier there but doesn't match ... %1")
                          .arg(person.guid()));
            // Cleared without searching in the same call: the next call finds no identifier and
            // then goes through the search by name.
            person.setContactIdentifier(QString());
            return;
        }
        const QByteArray thumbnail = thumbnailImageForContact(*contact);
        // The small picture is preferred, and the full one is used only when the card has no
        // thumbnail.
        person.setPersonImage(!thumbnail.isEmpty() ? thumbnail : fullImageForContact(*contact));
        return;
    }
    if (const std::optional<Record> match = findContactRecordByDisplayName(person)) {
        person.setContactIdentifier(match->uniqueId());
        if (const std::optional<Record> contact = m_book->recordForUniqueId(match->uniqueId()))
            person.setPersonImage(thumbnailImageForContact(*contact));
        return;
    }
    person.setDontReloadRecord(true);
}

// ---- A new store contact filled from a contact

void VCardAddressBookBridge::populatePersonDataIntoMutableContact(Person &person, Record &contact)
{
    // Sets every field, also the empty ones, whereas populateRecordWithPersonData leaves null
    // fields out.
    for (const auto &[attribute, property] : personStringMap())
        contact.setStringValue(property, person.value(attribute).toString());
    PersonInfo *info = person.personinfo();
    if (info && info->birthday().isValid()) {
        const QDate date = info->birthday().toLocalTime().date();
        contact.setBirthday(ab::PartialDate{date.year(), date.month(), date.day()});
    }
    for (const auto &[attribute, property] : infoStringMap())
        contact.setStringValue(property, info ? info->value(attribute).toString() : QString());
    for (DetailKind kind : {DetailKind::Phone, DetailKind::Email, DetailKind::Address, DetailKind::Website}) {
        const QList<Detail> details = detailsOf(person, kind);
        // A kind the contact has nothing of is skipped, so whatever the record has there stays.
        if (details.isEmpty())
            continue;
        // Starts from an empty list, so the contact's details replace the record's entries of this
        // kind. The new identifiers are not written back to the details.
        ab::MultiValue list;
        for (const Detail &d : details) {
            QVariant value = d.text();
            if (kind == DetailKind::Address) {
                auto *address = static_cast<PersonAddress *>(d.object);
                // All six parts are passed, also the empty ones, including the country code, which
                // the comparison strings leave out.
                QVariantMap map;
                map.insert(ab::address_key::City, address->city());
                map.insert(ab::address_key::Street, address->street());
                map.insert(ab::address_key::State, address->state());
                map.insert(ab::address_key::Country, address->country());
                map.insert(ab::address_key::CountryCode, address->countryCode());
                map.insert(ab::address_key::ZIP, address->zip());
                value = map;
            }
            list.add(value, d.label());
        }
        contact.setMultiValue(propertyFor(kind), list);
    }
    // Only a private contact keeps a full picture of its own to be passed on. Without a picture
    // object the record's image is left as it is.
    if (person.isContactPrivate())
        if (PersonImage *picture = person.fullimage())
            contact.setImageData(picture->dataFromImageReference());
}
