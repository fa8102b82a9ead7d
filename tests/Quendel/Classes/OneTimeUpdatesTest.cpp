/*
 * Checks the update passes that run when a store controller loads its database, and the marks that
 * keep finished passes from running again. A test usually launches once to build the store,
 * changes data or marks while no controller is alive, loads again and compares what the pass did.
 * The marks live in three places: the store file's metadata, the plist values and the user
 * defaults. Controllers are therefore held in inner scopes or inside launch(), so that they are
 * gone before the file's metadata or its triggers are touched.
 */
#include "StoreControllerFixture.h"

#include "QuendelKit/Entities/FormFieldType.h"
#include "QuendelKit/Entities/FormFields.h"
#include "QuendelKit/Entities/PersonImage.h"

#include "platform/core/UserDefaults.h"
#include "platform/store/StoreCoordinator.h"

#include <sqlite3.h>

using namespace store_controller_test;
using platform::core::UserDefaults;
using platform::store::ContextPtr;
using platform::store::StoreCoordinator;
using platform::store::StoreType;

namespace {

using C = CoreDataControllerShared;

// Holds the helpers that work on the store between two controllers. They are static and share no
// members; what links them is the file at storePath(), so the order in which a test calls them
// matters.
class OneTimeUpdatesTest : public StoreControllerTest
{
protected:
    void SetUp() override
    {
        StoreControllerTest::SetUp();
        // These marks are kept outside the store file, in the plist values here and the user
        // defaults below, so they are cleared by key. One left by an earlier test would make a
        // pass look finished, or a Dropbox archive look as if it were waiting.
        for (const QString &key : {C::RemoveAddOtherRowKey, C::DropBoxParentRevKey, C::DropboxV2MigrateTokensDoneKey,
                                   C::CountDropboxUnsavedChangesKey, FormFields::PinColorChangesPlistKey})
            dataPlistValues().remove(key);
        for (const QString &key : {C::CountAppLaunchKey, C::PersonImageMigrationStartedKey})
            UserDefaults::standardUserDefaults()->removeObjectForKey(key);
    }

    // The store file's metadata while no controller holds it.
    static QVariantMap metadata() { return StoreCoordinator::metadataForPersistentStoreOfType(StoreType::SQLite, storePath()); }
    // Merges into the metadata already in the file, so entries not named here survive. Removal
    // comes after insertion, so a key given in both arguments ends up absent.
    static void setMetadata(const QVariantMap &changes, const QStringList &removed = {})
    {
        QVariantMap values = metadata();
        for (auto it = changes.cbegin(); it != changes.cend(); ++it)
            values.insert(it.key(), it.value());
        for (const QString &key : removed)
            values.remove(key);
        ASSERT_TRUE(StoreCoordinator::setMetadataForPersistentStoreOfType(values, StoreType::SQLite, storePath()));
    }

    // A launch that changes the store through the main context before the controller goes.
    static void launch(const std::function<void(const ContextPtr &)> &change = {})
    {
        // The controller lives until the end of this function. When launch() returns, the caller
        // may read or edit the store file directly.
        TestController controller([] {});
        const ContextPtr context = controller.managedObjectContext();
        // A failed ASSERT here returns from launch() only, and one inside the block below returns
        // only from that block. The test is marked as failed but carries on with its next line.
        ASSERT_NE(context, nullptr);
        if (change)
            context->performAndWait([&] {
                change(context);
                // A change that turns out to alter nothing, such as deleting from an empty table,
                // skips the save and is not a failure.
                if (context->hasChanges()) {
                    ASSERT_TRUE(context->save());
                }
            });
    }

    // Makes every later write to an entity's table fail inside the store file itself, as a full or failing
    // disk would for that save; true undoes it. Only while no controller holds the file.
    static void refuseWritesTo(const QString &entityName, bool undo = false)
    {
        // The triggers become part of the file's schema. They outlast this connection and also act
        // on the one the next controller opens.
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(storePath()).constData(), &db, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        // One trigger per kind of write, with the event in its name. For an entity X the names are
        // refuse_X_INSERT, refuse_X_UPDATE and refuse_X_DELETE, and the undo call drops exactly
        // these, so it needs the same entity name.
        for (const char *event : {"INSERT", "UPDATE", "DELETE"}) {
            const QString trigger = QStringLiteral("\"refuse_%1_%2\"").arg(entityName, QLatin1String(event));
            const QString sql = undo ? QStringLiteral("DROP TRIGGER %1;").arg(trigger)
                                     : QStringLiteral("CREATE TRIGGER %1 BEFORE %2 ON \"%3\" BEGIN SELECT "
                                                      "RAISE(ABORT, 'the disk refuses the write'); END;")
                                           .arg(trigger, QLatin1String(event), entityName);
            char *message = nullptr;
            // EXPECT rather than ASSERT, so a failing statement still reaches the calls that free
            // the message and close the database.
            EXPECT_EQ(sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &message), SQLITE_OK)
                << (message ? message : "");
            sqlite3_free(message);
        }
        sqlite3_close(db);
    }

    // Only marks the objects as deleted; the save in launch() writes that to the store. Call it
    // from a change passed to launch(), which runs it inside the context's performAndWait.
    static void deleteAll(const ContextPtr &context, const QString &entityName)
    {
        for (auto *object : context->executeFetchRequest(platform::store::FetchRequest(entityName)))
            context->deleteObject(object);
    }
};

// Does not look for an equal title or an order already in use, which lets a test build lists with
// duplicates and clashing or missing numbers. Saving is left to the caller.
template <typename Title> void addTitle(const ContextPtr &context, const QString &text, qint64 order)
{
    auto *title = context->insertNewObject<Title>(Title::EntityName);
    title->setTitle(text);
    title->setDisplayOrder(order);
}

} // namespace

TEST_F(OneTimeUpdatesTest, ANewDatabaseGetsEveryUpdateAndEachIsMarkedDone)
{
    {
        TestController controller([] {});
        const ContextPtr context = controller.managedObjectContext();
        EXPECT_EQ(countOf(context, FormFieldType::EntityName), 5);
        context->performAndWait([&] { EXPECT_NE(FormFields::getPinColorFieldWithMOC(context.get()), nullptr); });
    }
    const QVariantMap flags = metadata();
    EXPECT_EQ(flags.value(FormFieldType::AddFormFieldTypeValuesKey).toLongLong(), 1);
    // This mark is a number that grows rather than a plain yes: a store marked 1 is due again, as
    // the row "pin colour 1 runs again" in a later test shows.
    EXPECT_EQ(flags.value(FormFields::PinColorFormFieldKey).toLongLong(), 2);
    EXPECT_EQ(flags.value(C::MigratePrivateImagesKey).toLongLong(), 1);
    // The name mark waits for the launch the counter names.
    EXPECT_FALSE(flags.contains(C::NormalizePersonNameAndLetterKey));
    EXPECT_TRUE(dataPlistValues().boolValue(C::RemoveAddOtherRowKey));
    EXPECT_EQ(UserDefaults::standardUserDefaults()->integerForKey(C::PersonImageMigrationStartedKey), 2);

    // The next launch finds every flag and adds nothing.
    launch();
    TestController controller([] {});
    EXPECT_EQ(countOf(controller.managedObjectContext(), FormFieldType::EntityName), 5);
}

TEST_F(OneTimeUpdatesTest, TheFirstAddOtherTitleOfEachListGoesOnceAndTheRestAreNumberedAgain)
{
    launch([](const ContextPtr &context) {
        addTitle<LogTitle>(context, QStringLiteral("Add Other"), 2);
        addTitle<LogTitle>(context, QStringLiteral("add OTHER"), 4);
        addTitle<ToDoTitle>(context, QStringLiteral("ADD OTHER"), 0);
    });
    // The launch above has already run this pass and set its mark, before the titles were added.
    // Without clearing it the next load would leave them alone.
    dataPlistValues().remove(C::RemoveAddOtherRowKey);
    {
        TestController controller([] {});
        const ContextPtr context = controller.managedObjectContext();
        // titlesInOrder checks the display orders run 0, 1, 2, ...
        const QStringList logTitles = titlesInOrder<LogTitle>(context);
        // Two were added to the log titles and one is taken away, so the list is one longer than
        // the defaults. The to-do list got a single one and returns to exactly its defaults.
        EXPECT_EQ(logTitles.size(), DefaultTitles::defaultLogTitles().size() + 1);
        EXPECT_EQ(logTitles.filter(QStringLiteral("add other"), Qt::CaseInsensitive).size(), 1);
        EXPECT_EQ(titlesInOrder<ToDoTitle>(context), DefaultTitles::defaultToDoTitles());
    }
    EXPECT_TRUE(dataPlistValues().boolValue(C::RemoveAddOtherRowKey));

    // Done once: the one left stays.
    TestController controller([] {});
    EXPECT_EQ(titlesInOrder<LogTitle>(controller.managedObjectContext()).filter(QStringLiteral("add other"),
                                                                                Qt::CaseInsensitive)
                  .size(),
              1);
}

TEST_F(OneTimeUpdatesTest, EachStorePassRunsOnlyWhenItsMetadataFlagSaysItIsDue)
{
    const struct {
        const char *name;
        // Marks to put in the metadata before the load. An invalid QVariant means the key is taken
        // out altogether, which differs from a stored 0; the first and last rows show that the
        // picture move is due in both cases.
        QVariant fieldTypes, pinColor, images;
        // What the load is expected to do with those marks.
        bool typesMade, pinMade, imagesMoved;
    } rows[] = {
        {"only the picture move is due", 1, 2, QVariant(), false, false, true},
        {"pin colour 1 runs again", 1, 1, 1, true, true, false},
        {"pin colour 3 is done", 1, 3, 1, false, false, false},
        {"field types missing", QVariant(), 2, 0, true, false, true},
    };
    launch();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The passes have run by the time this deletion happens, so it also clears what the
        // previous row's load made. The marks are set only afterwards, since this launch may write
        // them itself.
        launch([](const ContextPtr &context) {
            deleteAll(context, FormFields::EntityName);
            deleteAll(context, FormFieldType::EntityName);
        });
        QVariantMap flags;
        QStringList removed;
        const auto put = [&](const QString &key, const QVariant &value) {
            if (value.isValid())
                flags.insert(key, value);
            else
                removed << key;
        };
        put(FormFieldType::AddFormFieldTypeValuesKey, row.fieldTypes);
        put(FormFields::PinColorFormFieldKey, row.pinColor);
        put(C::MigratePrivateImagesKey, row.images);
        setMetadata(flags, removed);
        // Set back to 0 because an earlier picture move leaves 2 here. After the load, 2 can then
        // only mean that the move ran in this row.
        UserDefaults::standardUserDefaults()->setInteger(0, C::PersonImageMigrationStartedKey);

        {
            TestController controller([] {});
            const ContextPtr context = controller.managedObjectContext();
            // The field types are checked only when the pin colour pass is not due. With both
            // marks done, as in the first and third rows, the emptied table must stay empty.
            if (!row.pinMade) {
                EXPECT_EQ(countOf(context, FormFieldType::EntityName) > 0, row.typesMade);
            }
            context->performAndWait(
                [&] { EXPECT_EQ(FormFields::getPinColorFieldWithMOC(context.get()) != nullptr, row.pinMade); });
        }
        EXPECT_EQ(UserDefaults::standardUserDefaults()->integerForKey(C::PersonImageMigrationStartedKey),
                  row.imagesMoved ? 2 : 0);
        // A move that ran leaves 1, whether the mark was missing or 0 before. Otherwise the value
        // put in above must be unchanged.
        EXPECT_EQ(metadata().value(C::MigratePrivateImagesKey).toLongLong(), row.imagesMoved ? 1 : row.images.toLongLong());
    }
}

TEST_F(OneTimeUpdatesTest, TheNameMarkIsMadeOnlyWhenTheLaunchCounterIsOne)
{
    launch();
    UserDefaults::standardUserDefaults()->setInteger(2, C::CountAppLaunchKey);
    launch();
    // Covers both launches so far: the one with the counter cleared by SetUp and the one with it
    // at 2. Only the exact value 1 brings the mark.
    EXPECT_FALSE(metadata().contains(C::NormalizePersonNameAndLetterKey));
    UserDefaults::standardUserDefaults()->setInteger(1, C::CountAppLaunchKey);
    launch();
    EXPECT_EQ(metadata().value(C::NormalizePersonNameAndLetterKey).toLongLong(), 1);
}

TEST_F(OneTimeUpdatesTest, AWaitingDropboxArchiveRunsThePictureMoveAgainUntilItsTokensAreMigrated)
{
    launch([](const ContextPtr &context) {
        for (int i = 0; i < 3; ++i)
            ASSERT_NE(context->insertNewObject(PersonImage::EntityName), nullptr);
    });
    // The move already counts as done, so a second run below can only come from the waiting
    // archive and not from the metadata mark.
    ASSERT_EQ(metadata().value(C::MigratePrivateImagesKey).toLongLong(), 1);
    // An archive counts as waiting here through a count of unsaved changes together with a parent
    // revision, while the token mark is still absent.
    dataPlistValues().setValue(C::CountDropboxUnsavedChangesKey, qint64(4));
    dataPlistValues().setValue(C::DropBoxParentRevKey, QStringLiteral("rev-1"));
    UserDefaults::standardUserDefaults()->setInteger(0, C::PersonImageMigrationStartedKey);
    qint64 images = 0;
    {
        TestController controller([] {});
        images = countOf(controller.managedObjectContext(), PersonImage::EntityName);
    }
    // The count goes up by one for each of the three picture records: 4 + 3 = 7.
    EXPECT_EQ(dataPlistValues().integerValue(C::CountDropboxUnsavedChangesKey), 4 + 3);
    // The pass may drop records that hold no picture, but it must not add any.
    EXPECT_LE(images, 3);
    EXPECT_EQ(UserDefaults::standardUserDefaults()->integerForKey(C::PersonImageMigrationStartedKey), 2);

    dataPlistValues().setValue(C::DropboxV2MigrateTokensDoneKey, true);
    UserDefaults::standardUserDefaults()->setInteger(0, C::PersonImageMigrationStartedKey);
    launch();
    // With the tokens marked as migrated the count stays at 7. The 0 checked next shows that the
    // pass did not start at all, which the count alone would not prove if no records were left.
    EXPECT_EQ(dataPlistValues().integerValue(C::CountDropboxUnsavedChangesKey), 4 + 3);
    EXPECT_EQ(UserDefaults::standardUserDefaults()->integerForKey(C::PersonImageMigrationStartedKey), 0);
}

TEST_F(OneTimeUpdatesTest, APassWhoseSaveFailsLeavesItsFlagUnsetAndRunsAgainAtTheNextLoad)
{
    // One row per pass. The entity is the table the pass has to write to, so refusing its writes
    // makes that pass's save fail.
    const struct {
        const char *name;
        QString flag;
        QString refusingEntity;
        std::function<void(const ContextPtr &)> undo; // takes the pass's work out of the store
        std::function<bool(const ContextPtr &)> done; // whether the pass's work is in the store
    } rows[] = {
        {"field types", FormFieldType::AddFormFieldTypeValuesKey, FormFieldType::EntityName,
         [](const ContextPtr &context) {
             deleteAll(context, FormFields::EntityName);
             deleteAll(context, FormFieldType::EntityName);
         },
         [](const ContextPtr &context) { return countOf(context, FormFieldType::EntityName) == 5; }},
        {"pin colour field", FormFields::PinColorFormFieldKey, FormFields::EntityName,
         [](const ContextPtr &context) { deleteAll(context, FormFields::EntityName); },
         [](const ContextPtr &context) {
             bool found = false;
             context->performAndWait([&] { found = FormFields::getPinColorFieldWithMOC(context.get()) != nullptr; });
             return found;
         }},
        {"pictures kept in their records", C::MigratePrivateImagesKey, PersonImage::EntityName,
         [](const ContextPtr &context) {
             // For this pass, undoing means giving it something to do: a record that still holds
             // its picture itself.
             auto *image = dynamic_cast<PersonImage *>(context->insertNewObject(PersonImage::EntityName));
             ASSERT_NE(image, nullptr);
             image->setFullImage(QByteArray("picture kept the old way"));
         },
         [](const ContextPtr &context) {
             bool moved = false;
             context->performAndWait([&] {
                 const auto images = context->executeFetchRequest(PersonImage::fetchRequest());
                 // Moved means that the record is still there but no longer holds the bytes. The
                 // size check comes first, so first() is never called on an empty list.
                 moved = images.size() == 1 && dynamic_cast<PersonImage *>(images.first())->fullImage().isNull();
             });
             return moved;
         }},
    };
    launch();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Must come before refuseWritesTo, because the undo step writes to the same table.
        launch(row.undo);
        // Only this row's mark is removed. The other passes keep theirs, so the load below has
        // just the one pass to run.
        setMetadata({}, {row.flag});
        UserDefaults::standardUserDefaults()->setInteger(0, C::PersonImageMigrationStartedKey);
        refuseWritesTo(row.refusingEntity);
        {
            TestController controller([] {});
        }
        EXPECT_FALSE(metadata().contains(row.flag)) << "marked done although its work was not saved";

        // The start mark in the user defaults is not reset between the two loads, so the second
        // has to run the pass from whatever state the failed one left.
        refuseWritesTo(row.refusingEntity, true);
        {
            TestController controller([] {});
            EXPECT_TRUE(row.done(controller.managedObjectContext()));
        }
        // At least 1 rather than exactly 1, since the pin colour pass marks itself with 2 and the
        // others with 1.
        EXPECT_GE(metadata().value(row.flag).toLongLong(), 1);
    }
}
