// What a user did not keep leaves nothing behind: a contact whose save fails leaves no address-book card,
// however often "Add" is tried, and Cancel in a log or to-do editor takes back everything the editor made,
// a new place included.

#include "RoadsFixture.h"

#include "platform/core/StandardPaths.h"
#include "platform/maps/UserLocation.h"

#include <QDirIterator>
#include <QLabel>
#include <QToolButton>

#include <sqlite3.h>

using namespace roads;

namespace {

QString storeFile()
{
    return QDir(platform::core::StandardPaths::dataFolder()).filePath(QStringLiteral("Quendel.sqlite"));
}

// Runs SQL on the store file beside the running program, as another process would.
void runOnStoreFile(const QString &sql)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(storeFile()).constData(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char *message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

// From here the disk refuses every new record of that kind, so each save that adds one fails; true lifts it.
void refuseNewRecords(const QString &entity, bool lift = false)
{
    const QString trigger = QStringLiteral("\"refuse_new_%1\"").arg(entity);
    runOnStoreFile(lift ? QStringLiteral("DROP TRIGGER %1;").arg(trigger)
                        : QStringLiteral("CREATE TRIGGER %1 BEFORE INSERT ON \"%2\" BEGIN SELECT RAISE(ABORT, "
                                         "'the disk refuses the write'); END;")
                              .arg(trigger, entity));
}

// How many records of a kind the store file holds.
qint64 recordsInFile(const QString &entity)
{
    sqlite3 *db = nullptr;
    qint64 count = -1;
    if (sqlite3_open_v2(QFile::encodeName(storeFile()).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        const QByteArray sql = QStringLiteral("SELECT COUNT(*) FROM \"%1\"").arg(entity).toUtf8();
        if (sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

class UnsavedWorkRoadsTest : public AddressBookRoadTest
{
protected:
    void SetUp() override
    {
        AddressBookRoadTest::SetUp();
        platform::ui::AlertPresenter::shared().clearShownAlerts();
        // No location service: new places start without the user's position.
        platform::maps::UserLocationProvider::setFactory([](QObject *parent) {
            return std::make_unique<platform::maps::FixedLocationProvider>(parent);
        });
    }
    void TearDown() override
    {
        AddressBookRoadTest::TearDown();
        platform::maps::UserLocationProvider::setFactory(nullptr);
    }

    int cardCount() const
    {
        int count = 0;
        QDirIterator it(collection(), {QStringLiteral("*.vcf")}, QDir::Files);
        while (it.hasNext()) {
            it.next();
            ++count;
        }
        return count;
    }

    static int alertsTitled(const QString &title)
    {
        int count = 0;
        for (const platform::ui::ShownAlert &alert : platform::ui::AlertPresenter::shared().shownAlerts())
            count += alert.spec.messageText == title ? 1 : 0;
        return count;
    }

    template <typename T> static T *waitForWidget(const QString &name, int timeoutMs = 3000)
    {
        T *widget = nullptr;
        (void)QTest::qWaitFor([&] {
            for (QWidget *found : widgetsNamed(name))
                if (auto *typed = qobject_cast<T *>(found))
                    widget = typed;
            return widget != nullptr;
        }, timeoutMs);
        return widget;
    }
};

TEST_F(UnsavedWorkRoadsTest, AContactWhoseSaveFailsLeavesNoCardBehindOnRetryOrCancel)
{
    start();
    ASSERT_EQ(cardCount(), 0);
    refuseNewRecords(QStringLiteral("Person"));

    click(toolbarAddButton(window()));
    choosePoppedUpItem(QStringLiteral("Create Contact"));
    platform::ui::Sheet *sheet = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (sheet = sheetOver(window())) != nullptr; }, 5000));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    typeInto(widgetNamed<QLineEdit>(QStringLiteral("First name"), sheet), QStringLiteral("Nora"));
    typeInto(widgetNamed<QLineEdit>(QStringLiteral("Last name"), sheet), QStringLiteral("Quist"));

    // "Add", refused by the disk, twice: the sheet stays with what was typed, and no card is left behind.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        click(widgetNamed<QPushButton>(QStringLiteral("Add"), sheet));
        EXPECT_EQ(alertsTitled(QStringLiteral("Could not save contact")), attempt);
        ASSERT_EQ(sheetOver(window()), sheet);
        EXPECT_EQ(widgetNamed<QLineEdit>(QStringLiteral("First name"), sheet)->text(), QStringLiteral("Nora"));
        EXPECT_EQ(cardCount(), 0);
    }
    click(widgetNamed<QPushButton>(QStringLiteral("Cancel"), sheet));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheetOver(window()); }, 5000));
    EXPECT_EQ(cardCount(), 0);
    EXPECT_EQ(recordsInFile(QStringLiteral("Person")), 0);

    // Once the disk takes it, the contact gets exactly one card.
    refuseNewRecords(QStringLiteral("Person"), true);
    addContactThroughTheSheet(QStringLiteral("Nora"), QStringLiteral("Quist"));
    EXPECT_EQ(cardCount(), 1);
}

TEST_F(UnsavedWorkRoadsTest, CancelInALogOrToDoEditorTakesBackTheRecordAndTheNewPlaceMadeInIt)
{
    const struct
    {
        const char *section;
        const char *list;
        const char *entity;
    } editors[] = {
        {"Logs", "All Logs", "Log"},
        {"ToDos", "All ToDos", "ToDo"},
    };
    start();
    addContactThroughTheSheet(QStringLiteral("Zoe"), QStringLiteral("Quill"));
    for (const auto &editor : editors) {
        SCOPED_TRACE(editor.section);
        const qint64 placesBefore = recordsInFile(QStringLiteral("Location"));
        chooseMenuItem(window(), QStringLiteral("View"), QString::fromLatin1(editor.section));
        click(toolbarAddButton(window()));
        auto *picker = waitForWidget<QAbstractItemView>(QStringLiteral("Contacts to choose"));
        ASSERT_NE(picker, nullptr) << windowsOnShow();
        clickRow(picker, QStringLiteral("Zoe Quill"));
        platform::ui::Sheet *sheet = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (sheet = sheetOver(window())) != nullptr; }, 3000));
        typeInto(widgetNamed<QPlainTextEdit>(QStringLiteral("Notes"), sheet), QStringLiteral("Never kept"), false);

        // Location, New Location, a name, Done: the place is saved through the editor.
        click(widgetNamed<QPushButton>(QStringLiteral("Location"), sheet));
        auto *newLocation = waitForWidget<QPushButton>(QStringLiteral("New Location"));
        ASSERT_NE(newLocation, nullptr);
        click(newLocation);
        QWidget *pane = waitForWidget<QWidget>(QStringLiteral("Location editor"));
        ASSERT_NE(pane, nullptr);
        typeInto(widgetNamed<QLineEdit>(QStringLiteral("Location name"), pane), QStringLiteral("Office"), false);
        click(widgetNamed<QPushButton>(QStringLiteral("Done"), pane));
        ASSERT_TRUE(QTest::qWaitFor([&] { return widgetsNamed(QStringLiteral("Location editor")).isEmpty(); }, 3000));

        click(widgetNamed<QPushButton>(QStringLiteral("Cancel"), sheet));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sheetOver(window()); }, 5000));
        // No record was kept: the list gives way to its filler, as before the editor opened.
        const QString listName = QString::fromLatin1(editor.list);
        EXPECT_TRUE(QTest::qWaitFor([&] { return widgetsNamed(listName).isEmpty(); }, 3000));
        for (QWidget *shown : widgetsNamed(listName))
            if (auto *list = qobject_cast<QAbstractItemView *>(shown))
                ADD_FAILURE() << "listed: " << rowTexts(list).join(QLatin1String(" | ")).toStdString();

        // Anything that saves later (here the quit) finds nothing of the cancelled work to store.
        quitThroughTheMenu();
        EXPECT_EQ(recordsInFile(QString::fromLatin1(editor.entity)), 0);
        EXPECT_EQ(recordsInFile(QStringLiteral("Location")), placesBefore);
        start();
    }
}

} // namespace
