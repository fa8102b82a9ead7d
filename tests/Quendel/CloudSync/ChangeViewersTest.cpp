// The two CloudSync change viewers: the incoming log newest line first, and the outgoing queue with its
// waiting rows first, newest first within a state, each row naming its change and its state.
#include "Mac/CloudSync/MacPreferencesIncomingCloudKitController.h"
#include "Mac/CloudSync/MacPreferencesOutgoingCloudKitController.h"

#include "QuendelKit/StoreTestBase.h"

#include "platform/core/KeyedArchive.h"
#include "platform/ui/Sheet.h"

#include <QFile>
#include <QLocale>
#include <QScopeGuard>
#include <QTableWidget>
#include <QTest>
#include <QWidget>

using Outgoing = MacPreferencesOutgoingCloudKitController;

namespace {

// Every test here starts from an empty SQLite store in a temporary folder, with one main-queue
// context on it. The model, coordinator and context are inherited members, so a test can attach a
// second context to the same coordinator and see the same rows.
class OutgoingViewerTest : public quendel::test::StoreTestBase
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        model = QuendelModel::create();
        coordinator = std::make_shared<platform::store::StoreCoordinator>(model);
        platform::core::QDError error;
        ASSERT_TRUE(coordinator->addPersistentStore(platform::store::StoreType::SQLite, dir.filePath("A.sqlite"), {},
                                                    &error))
            << error.toString().toStdString();
        context = mainQueueContext(coordinator);
    }

    // Queues one change in the fixture's context without saving it, so a test adds its rows and
    // then calls save once. The creation date is passed in rather than taken from the clock, which
    // keeps the expected order fixed.
    QDCloudProcessItem *row(const QString &cloudID, qint64 type, qint64 status, const QDateTime &created,
                            const QStringList &changedKeys = {})
    {
        auto *item = insert<QDCloudProcessItem>();
        item->setObjectCloudID(cloudID);
        item->setOperationType(type);
        item->setOperationStatus(status);
        item->setDateCreated(created);
        // Only rows given changed keys get properties; they are stored as an archived map with the
        // list under ChangedKeysKey. The other rows leave the properties unset, so the viewer must
        // cope with both.
        if (!changedKeys.isEmpty())
            item->setProperties(platform::core::KeyedArchive::archive(
                QVariantMap{{QDCloudProcessItem::ChangedKeysKey, QVariant(changedKeys)}}));
        return item;
    }
};

} // namespace

TEST(IncomingViewerTest, TheLogIsShownNewestLineFirstAndAnUnreadableOneAsNothing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case
    {
        const char *what;
        // An empty string literal gives an empty but non-null array, so "an empty file" is created
        // on disk while "no file" is not.
        QByteArray file; // null: no file at all
        QString shown;
    };
    // A closing newline counts as a separator: "A\nB\n" splits into A, B and an empty piece, which
    // reversed gives "\nB\nA".
    const Case cases[] = {
        {"three lines", "A\nB\nC", QStringLiteral("C\nB\nA")},
        {"a closing newline stays a blank first line", "A\nB\n", QStringLiteral("\nB\nA")},
        {"text that looks like markup stays text", "<b>A</b>\nÄ & B", QStringLiteral("Ä & B\n<b>A</b>")},
        {"an empty file", "", QString()},
        {"no file", QByteArray(), QString()},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The counter moves on for every case, so no case reads an earlier one's file; the fifth
        // looks for incoming-5.log, which was never written.
        const QString path = dir.filePath(QStringLiteral("incoming-%1.log").arg(++n));
        if (!c.file.isNull()) {
            // The file object ends with this block, which closes the file and flushes its bytes
            // before the viewer function reads it.
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.file);
        }
        // QString treats null and empty as equal here, so the last two cases require no text, not
        // a particular kind of empty string.
        EXPECT_EQ(MacPreferencesIncomingCloudKitController::reversedLinesOfFile(path), c.shown);
    }
}

TEST(IncomingViewerTest, ResetEmptiesTheViewOnlyAndDoneEndsTheSheet)
{
    QWidget window;
    window.show();
    MacPreferencesIncomingCloudKitController viewer;
    viewer.beginSheet(&window);
    ASSERT_NE(viewer.sheet(), nullptr);
    ASSERT_NE(viewer.textView(), nullptr);
    viewer.textView()->setPlainText(QStringLiteral("line"));
    // Reset must leave the sheet open, unlike Done, after which sheet() returns null.
    viewer.resetButtonSelected();
    EXPECT_TRUE(viewer.textView()->toPlainText().isEmpty());
    EXPECT_TRUE(viewer.sheet()->isActive());
    viewer.doneButtonSelected();
    EXPECT_EQ(viewer.sheet(), nullptr);
}

// The rows are dated 10:00, 10:01, 10:02 and 10:03, with finished and waiting ones alternating.
// Sorting by date alone would put done-new ahead of wait-old, so the expected order holds only if
// state is compared before date.
TEST_F(OutgoingViewerTest, WaitingRowsComeFirstNewestFirstWithinAState)
{
    const QDateTime base(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC);
    row(QStringLiteral("done-old"), QDCloudProcessItem::Insert, QDCloudProcessItem::Finished, base);
    row(QStringLiteral("wait-old"), QDCloudProcessItem::Insert, QDCloudProcessItem::Initial, base.addSecs(60));
    row(QStringLiteral("done-new"), QDCloudProcessItem::Delete, QDCloudProcessItem::Finished, base.addSecs(120));
    row(QStringLiteral("wait-new"), QDCloudProcessItem::Update, QDCloudProcessItem::Initial, base.addSecs(180),
        {QStringLiteral("firstName"), QStringLiteral("lastName")});
    save(context);

    const QList<Outgoing::Row> rows = Outgoing::fetchRows(context.get());
    QStringList order, states;
    for (const Outgoing::Row &r : rows) {
        order << r.objectCloudID;
        states << r.status;
    }
    EXPECT_EQ(order, (QStringList{"wait-new", "wait-old", "done-new", "done-old"}));
    EXPECT_EQ(states, (QStringList{"Initial", "Initial", "Finished", "Finished"}));
    // An update names its changed keys, joined by ",", in brackets; an insert or delete only date and type.
    EXPECT_TRUE(rows.at(0).detail.endsWith(QLatin1String(" - Update - [firstName,lastName]"))) << rows.at(0).detail.toStdString();
    EXPECT_TRUE(rows.at(1).detail.endsWith(QLatin1String(" - Insert"))) << rows.at(1).detail.toStdString();
    EXPECT_TRUE(rows.at(2).detail.endsWith(QLatin1String(" - Delete"))) << rows.at(2).detail.toStdString();
    EXPECT_FALSE(rows.at(1).detail.contains(QLatin1Char('[')));
}

// Rows are dated to the second: two queued within one minute read differently.
TEST_F(OutgoingViewerTest, RowTimesShowTheirSeconds)
{
    // A locale whose short time has no seconds ("h:mm AP").
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The default locale is shared by the whole process, so the guard puts it back even when an
    // ASSERT leaves the test early.
    const auto restore = qScopeGuard([&] { QLocale::setDefault(before); });
    const QDateTime base(QDate(2026, 3, 1), QTime(10, 3, 7), Qt::UTC);
    row(QStringLiteral("first"), QDCloudProcessItem::Insert, QDCloudProcessItem::Initial, base);
    // 10:03:07 plus 41 seconds is 10:03:48, still the same minute. Being newer, this row comes
    // first in the result, so row 0 is the one checked for :48.
    row(QStringLiteral("second"), QDCloudProcessItem::Insert, QDCloudProcessItem::Initial, base.addSecs(41));
    save(context);
    const QList<Outgoing::Row> rows = Outgoing::fetchRows(context.get());
    ASSERT_EQ(rows.size(), 2);
    EXPECT_NE(rows.at(0).detail, rows.at(1).detail);
    EXPECT_TRUE(rows.at(0).detail.contains(QLatin1String(":48"))) << rows.at(0).detail.toStdString();
    EXPECT_TRUE(rows.at(1).detail.contains(QLatin1String(":07"))) << rows.at(1).detail.toStdString();
}

TEST_F(OutgoingViewerTest, TheSheetShowsTheStoreAsAnotherContextLeftIt)
{
    const QDateTime base(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC);
    // The ID looks like markup so that the cell check below also proves it is shown literally.
    row(QStringLiteral("<i>record</i>"), QDCloudProcessItem::Insert, QDCloudProcessItem::Initial, base);
    save(context);

    QWidget window;
    window.show();
    Outgoing viewer(context);
    viewer.beginSheet(&window);
    ASSERT_NE(viewer.tableView(), nullptr);
    ASSERT_EQ(viewer.tableView()->rowCount(), 1);
    EXPECT_EQ(viewer.tableView()->item(0, 0)->text(), QStringLiteral("<i>record</i>"));
    EXPECT_EQ(viewer.tableView()->item(0, 2)->text(), QStringLiteral("Initial"));

    // The engine marks the row sent from its own context on the same store.
    auto engine = platform::store::ManagedObjectContext::create(
        platform::store::ManagedObjectContext::ConcurrencyType::PrivateQueue);
    engine->setPersistentStoreCoordinator(coordinator);
    // The call returns only after the block has run, so the save is complete before the wait below
    // begins. An ASSERT inside the block leaves only the block, not the test.
    engine->performAndWait([&] {
        for (platform::store::ManagedObject *object : engine->executeFetchRequest(QDCloudProcessItem::fetchRequest()))
            static_cast<QDCloudProcessItem *>(object)->setOperationStatus(QDCloudProcessItem::Finished);
        platform::core::QDError error;
        ASSERT_TRUE(engine->save(&error)) << error.toString().toStdString();
    });
    // Nothing here asks the viewer to reload: the wait runs the event loop for up to five seconds
    // until the table has picked up the other context's save. The cell is looked up again on each
    // pass, because a refresh may replace the table's items.
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewer.tableView()->item(0, 2)->text() == QStringLiteral("Finished"); }, 5000));
    viewer.doneButtonSelected();
    EXPECT_EQ(viewer.sheet(), nullptr);
}
