/*
 * Tests what the entity records share: the cloud identity and dates stamped when they are saved,
 * cloning, values that live on the object alone, escaping for CSV, and lookup by cloud identifier.
 * Most tests insert records into the fixture's context, save, and then read them again through a
 * fresh context, which separates what reached the store from what the object in memory still
 * holds. The test clock moves only when told to, so stamped dates can be compared exactly. Later
 * tests repeat the work with child, private and conflicting contexts, where a save may go to a
 * parent or have to be merged.
 */
#include "EntityStoreFixture.h"

#include "QuendelKit/Entities/ManagedObjectContextCloudKit.h"
#include "QuendelKit/Entities/NSManagedObject_Category.h"

#include "platform/core/Clock.h"
#include "platform/core/DateComponents.h"
#include "platform/core/NotificationCenter.h"
#include "platform/store/StoreNotifications.h"

#include <QBuffer>
#include <QImage>
#include <QPoint>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <QUuid>

#include <gtest/gtest.h>

using platform::store::ManagedObject;
using platform::store::ManagedObjectID;
using quendel::test::CapturingLogger;
using quendel::test::EntityStoreTest;

namespace {

// The entity name is the first group, followed by a point and a UUID in upper case hex without
// braces. Lower case digits do not match.
const QRegularExpression
    cloudIDPattern(QStringLiteral("^([A-Za-z]+)\\.[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));

// Gives a null string unless the whole identifier is well formed, so one comparison with an entity
// name checks both the form and the name.
QString entityOfCloudID(const QString &cloudID)
{
    const auto match = cloudIDPattern.match(cloudID);
    return match.hasMatch() ? match.captured(1) : QString();
}

// The changed keys that a save of the context reported for each updated record.
class DidSaveRecorder
{
public:
    // Hears the saves of this one context from the moment it is created, and a later save replaces
    // the changes of an earlier one. The handler keeps a pointer to the recorder, which must
    // therefore stay where it was built.
    explicit DidSaveRecorder(const platform::store::ContextPtr &context)
        : m_observer(platform::store::ManagedObjectContextDidSaveNotification, context.get(),
                     [this](const platform::core::Notification &notification) {
                         m_changes = platform::store::SaveChanges::fromNotification(notification);
                     })
    {}
    // An empty list can mean that no save was heard or that the record was not among its changes;
    // it does not tell the two apart.
    QStringList changedKeys(const ManagedObjectID &id) const
    {
        return m_changes ? m_changes->changedKeysFor(id) : QStringList();
    }
    bool updated(const ManagedObjectID &id) const { return m_changes && m_changes->updatedIDs().contains(id); }

private:
    // Declared before the observer so that it is destroyed after it: the handler writes to this
    // member and must be disconnected first.
    std::shared_ptr<const platform::store::SaveChanges> m_changes;
    platform::core::ScopedObserver m_observer;
};

} // namespace

TEST_F(EntityStoreTest, FirstSaveGivesIdentityAndDatesThatLaterSavesKeep)
{
    Log *log = insert<Log>();
    log->setLogNote(QStringLiteral("first"));
    // The identity comes with the first save, not with the insertion.
    EXPECT_TRUE(log->cloudKitID().isNull());
    EXPECT_FALSE(log->createdAt().isValid());

    // Read before the save, yet equal to the stamp, because the test clock stands still until it
    // is advanced.
    const QDateTime firstSave = platform::core::Clock::now();
    save(context);
    const QString cloudID = log->cloudKitID();
    EXPECT_EQ(entityOfCloudID(cloudID), QStringLiteral("Log")) << cloudID.toStdString();
    EXPECT_EQ(log->createdAt(), firstSave);
    EXPECT_EQ(log->modifiedAt(), firstSave);
    // Stamping inside the save left nothing pending.
    EXPECT_FALSE(context->hasChanges());
    EXPECT_FALSE(log->hasChanges());

    clock->advanceSeconds(90);
    // Created after the first save, so that it records just the second one.
    DidSaveRecorder recorder(context);
    log->setLogNote(QStringLiteral("second"));
    save(context);
    EXPECT_EQ(log->cloudKitID(), cloudID);
    EXPECT_EQ(log->createdAt(), firstSave);
    // Only the modification date follows the clock: 90 seconds after the first save, while
    // identity and creation date stay as they were.
    EXPECT_EQ(log->modifiedAt(), firstSave.addSecs(90));
    // The stamps travel with the save without being reported as the user's changes.
    EXPECT_EQ(recorder.changedKeys(log->objectID()), QStringList{QStringLiteral("logNote")});
    EXPECT_FALSE(context->hasChanges());

    platform::store::ContextPtr fresh;
    Log *stored = reread<Log>(log, fresh);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->cloudKitID(), cloudID);
    EXPECT_EQ(stored->createdAt(), firstSave);
    EXPECT_EQ(stored->modifiedAt(), firstSave.addSecs(90));
}

TEST_F(EntityStoreTest, SavingAnUnchangedRecordAgainStampsNothing)
{
    Phones *phone = insert<Phones>();
    save(context);
    const QDateTime modified = phone->modifiedAt();
    // Moves the clock so that an unwanted stamp would show as a different date; at the same
    // instant it would go unnoticed.
    clock->advanceSeconds(30);
    DidSaveRecorder recorder(context);
    save(context);
    EXPECT_FALSE(recorder.updated(phone->objectID()));
    EXPECT_EQ(phone->modifiedAt(), modified);
}

TEST_F(EntityStoreTest, ACreationDateSetByTheCreatorIsKept)
{
    const QDateTime preset = QDateTime(QDate(2020, 5, 17), QTime(8, 30), Qt::UTC);
    Phones *phone = insert<Phones>();
    // Only the creation date is preset. The save must respect it and still fill in the
    // modification date, which shows that the two stamps are decided separately.
    phone->setCreatedAt(preset);
    save(context);
    EXPECT_EQ(phone->createdAt(), preset);
    EXPECT_EQ(phone->modifiedAt(), platform::core::Clock::now());
}

TEST_F(EntityStoreTest, AnIdentityGivenBeforeTheFirstSaveIsKept)
{
    Emails *email = insert<Emails>();
    email->setCloudKitID(QStringLiteral("Emails.FROM-ANOTHER-DEVICE"));
    // Unlike identity and creation date, a modification date set beforehand does not survive: 2019
    // is replaced by the time of the save.
    email->setModifiedAt(QDateTime(QDate(2019, 1, 1), QTime(0, 0), Qt::UTC));
    save(context);
    EXPECT_EQ(email->cloudKitID(), QStringLiteral("Emails.FROM-ANOTHER-DEVICE"));
    // A record filled from the cloud carries the local save time, not the date of the cloud record.
    EXPECT_EQ(email->modifiedAt(), platform::core::Clock::now());
}

TEST_F(EntityStoreTest, EveryEntityNamesItsIdentityAfterItsEntityNotItsClass)
{
    PersonImage *image = insert<PersonImage>();
    Person *person = insert<Person>();
    FormFieldsList *choice = insert<FormFieldsList>();
    save(context);
    // The class PersonImage belongs to the entity "Images". The prefix has to be the entity name,
    // because looking up a record by its identifier takes the entity from it.
    EXPECT_EQ(entityOfCloudID(image->cloudKitID()), QStringLiteral("Images"));
    EXPECT_TRUE(image->cloudKitID().startsWith(QStringLiteral("Images.")));
    EXPECT_EQ(entityOfCloudID(person->cloudKitID()), QStringLiteral("Person"));
    EXPECT_EQ(entityOfCloudID(choice->cloudKitID()), QStringLiteral("FormFieldsList"));
    EXPECT_NE(person->cloudKitID(), image->cloudKitID());
}

TEST_F(EntityStoreTest, TheOutgoingQueueGetsNoIdentityOrStamps)
{
    QDCloudProcessItem *item = insert<QDCloudProcessItem>();
    item->setObjectTableName(QStringLiteral("Log"));
    save(context);
    // The entity of the queue has no such attribute at all, so the stamping code must check the
    // model first and not assume the attributes exist on each record.
    EXPECT_FALSE(item->entity()->attribute(QStringLiteral("cloudKitID")));
    EXPECT_FALSE(item->value(QStringLiteral("createdAt")).isValid());
}

TEST_F(EntityStoreTest, TheWholeStoreCopyDestinationKeepsValuesExactlyAsCopied)
{
    // The context's name is what turns stamping off; the records and the way they are saved are
    // the same as in the other tests.
    platform::store::ContextPtr destination = newContext(NSManagedObjectQDBase::MigrateStoreDestinationContextName);
    // One record without values and one with preset values: the first shows that nothing is filled
    // in, the second that nothing is replaced, including the modification date that an ordinary
    // save would overwrite.
    Log *empty = insert<Log>(destination);
    Log *copied = insert<Log>(destination);
    const QDateTime created = QDateTime(QDate(2018, 3, 4), QTime(5, 6, 7), Qt::UTC);
    const QDateTime modified = created.addDays(3);
    copied->setCloudKitID(QStringLiteral("Log.COPIED"));
    copied->setCreatedAt(created);
    copied->setModifiedAt(modified);
    save(destination);

    EXPECT_TRUE(empty->cloudKitID().isNull());
    EXPECT_FALSE(empty->createdAt().isValid());
    EXPECT_FALSE(empty->modifiedAt().isValid());
    // Reads both records again from the store, since the objects above could look right while
    // something else had been written.
    platform::store::ContextPtr fresh;
    Log *storedEmpty = reread<Log>(empty, fresh);
    Log *storedCopy = reread<Log>(copied, fresh);
    ASSERT_TRUE(storedEmpty && storedCopy);
    EXPECT_TRUE(storedEmpty->cloudKitID().isNull());
    EXPECT_FALSE(storedEmpty->createdAt().isValid());
    EXPECT_FALSE(storedEmpty->modifiedAt().isValid());
    EXPECT_EQ(storedCopy->cloudKitID(), QStringLiteral("Log.COPIED"));
    EXPECT_EQ(storedCopy->createdAt(), created);
    EXPECT_EQ(storedCopy->modifiedAt(), modified);

    // The same record saved anywhere else is stamped as usual.
    storedEmpty->setLogNote(QStringLiteral("edited"));
    // The fresh context does not carry the special name. The same record, left blank by the copy,
    // now gets its identity and creation date although this is not its first save.
    save(fresh);
    EXPECT_EQ(entityOfCloudID(storedEmpty->cloudKitID()), QStringLiteral("Log"));
    EXPECT_TRUE(storedEmpty->createdAt().isValid());
}

TEST(NSManagedObjectQDBase, EscapeStringQuotesOnlyWhatCsvNeeds)
{
    // A value is wrapped in quotes if it contains a comma, a quote, a line feed or a carriage
    // return, and inner quotes are doubled. Thus say "hi" becomes "say ""hi""", with the last of
    // its three closing quotes ending the column.
    const struct
    {
        QString value;
        QString escaped;
    } cases[] = {
        {QStringLiteral("plain text"), QStringLiteral("plain text")},
        {QStringLiteral("Smith, John"), QStringLiteral("\"Smith, John\"")},
        {QStringLiteral("say \"hi\""), QStringLiteral("\"say \"\"hi\"\"\"")},
        {QStringLiteral("two\nlines"), QStringLiteral("\"two\nlines\"")},
        // A carriage return alone ends a row for some spreadsheets, as a line feed does.
        {QStringLiteral("carriage\rreturn"), QStringLiteral("\"carriage\rreturn\"")},
        {QStringLiteral("\"a\", b"), QStringLiteral("\"\"\"a\"\", b\"")},
        {QString(), QString()},
        {QStringLiteral(""), QStringLiteral("")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(NSManagedObjectQDBase::escapeString(c.value), c.escaped) << c.value.toStdString();
}

TEST(NSManagedObjectQDBase, EscapeStringKeepsFormulasAndControlCharactersOutOfSpreadsheets)
{
    const QChar nul(u'\0');
    // Single quotes and CSV quoting are separate steps. A leading tab gets a single quote but no
    // wrapping. In "\r=1+1" the carriage return is itself a first character that needs a single
    // quote, the equals sign then begins a new line and needs another, and the carriage return
    // calls for the wrapping. In "x\r\n-1" only the minus begins a line with content, so one is
    // enough.
    const struct
    {
        QString value;
        QString escaped;
    } cases[] = {
        // A value a spreadsheet would run starts with a single quote, and is read as the text it is.
        {QStringLiteral("=HYPERLINK(\"http://127.0.0.1:9/?x=\"&B2,\"open\")"),
         QStringLiteral("\"'=HYPERLINK(\"\"http://127.0.0.1:9/?x=\"\"&B2,\"\"open\"\")\"")},
        {QStringLiteral("=1+1 Formula"), QStringLiteral("'=1+1 Formula")},
        {QStringLiteral("+41 44 123 45 67"), QStringLiteral("'+41 44 123 45 67")},
        {QStringLiteral("-12.50"), QStringLiteral("'-12.50")},
        {QStringLiteral("@SUM(A1:A2)"), QStringLiteral("'@SUM(A1:A2)")},
        {QStringLiteral("\t=1+1"), QStringLiteral("'\t=1+1")},
        {QStringLiteral("\r=1+1"), QStringLiteral("\"'\r'=1+1\"")},
        {QStringLiteral("=a,b"), QStringLiteral("\"'=a,b\"")},
        // A carriage return alone ends a row for some spreadsheets: the value is quoted, and a formula after it
        // or after a line feed is neutralised as at the start.
        {QStringLiteral("x\r=HYPERLINK(\"http://127.0.0.1:9/\")"),
         QStringLiteral("\"x\r'=HYPERLINK(\"\"http://127.0.0.1:9/\"\")\"")},
        {QStringLiteral("x\r+1"), QStringLiteral("\"x\r'+1\"")},
        {QStringLiteral("x\n@SUM(A1)"), QStringLiteral("\"x\n'@SUM(A1)\"")},
        {QStringLiteral("x\r\n-1"), QStringLiteral("\"x\r\n'-1\"")},
        {QStringLiteral("=1\n=2\r=3"), QStringLiteral("\"'=1\n'=2\r'=3\"")},
        {QStringLiteral("x\r"), QStringLiteral("\"x\r\"")},
        // Only the start of a line counts.
        {QStringLiteral("1+1=2"), QStringLiteral("1+1=2")},
        {QStringLiteral("a-b @c"), QStringLiteral("a-b @c")},
        {QStringLiteral("a\nb=c"), QStringLiteral("\"a\nb=c\"")},
        // Control characters go; tab, carriage return and line feed stay.
        {QStringLiteral("before") + nul + QStringLiteral("after"), QStringLiteral("beforeafter")},
        {QStringLiteral("\x1b[31mred\x1b[0m"), QStringLiteral("[31mred[0m")},
        {QStringLiteral("a\tb\rc"), QStringLiteral("\"a\tb\rc\"")},
        {QStringLiteral("a\u0085b\u007f"), QStringLiteral("ab")},
        // A control character before a formula does not hide it.
        {nul + QStringLiteral("=1+1"), QStringLiteral("'=1+1")},
        {QString(nul), QStringLiteral("")},
    };
    // The rows also fix the order of the steps. Control characters must go before line starts are
    // examined, or the one in front of "=1+1" would hide the formula. Removing an escape character
    // leaves the printable rest of its sequence, such as "[31m", in place.
    for (const auto &c : cases)
        EXPECT_EQ(NSManagedObjectQDBase::escapeString(c.value), c.escaped) << c.value.toStdString();

}

TEST_F(EntityStoreTest, AddressBookFlagsAreKeptPerObjectAndNeverStored)
{
    Phones *phone = insert<Phones>();
    // A second record of the same class shows that the flags belong to one object and are not
    // shared by the class.
    Phones *other = insert<Phones>();
    EXPECT_FALSE(phone->deleteFromAddressBook());
    EXPECT_FALSE(phone->updateValueInAddressBook());
    EXPECT_EQ(phone->fileDownloadMonitorQuery(), nullptr);
    phone->setDeleteFromAddressBook(true);
    phone->setUpdateValueInAddressBook(true);
    EXPECT_TRUE(phone->deleteFromAddressBook());
    EXPECT_TRUE(phone->updateValueInAddressBook());
    EXPECT_FALSE(other->deleteFromAddressBook());
    // Setting a flag is not a change of the record, so it must not appear among the keys that a
    // save would report.
    EXPECT_FALSE(phone->hasChangedKey(QStringLiteral("deleteFromAddressBook")));
    save(context);

    platform::store::ContextPtr fresh;
    Phones *stored = reread<Phones>(phone, fresh);
    ASSERT_NE(stored, nullptr);
    // The same record read through another context starts with both flags off, although they are
    // still set on the first object.
    EXPECT_FALSE(stored->deleteFromAddressBook());
    EXPECT_FALSE(stored->updateValueInAddressBook());
}

TEST_F(EntityStoreTest, CloneCopiesAttributesButStartsANewIdentity)
{
    Person *person = insert<Person>();
    Location *place = insert<Location>();
    Log *source = insert<Log>();
    source->setLogNote(QStringLiteral("Lunch"));
    source->setLogDate(QDateTime(QDate(2025, 2, 3), QTime(12, 0), Qt::UTC));
    source->setLogFlags(7);
    // The relationships are set so that the checks below can show that the clone leaves them out;
    // with none set, a null person would prove nothing.
    source->setPerson(person);
    source->setLogLocation(place);
    save(context);
    // As after an upload and a remote deletion notice: both belong to the source's own cloud record.
    source->setCloudKitFields(QByteArrayLiteral("archived system fields"));
    source->setCloudKitRemotelyDeleted(true);
    save(context);
    const QString sourceID = source->cloudKitID();
    const QDateTime sourceCreated = source->createdAt();
    const QDateTime sourceModified = source->modifiedAt();

    // Moves the clock by an hour so that the clone's own creation date can be told from the
    // source's.
    clock->advanceSeconds(3600);
    auto *clone = dynamic_cast<Log *>(source->makeCloneOfObjectWithContext(context.get()));
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(clone, source);
    EXPECT_EQ(clone->logNote(), QStringLiteral("Lunch"));
    EXPECT_EQ(clone->logDate(), source->logDate());
    EXPECT_EQ(clone->logFlags(), 7);
    // Until the clone is saved it shows the modification date copied from the source, while its
    // creation date is already the present time.
    EXPECT_EQ(clone->modifiedAt(), sourceModified);
    EXPECT_EQ(clone->createdAt(), platform::core::Clock::now());
    EXPECT_TRUE(clone->cloudKitID().isNull());
    EXPECT_TRUE(clone->cloudKitFields().isNull());
    // Reads the raw value on purpose: it is invalid when the attribute was not set, a difference
    // the bool accessor cannot show.
    EXPECT_FALSE(clone->value(NSManagedObjectQDBase::CloudKitRemotelyDeletedKey).isValid());
    EXPECT_EQ(clone->person(), nullptr);
    EXPECT_EQ(clone->logLocation(), nullptr);

    save(context);
    EXPECT_EQ(entityOfCloudID(clone->cloudKitID()), QStringLiteral("Log"));
    // The first save gives the clone an identity of its own. The source is then checked too, since
    // cloning must not take away or alter its identity, archived fields or deletion mark.
    EXPECT_NE(clone->cloudKitID(), sourceID);
    EXPECT_EQ(source->cloudKitID(), sourceID);
    EXPECT_EQ(source->createdAt(), sourceCreated);
    EXPECT_EQ(source->cloudKitFields(), QByteArrayLiteral("archived system fields"));
    EXPECT_TRUE(source->cloudKitRemotelyDeleted());

    platform::store::ContextPtr fresh;
    Log *storedClone = reread<Log>(clone, fresh);
    ASSERT_NE(storedClone, nullptr);
    EXPECT_TRUE(storedClone->cloudKitFields().isEmpty());
    EXPECT_FALSE(storedClone->cloudKitRemotelyDeleted());
}

TEST_F(EntityStoreTest, CloneIntoAnotherContextUsesThatContextsEntity)
{
    PersonImage *image = insert<PersonImage>();
    image->setFullImageFileName(QStringLiteral("ABC.jpg"));
    save(context);
    platform::store::ContextPtr other = newContext();
    // The clone has to be made from the target context's entity, and it keeps the entity name
    // "Images" although its class is called PersonImage.
    auto *clone = dynamic_cast<PersonImage *>(image->makeCloneOfObjectWithContext(other.get()));
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->managedObjectContext(), other.get());
    EXPECT_EQ(clone->entityName(), QStringLiteral("Images"));
    EXPECT_EQ(clone->fullImageFileName(), QStringLiteral("ABC.jpg"));
    // Without a target context there is nowhere to insert a clone, and the result is null.
    EXPECT_EQ(NSManagedObject_Category::makeCloneOfObjectWithContext(*image, nullptr), nullptr);
}

TEST_F(EntityStoreTest, TransformableValuesSurviveTheStore)
{
    platform::core::DateComponents daily;
    // Any component would do here; what matters is that the value differs from an empty
    // DateComponents, so a lost value cannot compare as equal.
    daily.setDay(1);
    ToDo *todo = insert<ToDo>();
    todo->setTodoRepeatInterval(QVariant::fromValue(daily));
    EmailTemplate *templ = insert<EmailTemplate>();
    templ->setTemplateProperties(QVariantMap{{QStringLiteral("subject"), QStringLiteral("Hello")}});
    save(context);

    // A fresh context has to decode the stored form. The first context could simply hand back the
    // values it was given.
    platform::store::ContextPtr fresh;
    ToDo *storedToDo = reread<ToDo>(todo, fresh);
    EmailTemplate *storedTemplate = reread<EmailTemplate>(templ, fresh);
    ASSERT_TRUE(storedToDo && storedTemplate);
    EXPECT_EQ(storedToDo->todoRepeatInterval().value<platform::core::DateComponents>(), daily);
    EXPECT_EQ(storedTemplate->templateProperties().toMap().value(QStringLiteral("subject")).toString(),
              QStringLiteral("Hello"));
}

TEST_F(EntityStoreTest, AValueTheArchiveCannotHoldFailsTheSaveAndStoresNothing)
{
    QImage picture(4, 4, QImage::Format_RGB32);
    picture.fill(Qt::red);
    const struct {
        const char *name;
        QVariant value;
    } rows[] = {
        {"image", QVariant(picture)},
        {"point", QVariant(QPoint(1, 2))},
        {"url", QVariant(QUrl(QStringLiteral("https://example.com")))},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Person *person = insert<Person>();
        person->setFirstName(QStringLiteral("Ada"));
        // The setter accepts any variant without complaint; the value is refused only when the
        // context saves.
        person->setPrivateImage(row.value);
        platform::core::QDError error;
        EXPECT_FALSE(context->save(&error));
        EXPECT_EQ(error.domain(), platform::store::StoreErrorDomain);
        // The message has to name the attribute, so that the value that blocked the save can be
        // found.
        EXPECT_TRUE(error.localizedDescription().contains(QStringLiteral("privateImage")))
            << error.toString().toStdString();

        // Nothing of the failed save reached the file.
        auto fresh = newContext();
        platform::store::FetchRequest request(Person::EntityName);
        EXPECT_EQ(fresh->countForFetchRequest(request), 0);
        // The failed record is still pending and would make each later save fail too. Deleting it
        // and saving leaves the context usable and the store empty for the next row.
        context->deleteObject(person);
        save(context);
    }

    // The picture as image data is what the attribute holds; that saves and reads back whole.
    QByteArray png;
    QBuffer buffer(&png);
    ASSERT_TRUE(picture.save(&buffer, "PNG"));
    Person *person = insert<Person>();
    person->setPrivateImage(png);
    save(context);
    platform::store::ContextPtr fresh;
    Person *stored = reread<Person>(person, fresh);
    ASSERT_NE(stored, nullptr);
    // The bytes are compared, not the decoded picture, so the attribute must return the data
    // exactly as it was given.
    EXPECT_EQ(stored->privateImage().toByteArray(), png);
}

TEST_F(EntityStoreTest, ReassignToPersonOfARecordWithoutItsOwnOnlyLogs)
{
    // Has to be installed before the calls, because the log line is the one visible effect they
    // have.
    auto logger = CapturingLogger::install();
    Person *from = insert<Person>();
    Person *to = insert<Person>();
    Phones *phone = insert<Phones>();
    phone->setPerson(from);
    QDCloudProcessItem *item = insert<QDCloudProcessItem>();
    save(context);

    phone->reassignToPerson(to);
    // The queue item has no person at all, and the phone above belongs to a class without its own
    // version. Both end in the same fallback, which changes nothing and logs once per call, hence
    // a count of two.
    NSManagedObject_Category::reassignToPerson(*item, to);
    EXPECT_EQ(phone->person(), from);
    EXPECT_FALSE(context->hasChanges());
    EXPECT_EQ(logger->lines().count(NSManagedObject_Category::ReassignFallbackLogLine), 2);
}

TEST(ManagedObjectContextCloudKit, GeneratedIdentifiersNameTheEntityAndANewUuid)
{
    const QString first = ManagedObjectContextCloudKit::generateCloudKitIDForEntityName(QStringLiteral("Log"));
    const QString second = ManagedObjectContextCloudKit::generateCloudKitIDForEntityName(QStringLiteral("Log"));
    EXPECT_EQ(entityOfCloudID(first), QStringLiteral("Log")) << first.toStdString();
    EXPECT_NE(first, second);
    // Three letters of "Log", one point and the 36 characters of a UUID written without braces
    // make 40.
    EXPECT_EQ(first.size(), 3 + 1 + 36);
}

// New records are indexed by their cloud identifier in their own table and in the outgoing queue: identifiers
// made one after the other must sort in that order, also within one millisecond, past 4,096 of them in one
// millisecond, and when the clock is set back.
TEST(ManagedObjectContextCloudKit, GeneratedIdentifiersSortInTheOrderTheyWereMade)
{
    const QDateTime start(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
    auto clock = std::make_shared<platform::core::ManualClock>(start);
    // This test does not use the store fixture, so it installs a clock of its own for the length
    // of the scope.
    platform::core::ScopedClock scoped(clock);
    // 5000 identifiers at one instant are more than twelve bits can count, so the order has to
    // hold beyond 4,096. The third step sets the clock an hour back, where identifiers taken from
    // the time alone would sort before those already made.
    const struct
    {
        const char *what;
        QDateTime time;
        int count;
    } steps[] = {
        {"one millisecond", start, 5000},
        {"a later millisecond", start.addMSecs(7), 10},
        {"the clock set back an hour", start.addSecs(-3600), 10},
        {"much later", start.addDays(40), 10},
    };
    // Kept across the steps and not reset, so the first identifier after each change of the clock
    // is compared with the last one before it.
    QString previous;
    QSet<QString> seen;
    for (const auto &step : steps) {
        clock->set(step.time);
        for (int i = 0; i < step.count; ++i) {
            const QString id = ManagedObjectContextCloudKit::generateCloudKitIDForEntityName(QStringLiteral("Person"));
            ASSERT_EQ(entityOfCloudID(id), QStringLiteral("Person")) << step.what << ": " << id.toStdString();
            // "Person" and the point take seven characters, so the UUID starts at index 7.
            const QUuid uuid = QUuid::fromString(id.mid(7));
            ASSERT_FALSE(uuid.isNull()) << id.toStdString();
            // Within the UUID text, eight digits, a hyphen, four digits and another hyphen come
            // first, which puts the version digit at index 14. Version 7 UUIDs begin with the
            // time, which is what lets them sort by age.
            EXPECT_EQ(id.at(7 + 14), QLatin1Char('7')) << "version: " << id.toStdString();
            EXPECT_EQ(uuid.variant(), QUuid::DCE) << id.toStdString();
            // Compares the text itself, since that is what is indexed. With a common prefix, fixed
            // positions and upper case digits, the order of the text is the order of the numbers.
            ASSERT_LT(previous, id) << step.what << ", identifier " << i;
            ASSERT_FALSE(seen.contains(id));
            seen.insert(id);
            previous = id;
        }
    }
}

TEST(ManagedObjectContextCloudKit, EntityNameIsThePartBeforeTheFirstPoint)
{
    // An identifier without a point is returned whole, so the result is not necessarily the name
    // of an entity in the model. Callers must be ready for an unknown name, as the lookup of
    // "garbage" in the next test shows.
    const struct
    {
        QString cloudID;
        QString entity;
    } cases[] = {
        {QStringLiteral("Log.0F6E5C9A-1111-2222-3333-444455556666"), QStringLiteral("Log")},
        {QStringLiteral("Images.A.B"), QStringLiteral("Images")},
        {QStringLiteral("NoPoint"), QStringLiteral("NoPoint")},
        {QStringLiteral(".leading"), QStringLiteral("")},
        {QStringLiteral(""), QStringLiteral("")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ManagedObjectContextCloudKit::entityNameForCloudID(c.cloudID), c.entity) << c.cloudID.toStdString();
}

TEST_F(EntityStoreTest, ObjectWithCloudIDFindsTheRecordOfThatEntityOrNothing)
{
    Log *log = insert<Log>();
    PersonImage *image = insert<PersonImage>();
    Log *preset = insert<Log>();
    preset->setCloudKitID(QStringLiteral("Log.PENDING"));
    save(context);
    // This record is never saved. Finding it further down shows that the lookup covers pending
    // insertions and not just the rows in the store.
    Log *pending = insert<Log>();
    pending->setCloudKitID(QStringLiteral("Log.NOT-SAVED-YET"));

    // The pointers are equal: within its own context the lookup returns the object already in use,
    // not a second one for the same record.
    EXPECT_EQ(ManagedObjectContextCloudKit::objectWithCloudID(context.get(), log->cloudKitID()), log);
    EXPECT_EQ(ManagedObjectContextCloudKit::objectWithCloudID(context.get(), image->cloudKitID()), image);
    EXPECT_EQ(ManagedObjectContextCloudKit::objectWithCloudID(context.get(), QStringLiteral("Log.PENDING")), preset);
    EXPECT_EQ(ManagedObjectContextCloudKit::objectWithCloudID(context.get(), QStringLiteral("Log.NOT-SAVED-YET")),
              pending);
    EXPECT_EQ(ManagedObjectContextCloudKit::objectWithCloudID(context.get(), QStringLiteral("Log.MISSING")), nullptr);
    // The same UUID under another entity is another record.
    const QString uuid = log->cloudKitID().section(QLatin1Char('.'), 1);
    EXPECT_EQ(ManagedObjectContextCloudKit::objectWithCloudID(context.get(), QStringLiteral("Person.") + uuid),
              nullptr);
    // Names from a newer model or from nowhere are simply not found.
    EXPECT_EQ(ManagedObjectContextCloudKit::objectWithCloudID(context.get(), QStringLiteral("QDSmartGroup.X")),
              nullptr);
    EXPECT_EQ(ManagedObjectContextCloudKit::objectWithCloudID(context.get(), QStringLiteral("garbage")), nullptr);
    EXPECT_EQ(ManagedObjectContextCloudKit::objectWithCloudID(context.get(), QString()), nullptr);

    // A private context on the same coordinator finds its own object for the record.
    auto worker = platform::store::ManagedObjectContext::create(
        platform::store::ManagedObjectContext::ConcurrencyType::PrivateQueue);
    worker->setPersistentStoreCoordinator(coordinator);
    ManagedObject *found = ManagedObjectContextCloudKit::objectWithCloudID(worker.get(), log->cloudKitID());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->managedObjectContext(), worker.get());
    // The object is a different one because it belongs to the worker, but its object ID is the
    // same, and that is how a record is recognised across contexts.
    EXPECT_EQ(found->objectID(), log->objectID());

    // A child context reaches the model through its parent.
    auto child = platform::store::ManagedObjectContext::create(
        platform::store::ManagedObjectContext::ConcurrencyType::MainQueue);
    // The child is given a parent and no coordinator. The lookup needs the model to know whether
    // an entity exists, so it must not rely on the context having a coordinator set directly.
    child->setParentContext(context);
    ManagedObject *inChild = ManagedObjectContextCloudKit::objectWithCloudID(child.get(), image->cloudKitID());
    ASSERT_NE(inChild, nullptr);
    EXPECT_EQ(inChild->objectID(), image->objectID());
}

TEST_F(EntityStoreTest, AnEditorsChildContextAndAPrivateContextStampAsTheMainContextDoes)
{
    // The editors' way: a child of the main context saves into it, and the main context saves to the file.
    auto editor = platform::store::ManagedObjectContext::create(
        platform::store::ManagedObjectContext::ConcurrencyType::PrivateQueue);
    editor->setParentContext(context);
    ManagedObjectID logID;
    editor->performAndWait([&] {
        Log *log = editor->insertNewObject<Log>(Log::EntityName);
        log->setLogNote(QStringLiteral("from the editor"));
        platform::core::QDError error;
        // This save hands the record to the main context and does not write the file. The save of
        // the main context below does that.
        ASSERT_TRUE(editor->save(&error)) << error.toString().toStdString();
        logID = log->objectID();
    });
    // Five seconds separate the two saves. The modification date read at the end equals the later
    // time, so the save that reaches the file stamps the record even though the editor saved it
    // before.
    clock->advanceSeconds(5);
    save(context);
    platform::store::ContextPtr fresh = newContext();
    ManagedObject *stored = nullptr;
    // Fetches through a fresh context and not through the object ID taken in the editor. The store
    // holds a single log, so the last object of the loop is the one wanted.
    for (ManagedObject *object : fresh->executeFetchRequest(Log::fetchRequest()))
        stored = object;
    auto *storedLog = dynamic_cast<Log *>(stored);
    ASSERT_NE(storedLog, nullptr);
    EXPECT_EQ(storedLog->logNote(), QStringLiteral("from the editor"));
    EXPECT_EQ(entityOfCloudID(storedLog->cloudKitID()), QStringLiteral("Log"));
    EXPECT_TRUE(storedLog->createdAt().isValid());
    EXPECT_EQ(storedLog->modifiedAt(), platform::core::Clock::now());

    // The cloud engine's way: a private context on the coordinator, saved on its own queue.
    auto worker = platform::store::ManagedObjectContext::create(
        platform::store::ManagedObjectContext::ConcurrencyType::PrivateQueue);
    worker->setPersistentStoreCoordinator(coordinator);
    QString workerID;
    QDateTime workerCreated;
    worker->performAndWait([&] {
        Phones *phone = worker->insertNewObject<Phones>(Phones::EntityName);
        platform::core::QDError error;
        ASSERT_TRUE(worker->save(&error)) << error.toString().toStdString();
        // Copies the values out while still on the worker's queue, so that the checks after the
        // block do not touch the record from outside it.
        workerID = phone->cloudKitID();
        workerCreated = phone->createdAt();
    });
    EXPECT_EQ(entityOfCloudID(workerID), QStringLiteral("Phones"));
    EXPECT_EQ(workerCreated, platform::core::Clock::now());
}

TEST_F(EntityStoreTest, ValuesKeptOnTheObjectStartEmptyAndAreNeverStored)
{
    PersonAddress *address = insert<PersonAddress>();
    Location *place = insert<Location>();
    Person *person = insert<Person>();
    // A distance that was never computed reads as 0; -1 is what a computation gives without a position.
    EXPECT_EQ(address->distance(), 0);
    EXPECT_EQ(place->distance(), 0);
    EXPECT_EQ(address->retries(), 0);
    EXPECT_FALSE(person->dontReloadRecord());
    // Gives each value something other than its default, as otherwise a fresh object could not
    // show that nothing was stored.
    address->setDistance(-1);
    address->setRetries(2);
    place->setDistance(1234.5);
    person->setDontReloadRecord(true);
    // Like the address book flags, such a value is not a tracked change of the record.
    EXPECT_FALSE(address->hasChangedKey(QStringLiteral("distance")));
    save(context);

    platform::store::ContextPtr fresh;
    // Reading through a new context gives objects of their own, which start from the defaults
    // again: the distance of -1, the two retries and the reload flag have stayed behind on the
    // first objects.
    EXPECT_EQ(reread<PersonAddress>(address, fresh)->distance(), 0);
    EXPECT_EQ(reread<PersonAddress>(address, fresh)->retries(), 0);
    EXPECT_EQ(reread<Location>(place, fresh)->distance(), 0);
    EXPECT_FALSE(reread<Person>(person, fresh)->dontReloadRecord());
}

// Two contexts change different parts of one contact's name, and whichever saves second merges the other's part
// by its merge policy: the engine's contexts let the store's values win, the window's keeps its own. Either way
// the name shown is made from the merged parts; left as one side made it, it would name neither version, and a
// computer that makes it again from the parts when the contact arrives would show another name for good.
TEST_F(EntityStoreTest, AMergeOfAnotherContextsChangeOfANamesPartMakesTheNameShownAgain)
{
    const struct
    {
        const char *what;
        platform::store::MergePolicy policy;
    } cases[] = {{"the store's values win", platform::store::MergePolicy::StoreTrump},
                 {"the context's own values win", platform::store::MergePolicy::ObjectTrump}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each policy starts from its own saved contact, so the name merged in the first pass has
        // no effect on the second.
        auto *saved = context->insertNewObject<Person>(Person::EntityName);
        saved->setFirstName(QStringLiteral("Ada"));
        saved->setLastName(QStringLiteral("Byron"));
        platform::core::QDError error;
        ASSERT_TRUE(context->save(&error)) << error.toString().toStdString();

        platform::store::ContextPtr window = newContext();
        platform::store::ContextPtr other = newContext();
        // Only the context that saves second gets the policy under test, because it is the one
        // that meets the other's change. The first save finds the store as it was read.
        other->setMergePolicy(c.policy);
        auto *here = dynamic_cast<Person *>(window->objectWithID(saved->objectID()));
        auto *there = dynamic_cast<Person *>(other->objectWithID(saved->objectID()));
        ASSERT_TRUE(here && there);
        ASSERT_EQ(here->displayName(), there->displayName()); // both have read the contact

        // Each side changes a different part, so no value is contested. Either policy must end
        // with "Augusta" and "Lovelace"; what is in question is the shown name, which each side
        // made from one new part and one old part.
        here->setFirstName(QStringLiteral("Augusta"));
        there->setLastName(QStringLiteral("Lovelace"));
        // The order of the saves matters: this one must reach the store first, so that the other
        // context saves from outdated values and has to merge.
        ASSERT_TRUE(window->save(&error)) << error.toString().toStdString();
        // The views of the saving context learn of the name made again in its save, as of any other change.
        bool otherSaved = false;
        QStringList toldAfterTheSave;
        platform::core::ScopedObserver savedObserver(platform::store::ManagedObjectContextDidSaveNotification,
                                                     other.get(), [&](const platform::core::Notification &) { otherSaved = true; });
        // Counts changes only once the save has been announced. Setting the last name may already
        // have altered the shown name, and a notice about that must not pass for the one expected
        // after the merge.
        platform::core::ScopedObserver changedObserver(
            platform::store::ManagedObjectContextObjectsDidChangeNotification, other.get(),
            [&](const platform::core::Notification &notification) {
                if (const auto changes = platform::store::SaveChanges::fromNotification(notification); changes && otherSaved)
                    toldAfterTheSave += changes->changedKeysFor(there->objectID());
            });
        ASSERT_TRUE(other->save(&error)) << error.toString().toStdString();
        // Delivers what was posted to the event queue, so that notices sent later than the save
        // itself are also counted before the check.
        QCoreApplication::sendPostedEvents();
        EXPECT_TRUE(toldAfterTheSave.contains(QStringLiteral("displayName")))
            << toldAfterTheSave.join(QLatin1Char(',')).toStdString();

        platform::store::ContextPtr fresh;
        Person *read = reread<Person>(saved, fresh);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->firstName(), QStringLiteral("Augusta"));
        EXPECT_EQ(read->lastName(), QStringLiteral("Lovelace"));
        // The stored name must equal the one made from the stored parts. The next check adds that
        // both new parts occur in it, since equality alone would not show which parts were used.
        EXPECT_EQ(read->displayName().toStdString(), read->makeDisplayName().toStdString());
        EXPECT_TRUE(read->displayName().contains(QStringLiteral("Augusta")) &&
                    read->displayName().contains(QStringLiteral("Lovelace")))
            << read->displayName().toStdString();
        // Compares the object in the saving context with the store. Remaking the name only in what
        // is written would leave that context showing the old one.
        EXPECT_EQ(there->displayName().toStdString(), read->displayName().toStdString())
            << "the saving context holds what it wrote";
    }
}
