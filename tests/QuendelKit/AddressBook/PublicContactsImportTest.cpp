/*
 * Runs an import of public contacts against an address book in a temporary folder and checks that
 * stored person, card file, link and journal agree afterwards. Tests start the work with addPeople
 * or resumeUnfinished and then let the event loop run, while connected lambdas collect progress
 * and outcomes in the fixture. openBook builds book, bridge and import anew over the same folder,
 * so a second call within a test plays a restart of the program. Two tests put a plain file or a
 * folder where a write must go, and one plants a journal and cards as a killed run would leave
 * them. The journal and the installed bridge are reached through static calls, so the fixture
 * clears them between tests.
 */
#include "QuendelKit/AddressBook/PublicContactsImport.h"
#include "QuendelKit/AddressBook/VCardAddressBookBridge.h"
#include "QuendelKit/Entities/EntityStoreFixture.h"

#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/Phones.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/contacts/AddressBook.h"
#include "platform/core/PropertyList.h"

#include "tests/support/SlowDisk.h"
#include "tests/support/WindowStillness.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace quendel::test;
namespace ab = platform::contacts;

namespace {

class PublicContactsImportTest : public EntityStoreTest
{
protected:
    void SetUp() override
    {
        EntityStoreTest::SetUp();
        // The journal's path does not depend on this test's temporary folder, so one left by a run
        // that broke off would count here as an unfinished import.
        QFile::remove(PublicContactsImport::journalPath());
        openBook();
    }
    void TearDown() override
    {
        import.reset();
        QFile::remove(PublicContactsImport::journalPath());
        // Both registrations are static and would otherwise outlast the test, leaving the next one
        // with a bridge over a folder that is gone.
        PersonAddressBookBridge::install(nullptr);
        SharedSettingController::setContactsBridge(nullptr);
        EntityStoreTest::TearDown();
    }

    // The address book as a new start reads it from its folder.
    void openBook()
    {
        // Only what is on the disk carries over from an earlier call. On the first call the
        // temporary folder is still empty, so load has to succeed for a path where nothing exists
        // yet.
        book = std::make_shared<ab::AddressBook>(folder.path() + QStringLiteral("/contacts"));
        ASSERT_TRUE(book->load());
        bridge = VCardAddressBookBridge::installFor(book);
        import = std::make_unique<PublicContactsImport>(context, bridge);
        // The connection ends with the import object, which TearDown destroys before the fixture
        // and its lists go. openBook does not empty those lists, so results of an earlier import
        // stay in them.
        QObject::connect(import.get(), &PublicContactsImport::progressChanged,
                         [this](int done, int total) { progress << qMakePair(done, total); });
        QObject::connect(import.get(), &PublicContactsImport::finished, [this](bool ok, const platform::core::QDError &error) {
            outcomes << ok;
            lastError = error;
        });
    }

    QString collection() const { return book->defaultCollectionPath(); }
    QStringList cardFiles() const { return QDir(collection()).entryList({QStringLiteral("*.vcf")}, QDir::Files); }
    // A missing card gives an empty array, so a check on its contents fails instead of crashing.
    // The lookup relies on a card's file being named after its unique id.
    QByteArray cardFile(const QString &uid) const
    {
        QFile file(collection() + QLatin1Char('/') + uid + QStringLiteral(".vcf"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // New public contacts as a vCard file brings them: inserted, not saved.
    QList<Person *> newPeople(int count, const QString &prefix = QStringLiteral("Person"))
    {
        QList<Person *> people;
        for (int i = 0; i < count; ++i) {
            auto *person = insert<Person>();
            person->setFirstName(prefix);
            person->setLastName(QStringLiteral("No%1").arg(i));
            person->setIsContactPrivate(false);
            auto *phone = insert<Phones>();
            phone->setPhoneNumber(QStringLiteral("555-%1").arg(1000 + i));
            phone->setLabel(QStringLiteral("mobile"));
            // The relation is set from the phone's side only; the first test reads it back through
            // person->phones().
            phone->setPerson(person);
            people << person;
        }
        return people;
    }

    // Running the event loop is what lets the import go on. Any recorded outcome ends the wait, so
    // outcomes must be empty when a test waits for a second import.
    bool waitUntilFinished() { return QTest::qWaitFor([this] { return !outcomes.isEmpty(); }, 30000); }

    // Declared before the book, bridge and import, so it is destroyed after them and the folder is
    // removed last.
    QTemporaryDir folder;
    std::shared_ptr<ab::AddressBook> book;
    std::shared_ptr<VCardAddressBookBridge> bridge;
    std::unique_ptr<PublicContactsImport> import;
    QList<QPair<int, int>> progress;
    // One entry for each finished signal, so comparing with a list of one value also shows that
    // the end was reported just once.
    QList<bool> outcomes;
    platform::core::QDError lastError;
};

TEST_F(PublicContactsImportTest, EveryContactGetsOneLinkedCardInStepsAndTheJournalGoes)
{
    // Two full steps and seven more cards, so two steps cannot be enough, and with a step size
    // above seven the last one is only partly filled.
    const int count = PublicContactsImport::CardsPerStep * 2 + 7;
    const QList<Person *> people = newPeople(count);
    platform::core::QDError error;
    ASSERT_TRUE(import->addPeople(people, &error)) << error.toString().toStdString();
    // Stored at once, with the journal that lets a later start finish the cards.
    EXPECT_FALSE(context->hasChanges());
    // The event loop has not run since addPeople returned, so the journal must already be there
    // before the import counts as under way in the background.
    EXPECT_TRUE(PublicContactsImport::hasUnfinishedImport());
    EXPECT_TRUE(import->isRunning());

    ASSERT_TRUE(waitUntilFinished());
    EXPECT_EQ(outcomes, QList<bool>{true});
    EXPECT_FALSE(PublicContactsImport::hasUnfinishedImport());
    // An exact count catches a missing card as well as a second card for the same person.
    EXPECT_EQ(cardFiles().size(), count);
    // Counted step by step up to the whole.
    ASSERT_GE(progress.size(), 3);
    EXPECT_EQ(progress.first(), qMakePair(0, count));
    EXPECT_EQ(progress.last(), qMakePair(count, count));
    for (qsizetype i = 1; i < progress.size(); ++i)
        EXPECT_LT(progress.at(i - 1).first, progress.at(i).first);

    QSet<QString> cards;
    for (Person *person : people) {
        const QString uid = person->macUniqueIdentifier();
        ASSERT_FALSE(uid.isEmpty()) << person->displayName().toStdString();
        cards.insert(uid);
        const QByteArray card = cardFile(uid);
        EXPECT_TRUE(card.contains(person->lastName().toUtf8())) << card.constData();
        EXPECT_TRUE(card.contains(person->phones().first()->phoneNumber().toUtf8())) << card.constData();
        EXPECT_FALSE(person->isContactPrivate());
        EXPECT_TRUE(person->recordAddedDate().isValid());
        EXPECT_EQ(person->contactIdentifier(), uid);
        EXPECT_FALSE(person->guid().isEmpty());
    }
    // The set drops repeated ids, so a full count proves that no two people share a card.
    EXPECT_EQ(cards.size(), count);
    EXPECT_FALSE(context->hasChanges());
    // The shared book reads the cards as it reads any added to its folder.
    book->rescan();
    for (const QString &uid : std::as_const(cards))
        EXPECT_TRUE(book->recordForUniqueId(uid).has_value());
}

// The states a contact of the journal can be in when the program was killed, each finished at the next start.
TEST_F(PublicContactsImportTest, AnImportCutShortIsFinishedAtTheNextStartWithoutSecondCards)
{
    enum State { NoCard, CardNotLinked, CardAndLink, DeletedSince, OtherContactNow };
    // One row for each state, in the same order as the people and cardIds lists, which are read
    // with the same index.
    struct Case
    {
        const char *name;
        State state;
        // Whether the card named in the journal must exist at the end. Where the person is still
        // there, it also tells whether that person must be linked to it.
        bool getsJournalCard;
    };
    const QList<Case> cases = {
        {"no card yet", NoCard, true},
        {"card written, link lost", CardNotLinked, true},
        {"card written and linked", CardAndLink, true},
        {"deleted by the user since", DeletedSince, false},
        {"another contact under that address now", OtherContactNow, false},
    };
    QList<Person *> people = newPeople(int(cases.size()), QStringLiteral("Cut"));
    // The journal entries below take each person's guid and object id, so the records are prepared
    // and saved first.
    for (Person *person : people)
        person->prepareNewPersonRecord();
    save(context);

    // The crash state: contacts stored, the journal naming their cards, some cards on disk.
    ab::AddressBook earlier(book->rootPath());
    QVariantMap journal;
    QStringList cardIds;
    for (qsizetype i = 0; i < cases.size(); ++i) {
        Person *person = people.at(i);
        // The record is made only for its fresh id. The journal can thus name a card that has not
        // been written, as in the NoCard case.
        const QString cardId = ab::ContactRecord().uniqueId();
        cardIds << cardId;
        // An entry is keyed by the person's object URI and holds the card id and the guid. For
        // OtherContactNow the guid differs from that of the person found under the URI, which must
        // keep the import from linking the card to them.
        journal.insert(person->objectID().URIRepresentation().toString(),
                       QVariantMap{{PublicContactsImport::JournalCardKey, cardId},
                                   {PublicContactsImport::JournalGuidKey,
                                    cases.at(i).state == OtherContactNow ? QStringLiteral("someone-else") : person->guid()}});
        if (cases.at(i).state == CardNotLinked || cases.at(i).state == CardAndLink) {
            // Built from an empty vCard but with the journal's id, so that the resumed import can
            // find this card instead of making another.
            ab::ContactRecord card = ab::ContactRecord::fromVCard(ab::VCard{}, cardId);
            card.setStringValue(ab::property::LastName, person->lastName());
            earlier.setRecord(card, collection());
        }
    }
    ASSERT_TRUE(earlier.save());
    ASSERT_TRUE(platform::core::PropertyList::writeFile(journal, PublicContactsImport::journalPath()));
    for (qsizetype i = 0; i < cases.size(); ++i) {
        // Links and deletions come after the journal is written, so the deleted person is still
        // listed in it.
        if (cases.at(i).state == CardAndLink)
            bridge->setMacUniqueIdentifier(*people.at(i), cardIds.at(i));
        if (cases.at(i).state == DeletedSince)
            context->deleteObject(people.at(i));
    }
    save(context);
    const QStringList filesBefore = cardFiles();

    // The restart renews book, bridge and import but keeps the context, so the pointers in people
    // stay usable, except for the deleted one.
    openBook();
    platform::core::QDError error;
    ASSERT_TRUE(import->resumeUnfinished(&error)) << error.toString().toStdString();
    ASSERT_TRUE(waitUntilFinished());
    EXPECT_EQ(outcomes, QList<bool>{true});
    EXPECT_FALSE(PublicContactsImport::hasUnfinishedImport());

    int expectedFiles = 0;
    for (qsizetype i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases.at(i).name);
        const Case &c = cases.at(i);
        const bool onDisk = QFile::exists(collection() + QLatin1Char('/') + cardIds.at(i) + QStringLiteral(".vcf"));
        EXPECT_EQ(onDisk, c.getsJournalCard);
        // Adds up to 3 when all is well: NoCard gets its card now, CardNotLinked and CardAndLink
        // keep theirs, and the last two cases add none. The total compared below then leaves no
        // room for a file under an id outside the journal.
        expectedFiles += onDisk ? 1 : 0;
        // The object was deleted from the context, so it must not be read here.
        if (c.state == DeletedSince)
            continue;
        // The contact with the other guid must stay without any card id, not merely without the
        // one from the journal.
        EXPECT_EQ(people.at(i)->macUniqueIdentifier(), c.getsJournalCard ? cardIds.at(i) : QString());
    }
    // Nobody got a second card.
    EXPECT_EQ(cardFiles().size(), expectedFiles);
    for (const QString &file : filesBefore)
        EXPECT_TRUE(cardFiles().contains(file)) << file.toStdString();
}

TEST_F(PublicContactsImportTest, ADamagedJournalIsKeptAsideAndNothingIsWritten)
{
    const QList<Person *> people = newPeople(2);
    save(context);
    // Breaks off inside a key, so it cannot be parsed as a property list.
    const QByteArray damaged = "<?xml version=\"1.0\"?><plist><dict><key>x-";
    {
        // The inner block closes the file, so the bytes are on disk before the import reads them.
        QFile file(PublicContactsImport::journalPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(damaged);
    }
    platform::core::QDError error;
    EXPECT_FALSE(import->resumeUnfinished(&error));
    EXPECT_EQ(error.domain(), PublicContactsImport::ErrorDomain);
    EXPECT_EQ(error.code(), PublicContactsImport::JournalReadError);
    // Once set aside, the damaged journal no longer counts as unfinished work, so the next start
    // does not stumble over it again.
    EXPECT_FALSE(PublicContactsImport::hasUnfinishedImport());
    const QFileInfo journal(PublicContactsImport::journalPath());
    // The ending after the fixed part of the name varies, hence the wildcard. Exactly one match is
    // expected.
    const QStringList aside =
        journal.dir().entryList({journal.fileName() + QStringLiteral(".unreadable-*")}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    QFile kept(journal.dir().filePath(aside.first()));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), damaged);
    kept.close();
    // TearDown removes only the journal itself, so the copy set aside has to be deleted here.
    kept.remove();
    EXPECT_FALSE(import->isRunning());
    EXPECT_TRUE(cardFiles().isEmpty());
}

TEST_F(PublicContactsImportTest, CardsThatCannotBeWrittenAreReportedAndTakenUpAgainLater)
{
    const QList<Person *> people = newPeople(3);
    // The collection's folder is in the way as a plain file.
    const QString folderPath = collection();
    ASSERT_TRUE(QDir(folderPath).removeRecursively());
    {
        QFile blocker(folderPath);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    platform::core::QDError error;
    // Starting succeeds although no card can be written: the failure is reported only through the
    // finished signal.
    ASSERT_TRUE(import->addPeople(people, &error));
    ASSERT_TRUE(waitUntilFinished());
    EXPECT_EQ(outcomes, QList<bool>{false});
    EXPECT_EQ(lastError.code(), ab::AddressBook::WriteError);
    // Not linked to cards that do not exist, and still on the list for the next start.
    for (Person *person : people)
        EXPECT_TRUE(person->macUniqueIdentifier().isEmpty());
    EXPECT_TRUE(PublicContactsImport::hasUnfinishedImport());

    ASSERT_TRUE(QFile::remove(folderPath));
    ASSERT_TRUE(QDir().mkpath(folderPath));
    // The false from the first import would otherwise end the next wait at once and fail the
    // comparison after it.
    outcomes.clear();
    openBook();
    ASSERT_TRUE(import->resumeUnfinished(&error));
    ASSERT_TRUE(waitUntilFinished());
    EXPECT_EQ(outcomes, QList<bool>{true});
    // One card for each of the three people, so the failed first attempt left no extra ones
    // behind.
    EXPECT_EQ(cardFiles().size(), people.size());
    for (Person *person : people)
        EXPECT_FALSE(person->macUniqueIdentifier().isEmpty());
    EXPECT_FALSE(PublicContactsImport::hasUnfinishedImport());
}

// The links of the new cards go to the disk at the end of an import. A busy machine's disk takes seconds to
// sync them, and the window must not stand still meanwhile; the journal goes only once they are there.
TEST_F(PublicContactsImportTest, TheLinksAreWrittenAtTheEndWithoutHoldingUpTheWindow)
{
    SharedSettingController &settings = SharedSettingController::sharedSettings();
    SlowDisk disk;
    settings.setBeforeContactsFilesWriteHookForTesting(disk.hook());
    struct Unhook
    {
        // Also runs when an ASSERT leaves the test early. Being declared after disk, this guard is
        // destroyed first, so the hook is taken out while the disk it came from still exists.
        ~Unhook() { SharedSettingController::sharedSettings().setBeforeContactsFilesWriteHookForTesting({}); }
    } unhook;
    WindowStillness stillness;
    const QList<Person *> people = newPeople(3);
    platform::core::QDError error;
    ASSERT_TRUE(import->addPeople(people, &error)) << error.toString().toStdString();
    // Waits until the links' write has reached the hook. The second condition stops the wait early
    // if the import ends without getting there, which the next check then reports.
    ASSERT_TRUE(QTest::qWaitFor([&] { return disk.writes.load() > 0 || !outcomes.isEmpty(); }, 10000));
    EXPECT_TRUE(outcomes.isEmpty()) << "the import ended while its links waited for the disk";
    EXPECT_TRUE(import->isRunning());
    EXPECT_TRUE(PublicContactsImport::hasUnfinishedImport()) << "the journal went before the links were on the disk";
    // Lets the held write go on; until here the import could not properly finish.
    disk.released = true;
    ASSERT_TRUE(waitUntilFinished());
    EXPECT_LT(stillness.stop(), 1000) << "the window stood still while the links went to the disk";
    EXPECT_EQ(outcomes, QList<bool>{true});
    EXPECT_FALSE(PublicContactsImport::hasUnfinishedImport());
    // Reads the file itself rather than asking the settings, which could answer from memory. A
    // missing or unreadable file becomes an empty map, so each contact is reported as unlinked.
    const QVariantMap links = platform::core::PropertyList::readDictionaryFile(
                                  QDir(settings.applicationSupportPath()).filePath(QDSettingsKeys::ContactsUniqueFileName))
                                  .value_or(QVariantMap());
    for (Person *person : people)
        EXPECT_TRUE(links.contains(person->objectID().URIRepresentation().toString()))
            << person->displayName().toStdString();
}

// Links that cannot be written leave the journal, so the next start links the cards again instead of taking
// them for strangers.
TEST_F(PublicContactsImportTest, LinksThatCannotBeWrittenKeepTheJournalForTheNextStart)
{
    const QString linksPath =
        QDir(SharedSettingController::sharedSettings().applicationSupportPath()).filePath(QDSettingsKeys::ContactsUniqueFileName);
    // A links file left from before would keep the folder from being created under its name.
    QFile::remove(linksPath);
    ASSERT_TRUE(QDir().mkpath(linksPath)) << "a folder where the file goes: it cannot be written";
    struct Clear
    {
        QString path;
        // The path lies outside the fixture's temporary folder, so the blocking folder must go
        // even after a failed ASSERT, or later tests could not write their links.
        ~Clear() { QDir(path).removeRecursively(); }
    } clear{linksPath};
    const QList<Person *> people = newPeople(2);
    platform::core::QDError error;
    ASSERT_TRUE(import->addPeople(people, &error));
    ASSERT_TRUE(waitUntilFinished());
    // Only the links are blocked; the cards still reach the disk. That is why the journal must
    // stay: it is what ties these cards to their people at the next start.
    EXPECT_EQ(cardFiles().size(), people.size());
    EXPECT_TRUE(PublicContactsImport::hasUnfinishedImport());
}

} // namespace
