// A restore brings the journal back as the backup held it: the address book, which is not in the backup,
// follows the restored contacts instead of overwriting them, and a data file the program could not open is
// kept aside where the user is told to find it.

#include "RoadsFixture.h"

#include "Mac/Contacts/ContactsListDisplaySource.h"

#include "platform/core/StandardPaths.h"
#include "platform/ui/FilePanel.h"

#include <QDirIterator>
#include <QPushButton>

#include <sqlite3.h>

using namespace roads;
using platform::ui::FilePanelAnswer;
using platform::ui::FilePanelPresenter;

namespace {

QString dataFile(const QString &name)
{
    return QDir(platform::core::StandardPaths::dataFolder()).filePath(name);
}

// One text column of the contact with that first name, as the store file holds it.
QString storedValue(const QString &firstName, const QString &column)
{
    sqlite3 *db = nullptr;
    QString value;
    if (sqlite3_open_v2(QFile::encodeName(dataFile(QStringLiteral("Quendel.sqlite"))).constData(), &db,
                        SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        const QByteArray sql = QStringLiteral("SELECT \"%1\" FROM \"Person\" WHERE firstName = ?").arg(column).toUtf8();
        if (sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr) == SQLITE_OK) {
            const QByteArray name = firstName.toUtf8();
            sqlite3_bind_text(statement, 1, name.constData(), int(name.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0))
                value = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
}

class RestoreRoadsTest : public AddressBookRoadTest
{
protected:
    void SetUp() override
    {
        AddressBookRoadTest::SetUp();
        FilePanelPresenter::shared().clearAnswers();
        FilePanelPresenter::shared().clearShownPanels();
        FilePanelPresenter::shared().setBlockingForbidden(true);
        platform::ui::AlertPresenter::shared().clearShownAlerts();
    }

    QString cardHolding(const QByteArray &text) const
    {
        QDirIterator it(collection(), {QStringLiteral("*.vcf")}, QDir::Files);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(text))
                return path;
        }
        return {};
    }

    static QByteArray contentsOf(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    static int alertsWith(const QString &text)
    {
        int count = 0;
        for (const platform::ui::ShownAlert &alert : platform::ui::AlertPresenter::shared().shownAlerts())
            count += (alert.spec.messageText.contains(text) || alert.spec.informativeText.contains(text)) ? 1 : 0;
        return count;
    }

    // Back Up Now in Preferences, saved under `name` in Documents.
    QString backUpNow(const QString &name)
    {
        QWidget *preferences = openPreferencesPane(QStringLiteral("Manage Data"));
        EXPECT_NE(preferences, nullptr);
        if (!preferences)
            return {};
        const QString saved = QDir(platform::core::StandardPaths::documentsFolder()).filePath(name);
        FilePanelPresenter::shared().setNextAnswer(FilePanelAnswer::choose(saved));
        click(widgetNamed<QPushButton>(QStringLiteral("Back Up Now"), preferences));
        EXPECT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(saved); }, 60000));
        settle();
        preferences->close();
        settle();
        window()->activateWindow();
        return saved;
    }
};

TEST_F(RestoreRoadsTest, ARestoreUndoesLaterContactEditsAndOffersNoCardOfALaterContact)
{
    // The user asked to be told about new cards in the address book.
    dataPlistValues().setValue(ContactsListDisplaySource::AutoImportContactsKey, true);
    SharedSettingController::sharedSettings().saveDataPlist();
    start();
    addContactThroughTheSheet(QStringLiteral("Anna"), QStringLiteral("Keller"),
                              {SheetField{QStringLiteral("Company"), QStringLiteral("Keller AG")}});
    QString card;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !(card = cardHolding("Keller AG")).isEmpty(); }, 30000));
    const QString backup = backUpNow(QStringLiteral("before the changes.zip"));
    ASSERT_FALSE(backup.isEmpty());

    // After the backup: the company changes in the address book (and so in the journal), and a contact is added.
    QByteArray data = contentsOf(card);
    data.replace("Keller AG", "Keller GmbH");
    const qsizetype rev = data.indexOf("REV:");
    ASSERT_GE(rev, 0);
    data.replace(rev, data.indexOf('\r', rev) - rev, "REV:20991231T000000Z");
    writeAsAnotherProgram(card, data);
    ASSERT_TRUE(QTest::qWaitFor([&] { return storedValue(QStringLiteral("Anna"), QStringLiteral("companyName")) == QStringLiteral("Keller GmbH"); },
                                60000));
    addContactThroughTheSheet(QStringLiteral("Bruno"), QStringLiteral("Meier"));
    QString laterCard;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !(laterCard = cardHolding("Meier")).isEmpty(); }, 30000));
    const QByteArray laterCardBefore = contentsOf(laterCard);

    // Restore from Backup with the archive made before.
    QWidget *preferences = openPreferencesPane(QStringLiteral("Manage Data"));
    ASSERT_NE(preferences, nullptr);
    FilePanelPresenter::shared().setNextAnswer(FilePanelAnswer::choose(backup));
    click(widgetNamed<QPushButton>(QStringLiteral("Restore from Backup\u2026"), preferences));
    ASSERT_TRUE(QTest::qWaitFor([&] { return alertsWith(QStringLiteral("Restore Successful")) == 1; }, 30000));
    ASSERT_TRUE(listShows(QStringLiteral("Anna Keller")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !rowWithText(contactsList(), QStringLiteral("Bruno Meier")).isValid(); }, 30000));

    // The card follows the restored contact, in the file it had; the journal keeps what the backup held.
    ASSERT_TRUE(QTest::qWaitFor([&] { return contentsOf(card).contains("Keller AG"); }, 60000)) << contentsOf(card).constData();
    EXPECT_FALSE(contentsOf(card).contains("Keller GmbH"));
    EXPECT_EQ(cardHolding("Keller AG"), card);
    // The later contact's card is left to the user: it stays as it was, and is not taken in again.
    EXPECT_EQ(contentsOf(laterCard), laterCardBefore);
    // Longer than the refresh that follows a restore and the look for new cards after it.
    QTest::qWait(5000);
    EXPECT_EQ(alertsWith(QStringLiteral("new Contact")), 0) << "the card of the later contact was offered";
    quitThroughTheMenu();
    EXPECT_EQ(storedValue(QStringLiteral("Anna"), QStringLiteral("companyName")), QStringLiteral("Keller AG"));
    EXPECT_TRUE(storedValue(QStringLiteral("Bruno"), QStringLiteral("lastName")).isEmpty());

    // The next start leaves both as they are.
    start();
    ASSERT_TRUE(listShows(QStringLiteral("Anna Keller")));
    QTest::qWait(3000);
    EXPECT_TRUE(contentsOf(card).contains("Keller AG"));
    EXPECT_EQ(alertsWith(QStringLiteral("new Contact")), 0);
}

TEST_F(RestoreRoadsTest, ADataFileThatCouldNotBeOpenedIsKeptAsideWhenABackupReplacesIt)
{
    start();
    addContactThroughTheSheet(QStringLiteral("Ann"), QStringLiteral("Lee"));
    const QString backup = backUpNow(QStringLiteral("kept.zip"));
    ASSERT_FALSE(backup.isEmpty());
    quitThroughTheMenu();

    // The data file is damaged while the program is not running.
    const QString store = dataFile(QStringLiteral("Quendel.sqlite"));
    for (const QString &suffix : {QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::remove(store + suffix);
    const QByteArray damaged(16384, 'x');
    {
        QFile file(store);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(damaged);
    }
    // The launch alert's "Restore from Backup", then the archive in the open panel.
    platform::ui::AlertPresenter::shared().clearShownAlerts();
    platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(1));
    FilePanelPresenter::shared().setNextAnswer(FilePanelAnswer::choose(backup));
    start();
    ASSERT_TRUE(listShows(QStringLiteral("Ann Lee")));

    // The damaged file is still there, under a name nothing takes for the live store, and the user is told it.
    const QStringList kept = QDir(platform::core::StandardPaths::dataFolder())
                                 .entryList({QStringLiteral("SetAside-*-Quendel.sqlite")}, QDir::Files);
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(contentsOf(dataFile(kept.first())), damaged);
    bool told = false;
    for (const platform::ui::ShownAlert &alert : platform::ui::AlertPresenter::shared().shownAlerts())
        told = told || alert.spec.informativeText.contains(kept.first());
    EXPECT_TRUE(told);
    EXPECT_FALSE(QFileInfo::exists(dataFile(QStringLiteral("Quendel.sqlite.backup"))));
}

} // namespace
