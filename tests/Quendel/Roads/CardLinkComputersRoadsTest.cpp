// Two computers that share one container folder for the older shared store ("iCloud (old)"), each with its
// own address book in which the shared contact has a card. Each computer is this test program run again as a
// child with its own home, starting the application as main does and acting as a user; the cards on each
// computer change only through the application or, where another program writes one, as a plain file.

#include "ComputersFixture.h"

#include "Mac/Shell/CoreDataControllerMac.h"

#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/StandardPaths.h"
#include "platform/store/StoreCoordinator.h"
#include "platform/store/UbiquitousStore.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

using namespace roads;

namespace {

// The card the second computer's address book already holds for the shared contact, as another program
// (a contacts server's client) put it there.
const QString SecondCardUid = QStringLiteral("second-ada");
const QByteArray SecondCard = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:second-ada\r\nN:Lovelace;Ada;;;\r\n"
                              "FN:Ada Lovelace\r\nEND:VCARD\r\n";

QString collectionPath()
{
    return platform::core::StandardPaths::dataFolderPath() + QStringLiteral("/contacts/local/default");
}

// The text of every card file of this computer's address book.
QStringList cardTexts()
{
    QStringList texts;
    QDirIterator it(collectionPath(), {QStringLiteral("*.vcf")}, QDir::Files);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            texts << QString::fromUtf8(file.readAll());
    }
    return texts;
}

QString cardWithUid(const QString &uid)
{
    for (const QString &text : cardTexts()) {
        if (text.contains(QStringLiteral("UID:") + uid + QStringLiteral("\r\n")) ||
            text.contains(QStringLiteral("UID:") + uid + QStringLiteral("\n")))
            return text;
    }
    return {};
}

// Whether a card of this computer names the contact by that last name.
bool someCardSays(const QString &lastName)
{
    for (const QString &text : cardTexts()) {
        if (text.contains(QStringLiteral("N:") + lastName + QLatin1Char(';')))
            return true;
    }
    return false;
}

TEST(CardLinkComputerChild, Run)
{
    const QByteArray role = childRole();
    if (role.isEmpty())
        GTEST_SKIP() << "runs only as a child of the card link roads";
    const QString folder = childFolder();
    ChildProgram program;
    if (role == "second-joins")
        writeAsAnotherProgram(collectionPath() + QStringLiteral("/second-ada.vcf"), SecondCard);
    ASSERT_TRUE(program.start());
    AppDelegate *app = program.app();
    MainWindow *window = program.window();

    if (role == "first-switches-on") {
        addContactThroughTheSheet(window, QStringLiteral("Ada"), QStringLiteral("Lovelace"));
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, LongWaitMs));
        ASSERT_TRUE(QTest::qWaitFor([] { return someCardSays(QStringLiteral("Lovelace")); }, LongWaitMs));
        switchOldStoreOnFirst(window, folder);
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, LongWaitMs)) << contactsShown().toStdString();
        say(QStringLiteral("switched on"));
    } else if (role == "second-joins") {
        addContactThroughTheSheet(window, QStringLiteral("Only"), QStringLiteral("Here"));
        joinOldStoreWithExistingData(window, folder);
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")) && !shows(QStringLiteral("Only Here")); }, LongWaitMs))
            << contactsShown().toStdString();
        say(QStringLiteral("joined"));
    } else if (role == "second-links") {
        // The shared contact finds this computer's card of the same name and keeps the link.
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, LongWaitMs)) << contactsShown().toStdString();
        const QString links = platform::core::StandardPaths::dataFolderPath() + QStringLiteral("/") + QDSettingsKeys::ContactsReferenceFileName;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                QFile file(links);
                return file.open(QIODevice::ReadOnly) && file.readAll().contains(SecondCardUid.toUtf8());
            },
            LongWaitMs));
        say(QStringLiteral("linked"));
    } else if (role == "first-edits") {
        // The contact page writes the edit into this computer's card at once.
        editInfo(QStringLiteral("Ada Lovelace"), {{QStringLiteral("Last name"), QStringLiteral("Byron")}});
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Byron")); }, LongWaitMs)) << contactsShown().toStdString();
        ASSERT_TRUE(QTest::qWaitFor([] { return someCardSays(QStringLiteral("Byron")); }, LongWaitMs));
        EXPECT_FALSE(someCardSays(QStringLiteral("Lovelace")));
        say(QStringLiteral("edited"));
    } else if (role == "second-imports") {
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Byron")); }, LongWaitMs)) << contactsShown().toStdString();
        say(QStringLiteral("imported"));
    } else if (role == "second-refreshes") {
        // The launch refresh compares the contact with this computer's card, which still says Lovelace and
        // is older than the imported edit: the card follows the contact, not the other way round.
        ASSERT_TRUE(QTest::qWaitFor([] { return cardWithUid(SecondCardUid).contains(QStringLiteral("N:Byron;Ada")); }, LongWaitMs))
            << cardWithUid(SecondCardUid).toStdString() << "; the list shows " << contactsShown().toStdString();
        EXPECT_FALSE(cardWithUid(SecondCardUid).contains(QStringLiteral("Lovelace"))) << cardWithUid(SecondCardUid).toStdString();
        EXPECT_TRUE(shows(QStringLiteral("Ada Byron"))) << contactsShown().toStdString();
        EXPECT_EQ(infoOf(QStringLiteral("Ada Byron")), QStringLiteral("Ada|Byron|"));
        screenshot(window, QStringLiteral("cardlink-second-after-refresh"));
        // Saved after anything the refresh saved: once the first computer shows it, it has every log before.
        editInfo(QStringLiteral("Ada Byron"), {{QStringLiteral("Company"), QStringLiteral("Analytical Engines")}});
        EXPECT_EQ(infoOf(QStringLiteral("Ada Byron")), QStringLiteral("Ada|Byron|Analytical Engines"));
        say(QStringLiteral("refreshed"));
    } else if (role == "first-imports") {
        // Everything the second computer saved is in the container: this computer takes it in at start.
        const auto coordinator = app->coreDataController()->loadedPersistentStoreCoordinator();
        ASSERT_TRUE(coordinator && coordinator->ubiquitousStore());
        coordinator->ubiquitousStore()->waitForImports();
        say(QStringLiteral("imported"));
    } else if (role == "first-reads") {
        sayConvergedInfo(QStringLiteral("Ada Byron"), QStringLiteral("Ada|Byron|Analytical Engines"));
        // This computer's card follows the contact too, with the company the second computer gave it.
        ASSERT_TRUE(QTest::qWaitFor([] { return someCardSays(QStringLiteral("Byron")) && cardTexts().join(QString()).contains(QStringLiteral("ORG:Analytical Engines")); }, LongWaitMs))
            << cardTexts().join(QStringLiteral("\n")).toStdString();
        EXPECT_FALSE(someCardSays(QStringLiteral("Lovelace")));
    }

    program.quit();
}

class CardLinkComputersRoadsTest : public ::testing::Test, public ComputersHarness
{
protected:
    CardLinkComputersRoadsTest()
        : ComputersHarness(QStringLiteral("CardLinkComputerChild.Run"))
    {
        folder = sharedPath(QStringLiteral("Shared"));
        QDir().mkpath(folder);
    }
};

// A contact linked to a card on both computers: the first computer changes its last name (and its card with
// it); the second imports the change while its own card still holds the old name. The second computer's card
// refresh keeps the imported name and writes it into that card; the second computer then gives the contact a
// company. The first computer ends with the new name and that company, in the contact and in its own card, and
// never gets the old name back.
TEST_F(CardLinkComputersRoadsTest, AnEditFromTheOtherComputerOutlivesTheCardRefreshAndReachesTheCard)
{
    ASSERT_TRUE(run("first-switches-on", QStringLiteral("first")).contains(QStringLiteral("switched on")));
    ASSERT_TRUE(run("second-joins", QStringLiteral("second")).contains(QStringLiteral("joined")));
    ASSERT_TRUE(run("second-links", QStringLiteral("second")).contains(QStringLiteral("linked")));
    ASSERT_TRUE(run("first-edits", QStringLiteral("first")).contains(QStringLiteral("edited")));
    ASSERT_TRUE(run("second-imports", QStringLiteral("second")).contains(QStringLiteral("imported")));
    ASSERT_TRUE(run("second-refreshes", QStringLiteral("second")).contains(QStringLiteral("refreshed")));
    ASSERT_TRUE(run("first-imports", QStringLiteral("first")).contains(QStringLiteral("imported")));
    const QStringList first = run("first-reads", QStringLiteral("first"));
    EXPECT_TRUE(first.contains(QStringLiteral("values Ada|Byron|Analytical Engines"))) << first.join(QLatin1Char('\n')).toStdString();
}

} // namespace
