/*
 * Follows the queue of outgoing cloud changes from writing to reading back. Rows made by the
 * processor wait in its private context until saveOperationContextWithError stores them, and the
 * tests read them through savedRows(), which opens a fresh context on the same store. Other tests
 * cover the way from a row back to its record, the display names and the text dump. Time stands
 * still unless a test calls advance(), which is what gives rows distinct creation dates to sort
 * by. Two tests open the SQLite file directly, one to see how a look-up is planned and one to
 * change what the store remembers.
 */
#include "OutgoingQueueFixture.h"

#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"

#include "platform/core/KeyedArchive.h"
#include "platform/core/StandardPaths.h"

#include <QDir>
#include <QFile>
#include <QLocale>

#include <sqlite3.h>

using platform::core::QDError;
using quendel::test::OutgoingQueueTest;

namespace {

// Switches the process locale for one test and back.
struct LocaleGuard
{
    // The member initialiser of saved runs before this body, so it holds the old default locale by
    // the time setDefault replaces it. The destructor also runs when a failed ASSERT leaves the
    // test early.
    explicit LocaleGuard(const QLocale &locale) { QLocale::setDefault(locale); }
    ~LocaleGuard() { QLocale::setDefault(saved); }
    QLocale saved = QLocale();
};

// A file that cannot be opened gives a marker text and not an empty string, so it cannot be
// mistaken for the empty dump that one test expects.
QString readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("<unreadable>");
    return QString::fromUtf8(file.readAll());
}

// How SQLite answers a look-up of the queue in the store file: each step of its plan.
QStringList queryPlan(const QString &path, const QString &where)
{
    sqlite3 *db = nullptr;
    QStringList steps;
    // Opened read-only, so looking at the plan cannot alter the store that the coordinator has
    // open at the same time.
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        // The condition goes into the SQL as it stands, so the caller supplies quoted column names
        // and values. With EXPLAIN QUERY PLAN in front, SQLite describes the search instead of
        // running it.
        const QByteArray sql = "EXPLAIN QUERY PLAN SELECT * FROM \"QDCloudProcessItem\" WHERE " + where.toUtf8();
        if (sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr) == SQLITE_OK) {
            // Column 3 of a plan row holds its readable description; the columns before it are
            // numbers.
            while (sqlite3_step(statement) == SQLITE_ROW)
                steps << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 3)));
        }
        // The statement has to be finalized before the close, which is refused while a statement
        // is open. Both calls accept null, so they also suit the paths where preparing or opening
        // failed.
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return steps;
}

} // namespace

// Each answer of the cloud finds its rows by record name and each upload its rows by status; a queue of
// thousands of rows is read through an index, not from end to end.
TEST_F(OutgoingQueueTest, TheQueueIsLookedUpByRecordNameAndStatusThroughAnIndex)
{
    for (const char *where : {"\"objectCloudID\" = 'Person.1'", "\"operationStatus\" = 1"}) {
        SCOPED_TRACE(where);
        const QStringList plan = queryPlan(dir.filePath(QStringLiteral("Q.sqlite")), QString::fromLatin1(where));
        // An empty plan means the file or the SQL was not accepted, for instance after a column
        // was renamed. That is kept apart from a plan that lacks an index.
        ASSERT_FALSE(plan.isEmpty());
        // SQLite words an indexed look-up as a SEARCH step with USING INDEX, while reading the
        // table from end to end is a SCAN.
        EXPECT_TRUE(plan.join(QLatin1Char(' ')).contains(QStringLiteral("USING INDEX")))
            << plan.join(QStringLiteral(" | ")).toStdString();
    }
}

TEST_F(OutgoingQueueTest, WritersQueueOneInitialRowEachAndOnlyASaveStoresThem)
{
    Person *person = insert<Person>();
    save(context);
    const QString url = person->objectID().URIRepresentation().toString();

    processor->insertObjectWithEntityName(Person::EntityName, person->objectID(), QStringLiteral("Person.1"));
    // One second between the writes gives each row its own dateCreated, by which savedRows()
    // orders them.
    advance();
    processor->updateObjectWithEntityName(Person::EntityName, person->objectID(), QStringLiteral("Person.2"),
                                          {QStringLiteral("firstName"), QStringLiteral("modifiedAt")});
    advance();
    processor->updateObjectWithEntityName(Person::EntityName, person->objectID(), QStringLiteral("Person.3"), {});
    advance();
    processor->deleteObjectWithEntityName(Person::EntityName, person->objectID(), QStringLiteral("Person.4"));
    // A row without a cloud identity could never be matched to a cloud record.
    processor->insertObjectWithEntityName(Person::EntityName, person->objectID(), QString());
    // QString() above is null and this one is empty but not null; both must be turned away, so six
    // calls leave four rows.
    processor->deleteObjectWithEntityName(Person::EntityName, person->objectID(), QStringLiteral(""));

    // savedRows() reads through another context, so rows that wait unsaved in the processor's
    // private context do not show up yet.
    EXPECT_TRUE(savedRows().isEmpty());
    QDError error;
    processor->saveOperationContextWithError(&error);
    EXPECT_TRUE(error.isNull()) << error.toString().toStdString();

    const QList<QDCloudProcessItem *> rows = savedRows();
    EXPECT_EQ(savedRowTexts(), (QStringList{"Insert Person.1 Initial", "Update Person.2 Initial",
                                            "Update Person.3 Initial", "Delete Person.4 Initial"}));
    ASSERT_EQ(rows.size(), 4);
    for (QDCloudProcessItem *row : rows) {
        EXPECT_EQ(row->objectTableName(), Person::EntityName);
        EXPECT_EQ(row->objectLocalURL(), url);
        EXPECT_FALSE(row->dateCompleted().isValid());
    }
    // The first row was written before the first advance(), so it carries the fixture's starting
    // time unchanged.
    EXPECT_EQ(rows[0]->dateCreated(), QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::UTC));
    EXPECT_EQ(rows[1]->changedKeys(), (QStringList{"firstName", "modifiedAt"}));
    // The properties are an archived map with changedKeys as its one entry. A row without changed
    // keys stores no bytes at all, rather than an archive of an empty list.
    const std::optional<QVariant> archived = platform::core::KeyedArchive::unarchive(rows[1]->properties());
    ASSERT_TRUE(archived);
    EXPECT_EQ(archived->toMap().keys(), QStringList{"changedKeys"});
    EXPECT_TRUE(rows[0]->properties().isEmpty());
    EXPECT_TRUE(rows[2]->properties().isEmpty()) << "an update without keys has no properties";
    EXPECT_TRUE(rows[3]->properties().isEmpty());
    EXPECT_EQ(processor->privateContext()->name(), "QDCloudKitItemsProcessorQueueName");
}

TEST_F(OutgoingQueueTest, AFailedSaveGivesError2000AndKeepsTheRowsForTheNextSave)
{
    Person *person = insert<Person>();
    save(context);
    processor->insertObjectWithEntityName(Person::EntityName, person->objectID(), QStringLiteral("Person.1"));
    QDError error;
    // This save must succeed first: the conflict needs a stored row that both the processor's
    // context and a second context hold.
    processor->saveOperationContextWithError(&error);
    ASSERT_TRUE(error.isNull());

    // Another context changes the same row and saves first: the writer's save meets a conflict.
    QDCloudProcessItem *elsewhere = savedRows().value(0);
    ASSERT_NE(elsewhere, nullptr);
    elsewhere->markItemComplete();
    // savedRows() leaves in reader the context that owns elsewhere. Another call to savedRows()
    // before this save would put a different context there, and the change would not be stored.
    save(reader);
    // Gives the processor's now outdated copy a change of its own, so that its next save clashes
    // with the Finished status already stored. The cast is used unchecked, so this relies on the
    // context holding nothing but queue rows.
    processor->privateContext()->performAndWait([&] {
        for (platform::store::ManagedObject *object : processor->privateContext()->registeredObjects())
            dynamic_cast<QDCloudProcessItem *>(object)->setOperationStatus(QDCloudProcessItem::Uploading);
    });
    // A second pending change, unrelated to the conflict, shows what becomes of the other rows
    // when one row makes the save fail.
    processor->deleteObjectWithEntityName(Person::EntityName, person->objectID(), QStringLiteral("Person.1"));

    processor->saveOperationContextWithError(&error);
    ASSERT_FALSE(error.isNull());
    EXPECT_EQ(error.domain(), QuendelCloudKitErrorDomain);
    EXPECT_EQ(error.code(), 2000);
    EXPECT_TRUE(QDCloudKitErrors::flag(error, QDCloudKitErrors::ShouldShowErrorKey));
    // Code 2000 says which step failed; the code of the underlying error travels in userInfo under
    // its own key and must not be 0.
    EXPECT_TRUE(error.userInfo().contains(QDCloudKitErrors::RealErrorCodeKey));
    EXPECT_NE(error.userInfo().value(QDCloudKitErrors::RealErrorCodeKey).toLongLong(), 0);
    EXPECT_EQ(error.userInfo().value(QDError::LocalizedDescriptionKey).toString(),
              "Error in local CloudSync processing. Changes will not by synced to server");
    // The save is all or nothing: the store keeps the other context's Finished, without the
    // Uploading status and without the new Delete row.
    EXPECT_EQ(savedRowTexts(), QStringList{"Insert Person.1 Finished"});
    bool stillPending = false;
    processor->privateContext()->performAndWait([&] { stillPending = processor->privateContext()->hasChanges(); });
    EXPECT_TRUE(stillPending) << "the unsaved Delete row stays for the next save";

    // A save with nothing to save leaves the caller's error alone.
    auto idle = QDCloudItemsProcessor::initWithMainContext(context);
    // An idle save does not reset the error to null: code 7 is still there afterwards. A caller
    // who reuses an error variable therefore has to clear it first, or an old failure looks like a
    // new one.
    QDError untouched(QStringLiteral("caller"), 7);
    idle->saveOperationContextWithError(&untouched);
    EXPECT_EQ(untouched.code(), 7);
}

TEST_F(OutgoingQueueTest, RowFindsItsSyncedRecordOnlyWhileItExists)
{
    Person *kept = insert<Person>();
    Person *gone = insert<Person>();
    save(context);
    processor->updateObjectWithEntityName(Person::EntityName, kept->objectID(), kept->cloudKitID(), {"firstName"});
    processor->deleteObjectWithEntityName(Person::EntityName, gone->objectID(), gone->cloudKitID());
    QDError error;
    processor->saveOperationContextWithError(&error);
    const QString keptID = kept->cloudKitID();
    // The record is deleted after its row was stored, so the URL in that row now leads nowhere.
    context->deleteObject(gone);
    save(context);

    // A row naming another row: not a synced record.
    QDCloudProcessItem *first = savedRows().value(0);
    // The URL of this row is valid and leads to an existing object, but that object is a queue
    // row. Existing is therefore not enough; it must also be a synced entity.
    processor->insertObjectWithEntityName(QDCloudProcessItem::EntityName, first->objectID(), QStringLiteral("X.1"));
    processor->saveOperationContextWithError(&error);

    const QList<QDCloudProcessItem *> rows = savedRows();
    ASSERT_EQ(rows.size(), 3);
    auto *found = dynamic_cast<NSManagedObjectQDBase *>(rows[0]->managedObjectForOperation());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->cloudKitID(), keptID);
    // The record comes from the row's own context, not from the main one, so row and record can be
    // used together.
    EXPECT_EQ(found->managedObjectContext(), reader.get());
    EXPECT_EQ(rows[1]->managedObjectForOperation(), nullptr) << "deleted after the row was written";
    EXPECT_EQ(rows[2]->managedObjectForOperation(), nullptr) << "not a synced entity";
    // Changed in memory alone: a URL that reads like an object's address but names a store the
    // coordinator does not have must give null, not an error.
    rows[2]->setObjectLocalURL(QStringLiteral("x-quendel://nowhere/Person/p1"));
    EXPECT_EQ(rows[2]->managedObjectForOperation(), nullptr) << "another store's URI";
}

TEST_F(OutgoingQueueTest, DisplayNamesOfTypesAndStatusesAndCompletion)
{
    auto *row = insert<QDCloudProcessItem>();
    // Each number is used as type and as status at once. Types end at 2 and statuses at 4, so 3
    // has a status name but no type name, while 5 and -1 lie outside both. A nullptr stands for a
    // null string.
    const struct
    {
        qint64 value;
        const char *type;
        const char *status;
    } cases[] = {{0, "Insert", "Initial"},        {1, "Update", "Uploading"}, {2, "Delete", "TemporaryError"},
                 {3, nullptr, "PersistentError"}, {4, nullptr, "Finished"},   {5, nullptr, nullptr},
                 {-1, nullptr, nullptr}};
    for (const auto &c : cases) {
        row->setOperationType(c.value);
        row->setOperationStatus(c.value);
        EXPECT_EQ(row->itemTypeString(), c.type ? QString::fromLatin1(c.type) : QString()) << c.value;
        // In Qt a null and an empty string compare equal, so the line above cannot tell them
        // apart; this one insists on null for an unknown value.
        EXPECT_EQ(row->itemTypeString().isNull(), c.type == nullptr) << c.value;
        EXPECT_EQ(row->itemStatusString(), c.status ? QString::fromLatin1(c.status) : QString()) << c.value;
        EXPECT_EQ(row->itemStatusString().isNull(), c.status == nullptr) << c.value;
    }

    row->setOperationStatus(QDCloudProcessItem::Uploading);
    // Moves the clock on so that the completion date has to come from the moment of marking, not
    // from when the row was made.
    advance(30);
    row->markItemComplete();
    EXPECT_EQ(row->operationStatus(), 4);
    EXPECT_EQ(row->dateCompleted(), platform::core::Clock::now());
    EXPECT_TRUE(context->hasChanges()) << "marking does not save";
}

TEST_F(OutgoingQueueTest, DumpListsRowsByStatusThenNewestFirstInItsOwnFolder)
{
    // The dump writes its dates in the default locale, so "Mar 4, 2026, " further down holds on
    // any machine only with this fixed.
    LocaleGuard english(QLocale(QLocale::English, QLocale::UnitedStates));
    const QString folder = QDir(platform::core::StandardPaths::cachesPath()).filePath("Logs");
    // Removes what an earlier run left, so that the dump has to create the folder itself.
    QDir(folder).removeRecursively();

    // An empty queue still gives its (empty) file, and the folder is made for it.
    const QString emptyPath = QDCloudProcessItem::dumpProcessItemsToFilePathWithMOC(context.get());
    EXPECT_EQ(emptyPath, QDir(folder).filePath("OutgoingQueue.txt"));
    EXPECT_TRUE(QFile::exists(emptyPath));
    EXPECT_EQ(readFile(emptyPath), QString());

    Person *person = insert<Person>();
    save(context);
    // Listed from oldest to newest, in an order unlike the dump's. By status the dump gives 0, 0,
    // 1, 3, 4, and within status 0 the newer row leads: Initial.new, written fifth, comes before
    // Initial.old, written second.
    const struct
    {
        const char *cloudID;
        qint64 type;
        qint64 status;
    } rows[] = {{"Finished.old", 2, 4},
                {"Initial.old", 0, 0},
                {"Error.one", 1, 3},
                {"Uploading.one", 0, 1},
                {"Initial.new", 1, 0}};
    for (const auto &r : rows) {
        auto *row = insert<QDCloudProcessItem>();
        row->setObjectCloudID(QString::fromLatin1(r.cloudID));
        row->setOperationType(r.type);
        row->setOperationStatus(r.status);
        row->setDateCreated(platform::core::Clock::now());
        row->setObjectLocalURL(person->objectID().URIRepresentation().toString());
        // Just Initial.new gets keys. Error.one is an update too but has no properties, so its
        // line ends in "[]", while inserts and deletes show no brackets.
        if (r.type == 1 && r.status == 0)
            row->setProperties(
                platform::core::KeyedArchive::archive(QVariantMap{{"changedKeys", QStringList{"firstName", "notes"}}}));
        advance(60);
    }
    save(context);

    const QString path = QDCloudProcessItem::dumpProcessItemsToFilePathWithMOC(context.get());
    ASSERT_EQ(path, emptyPath);
    const QStringList lines = readFile(path).split('\n');
    ASSERT_EQ(lines.size(), 5) << readFile(path).toStdString();
    QStringList tails;
    // Cuts off the date in front. A time such as 5:06 has no space after its colon, so the first
    // ": " is the one that ends the date.
    for (const QString &line : lines)
        tails << line.section(QStringLiteral(": "), 1);
    EXPECT_EQ(tails, (QStringList{"Initial.new - Update - [firstName,notes]", "Initial.old - Insert",
                                  "Uploading.one - Insert", "Error.one - Update - []", "Finished.old - Delete"}));
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Mar 4, 2026, "))) << lines[0].toStdString();
    // Lines are separated, not ended, by a line break; with one more at the end, the split above
    // would give 6 parts instead of 5.
    EXPECT_FALSE(readFile(path).endsWith('\n'));
}

// A store written before the keys it gave were kept gives the identifier of its newest record, once deleted (before
// this program kept them), to the next record it makes: a row written for the deleted one (an edit not yet sent when
// another computer's delete arrived) must not find the new one.
TEST_F(OutgoingQueueTest, ARowWhoseRecordIsGoneNeverFindsTheRecordThatTookItsIdentifier)
{
    Person *gone = insert<Person>();
    save(context);
    // Kept from before the deletion, to compare with the identifier that the later record
    // receives.
    const platform::store::ManagedObjectID goneID = gone->objectID();
    processor->updateObjectWithEntityName(Person::EntityName, goneID, gone->cloudKitID(), {"lastName"});
    QDError error;
    processor->saveOperationContextWithError(&error);
    context->deleteObject(gone);
    save(context);
    // As in a store of an earlier version: no key kept beside the tables.
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(dir.filePath("Q.sqlite")).constData(), &db, SQLITE_OPEN_READWRITE,
                                  nullptr),
                  SQLITE_OK);
        // Empties the table but leaves it in place. With no key remembered, the number of the
        // deleted contact is free to be given out again.
        EXPECT_EQ(sqlite3_exec(db, "DELETE FROM quendel_primary_keys", nullptr, nullptr, nullptr), SQLITE_OK);
        // Closed before the next save, so that this second connection holds no lock on the file.
        sqlite3_close(db);
    }
    Person *later = insert<Person>();
    later->setLastName(QStringLiteral("Later"));
    save(context);
    // A precondition rather than the result: if the new contact got a fresh identifier, the
    // look-up below would give null for the simple reason that the record is missing, and the test
    // would prove nothing.
    ASSERT_EQ(later->objectID().URIRepresentation(), goneID.URIRepresentation())
        << "the later record did not take the deleted one's identifier; this case did not arise";

    const QList<QDCloudProcessItem *> rows = savedRows();
    ASSERT_FALSE(rows.isEmpty());
    // The row's URL now leads to a living Person of the right entity, so URL and entity cannot
    // settle the match. What still sets the two apart in the row is the cloud ID of the deleted
    // contact, written when the update was queued.
    EXPECT_EQ(rows[0]->managedObjectForOperation(), nullptr) << "the row took the later record for its own";
}
