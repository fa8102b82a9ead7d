#include "Classes/Sync/ContactsSyncController.h"
#include "support/Pictures.h"

#include "QuendelKit/AddressBook/VCardAddressBookBridge.h"
#include "QuendelKit/Entities/EntityStoreFixture.h"
#include "QuendelKit/Entities/Emails.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include <QBuffer>
#include <QImage>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

using namespace quendel::test;
namespace ab = platform::contacts;

namespace {

bool waitFor(const std::function<bool()> &done, int ms = 10000)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return done();
}

class ContactsSyncTest : public EntityStoreTest
{
protected:
    void SetUp() override
    {
        EntityStoreTest::SetUp();
        book = std::make_shared<ab::AddressBook>(folder.path() + QStringLiteral("/contacts"));
        ASSERT_TRUE(book->load());
        bridge = VCardAddressBookBridge::installFor(book);
        controller = std::make_shared<ContactsSyncController>(context, book, bridge);
    }
    void TearDown() override
    {
        controller.reset();
        PersonAddressBookBridge::install(nullptr);
        SharedSettingController::setContactsBridge(nullptr);
        EntityStoreTest::TearDown();
    }

    QTemporaryDir folder;
    std::shared_ptr<ab::AddressBook> book;
    std::shared_ptr<VCardAddressBookBridge> bridge;
    std::shared_ptr<ContactsSyncController> controller;
};

} // namespace

// The private context is reset after every hundredth contact and once at the end.
TEST_F(ContactsSyncTest, LinksAndPicturesOfGivenContactsComeInBatches)
{
    struct Case
    {
        int contacts;
        int resets;
    };
    for (const Case &c : {Case{0, 1}, Case{99, 1}, Case{250, 3}}) {
        QList<platform::store::ManagedObjectID> ids;
        for (int i = 0; i < c.contacts; ++i) {
            auto *person = insert<Person>();
            person->setFirstName(QStringLiteral("P%1").arg(i));
        }
        ASSERT_TRUE(context->save());
        for (Person *person : Person::getAllPersonsWithContext(context.get()))
            if (ids.size() < c.contacts)
                ids << person->objectID();
        const int before = controller->resetCount();
        bool done = false;
        bool answer = false;
        controller->loadImageReferenceWithObjectIDs(ids, [&](bool ok) {
            answer = ok;
            done = true;
        });
        ASSERT_TRUE(waitFor([&] { return done; }));
        EXPECT_TRUE(answer);
        EXPECT_EQ(controller->resetCount() - before, c.resets) << c.contacts;
    }
}

// A pass with nothing changed saves nothing; a card changed by another program reaches the main context.
TEST_F(ContactsSyncTest, RefreshPassCopiesNewerCardsAndSavesBothContexts)
{
    ab::ContactRecord record;
    record.setStringValue(ab::property::FirstName, QStringLiteral("Ann"));
    ab::MultiValue emails;
    emails.add(QStringLiteral("old@example.com"), QStringLiteral("work"));
    record.setMultiValue(ab::property::Email, emails);
    book->setRecord(record);
    ASSERT_TRUE(book->save());
    auto *person = insert<Person>();
    ASSERT_TRUE(bridge->updatePersonWithABRecord(*person, book->recordForUniqueId(record.uniqueId())));
    ASSERT_TRUE(context->save());
    bridge->setMacUniqueIdentifier(*person, record.uniqueId());

    std::optional<bool> saved;
    controller->syncPersonsListForChangeType(ContactsSyncController::UpdateContactInfo, [&](bool s) { saved = s; });
    ASSERT_TRUE(waitFor([&] { return saved.has_value(); }));
    EXPECT_FALSE(*saved);

    ab::ContactRecord changed = *book->recordForUniqueId(record.uniqueId());
    ab::MultiValue newEmails = changed.multiValue(ab::property::Email);
    newEmails.replaceValue(0, QStringLiteral("new@example.com"));
    changed.setMultiValue(ab::property::Email, newEmails);
    QThread::sleep(1); // a later modification second
    book->setRecord(changed);
    ASSERT_TRUE(book->save());
    saved.reset();
    controller->syncPersonsListForChangeType(ContactsSyncController::UpdateContactInfo, [&](bool s) { saved = s; });
    ASSERT_TRUE(waitFor([&] { return saved.has_value(); }));
    EXPECT_TRUE(*saved);
    platform::store::ContextPtr fresh;
    Person *reread = this->reread<Person>(person, fresh);
    ASSERT_NE(reread, nullptr);
    ASSERT_EQ(reread->emails().size(), 1);
    EXPECT_EQ(reread->emails().first()->emailAddress(), QStringLiteral("new@example.com"));
}

// A linked contact that took a change from another computer (an import brings the values with the time they
// were saved, and the watermark of that computer's card) while this computer's card still holds the older
// values: the refresh keeps the newer values and writes them into the card. A card changed after the
// contact is still read into it. A second pass changes nothing on either side.
TEST_F(ContactsSyncTest, TheLaterOfCardAndContactWinsAndAnOlderCardFollowsTheContact)
{
    const struct
    {
        const char *name;
        int contactSavedSecs;      // when the contact's change was saved, against the card's last change
        bool watermarkFromElsewhere; // the watermark came with the import, from another computer's card
        const char *lastName, *email; // what both the store and the card end with
    } rows[] = {
        {"a change imported after the card's, with another computer's watermark", 120, true, "Byron", "ann@byron.example"},
        {"a change imported after the card's, with this card's watermark", 120, false, "Byron", "ann@byron.example"},
        {"a card changed after the contact", -120, true, "Keller", "ann@keller.example"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ab::ContactRecord record;
        record.setStringValue(ab::property::FirstName, QStringLiteral("Ann"));
        record.setStringValue(ab::property::LastName, QStringLiteral("Keller"));
        ab::MultiValue emails;
        emails.add(QStringLiteral("ann@keller.example"), QStringLiteral("work"));
        record.setMultiValue(ab::property::Email, emails);
        book->setRecord(record);
        ASSERT_TRUE(book->save());
        const QString uid = record.uniqueId();
        const ab::ContactRecord card = *book->recordForUniqueId(uid);
        auto *person = insert<Person>();
        ASSERT_TRUE(bridge->updatePersonWithABRecord(*person, card));
        ASSERT_TRUE(context->save());
        bridge->setMacUniqueIdentifier(*person, uid);

        // The other computer's values arrive, saved at their own time; nothing writes them into this card.
        clock->set(card.modificationDate().addSecs(row.contactSavedSecs));
        person->setLastName(QStringLiteral("Byron"));
        ASSERT_EQ(person->emails().size(), 1);
        person->emails().first()->setEmailAddress(QStringLiteral("ann@byron.example"));
        if (row.watermarkFromElsewhere)
            person->setRecordModifiedDate(card.modificationDate().addSecs(-3600));
        ASSERT_TRUE(context->save());
        ASSERT_EQ(book->recordForUniqueId(uid)->stringValue(ab::property::LastName), QStringLiteral("Keller"));

        for (int pass = 1; pass <= 2; ++pass) {
            SCOPED_TRACE(pass);
            const ab::ContactRecord before = *book->recordForUniqueId(uid);
            std::optional<bool> saved;
            controller->syncPersonsListForChangeType(ContactsSyncController::UpdateContactInfo,
                                                     [&](bool s) { saved = s; });
            ASSERT_TRUE(waitFor([&] { return saved.has_value(); }));

            platform::store::ContextPtr fresh;
            Person *reread = this->reread<Person>(person, fresh);
            ASSERT_NE(reread, nullptr);
            EXPECT_EQ(reread->lastName(), QString::fromLatin1(row.lastName));
            ASSERT_EQ(reread->emails().size(), 1);
            EXPECT_EQ(reread->emails().first()->emailAddress(), QString::fromLatin1(row.email));
            const ab::ContactRecord after = *book->recordForUniqueId(uid);
            EXPECT_EQ(after.stringValue(ab::property::FirstName), QStringLiteral("Ann"));
            EXPECT_EQ(after.stringValue(ab::property::LastName), QString::fromLatin1(row.lastName));
            ASSERT_EQ(after.multiValue(ab::property::Email).count(), 1);
            EXPECT_EQ(after.multiValue(ab::property::Email).entries.first().value.toString(),
                      QString::fromLatin1(row.email));
            EXPECT_EQ(ab::ContactRecord::localizedLabel(after.multiValue(ab::property::Email).entries.first().label),
                      QStringLiteral("work"));
            if (pass == 2) {
                EXPECT_FALSE(*saved);
                EXPECT_EQ(after, before) << "the card was written again";
                EXPECT_EQ(after.modificationDate(), before.modificationDate());
            }
        }

        context->deleteObject(person);
        ASSERT_TRUE(context->save());
        book->removeRecord(uid);
        ASSERT_TRUE(book->save());
    }
}

// Changes merged from another computer start a refresh a few seconds later, so the card follows them while
// the app runs, not only at the next start.
TEST_F(ContactsSyncTest, ChangesFromAnotherComputerReachTheCardWhileTheAppRuns)
{
    ab::ContactRecord record;
    record.setStringValue(ab::property::FirstName, QStringLiteral("Ann"));
    record.setStringValue(ab::property::LastName, QStringLiteral("Keller"));
    book->setRecord(record);
    ASSERT_TRUE(book->save());
    const QString uid = record.uniqueId();
    const QDateTime cardChanged = book->recordForUniqueId(uid)->modificationDate();
    auto *person = insert<Person>();
    ASSERT_TRUE(bridge->updatePersonWithABRecord(*person, book->recordForUniqueId(uid)));
    ASSERT_TRUE(context->save());
    bridge->setMacUniqueIdentifier(*person, uid);
    controller->watchAddressBookChanges();

    clock->set(cardChanged.addSecs(60));
    person->setLastName(QStringLiteral("Byron"));
    ASSERT_TRUE(context->save());
    bool passEnded = false;
    platform::core::ScopedObserver ended(NotificationContactsInformationSyncFinished, nullptr,
                                         [&](const platform::core::Notification &) { passEnded = true; });
    platform::core::NotificationCenter::defaultCenter().post(QStringLiteral("RefreshAllViewsAfterCloudChanges"));
    ASSERT_TRUE(waitFor([&] { return passEnded; }, ContactsSyncController::ChangeDebounceMs + 15000));
    controller->operationQueue().waitUntilAllOperationsAreFinished();
    EXPECT_EQ(book->recordForUniqueId(uid)->stringValue(ab::property::LastName), QStringLiteral("Byron"));
}

TEST_F(ContactsSyncTest, LaunchChainWithoutPublicContactsAnswersNoAndPostsNothing)
{
    int posted = 0;
    platform::core::ScopedObserver observer(NotificationContactsLinkAndImageLoadFinished, nullptr,
                                            [&](const platform::core::Notification &) { ++posted; });
    std::optional<bool> loaded;
    controller->operationsForLoadingContactImagesAndLinksWithInitialDependentOperation(nullptr,
                                                                                       [&](bool l) { loaded = l; });
    ASSERT_TRUE(waitFor([&] { return loaded.has_value(); }));
    EXPECT_FALSE(*loaded);
    EXPECT_EQ(posted, 0);
}

TEST_F(ContactsSyncTest, CloudUploadPausesThePass)
{
    controller->cloudKitProcessStart();
    std::optional<bool> saved;
    controller->syncPersonsListForChangeType(ContactsSyncController::UpdateContactInfo, [&](bool s) { saved = s; });
    ASSERT_TRUE(waitFor([&] { return saved.has_value(); }));
    EXPECT_FALSE(*saved);
    EXPECT_FALSE(globalDontFetchFromDropBox.load());
    controller->cloudKitProcessFinished();
}

// A controller that goes while its pass is still queued (an app closed at once, a test that ends) does not
// leave fetches from Dropbox turned off for the next app of the process.
TEST_F(ContactsSyncTest, AControllerGoneBeforeItsPassRanLetsFetchesGoAgain)
{
    for (int kind : {int(ContactsSyncController::UpdateContactInfo), int(ContactsSyncController::RewriteCardsFromStore)}) {
        auto *person = insert<Person>();
        person->setFirstName(QStringLiteral("Queued"));
        ASSERT_TRUE(context->save());
        controller->operationQueue().setSuspended(true);
        controller->syncPersonsListForChangeType(kind, {});
        EXPECT_TRUE(globalDontFetchFromDropBox.load());
        controller.reset();
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        EXPECT_FALSE(globalDontFetchFromDropBox.load()) << kind;
        controller = std::make_shared<ContactsSyncController>(context, book, bridge);
    }
}

// The launch pass after a restore writes the restored contact into its card (the card kept what was
// changed after the backup); any other launch pass reads a newer card into the contact.
TEST_F(ContactsSyncTest, AfterARestoreTheLaunchPassWritesTheContactsIntoTheirCards)
{
    const struct
    {
        const char *name;
        bool afterRestore;
        const char *companyInCard, *companyInStore, *emailInCard;
    } rows[] = {
        {"after a restore", true, "Keller AG", "Keller AG", "ann@keller.example"},
        {"an ordinary launch", false, "Keller GmbH", "Keller GmbH", "ann@new.example"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The journal's contact, as the backup held it, linked to its card.
        auto *person = insert<Person>();
        person->setFirstName(QStringLiteral("Ann"));
        person->setLastName(QStringLiteral("Keller"));
        person->setCompanyName(QStringLiteral("Keller AG"));
        person->addEmailWithEmail(QStringLiteral("ann@keller.example"), QStringLiteral("work"), context.get());
        ASSERT_TRUE(context->save());
        ASSERT_TRUE(person->createABPersonRecordWithIsNewContact(true, true));
        const QString uid = bridge->macUniqueIdentifier(*person);
        ASSERT_FALSE(uid.isEmpty());

        // The card was edited after that: another company, the e-mail changed and a phone added.
        QThread::sleep(1); // a later modification second
        ab::ContactRecord card = *book->recordForUniqueId(uid);
        card.setStringValue(ab::property::Organization, QStringLiteral("Keller GmbH"));
        ab::MultiValue emails = card.multiValue(ab::property::Email);
        ASSERT_EQ(emails.count(), 1);
        emails.replaceValue(0, QStringLiteral("ann@new.example"));
        card.setMultiValue(ab::property::Email, emails);
        book->setRecord(card);
        ASSERT_TRUE(book->save());

        dataPlistValues().setValue(ContactsSyncController::CardsRewriteAfterRestoreKey, row.afterRestore);
        std::optional<bool> loaded;
        controller->operationsForLoadingContactImagesAndLinksWithInitialDependentOperation(nullptr,
                                                                                           [&](bool l) { loaded = l; });
        ASSERT_TRUE(waitFor([&] { return loaded.has_value(); }));
        EXPECT_TRUE(*loaded);
        EXPECT_FALSE(dataPlistValues().boolValue(ContactsSyncController::CardsRewriteAfterRestoreKey));

        const ab::ContactRecord after = *book->recordForUniqueId(uid);
        EXPECT_EQ(after.stringValue(ab::property::Organization), QString::fromLatin1(row.companyInCard));
        ASSERT_EQ(after.multiValue(ab::property::Email).count(), 1);
        EXPECT_EQ(after.multiValue(ab::property::Email).entries.first().value.toString(),
                  QString::fromLatin1(row.emailInCard));
        platform::store::ContextPtr fresh;
        Person *reread = this->reread<Person>(person, fresh);
        ASSERT_NE(reread, nullptr);
        EXPECT_EQ(reread->companyName(), QString::fromLatin1(row.companyInStore));
        ASSERT_EQ(reread->emails().size(), 1);
        EXPECT_EQ(reread->emails().first()->emailAddress(), QString::fromLatin1(row.emailInCard));

        // The next test row starts from an empty journal and address book.
        context->deleteObject(person);
        ASSERT_TRUE(context->save());
        book->removeRecord(uid);
        ASSERT_TRUE(book->save());
    }
}

// A restore empties the links of the replaced store and leaves the cards' identifiers by guid. The restored
// contact differs from its card (so no lookup by name finds it), and the pass after the restore still writes
// it into that card, not into another card of the same name, and links it again.
TEST_F(ContactsSyncTest, AfterARestoreTheCardIsFoundByTheLinkItHadBeforeNotByItsName)
{
    auto *person = insert<Person>();
    person->setFirstName(QStringLiteral("Ann"));
    person->setLastName(QStringLiteral("Keller"));
    person->setCompanyName(QStringLiteral("Keller AG"));
    ASSERT_TRUE(context->save());
    ASSERT_TRUE(person->createABPersonRecordWithIsNewContact(true, true));
    const QString uid = bridge->macUniqueIdentifier(*person);
    ASSERT_FALSE(uid.isEmpty());
    QVariantMap links;
    context->performAndWait([&] { links = ContactsSyncController::cardLinksByGuid(context); });
    EXPECT_EQ(links, (QVariantMap{{person->guid(), uid}}));

    // After the backup the card took another company and name; another program added a second card that
    // holds exactly the restored contact's names.
    QThread::sleep(1);
    ab::ContactRecord card = *book->recordForUniqueId(uid);
    card.setStringValue(ab::property::Organization, QStringLiteral("Keller GmbH"));
    card.setStringValue(ab::property::FirstName, QStringLiteral("Anna"));
    book->setRecord(card);
    ab::ContactRecord namesake;
    namesake.setStringValue(ab::property::FirstName, QStringLiteral("Ann"));
    namesake.setStringValue(ab::property::LastName, QStringLiteral("Keller"));
    namesake.setStringValue(ab::property::Organization, QStringLiteral("Keller AG"));
    namesake.setStringValue(ab::property::Note, QStringLiteral("someone else"));
    book->setRecord(namesake);
    ASSERT_TRUE(book->save());
    const ab::ContactRecord namesakeBefore = *book->recordForUniqueId(namesake.uniqueId());

    // What the restore does: the links go, the flag and the identifiers by guid stay.
    person->setMacUniqueIdentifierCache(std::nullopt);
    SharedSettingController::sharedSettings().cleanUpCaches();
    ASSERT_TRUE(bridge->macUniqueIdentifier(*person).isEmpty());
    dataPlistValues().setValue(ContactsSyncController::CardsRewriteAfterRestoreKey, true);
    dataPlistValues().setValue(ContactsSyncController::CardLinksBeforeRestoreKey, links);

    std::optional<bool> loaded;
    controller->operationsForLoadingContactImagesAndLinksWithInitialDependentOperation(nullptr, [&](bool l) { loaded = l; });
    ASSERT_TRUE(waitFor([&] { return loaded.has_value(); }));
    EXPECT_FALSE(dataPlistValues().boolValue(ContactsSyncController::CardsRewriteAfterRestoreKey));
    EXPECT_FALSE(dataPlistValues().contains(ContactsSyncController::CardLinksBeforeRestoreKey));

    const ab::ContactRecord after = *book->recordForUniqueId(uid);
    EXPECT_EQ(after.stringValue(ab::property::FirstName), QStringLiteral("Ann"));
    EXPECT_EQ(after.stringValue(ab::property::Organization), QStringLiteral("Keller AG"));
    EXPECT_EQ(*book->recordForUniqueId(namesake.uniqueId()), namesakeBefore) << "the namesake's card was not touched";
    platform::store::ContextPtr fresh;
    Person *reread = this->reread<Person>(person, fresh);
    ASSERT_NE(reread, nullptr);
    EXPECT_EQ(reread->companyName(), QStringLiteral("Keller AG"));
    EXPECT_EQ(SharedSettingController::sharedSettings().contactReferenceIDForObjectID(reread->objectID()), uid);
}

using quendel::test::colourOf;
using quendel::test::pngOf;

// Pictures loaded in the background reach the main context's contacts, which the list and the page draw:
// at launch and for contacts just imported, also over a picture the contact showed before.
// The links a restore carries over are read from the link store, so only linked contacts are read; what it
// gives must be what asking every contact gave: each shared contact that holds a link, by its guid.
TEST_F(ContactsSyncTest, TheCardLinksARestoreCarriesAreThoseOfTheLinkedSharedContacts)
{
    const auto named = [&](const char *name) {
        auto *person = insert<Person>();
        person->setFirstName(QString::fromLatin1(name));
        return person;
    };
    Person *linked = named("Ann");
    Person *unlinked = named("Bob");
    Person *privateOne = named("Cy");
    privateOne->setIsContactPrivate(true);
    Person *deleted = named("Dee");
    Person *forgotten = named("Eve");
    ASSERT_TRUE(context->save());
    bridge->setMacUniqueIdentifier(*linked, QStringLiteral("card-ann"));
    bridge->setMacUniqueIdentifier(*privateOne, QStringLiteral("card-cy"));
    bridge->setMacUniqueIdentifier(*deleted, QStringLiteral("card-dee"));
    bridge->setMacUniqueIdentifier(*forgotten, QStringLiteral("card-eve"));
    // A link whose contact object no longer holds it in memory still counts: the link store is the truth.
    linked->setMacUniqueIdentifierCache(std::nullopt);
    // A contact deleted with its link still stored, and a link kept under something that is no contact.
    const QString deletedGuid = deleted->guid();
    context->deleteObject(deleted);
    ASSERT_TRUE(context->save());
    auto *email = insert<Emails>();
    email->setEmailAddress(QStringLiteral("bob@example.org"));
    email->setPerson(unlinked);
    ASSERT_TRUE(context->save());
    SharedSettingController::sharedSettings().setContactReferenceID(QStringLiteral("card-nobody"), email->objectID());
    // A link taken away again is gone.
    bridge->setMacUniqueIdentifier(*forgotten, QString());

    QVariantMap links;
    context->performAndWait([&] { links = ContactsSyncController::cardLinksByGuid(context); });
    EXPECT_EQ(links, (QVariantMap{{linked->guid(), QStringLiteral("card-ann")}}));
    EXPECT_FALSE(links.contains(deletedGuid));

    // Without links there is nothing to carry, and a bridge that links nothing links nobody.
    bridge->setMacUniqueIdentifier(*linked, QString());
    context->performAndWait([&] { links = ContactsSyncController::cardLinksByGuid(context); });
    EXPECT_TRUE(links.isEmpty());
    bridge->setMacUniqueIdentifier(*linked, QStringLiteral("card-ann"));
    PersonAddressBookBridge::install(nullptr);
    context->performAndWait([&] { links = ContactsSyncController::cardLinksByGuid(context); });
    EXPECT_TRUE(links.isEmpty());
}

TEST_F(ContactsSyncTest, PicturesLoadedInTheBackgroundReachTheListedContacts)
{
    const struct
    {
        const char *name;
        bool atLaunch;
        Qt::GlobalColor inCard;
    } rows[] = {
        {"at launch", true, Qt::green},
        {"after an import", false, Qt::blue},
    };
    auto *person = insert<Person>();
    person->setFirstName(QStringLiteral("Zoë"));
    ASSERT_TRUE(context->save());
    ASSERT_TRUE(person->createABPersonRecordWithIsNewContact(true, true));
    const QString uid = bridge->macUniqueIdentifier(*person);
    ASSERT_FALSE(uid.isEmpty());
    person->setPersonImage(pngOf(Qt::red)); // what the list showed before
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ab::ContactRecord card = *book->recordForUniqueId(uid);
        card.setImageData(pngOf(row.inCard));
        book->setRecord(card);
        ASSERT_TRUE(book->save());
        bool done = false;
        if (row.atLaunch)
            controller->operationsForLoadingContactImagesAndLinksWithInitialDependentOperation(
                nullptr, [&](bool) { done = true; });
        else
            controller->loadImageReferenceWithObjectIDs({person->objectID()}, [&](bool) { done = true; });
        ASSERT_TRUE(waitFor([&] { return done; }));
        EXPECT_EQ(colourOf(person->personImage()), QColor(row.inCard));
    }
}
