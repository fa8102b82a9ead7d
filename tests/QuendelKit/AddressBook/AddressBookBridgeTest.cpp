/*
 * Exercises the bridge that keeps the journal's contacts in step with the cards of an address
 * book, over real .vcf files in a temporary folder. Most tests save or write a card, import it
 * into a stored person, change one side and check what reaches the other. What ties the two
 * together is a card identifier kept for the person's object identifier, so several tests ask when
 * that link is made, kept or dropped. The book learns of files written behind its back only
 * through rescan(), and claims about cards are checked against the bytes on disk.
 */
#include "QuendelKit/AddressBook/VCardAddressBookBridge.h"
#include "QuendelKit/Entities/EntityStoreFixture.h"

#include "QuendelKit/Entities/Emails.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/PersonAddress.h"
#include "QuendelKit/Entities/PersonInfo.h"
#include "QuendelKit/Entities/PersonWebsite.h"
#include "QuendelKit/Entities/Phones.h"
#include "QuendelKit/Settings/QDAlertDisplay.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace quendel::test;
namespace ab = platform::contacts;
using Kind = PersonAddressBookBridge::DetailKind;

namespace {

class BridgeTest : public EntityStoreTest
{
protected:
    void SetUp() override
    {
        EntityStoreTest::SetUp();
        book = std::make_shared<ab::AddressBook>(folder.path() + QStringLiteral("/contacts"));
        // The book is loaded before the bridge is installed over it, so the bridge starts with a
        // usable default collection.
        ASSERT_TRUE(book->load());
        bridge = VCardAddressBookBridge::installFor(book);
    }
    void TearDown() override
    {
        // The installed bridge and the settings' contacts bridge are shared by the whole process,
        // so both are taken out before the store goes; otherwise the next test would work with
        // this one's book.
        PersonAddressBookBridge::install(nullptr);
        SharedSettingController::setContactsBridge(nullptr);
        EntityStoreTest::TearDown();
    }

    QString collection() const { return book->defaultCollectionPath(); }
    QByteArray cardFile(const QString &uid) const
    {
        QFile file(collection() + QLatin1Char('/') + uid + QStringLiteral(".vcf"));
        // A file that cannot be opened reads as empty, so a missing card shows up as missing text
        // in the checks.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The numbers on the card's phone lines (a bare search of the file would also find them in its
    // identifier or its time stamp).
    QStringList phonesOnCard(const QString &uid) const
    {
        QStringList numbers;
        for (const QByteArray &line : cardFile(uid).split('\n')) {
            // The number is what follows the last colon: "TEL;TYPE=CELL:111" gives "111". Trimming
            // removes the carriage return left over from splitting at the line feed.
            if (line.startsWith("TEL"))
                numbers << QString::fromUtf8(line.mid(line.lastIndexOf(':') + 1)).trimmed();
        }
        return numbers;
    }

    ab::ContactRecord saveRecord(const std::function<void(ab::ContactRecord &)> &fill)
    {
        ab::ContactRecord r;
        fill(r);
        book->setRecord(r);
        EXPECT_TRUE(book->save());
        // Looks the record up again after the save, so callers get what the book now holds, with
        // its modification date, instead of the draft.
        return *book->recordForUniqueId(r.uniqueId());
    }

    Person *importRecord(const ab::ContactRecord &record)
    {
        auto *person = insert<Person>();
        EXPECT_TRUE(bridge->updatePersonWithABRecord(*person, record));
        // The save gives the person its permanent object identifier. Links are stored under that
        // identifier, so the link has to be written again afterwards.
        EXPECT_TRUE(context->save());
        bridge->setMacUniqueIdentifier(*person, record.uniqueId()); // now under the saved identifier
        return person;
    }

public:
    // Public because the plain TEST for hashes, which does not derive from the fixture, uses it
    // too. Entries are added in the given order.
    static ab::MultiValue values(const QList<QPair<QString, QString>> &labelled)
    {
        ab::MultiValue mv;
        for (const auto &[label, value] : labelled)
            mv.add(value, label);
        return mv;
    }

protected:
    QTemporaryDir folder;
    std::shared_ptr<ab::AddressBook> book;
    std::shared_ptr<VCardAddressBookBridge> bridge;
};

// Phones as sorted "label=number" texts, so that comparisons do not depend on the order of the
// relationship. Phones deleted but not yet saved can still be in it and are left out.
QStringList phonesOf(const Person *person)
{
    QStringList out;
    for (Phones *p : person->phones())
        if (!p->isDeleted())
            out << p->label() + QLatin1Char('=') + p->phoneNumber();
    out.sort();
    return out;
}

} // namespace

TEST(AddressBookHash, GoldenValuesAndOrderIndependence)
{
    // Plain FNV-1a of no input is its non-zero offset basis, so giving 0 for null and empty text
    // is a rule of its own: an absent field then adds nothing to a record's hash.
    EXPECT_EQ(VCardAddressBookBridge::textHash(QString()), 0u);
    EXPECT_EQ(VCardAddressBookBridge::textHash(QStringLiteral("")), 0u);
    // FNV-1a 64 over UTF-16 code units: shared between devices, so it must never change.
    EXPECT_EQ(VCardAddressBookBridge::textHash(QStringLiteral("a")), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(VCardAddressBookBridge::textHash(QStringLiteral("foobar")), 0x85944171f73967e8ULL);

    ab::ContactRecord a;
    a.setStringValue(ab::property::FirstName, QStringLiteral("Ann"));
    a.setStringValue(ab::property::LastName, QStringLiteral("Lee"));
    a.setMultiValue(ab::property::Phone, BridgeTest::values({{"mobile", "1"}, {"work", "2"}}));
    ab::ContactRecord b;
    b.setStringValue(ab::property::FirstName, QStringLiteral("Lee")); // names exchanged
    b.setStringValue(ab::property::LastName, QStringLiteral("Ann"));
    b.setMultiValue(ab::property::Phone, BridgeTest::values({{"work", "2"}, {"mobile", "1"}}));
    // The hash covers which texts are present, not which field holds them or in what order, so Ann
    // Lee and Lee Ann with the same phones come out equal.
    EXPECT_EQ(VCardAddressBookBridge::customHashForABRecord(a), VCardAddressBookBridge::customHashForABRecord(b));
    EXPECT_EQ(VCardAddressBookBridge::customHashForABRecord(ab::ContactRecord()), 0u);
    ab::ContactRecord twice = a;
    // The entry "x"/"9" is there twice and cancels itself out, as it does when parts are joined by
    // exclusive or: v ^ v is 0.
    twice.setMultiValue(ab::property::Phone, BridgeTest::values({{"mobile", "1"}, {"work", "2"}, {"x", "9"}, {"x", "9"}}));
    EXPECT_EQ(VCardAddressBookBridge::customHashForABRecord(twice), VCardAddressBookBridge::customHashForABRecord(a));
}

TEST_F(BridgeTest, ImportCopiesEverythingAndThePersonHashesLikeItsRecord)
{
    const ab::ContactRecord record = saveRecord([](ab::ContactRecord &r) {
        r.setStringValue(ab::property::FirstName, QStringLiteral("Ada"));
        r.setStringValue(ab::property::LastName, QStringLiteral("Lovelace"));
        r.setStringValue(ab::property::Organization, QStringLiteral("Engines"));
        r.setStringValue(ab::property::Note, QStringLiteral("note"));
        r.setStringValue(ab::property::Nickname, QStringLiteral("Countess"));
        r.setStringValue(ab::property::JobTitle, QStringLiteral("Analyst"));
        // The year is 0, so only the month is looked at after the import.
        r.setBirthday(ab::PartialDate{0, 12, 10});
        r.setMultiValue(ab::property::Phone, BridgeTest::values({{"mobile", "+44 1"}, {"my label", "2"}}));
        r.setMultiValue(ab::property::Email, BridgeTest::values({{"work", "ada@example.com"}}));
        r.setMultiValue(ab::property::URLs, BridgeTest::values({{"home page", "https://ada.example"}}));
        ab::MultiValue addresses;
        addresses.add(QVariantMap{{ab::address_key::Street, "1 Main St"}, {ab::address_key::City, "London"}},
                      QStringLiteral("home"));
        r.setMultiValue(ab::property::Address, addresses);
    });
    Person *person = importRecord(record);
    EXPECT_EQ(person->firstName(), QStringLiteral("Ada"));
    EXPECT_EQ(person->companyName(), QStringLiteral("Engines"));
    EXPECT_FALSE(person->isContactPrivate());
    EXPECT_EQ(phonesOf(person), (QStringList{"mobile=+44 1", "my label=2"}));
    ASSERT_EQ(person->addresses().size(), 1);
    EXPECT_EQ(person->addresses().first()->city(), QStringLiteral("London"));
    ASSERT_NE(person->personinfo(), nullptr);
    EXPECT_EQ(person->personinfo()->nickname(), QStringLiteral("Countess"));
    EXPECT_EQ(person->personinfo()->birthday().date().month(), 12);
    EXPECT_EQ(bridge->macUniqueIdentifier(*person), record.uniqueId());
    // The person keeps the card's own modification date, which later lets the change check tell
    // whether the card has moved on.
    EXPECT_EQ(person->recordModifiedDate(), record.modificationDate());
    // The two functions read different models, the stored person and the card record. Equal
    // results show that the import kept everything the hash covers, so a fresh import does not
    // look like a change.
    EXPECT_EQ(VCardAddressBookBridge::customHashForPerson(*person), VCardAddressBookBridge::customHashForABRecord(record));
    // Without a record there is nothing to copy, and the update says so with false.
    EXPECT_FALSE(bridge->updatePersonWithABRecord(*insert<Person>(), std::nullopt));
}

TEST_F(BridgeTest, OneWordNameRule)
{
    const ab::ContactRecord onlyEmail = saveRecord([](ab::ContactRecord &r) {
        r.setMultiValue(ab::property::Email, BridgeTest::values({{"home", "solo@example.com"}}));
    });
    Person *person = insert<Person>();
    ASSERT_TRUE(bridge->updatePersonWithABRecord(*person, onlyEmail));
    // A card with neither a name nor a company still needs something to show, so its e-mail
    // address becomes the first name and the last name stays empty.
    EXPECT_EQ(person->firstName(), QStringLiteral("solo@example.com"));
    EXPECT_TRUE(person->lastName().isEmpty());
}

// The reconciliation table: identifiers first, then values, leftovers reused, the rest deleted.
TEST_F(BridgeTest, ReconciliationTable)
{
    struct Case
    {
        const char *name;
        QList<QPair<QString, QString>> before;        // the contact's phones (label, number) from a first import
        std::function<void(ab::MultiValue &)> change; // then the record changes
        QStringList after;
        bool changed;
    };
    const QList<Case> cases = {
        {"new value under the same identifier", {{"mobile", "1"}},
         [](ab::MultiValue &mv) { mv.replaceValue(0, QStringLiteral("9")); }, {"mobile=9"}, true},
        {"relabelled", {{"mobile", "1"}}, [](ab::MultiValue &mv) { mv.replaceLabel(0, QStringLiteral("work")); },
         {"work=1"}, true},
        {"one more", {{"mobile", "1"}}, [](ab::MultiValue &mv) { mv.add(QStringLiteral("2"), QStringLiteral("home")); },
         {"home=2", "mobile=1"}, true},
        {"all gone", {{"mobile", "1"}, {"home", "2"}}, [](ab::MultiValue &mv) { mv.entries.clear(); }, {}, true},
        {"unchanged", {{"mobile", "1"}, {"home", "2"}}, [](ab::MultiValue &) {}, {"home=2", "mobile=1"}, false},
        {"recreated entry reuses the leftover", {{"mobile", "1"}},
         [](ab::MultiValue &mv) {
             // Clearing drops the old identifier, and the new entry shares neither value nor label
             // with the old one. Only the last rule applies: the phone object left without a
             // partner takes over the new entry.
             mv.entries.clear();
             mv.add(QStringLiteral("7"), QStringLiteral("work"));
         },
         {"work=7"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ab::ContactRecord record = saveRecord([&](ab::ContactRecord &r) {
            // The case's name doubles as the contact's first name, which keeps the cards of the
            // table apart.
            r.setStringValue(ab::property::FirstName, QString::fromLatin1(c.name));
            r.setMultiValue(ab::property::Phone, values(c.before));
        });
        Person *person = importRecord(record);
        const qsizetype countBefore = person->phones().size();
        // The copy carries the identifiers given to the entries when the record was made.
        // Replacing a value or a label keeps them, so the bridge can match the changed entry to
        // its phone.
        ab::MultiValue mv = record.multiValue(ab::property::Phone);
        c.change(mv);
        record.setMultiValue(ab::property::Phone, mv);
        // The changed record is handed over directly and never put back into the book. The result
        // tells whether anything on the contact changed, and it must be false for the unchanged
        // case.
        EXPECT_EQ(bridge->updateDetailsOnFile(*person, record, Kind::Phone), c.changed);
        EXPECT_EQ(phonesOf(person), c.after);
        if (QString::fromLatin1(c.name).startsWith(QLatin1String("recreated"))) {
            // Still one phone: the old object was refilled. Deleting it and inserting another
            // would give the same text but lose the object that other data may point to.
            EXPECT_EQ(person->phones().size(), countBefore);
        }
    }
}

TEST_F(BridgeTest, NoneAndEmptyLabelsAreOne)
{
    ab::ContactRecord record = saveRecord([&](ab::ContactRecord &r) {
        r.setStringValue(ab::property::FirstName, QStringLiteral("L"));
        r.setMultiValue(ab::property::Phone, values({{"", "1"}}));
    });
    Person *person = importRecord(record);
    // "None" on the contact and an empty label on the card mean the same, so this is no
    // difference, and the contact's spelling is left alone.
    person->phones().first()->setLabel(QStringLiteral("None"));
    EXPECT_FALSE(bridge->updateDetailsOnFile(*person, record, Kind::Phone));
    EXPECT_EQ(person->phones().first()->label(), QStringLiteral("None"));
}

// Edits in the journal reach the card file; another program's edit of the card reaches the contact.
TEST_F(BridgeTest, EditsTravelBothWays)
{
    const ab::ContactRecord record = saveRecord([&](ab::ContactRecord &r) {
        r.setStringValue(ab::property::FirstName, QStringLiteral("Both"));
        r.setMultiValue(ab::property::Phone, values({{"mobile", "111"}}));
        r.setMultiValue(ab::property::Email, values({{"work", "old@example.com"}}));
        r.setModificationDate(QDateTime::fromSecsSinceEpoch(1000, Qt::UTC));
    });
    Person *person = importRecord(record);
    Phones *phone = person->phones().first();
    // Taken before the change, because the bridge is also told the number the card still shows.
    const QString previous = phone->phoneNumber();
    phone->setPhoneNumber(QStringLiteral("222"));
    EXPECT_TRUE(bridge->updatePersonPhoneInAddressBook(*person, *phone, previous));
    EXPECT_TRUE(phonesOnCard(record.uniqueId()).contains(QStringLiteral("222")));
    EXPECT_FALSE(phonesOnCard(record.uniqueId()).contains(QStringLiteral("111")));

    // No bridge call is made here: adding a phone to the contact writes the card through the
    // installed bridge, and the new card entry's identifier comes back into the phone.
    Phones *added = person->addPhoneNumberWithNumber(QStringLiteral("333"), QStringLiteral("home"), context.get());
    ASSERT_NE(added, nullptr);
    EXPECT_TRUE(phonesOnCard(record.uniqueId()).contains(QStringLiteral("333")));
    EXPECT_FALSE(added->localIdentifier().isEmpty());
    EXPECT_TRUE(bridge->setRecordProperty(*person, address_book::NoteProperty, QStringLiteral("a note")));
    EXPECT_TRUE(cardFile(record.uniqueId()).contains("NOTE:a note"));
    EXPECT_TRUE(bridge->deletePersonPhoneFromAddressBook(*person, *added));
    EXPECT_FALSE(phonesOnCard(record.uniqueId()).contains(QStringLiteral("333")));
    ASSERT_TRUE(context->save());

    // Another program changes the e-mail.
    QByteArray data = cardFile(record.uniqueId());
    data.replace("old@example.com", "new@example.com");
    // The card's time stamp moves to the end of 2099, so the card is the newer side whatever the
    // clock says during the test. The same instant is expected below as the person's recorded
    // date.
    data.replace(QRegularExpression(QStringLiteral("REV:[0-9TZ]+")).match(QString::fromUtf8(data)).captured().toUtf8(),
                 "REV:20991231T000000Z");
    QFile file(collection() + QLatin1Char('/') + record.uniqueId() + QStringLiteral(".vcf"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
    file.close();
    // The file was changed behind the book's back, so without the rescan the lookup would still
    // give the old e-mail.
    book->rescan();
    EXPECT_TRUE(bridge->checkAndUpdateContactInfo(*person));
    ASSERT_EQ(person->emails().size(), 1);
    EXPECT_EQ(person->emails().first()->emailAddress(), QStringLiteral("new@example.com"));
    EXPECT_EQ(person->recordModifiedDate(), QDateTime(QDate(2099, 12, 31), QTime(0, 0), Qt::UTC));
    // Nothing newer: nothing copied.
    EXPECT_FALSE(bridge->checkAndUpdateContactInfo(*person));
}

// The journal's contact is saved before its record exists; the record carries the split composite name.
TEST_F(BridgeTest, RecordCreatedAfterTheSaveWithTheSplitName)
{
    auto *person = insert<Person>();
    // Only the composite name is set. The record must show it split at the space, Grace as first
    // name and Hopper as last name.
    person->setCompositeName(QStringLiteral("Grace Hopper"));
    person->addPhoneNumberWithNumber(QStringLiteral("555"), QStringLiteral("work"), context.get());
    ASSERT_TRUE(bridge->createABPersonRecord(*person, true, true));
    // A permanent identifier shows that the person was saved on the way, which the link needs
    // because it is stored under that identifier.
    EXPECT_FALSE(person->objectID().isTemporaryID());
    const QString id = bridge->macUniqueIdentifier(*person);
    ASSERT_FALSE(id.isEmpty());
    const auto record = book->recordForUniqueId(id);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->stringValue(ab::property::FirstName), QStringLiteral("Grace"));
    EXPECT_EQ(record->stringValue(ab::property::LastName), QStringLiteral("Hopper"));
    // The identifier of the card's phone entry is written back to the journal's phone, so a later
    // edit of either side finds its partner.
    EXPECT_EQ(record->multiValue(ab::property::Phone).entries.value(0).identifier,
              person->phones().first()->localIdentifier());
    // Links and identifiers set after the first save are stored as well; nothing is left pending
    // for the caller.
    EXPECT_FALSE(context->hasChanges());
}

TEST_F(BridgeTest, FailedAddressBookSaveLeavesTheContactUnlinked)
{
    auto *person = insert<Person>();
    person->setFirstName(QStringLiteral("Nowhere"));
    // The person is already saved, so a failure below can only come from the address book's side.
    ASSERT_TRUE(context->save());
    // A plain file where the collection folder was: nothing can be written there.
    const QString path = collection();
    ASSERT_TRUE(QDir(path).removeRecursively());
    // A file now has the folder's name, so no card file can be created beneath it and the book's
    // save fails.
    QFile blocker(path);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const bool created = bridge->createABPersonRecord(*person, true, true);
    EXPECT_FALSE(created);
    // A link is made only for a card that was really written; one left here would point to a card
    // that does not exist.
    EXPECT_TRUE(bridge->macUniqueIdentifier(*person).isEmpty());
    // The refused record must not stay queued in the book, or a later save would write a card that
    // no contact is linked to.
    EXPECT_FALSE(book->hasUnsavedChanges());
}

TEST_F(BridgeTest, ConvertingToPrivateKeepsThePictureAndRemovesTheRecord)
{
    const QByteArray png = QByteArray::fromBase64(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==");
    const ab::ContactRecord record = saveRecord([&](ab::ContactRecord &r) {
        r.setStringValue(ab::property::FirstName, QStringLiteral("Pic"));
        r.setImageData(png);
    });
    Person *person = importRecord(record);
    // The picture lives on the card, so it has to be copied into the person before the record is
    // removed.
    ASSERT_TRUE(bridge->convertContactToPrivate(*person));
    EXPECT_TRUE(person->isContactPrivate());
    EXPECT_EQ(person->privateImage().toByteArray(), png);
    EXPECT_FALSE(book->recordForUniqueId(record.uniqueId()).has_value());
    EXPECT_TRUE(bridge->macUniqueIdentifier(*person).isEmpty());
    // The second call has no record left to take over; it answers false and changes nothing.
    EXPECT_FALSE(bridge->convertContactToPrivate(*person)); // already private
    ASSERT_TRUE(bridge->convertContactToPublic(*person));
    // Going public makes a record again, so the identifier is asked for anew instead of reusing
    // the one from the removed card.
    const auto back = book->recordForUniqueId(bridge->macUniqueIdentifier(*person));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->imageData(), png);
}

// The start's refresh looks at every contact on a context of its own while an import, on the window's, links
// the same contacts to the cards it has just written. A refresh that finds nothing for the card it read must
// not take away a link made meanwhile.
TEST_F(BridgeTest, ALookupThatFindsNoCardLeavesALinkMadeMeanwhileOrToACardStillToCome)
{
    auto *person = insert<Person>();
    person->setFirstName(QStringLiteral("Nobody Known"));
    ASSERT_TRUE(context->save());
    SharedSettingController &settings = SharedSettingController::sharedSettings();
    // Linked through the bridge, so this person object now carries the old card's identifier while
    // the settings are about to be given another.
    bridge->setMacUniqueIdentifier(*person, QStringLiteral("CARD-GONE-LONG-AGO"));
    // What another context's bridge does for the same contact: this object's view is now out of date.
    settings.setContactReferenceID(QStringLiteral("CARD-JUST-WRITTEN"), person->objectID());

    EXPECT_FALSE(bridge->abRecordPerson(*person).has_value());
    // The lookup searched for the old card and found none, but it may drop only the link it looked
    // up. The settings hold a different one by now, so that one stays.
    EXPECT_EQ(settings.contactReferenceIDForObjectID(person->objectID()), QStringLiteral("CARD-JUST-WRITTEN"));

    // A card an import has linked and is still to write is not a card that was deleted.
    auto *imported = insert<Person>();
    imported->setFirstName(QStringLiteral("Nobody Imported"));
    ASSERT_TRUE(context->save());
    // Announced before the link is made, so no lookup can see the link while its card still counts
    // as deleted.
    bridge->announceCardsComing({QStringLiteral("CARD-STILL-TO-COME")});
    bridge->setMacUniqueIdentifier(*imported, QStringLiteral("CARD-STILL-TO-COME"));
    EXPECT_FALSE(bridge->abRecordPerson(*imported).has_value());
    EXPECT_EQ(settings.contactReferenceIDForObjectID(imported->objectID()), QStringLiteral("CARD-STILL-TO-COME"));
    // Withdraws the announcement; from here on a missing card of that identifier would again count
    // as gone.
    bridge->cardsNoLongerComing({QStringLiteral("CARD-STILL-TO-COME")});

    // With nothing made meanwhile, a card that is gone is still forgotten.
    auto *other = insert<Person>();
    other->setFirstName(QStringLiteral("Nobody Else"));
    ASSERT_TRUE(context->save());
    bridge->setMacUniqueIdentifier(*other, QStringLiteral("ANOTHER-CARD-GONE"));
    EXPECT_FALSE(bridge->abRecordPerson(*other).has_value());
    // Here the stored link is the very one looked up and no card was announced for it, so it is
    // removed.
    EXPECT_TRUE(settings.contactReferenceIDForObjectID(other->objectID()).isEmpty());
}

TEST_F(BridgeTest, LookupByNameThenByPhoneThenGivesUp)
{
    saveRecord([&](ab::ContactRecord &r) {
        r.setStringValue(ab::property::FirstName, QStringLiteral("Sam"));
        r.setMultiValue(ab::property::Phone, values({{"mobile", "+1 (555) 123"}}));
    });
    saveRecord([&](ab::ContactRecord &r) { r.setStringValue(ab::property::FirstName, QStringLiteral("Sam")); });
    auto *byPhone = insert<Person>();
    // Neither card is called Samuel, so the name gives no match. The phone number equals the one
    // on the first Sam's card and decides it.
    byPhone->setFirstName(QStringLiteral("Samuel"));
    byPhone->addPhoneNumberWithNumber(QStringLiteral("+1 (555) 123"), QStringLiteral("mobile"), context.get());
    auto *nobody = insert<Person>();
    nobody->setFirstName(QStringLiteral("Nobody"));
    ASSERT_TRUE(context->save());
    EXPECT_TRUE(bridge->abRecordPerson(*byPhone).has_value());
    EXPECT_FALSE(bridge->abRecordPerson(*nobody).has_value());
    // After a search that found nothing the person is marked, which spares the lookup from
    // searching again for a contact without a card.
    EXPECT_TRUE(nobody->dontReloadRecord());
    const auto companies = book->search({VCardAddressBookBridge::searchForCompanies()});
    EXPECT_TRUE(companies.isEmpty());
}

// Another program's edit reaches the linked contact whether or not it moved REV forward.
TEST_F(BridgeTest, AnEditByAnotherProgramIsTakenWithoutANewerRev)
{
    struct Case
    {
        const char *what;
        QByteArray card;
    };
    const QList<Case> cases = {
        {"REV left as it was", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:rev-kept\r\nN:Kay;Kim;;;\r\nFN:Kim Kay\r\n"
                               "EMAIL;TYPE=work:old@example.com\r\nREV:20240301T102030Z\r\nEND:VCARD\r\n"},
        {"no REV", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:rev-none\r\nN:Kay;Kim;;;\r\nFN:Kim Kay\r\n"
                   "EMAIL;TYPE=work:old@example.com\r\nEND:VCARD\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Skips the four characters of "UID:" and takes eight, the length of both "rev-kept" and
        // "rev-none".
        const QString uid = QString::fromUtf8(c.card.mid(c.card.indexOf("UID:") + 4, 8));
        const QString path = collection() + QLatin1Char('/') + uid + QStringLiteral(".vcf");
        // Opens for writing only, which empties the file first, so the card is replaced as a
        // whole.
        const auto write = [&](const QByteArray &data) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(data);
        };
        write(c.card);
        book->rescan();
        ASSERT_TRUE(book->recordForUniqueId(uid).has_value());
        Person *person = importRecord(*book->recordForUniqueId(uid));
        bridge->checkAndUpdateContactInfo(*person); // stores what the import left unsaved
        ASSERT_EQ(person->emails().size(), 1);
        EXPECT_EQ(person->emails().first()->emailAddress(), QStringLiteral("old@example.com"));

        QByteArray edited = c.card;
        edited.replace("old@example.com", "new@example.com");
        // Only the address differs; REV is the same as before or still absent. A check that
        // compared time stamps alone would see nothing new.
        write(edited);
        book->rescan();
        EXPECT_TRUE(bridge->checkAndUpdateContactInfo(*person));
        ASSERT_EQ(person->emails().size(), 1);
        EXPECT_EQ(person->emails().first()->emailAddress(), QStringLiteral("new@example.com"));
        // Taking the change writes nothing into the other program's file.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // The same bytes as written: the bridge copied from the card and added neither a REV nor a
        // changed line of its own.
        EXPECT_EQ(file.readAll(), edited);
    }
}

// A card that still says what its contact says is never written by the change check, however much later the
// contact was saved: what the import made of the card (names from the formatted name, localized labels, empty
// address parts) reads as the card, and a birthday only the card holds stays on it.
TEST_F(BridgeTest, ACardThatAgreesWithItsLaterContactIsLeftAsItIs)
{
    struct Case
    {
        const char *what;
        QByteArray card;
        std::function<void(Person &)> change; // what the contact changed since, nothing the card shows
    };
    const QList<Case> cases = {
        {"formatted name only", "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:agree-fn\r\nFN:Gwen Green\r\nEND:VCARD\r\n", {}},
        {"labels, order and empty address parts",
         "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:agree-labels\r\nN:Kay;Kim;;;\r\nFN:Kim Kay\r\n"
         "TEL;TYPE=CELL:+1 555 0102\r\nTEL;TYPE=HOME:+1 555 0101\r\nTEL:+1 555 0103\r\n"
         "EMAIL;TYPE=INTERNET,WORK:kim@example.com\r\nADR;TYPE=HOME:;;1 Main St;Springfield;;;\r\n"
         "URL:https://example.com\r\nNOTE:met in Oslo\r\nREV:20240301T102030Z\r\nEND:VCARD\r\n",
         {}},
        {"a birthday the contact dropped",
         "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:agree-bday\r\nN:Ode;Ola;;;\r\nFN:Ola Ode\r\nBDAY:1980-04-05\r\n"
         "NICKNAME:Oli\r\nEND:VCARD\r\n",
         [](Person &person) {
             ASSERT_NE(person.personinfo(), nullptr);
             // The contact loses a birthday that the card still shows. This must not count as an
             // edit to carry over, so the BDAY line stays.
             person.personinfo()->setBirthday(QDateTime());
         }},
        {"a company", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:agree-org\r\nN:;;;;\r\nFN:Keller AG\r\nORG:Keller AG\r\n"
                      "X-ABShowAs:COMPANY\r\nEND:VCARD\r\n",
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The identifiers differ in length here, so it is read up to the carriage return:
        // "agree-fn", "agree-labels" and so on.
        const QString uid = QString::fromUtf8(c.card.mid(c.card.indexOf("UID:") + 4).split('\r').first());
        const QString path = collection() + QLatin1Char('/') + uid + QStringLiteral(".vcf");
        {
            // The block closes the file, which flushes it, before the book scans the folder.
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.card);
        }
        book->rescan();
        const std::optional<ab::ContactRecord> record = book->recordForUniqueId(uid);
        ASSERT_TRUE(record.has_value());
        // Puts the test clock a minute after the card's date, so everything saved from here on is
        // later than the card. If being later were enough to write, the card would be rewritten.
        clock->set(record->modificationDate().addSecs(60));
        Person *person = importRecord(*record);
        if (c.change)
            c.change(*person);
        ASSERT_TRUE(context->save());

        EXPECT_FALSE(bridge->checkAndUpdateContactInfo(*person)) << "the contact is the later side";
        // The comparison itself must not touch the contact either, or every check would leave
        // something to save.
        EXPECT_FALSE(person->hasChanges());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), c.card);
    }
}

// A card named by its formatted name alone (FN without N, as version 4.0 allows) is imported under it.
TEST_F(BridgeTest, ACardWithAFormattedNameOnlyIsImportedUnderIt)
{
    struct Case
    {
        QByteArray fn;
        QString first, last;
    };
    const QList<Case> cases = {
        {"Gwen Green", QStringLiteral("Gwen"), QStringLiteral("Green")},
        {"\xed\x99\x8d\xea\xb8\xb8\xeb\x8f\x99", QString::fromUtf8("\xed\x99\x8d\xea\xb8\xb8\xeb\x8f\x99"), QString()},
    };
    // "Gwen Green" is split at its space. The second name has none, so all of it becomes the first
    // name and the last name stays empty; splitting it any other way would need a guess.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fn.constData());
        // Parsed straight from text and never put into the book: the import needs only the record,
        // not a file.
        const ab::ContactRecord record = ab::ContactRecord::fromVCard(
            ab::VCardCodec::read("BEGIN:VCARD\r\nVERSION:4.0\r\nUID:fn-only\r\nFN:" + c.fn + "\r\nEND:VCARD\r\n").value(0));
        Person *person = insert<Person>();
        ASSERT_TRUE(bridge->updatePersonWithABRecord(*person, record));
        EXPECT_EQ(person->firstName(), c.first);
        // A null last name and an empty one both count as none here.
        EXPECT_EQ(person->lastName().isNull() ? QString() : person->lastName(), c.last);
        EXPECT_EQ(person->displayName(), QString::fromUtf8(c.fn));
    }
}

// A link to a card the book has not read yet (written by a background import a moment ago) stays; a link to a
// card that is gone is dropped, by both lookups.
TEST_F(BridgeTest, ALinkToACardNotReadYetStaysAndALinkToAGoneCardIsDropped)
{
    struct Case
    {
        const char *name;
        bool cardOnDisk;
        bool throughLoadRecordID;
    };
    const Case cases[] = {
        {"card on disk, record lookup", true, false},
        {"card on disk, identifier load", true, true},
        {"card gone, record lookup", false, false},
        {"card gone, identifier load", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto *person = insert<Person>();
        person->setFirstName(QStringLiteral("Wren"));
        // The flag becomes part of the name, "Ashby1" with a card and "Ashby0" without. The rows
        // whose card is gone therefore cannot find the earlier rows' cards by name.
        person->setLastName(QStringLiteral("Ashby%1").arg(c.cardOnDisk));
        ASSERT_TRUE(context->save());
        ab::ContactRecord card;
        card.setStringValue(ab::property::LastName, person->lastName());
        if (c.cardOnDisk) {
            // Written through another book over the same folder: this one has not read it.
            ab::AddressBook other(book->rootPath());
            other.setRecord(card, collection());
            ASSERT_TRUE(other.save());
            // Makes sure the case is the intended one: the file is on disk, but this book does not
            // know it yet.
            ASSERT_FALSE(book->recordForUniqueId(card.uniqueId()).has_value());
        }
        bridge->setMacUniqueIdentifier(*person, card.uniqueId());
        // Empties the identifier kept on the person object, so the lookup has to go by the stored
        // link.
        person->setMacUniqueIdentifierCache(std::nullopt);
        if (c.throughLoadRecordID)
            bridge->loadRecordID(*person);
        else
            (void)bridge->abRecordPerson(*person);
        // With the card on disk the link survives although the book had not read it; without a
        // file the identifier comes back empty, whichever of the two lookups ran.
        EXPECT_EQ(bridge->macUniqueIdentifier(*person), c.cardOnDisk ? card.uniqueId() : QString());
    }
}

namespace {

// What the kit asked to show, in order.
class KeptAlerts : public QDAlertDisplay
{
public:
    // Data errors are ignored, so the list holds only titled alerts, each kept as "title |
    // message".
    void showCoreDataError(const QString &, const platform::core::QDError &) override {}
    void showAlertWithTitle(const QString &title, const QString &message) override { shown << title + QStringLiteral(" | ") + message; }
    QStringList shown;
};

} // namespace

// A card that cannot be read whole (a stray byte after its first END:VCARD) refuses every write. Each kind of
// edit of its contact tells the user, by the card's file name, that the change did not reach the address book,
// and the file stays byte for byte.
TEST_F(BridgeTest, AnEditThatADamagedCardRefusesIsToldByTheCardsFileNameAndTheCardStays)
{
    const QString path = collection() + QStringLiteral("/x1.vcf");
    // The byte after the first END:VCARD spoils that line, and more text follows. What comes
    // before it can still be read, so the card gives a record to import, yet writing that record
    // back could lose the rest.
    const QByteArray damaged = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:x1\r\nN:Doe;Jane;;;\r\nFN:Jane Doe\r\n"
                               "TEL;TYPE=CELL:111\r\nEND:VCARD\xE4\r\nNOTE:after\r\nEND:VCARD\r\n";
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(damaged);
    }
    book->rescan();
    const std::optional<ab::ContactRecord> record = book->recordForUniqueId(QStringLiteral("x1"));
    ASSERT_TRUE(record.has_value());
    Person *person = importRecord(*record);
    ASSERT_EQ(person->phones().size(), 1);
    auto alerts = std::make_shared<KeptAlerts>();
    // Replaces the process-wide alert display for this test; it is taken out again at the end.
    QDAlertDisplay::setSharedAlert(alerts);

    struct Case
    {
        const char *edit;
        std::function<bool()> write;
    };
    const Case cases[] = {
        {"company", [&] { return bridge->setRecordProperty(*person, address_book::OrganizationProperty, QStringLiteral("Acme")); }},
        {"note", [&] { return bridge->setRecordProperty(*person, address_book::NoteProperty, QStringLiteral("new note")); }},
        {"birthday", [&] { return bridge->setRecordProperty(*person, address_book::BirthdayProperty,
                                                            QDateTime(QDate(1990, 3, 3), QTime(12, 0), Qt::UTC)); }},
        {"new phone", [&] {
             Phones *phone = person->addPhoneNumberWithNumber(QStringLiteral("222"), QStringLiteral("home"), context.get());
             // Adding the phone to the journal can succeed although the card refuses it, so
             // success is judged by whether the number is on the card.
             return phone && phonesOnCard(QStringLiteral("x1")).contains(QStringLiteral("222"));
         }},
        {"changed phone", [&] {
             Phones *phone = person->phones().first();
             // The old number is kept before the change because the bridge is told both the phone
             // and its previous number.
             const QString previous = phone->phoneNumber();
             phone->setPhoneNumber(QStringLiteral("333"));
             return bridge->updatePersonPhoneInAddressBook(*person, *phone, previous);
         }},
        {"rewrite after a restore", [&] { return bridge->rewriteABRecordWithPersonData(*person); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.edit);
        alerts->shown.clear();
        EXPECT_FALSE(c.write());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), damaged);
        // A refused change is not kept for later; otherwise each further save of the book would
        // run into the same card again.
        EXPECT_FALSE(book->hasUnsavedChanges());
        // Told once the write has returned, not inside it.
        EXPECT_TRUE(alerts->shown.isEmpty());
        // The alert is queued, so the event loop has to run before it appears.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !alerts->shown.isEmpty(); }, 2000));
        ASSERT_EQ(alerts->shown.size(), 1) << alerts->shown.join(QLatin1Char('\n')).toStdString();
        const QString shown = alerts->shown.first();
        EXPECT_TRUE(shown.startsWith(VCardAddressBookBridge::ChangeNotSavedAlertTitle));
        // The alert names the file in curly quotes, and the next checks ask for the contact's name
        // too, so the user can tell both which card to mend and whose data is affected.
        EXPECT_TRUE(shown.contains(QStringLiteral("\u201cx1.vcf\u201d"))) << shown.toStdString();
        EXPECT_TRUE(shown.contains(QStringLiteral("Jane Doe"))) << shown.toStdString();
        EXPECT_TRUE(shown.contains(QStringLiteral("did not reach"))) << shown.toStdString();
    }

    // Two fields of one edit refused by the same card make one alert.
    alerts->shown.clear();
    EXPECT_FALSE(bridge->setRecordProperty(*person, address_book::OrganizationProperty, QStringLiteral("Other")));
    // The second refusal comes before the event loop has run, so the alert for the first is still
    // waiting and covers both.
    EXPECT_FALSE(bridge->setRecordProperty(*person, address_book::NoteProperty, QStringLiteral("other note")));
    // A fixed wait instead of one that stops at the first alert, so that a second alert would have
    // time to appear and be counted.
    QTest::qWait(50);
    EXPECT_EQ(alerts->shown.size(), 1);
    // The display is shared by the process, so later tests must not go on reporting to this one's
    // list.
    QDAlertDisplay::setSharedAlert(nullptr);
}
