/*
 * Runs vCard files through the contacts section's import with scripted alert answers, then looks
 * at what reached the store and the address book. The fixture gives each test a book in a
 * temporary folder, a bridge between that book and the stored persons, and a shown window that
 * holds the section. A test queues its answers, calls import(), which returns once the answers are
 * used up and background work has ended, and then reads the results through a new context, so that
 * what it sees was really saved. The alert presenter and the bridge are shared by the whole
 * process, so SetUp and TearDown have to reset them.
 */
#include "ContactsFixture.h"

#include "Mac/Contacts/MacContactsViewController.h"

#include "QuendelKit/AddressBook/PublicContactsImport.h"
#include "QuendelKit/AddressBook/VCardAddressBookBridge.h"
#include "QuendelKit/Entities/Phones.h"
#include "QuendelKit/Entities/PrivateGroups.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/contacts/AddressBook.h"
#include "platform/ui/AlertPresenter.h"

#include <QFile>
#include <QImage>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>

namespace {

using namespace contacts_test;
namespace ab = platform::contacts;
using platform::ui::AlertAnswer;
using platform::ui::AlertPresenter;

// The folder comes from the environment. Without QUENDEL_TEST_DATA the path would start at
// "/contacts/", and the cases that expect a readable file would fail.
QString dataFile(const QString &name)
{
    return qEnvironmentVariable("QUENDEL_TEST_DATA") + QStringLiteral("/contacts/") + name;
}

// GoogleTest builds a new fixture object for each test, so folder, book and window are new every
// time, while the cases inside one test share them.
class VCardImportTest : public ContactsStoreTest
{
protected:
    void SetUp() override
    {
        ContactsStoreTest::SetUp();
        AlertPresenter::shared().setBlockingForbidden(true);
        // The presenter outlives a single test, so answers and recorded alerts left by an earlier
        // one would otherwise be taken or counted here.
        AlertPresenter::shared().clearAnswers();
        AlertPresenter::shared().clearShownAlerts();
        ASSERT_TRUE(folder.isValid());
        book = std::make_shared<ab::AddressBook>(folder.path() + QStringLiteral("/contacts"));
        ASSERT_TRUE(book->load());
        // The bridge has to know the loaded book before the section is built and an import can
        // run. It is process-wide state, which is why TearDown takes it out again.
        VCardAddressBookBridge::installFor(book);
        window = std::make_unique<QWidget>();
        section = new MacContactsViewController(context, window.get());
        section->loadViewIfNeeded();
        window->show();
        QCoreApplication::processEvents();
    }
    void TearDown() override
    {
        // The window goes first because it owns the section, which works on the context and the
        // bridge. Only then is the bridge removed and, last of all, the store behind the context
        // torn down by the base class.
        window.reset();
        PersonAddressBookBridge::install(nullptr);
        SharedSettingController::setContactsBridge(nullptr);
        AlertPresenter::shared().clearAnswers();
        ContactsStoreTest::TearDown();
    }

    // Imports the file, answering its questions in order, and waits for the alerts to be answered.
    void import(const QString &file, const QList<AlertAnswer> &answers)
    {
        // The answers must be queued before the import starts, since its alerts take them in this
        // order. One answer too many keeps the pending count above zero and fails the wait after
        // two seconds; an empty list ends that wait at once.
        for (const AlertAnswer &answer : answers)
            AlertPresenter::shared().setNextAnswer(answer);
        section->importvCardFile(dataFile(file));
        EXPECT_TRUE(QTest::qWaitFor([] { return AlertPresenter::shared().pendingAnswerCount() == 0; }, 2000));
        // Public contacts get their cards in background steps, started once the answer is taken: wait for
        // the run to end.
        QTest::qWait(50);
        // No run object counts as finished, so this check would pass too early if the pause before
        // it did not give the run time to be created.
        EXPECT_TRUE(QTest::qWaitFor([this] {
            const auto *run = section->findChild<PublicContactsImport *>();
            return !run || !run->isRunning();
        }, 10000));
        // The cards are written beside the shared book, which reads them at its next rescan.
        book->rescan();
        QTest::qWait(20);
    }

    // The names come from a new context, so an import that changed objects in memory without
    // saving them would show up as missing names. They are sorted because the fetch promises no
    // order, and duplicates are kept: two equal cards give two equal entries.
    QStringList storedNames()
    {
        platform::store::ContextPtr fresh = newContext();
        QStringList names;
        for (Person *person : Person::getAllPersonsWithContext(fresh.get()))
            names << person->displayName() + (person->isContactPrivate() ? QStringLiteral(" (private)") : QString());
        names.sort();
        return names;
    }

    // The titles stay in the order the alerts were shown, so comparing them with a list checks the
    // sequence of the questions too.
    QStringList alertTitles() const
    {
        QStringList titles;
        for (const platform::ui::ShownAlert &alert : AlertPresenter::shared().shownAlerts())
            titles << alert.spec.messageText;
        return titles;
    }

    // Declared before the book and the window, so it is destroyed after them and the directory is
    // still there while they go.
    QTemporaryDir folder;
    std::shared_ptr<ab::AddressBook> book;
    std::unique_ptr<QWidget> window;
    // Owned by the window as its child; the pointer is dangling once TearDown has reset the
    // window.
    MacContactsViewController *section = nullptr;
};

// The button numbers of the question can be read from the table: 0 imports privately, 1 does so
// into a new group, 2 adds to the address book, 3 cancels. Answer 1 brings up a second alert for
// the group's name, so those cases queue two answers and expect two titles.
TEST_F(VCardImportTest, EachAnswerToTheQuestionAddsTheCardsItsOwnWay)
{
    struct Case
    {
        const char *name;
        QString file;
        QList<AlertAnswer> answers;
        QStringList stored;
        QStringList groups;     // private group: its members
        // The growth of the book during this case, not its total.
        int newBookRecords;
        QStringList alerts;
    };
    const QString ask = QStringLiteral("Import 2 contacts from vCard");
    const QString askThree = QStringLiteral("Import 3 contacts from vCard");
    const QString prompt = QStringLiteral("Enter name for new group");
    const QList<Case> cases = {
        {"good file, private", QStringLiteral("import-two-cards.vcf"), {AlertAnswer::button(0)},
         {QStringLiteral("Ann Archer (private)"), QStringLiteral("Ben Baker (private)")}, {}, 0, {ask}},
        {"good file, private into a new group named after nothing but the user's text",
         QStringLiteral("import-two-cards.vcf"), {AlertAnswer::button(1), AlertAnswer::withText(0, QStringLiteral("Bakery"))},
         {QStringLiteral("Ann Archer (private)"), QStringLiteral("Ben Baker (private)")},
         {QStringLiteral("Bakery: Ann Archer, Ben Baker")}, 0, {ask, prompt}},
        {"good file, into the address book", QStringLiteral("import-two-cards.vcf"), {AlertAnswer::button(2)},
         {QStringLiteral("Ann Archer"), QStringLiteral("Ben Baker")}, {}, 2, {ask}},
        {"good file, cancelled", QStringLiteral("import-two-cards.vcf"), {AlertAnswer::button(3)}, {}, {}, 0, {ask}},
        {"one card is counted in the singular", QStringLiteral("company-v4.vcf"), {AlertAnswer::button(3)}, {}, {}, 0,
         {QStringLiteral("Import 1 contact from vCard")}},
        {"the same card twice and a card without a name: both copies, the nameless one as the list shows it",
         QStringLiteral("import-duplicate.vcf"), {AlertAnswer::button(0)},
         {QStringLiteral("Dora Dupe (private)"), QStringLiteral("Dora Dupe (private)"), QStringLiteral("No Name (private)")},
         {}, 0, {askThree}},
        {"a truncated file: nothing imported, the user told", QStringLiteral("import-broken.vcf"), {}, {}, {}, 0,
         {QStringLiteral("Error")}},
        {"a missing file", QStringLiteral("no-such-file.vcf"), {}, {}, {}, 0, {QStringLiteral("Error")}},
        {"text that is no vCard: nothing imported, the user told", QStringLiteral("import-not-a-card.vcf"), {}, {}, {},
         0, {QStringLiteral("Error")}},
        {"a group card is no contact", QStringLiteral("group-v4.vcf"), {AlertAnswer::button(0)}, {}, {}, 0,
         {QStringLiteral("Import 0 contacts from vCard")}},
        {"a blank file still asks, and a new group is made empty", QStringLiteral("import-blank.vcf"),
         {AlertAnswer::button(1), AlertAnswer::withText(0, QStringLiteral("Nobody yet"))}, {},
         {QStringLiteral("Nobody yet: ")}, 0, {QStringLiteral("Import 0 contacts from vCard"), prompt}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one store, so the persons and groups of the case before are deleted and
        // the deletion saved. Without the save the new contexts used for checking would still find
        // them.
        for (Person *person : Person::getAllPersonsWithContext(context.get()))
            context->deleteObject(person);
        for (PrivateGroups *group : PrivateGroups::loadAllPrivateGroupsWithMOC(context.get()))
            context->deleteObject(group);
        save(context);
        AlertPresenter::shared().clearShownAlerts();
        // The address book is not emptied between cases: the two records of the address book case
        // stay in it, and the cases after that one expect a growth of 0 from this count.
        const qsizetype recordsBefore = book->people().size();
        // A file that can't be opened gives an empty array here. The comparison at the end is then
        // skipped, because opening it fails there as well.
        const QByteArray fileBefore = [&] {
            QFile f(dataFile(c.file));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();

        import(c.file, c.answers);

        EXPECT_EQ(storedNames(), c.stored);
        QStringList groups;
        const platform::store::ContextPtr reader = newContext();
        // Builds one line for each group, such as "Bakery: Ann Archer, Ben Baker", with the
        // members sorted. A group without members gives "Nobody yet: ", with the trailing space,
        // as joining an empty list adds nothing. The groups themselves are not sorted, which is
        // enough while a case expects at most one.
        for (PrivateGroups *group : PrivateGroups::loadAllPrivateGroupsWithMOC(reader.get())) {
            QStringList members;
            for (Person *member : group->members())
                members << member->displayName();
            members.sort();
            groups << group->groupName() + QStringLiteral(": ") + members.join(QStringLiteral(", "));
        }
        EXPECT_EQ(groups, c.groups);
        EXPECT_EQ(book->people().size() - recordsBefore, c.newBookRecords);
        EXPECT_EQ(alertTitles(), c.alerts);
        // The file read is never changed.
        QFile after(dataFile(c.file));
        if (after.open(QIODevice::ReadOnly)) {
            EXPECT_EQ(after.readAll(), fileBefore);
        }
    }
    // The error names the reader's code for a truncated card.
    AlertPresenter::shared().clearShownAlerts();
    import(QStringLiteral("import-broken.vcf"), {});
    // Stops the test here if no alert was recorded, because last() must not be called on an empty
    // list.
    ASSERT_FALSE(AlertPresenter::shared().shownAlerts().isEmpty());
    EXPECT_EQ(AlertPresenter::shared().shownAlerts().last().spec.informativeText,
              QStringLiteral("There was an error importing contacts from vcard - 4602"));
}

// Follows one public contact from the card to the store and on to the book: the person's phone
// number must match the card, and the link kept for the person must lead to a record in the book.
TEST_F(VCardImportTest, CardsKeepTheirDetailsAndAPublicContactIsLinkedToItsNewRecord)
{
    import(QStringLiteral("import-two-cards.vcf"), {AlertAnswer::button(2)});
    platform::store::ContextPtr fresh = newContext();
    Person *ann = nullptr;
    // The person found belongs to the fresh context, which therefore has to live to the end of the
    // test.
    for (Person *person : Person::getAllPersonsWithContext(fresh.get())) {
        if (person->displayName() == QLatin1String("Ann Archer"))
            ann = person;
    }
    ASSERT_NE(ann, nullptr);
    ASSERT_EQ(ann->phones().size(), 1);
    EXPECT_EQ(ann->phones().first()->phoneNumber(), QStringLiteral("+41 44 555 01 01"));
    const QString link = PersonAddressBookBridge::shared().macUniqueIdentifier(*ann);
    ASSERT_FALSE(link.isEmpty());
    // A record of its own, not the identifier the card came with.
    EXPECT_NE(link, QStringLiteral("import-ann-0001"));
    ASSERT_TRUE(book->recordForUniqueId(link).has_value());
}

// Four answers drive four alerts: button 1 asks for a group, "Bakery" is typed, the notice that
// the name exists is dismissed, and the name prompt returns with the file name filled in. Button 1
// then leaves that prompt, after which no person may be stored and the existing group must still
// be the single one.
TEST_F(VCardImportTest, ATakenGroupNameIsAskedForAgainWithTheFileName)
{
    auto *existing = insert<PrivateGroups>();
    existing->setGroupName(QStringLiteral("Bakery"));
    existing->setGroupDisplayOrder(1);
    // Saved before the import so that the name is already taken in the store, not just in this
    // context.
    save(context);
    import(QStringLiteral("import-two-cards.vcf"),
           {AlertAnswer::button(1), AlertAnswer::withText(0, QStringLiteral("Bakery")), AlertAnswer::button(0),
            AlertAnswer::button(1)});
    const QList<platform::ui::ShownAlert> &shown = AlertPresenter::shared().shownAlerts();
    ASSERT_EQ(shown.size(), 4);
    EXPECT_EQ(shown.at(2).spec.messageText, QStringLiteral("Group Name Exists"));
    EXPECT_EQ(shown.at(3).spec.accessoryText, QStringLiteral("import-two-cards.vcf"));
    EXPECT_TRUE(storedNames().isEmpty());
    const platform::store::ContextPtr reader = newContext();
    EXPECT_EQ(PrivateGroups::loadAllPrivateGroupsWithMOC(reader.get()).size(), 1);
}

// The import takes each card's picture, in 3.0 and 4.0 form, and names a card that has only a formatted
// name by it; a private contact keeps the picture itself, a public one gets it into its new card.
TEST_F(VCardImportTest, PicturesAndFormattedNamesOfTheCardsAreImported)
{
    struct Case
    {
        const char *name;
        AlertAnswer answer;
        bool isPrivate;
    };
    const QList<Case> cases = {
        {"private", AlertAnswer::button(0), true},
        {"public", AlertAnswer::button(2), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases import the same two cards, so the persons of the first must be gone or the
        // second would find four names.
        for (Person *person : Person::getAllPersonsWithContext(context.get()))
            context->deleteObject(person);
        save(context);
        import(QStringLiteral("import-photos.vcf"), {c.answer});
        const QString suffix = c.isPrivate ? QStringLiteral(" (private)") : QString();
        EXPECT_EQ(storedNames(), (QStringList{QStringLiteral("Gwen Green") + suffix, QStringLiteral("Rosa Red") + suffix}));
        const platform::store::ContextPtr reader = newContext();
        for (Person *person : Person::getAllPersonsWithContext(reader.get())) {
            SCOPED_TRACE(person->displayName().toStdString());
            // The colours are compared exactly, so the test pictures need pure red for Rosa and
            // pure green for Gwen in their top left pixel.
            const QColor expected = person->displayName().startsWith(QLatin1String("Rosa")) ? Qt::red : Qt::green;
            QByteArray picture;
            // The picture is looked for where this kind of contact keeps it: on the person when
            // private, otherwise in the book record that the person's link leads to.
            if (c.isPrivate) {
                picture = person->privateImage().toByteArray();
                EXPECT_NE(person->fullimage(), nullptr);
            } else {
                const QString link = PersonAddressBookBridge::shared().macUniqueIdentifier(*person);
                ASSERT_TRUE(book->recordForUniqueId(link).has_value());
                picture = book->recordForUniqueId(link)->imageData();
            }
            QImage image;
            // Decoding fails on empty data, so a picture that was lost on the way is caught here,
            // before any pixel is read.
            ASSERT_TRUE(image.loadFromData(picture));
            EXPECT_EQ(image.pixelColor(0, 0), expected);
        }
    }
}

} // namespace
