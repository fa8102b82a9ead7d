/*
 * Follows a contact from insertion to deletion: when it gets its guid, how it is found and cloned,
 * and what is kept about it outside the store. The settings hold its system identifier by object
 * ID, and the image cache holds its picture by the text of that ID's URI. Both want a permanent
 * ID, so the tests save before relying on them and treat the unsaved contact as a case of its own.
 * Second contexts supply another object for the same contact, which separates what sits on one
 * object from what is shared.
 */
#include "QuendelKit/Entities/EntityStoreFixture.h"
#include "support/Pictures.h"

#include "QuendelKit/Entities/PersonAddressBookBridge.h"
#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include <QBuffer>
#include <QImage>
#include <QRegularExpression>

#include <gtest/gtest.h>

using platform::store::ContextPtr;
using platform::store::ManagedObjectContext;
using quendel::test::CapturingLogger;
using quendel::test::EntityStoreTest;

namespace {

// Upper-case hexadecimal digits in groups of 8, 4, 4, 4 and 12, anchored at both ends, so a
// lower-case guid does not match.
const QRegularExpression guidPattern(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));

class PersonLifecycleTest : public EntityStoreTest
{
protected:
    ContextPtr childOf(const ContextPtr &parent)
    {
        auto child = ManagedObjectContext::create(ManagedObjectContext::ConcurrencyType::MainQueue);
        child->setParentContext(parent);
        return child;
    }

    // Reads one text from each object through a pointer to a const getter. The result is sorted so
    // that the order of a relationship does not matter, and expected lists therefore have to be
    // written in sorted order.
    template <typename T> static QStringList texts(const QList<T *> &objects, QString (T::*read)() const)
    {
        QStringList values;
        for (const T *object : objects)
            values.append((object->*read)());
        values.sort();
        return values;
    }
};

} // namespace

// The context decides: a contact inserted in the fixture's own context gets a guid at once, while
// one in a child context, or in a context bearing the migration destination's name, starts with
// none.
TEST_F(PersonLifecycleTest, OnlyARootContextGivesANewContactItsGuid)
{
    Person *inMain = insert<Person>();
    EXPECT_TRUE(guidPattern.match(inMain->guid()).hasMatch()) << inMain->guid().toStdString();
    EXPECT_TRUE(guidPattern.match(Person::makePersonGUID()).hasMatch());
    EXPECT_NE(Person::makePersonGUID(), Person::makePersonGUID());

    ContextPtr editor = childOf(context);
    Person *draft = insert<Person>(editor);
    EXPECT_TRUE(draft->guid().isEmpty()) << "its creator names it";

    ContextPtr copyDestination = newContext(NSManagedObjectQDBase::MigrateStoreDestinationContextName);
    Person *copied = insert<Person>(copyDestination);
    EXPECT_TRUE(copied->guid().isEmpty()) << "a copied contact keeps the guid it is given";
}

TEST_F(PersonLifecycleTest, ContactsAreFoundByTheirExactGuid)
{
    Person *ann = insert<Person>();
    ann->setGuid(QStringLiteral("6F1C9B2E-0000-4000-8000-00000000A001"));
    Person *bob = insert<Person>();
    bob->setGuid(QStringLiteral("6F1C9B2E-0000-4000-8000-00000000B002"));
    save(context);

    EXPECT_EQ(Person::getContactByGUID(QStringLiteral("6F1C9B2E-0000-4000-8000-00000000B002"), context.get()), bob);
    EXPECT_EQ(Person::getContactByGUID(QStringLiteral("6F1C9B2E-0000-4000-8000-00000000A001"), context.get()), ann);
    // A guid is matched as it stands: wildcards match nothing, and neither does another case.
    EXPECT_EQ(Person::getContactByGUID(QStringLiteral("*"), context.get()), nullptr);
    // Read as a pattern this would fit both stored guids, which differ only in their last four
    // characters, A001 and B002.
    EXPECT_EQ(Person::getContactByGUID(QStringLiteral("6F1C9B2E-0000-4000-8000-00000000????"), context.get()), nullptr);
    EXPECT_EQ(Person::getContactByGUID(QStringLiteral("6f1c9b2e-0000-4000-8000-00000000a001"), context.get()), nullptr);
    // A null guid and, on the next line, a null context both have to give a null result.
    EXPECT_EQ(Person::getContactByGUID(QString(), context.get()), nullptr);
    EXPECT_EQ(Person::getContactByGUID(QStringLiteral("unknown"), nullptr), nullptr);
}

TEST_F(PersonLifecycleTest, CloneCopiesNamesAndContactDetailsUnderANewGuid)
{
    Person *source = insert<Person>();
    source->setFirstName(QStringLiteral("Ann"));
    source->setLastName(QStringLiteral("Lee"));
    source->setCompanyName(QStringLiteral("Acme"));
    auto *info = insert<PersonInfo>();
    info->setMiddleName(QStringLiteral("Marie"));
    source->setPersoninfo(info);
    for (const char *number : {"+1 555 0100", "+1 555 0101"}) {
        auto *phone = insert<Phones>();
        phone->setPhoneNumber(QString::fromLatin1(number));
        source->addPhonesObject(phone);
    }
    auto *email = insert<Emails>();
    email->setEmailAddress(QStringLiteral("ann@example.com"));
    source->addEmailsObject(email);
    auto *address = insert<PersonAddress>();
    address->setCity(QStringLiteral("Springfield"));
    source->addAddressesObject(address);
    auto *website = insert<PersonWebsite>();
    website->setWebsiteURL(QStringLiteral("https://example.com"));
    source->addWebsitesObject(website);
    auto *log = insert<Log>();
    source->addLogsObject(log);
    save(context);
    // Both are copied before cloning, so that a change cloning made to the source's guid would
    // show.
    const QString sourceGuid = source->guid();
    const QString sourceCloudID = source->cloudKitID();

    Person *clone = source->cloneObjectWithContext(context.get());
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(clone, source);
    EXPECT_TRUE(guidPattern.match(clone->guid()).hasMatch());
    EXPECT_NE(clone->guid(), sourceGuid);
    EXPECT_EQ(source->guid(), sourceGuid);
    EXPECT_TRUE(clone->cloudKitID().isNull());

    // Marie is missing here although the middle name is copied, because a middle name does not
    // remake the display name by itself.
    EXPECT_EQ(clone->displayName(), QStringLiteral("Ann Lee"));
    EXPECT_EQ(clone->companyName(), QStringLiteral("Acme"));
    ASSERT_NE(clone->personinfo(), nullptr);
    // The clone needs a PersonInfo of its own; with one object shared, an edit to either contact's
    // middle name would show on the other.
    EXPECT_NE(clone->personinfo(), info);
    EXPECT_EQ(clone->personinfo()->middleName(), QStringLiteral("Marie"));
    EXPECT_EQ(texts(clone->phones(), &Phones::phoneNumber),
              (QStringList{QStringLiteral("+1 555 0100"), QStringLiteral("+1 555 0101")}));
    EXPECT_EQ(texts(clone->emails(), &Emails::emailAddress), QStringList{QStringLiteral("ann@example.com")});
    EXPECT_EQ(texts(clone->addresses(), &PersonAddress::city), QStringList{QStringLiteral("Springfield")});
    // Websites and logs stay behind, although the source has one of each.
    EXPECT_TRUE(clone->websites().isEmpty());
    EXPECT_TRUE(clone->logs().isEmpty());
    // The copies are new records; the source keeps its own.
    EXPECT_EQ(source->phones().size(), 2);
    for (const Phones *phone : clone->phones())
        EXPECT_FALSE(source->phones().contains(phone));

    save(context);
    EXPECT_NE(clone->cloudKitID(), sourceCloudID);
    EXPECT_EQ(source->guid(), sourceGuid);
}

TEST_F(PersonLifecycleTest, TheSystemContactIdentifierIsKeptInTheSettingsCache)
{
    SharedSettingController &settings = SharedSettingController::sharedSettings();
    Person *person = insert<Person>();
    // Given before the first save, the identifier stays on the object. The save does not file it
    // afterwards, so the lookup by the permanent ID finds nothing until the setter is called
    // again.
    person->setContactIdentifier(QStringLiteral("unsaved-id"));
    EXPECT_EQ(person->contactIdentifier(), QStringLiteral("unsaved-id"));
    save(context);
    EXPECT_TRUE(settings.contactUniqueIdentiferForObjectID(person->objectID()).isEmpty())
        << "an unsaved contact has no lasting identifier to file it under";

    person->setContactIdentifier(QStringLiteral("contact-1"));
    EXPECT_EQ(settings.contactUniqueIdentiferForObjectID(person->objectID()), QStringLiteral("contact-1"));

    ContextPtr other;
    Person *elsewhere = reread<Person>(person, other);
    ASSERT_NE(elsewhere, nullptr);
    EXPECT_EQ(elsewhere->contactIdentifier(), QStringLiteral("contact-1")) << "read from the cache on first use";

    // A null text removes the entry from the settings, so the lookup is empty again.
    person->setContactIdentifier(QString());
    EXPECT_TRUE(settings.contactUniqueIdentiferForObjectID(person->objectID()).isEmpty());
}

TEST_F(PersonLifecycleTest, DeletionLogsAndClearsTheCachesThatReferToTheContact)
{
    SharedSettingController &settings = SharedSettingController::sharedSettings();
    Person *person = insert<Person>();
    person->setFirstName(QStringLiteral("Ann"));
    Person *kept = insert<Person>();
    save(context);

    // Set after the save, since the identifier of an unsaved contact would not reach the settings
    // and the deletion would have nothing to clear.
    person->setContactIdentifier(QStringLiteral("contact-ann"));
    kept->setContactIdentifier(QStringLiteral("contact-kept"));
    const QString pictureKey = person->objectID().URIRepresentation().toString();
    const QString keptPictureKey = kept->objectID().URIRepresentation().toString();
    // The cache is shared, so it is written and read on its own queue: writes as a barrier, reads
    // with a plain sync. Both calls wait for their block, which is why it may capture locals by
    // reference.
    settings.imageCacheQueue()->syncBarrier([&] {
        imageCacheApp().insert(pictureKey, QImage(1, 1, QImage::Format_RGB32));
        imageCacheApp().insert(keptPictureKey, QImage(1, 1, QImage::Format_RGB32));
    });

    // Installed once the contacts are set up, so the captured lines come from the deletion and not
    // from setting the name.
    auto logger = CapturingLogger::install();
    const platform::store::ManagedObjectID id = person->objectID();
    context->deleteObject(person);
    // Checked before the save: the entries must go as soon as the object is deleted in its
    // context. The second contact shows that the entries of others stay.
    EXPECT_TRUE(settings.contactUniqueIdentiferForObjectID(id).isEmpty());
    EXPECT_EQ(settings.contactUniqueIdentiferForObjectID(kept->objectID()), QStringLiteral("contact-kept"));
    bool pictureGone = false, keptPictureThere = false;
    settings.imageCacheQueue()->sync([&] {
        pictureGone = !imageCacheApp().contains(pictureKey);
        keptPictureThere = imageCacheApp().contains(keptPictureKey);
    });
    EXPECT_TRUE(pictureGone);
    EXPECT_TRUE(keptPictureThere);
    // The activity log names the contact by its identifier, never by the name the user gave it.
    const QString joined = logger->lines().join(QLatin1Char('\n'));
    EXPECT_TRUE(joined.contains(QStringLiteral("Person - prepareForDeletion - "))) << joined.toStdString();
    EXPECT_FALSE(joined.contains(QStringLiteral("Ann"))) << joined.toStdString();
    save(context);
}

TEST_F(PersonLifecycleTest, WithoutAContactsStoreTheReferenceKeyIsTheAddressBookIdentifier)
{
    struct LinkedBridge : PersonAddressBookBridge
    {
        QString macUniqueIdentifier(const Person &) override { return QStringLiteral("AB-42:ABPerson"); }
    };
    // The address book identifier is expected just for the case without a contact store, so the
    // test stops here if one is present.
    ASSERT_EQ(SharedSettingController::sharedSettings().globalContactStore(), nullptr);
    PersonAddressBookBridge::install(std::make_shared<LinkedBridge>());
    Person *person = insert<Person>();
    person->setContactIdentifier(QStringLiteral("contact-7"));
    EXPECT_EQ(person->personReferenceKey(), QStringLiteral("AB-42:ABPerson"));
    // The bridge is installed through a static call and would outlive this test, so it is taken
    // out again. The check above is an EXPECT, which lets a wrong key still reach this line.
    PersonAddressBookBridge::install(nullptr);
}

using quendel::test::colourOf;
using quendel::test::pngOf;

// The objects of one contact in different contexts share its picture through the process-wide cache; a
// contact not saved yet keeps it to itself, and an empty picture takes it away from every object.
TEST_F(PersonLifecycleTest, TheObjectsOfOneContactShareItsPictureThroughTheCache)
{
    Person *listed = insert<Person>();
    save(context);
    // The child context supplies a second object for the same contact, so a picture set on one and
    // seen on the other has to come through the cache.
    ContextPtr background = childOf(context);
    auto *loader = dynamic_cast<Person *>(background->objectWithID(listed->objectID()));
    ASSERT_NE(loader, nullptr);

    // Filed by a background object: the listed object, which has none of its own, takes it.
    loader->setPersonImage(pngOf(Qt::green));
    EXPECT_EQ(colourOf(listed->personImage()), QColor(Qt::green));

    // A newer one filed elsewhere: the listed object keeps its own until it is reset.
    loader->setPersonImage(pngOf(Qt::blue));
    EXPECT_EQ(colourOf(listed->personImage()), QColor(Qt::green));
    // The reset drops the object's own picture, so the next read goes back to the cache and finds
    // the blue one in place of green.
    listed->resetPersonImage();
    EXPECT_EQ(colourOf(listed->personImage()), QColor(Qt::blue));

    // An empty picture removes the cached one: a reset then leaves no picture at all.
    loader->setPersonImage(QByteArray());
    EXPECT_TRUE(loader->personImage().isEmpty());
    listed->resetPersonImage();
    EXPECT_TRUE(listed->personImage().isEmpty());

    // A draft not saved yet has no lasting key: its picture stays on it alone.
    ContextPtr editor = childOf(context);
    Person *draft = insert<Person>(editor);
    ASSERT_TRUE(draft->objectID().isTemporaryID());
    draft->setPersonImage(pngOf(Qt::red));
    EXPECT_EQ(colourOf(draft->personImage()), QColor(Qt::red));
    // Starts as true, the failing value, so the check below passes only if the block has really
    // looked.
    bool filed = true;
    const QString draftKey = draft->objectID().URIRepresentation().toString();
    SharedSettingController::sharedSettings().imageCacheQueue()->sync(
        [&] { filed = imageCacheApp().contains(draftKey); });
    EXPECT_FALSE(filed);
    draft->resetPersonImage();
    EXPECT_TRUE(draft->personImage().isEmpty()) << "nothing cached to take back";
}
