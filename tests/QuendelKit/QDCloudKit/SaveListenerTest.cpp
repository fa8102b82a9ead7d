/*
 * Checks how saves of an observed context become rows of the outgoing queue, and when the sync
 * manager is told of them. The fixture turns the sync setting on, builds the listener and gives it
 * a recording manager; a test then changes records, saves, and reads the queue back through
 * savedRows() or savedRowTexts(). Rows normally reach the store with the save that caused them, so
 * a failed save leaves none; for a child context the queue's private context writes them.
 * savedPerson() and clearQueue() give a test an empty queue and no earlier calls to the manager.
 */
#include "OutgoingQueueFixture.h"

#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"
#include "QuendelKit/QDCloudKit/QDNSManagedObjectContextListener.h"

#include "platform/core/NotificationCenter.h"
#include "platform/core/UserDefaults.h"
#include "platform/store/StoreNotifications.h"

using platform::core::QDError;
using platform::core::UserDefaults;

namespace {

// Each entry in contexts is one call from the listener, so its size tells how often the manager
// was told, and its value which context it was given.
class RecordingSyncManager : public QDLocalModificationChangeDelegate
{
public:
    void notifyOfLocalChangesToUploadWithPrivateMOC(const platform::store::ContextPtr &privateContext) override
    {
        contexts.append(privateContext);
    }
    void notifyOfLocalQDModificationErrors(const QDError &error) override { errors.append(error); }

    QList<platform::store::ContextPtr> contexts;
    QList<QDError> errors;
};

class SaveListenerTest : public quendel::test::OutgoingQueueTest
{
protected:
    // The setting is on before the listener exists, so each test starts in the syncing state. A
    // test of the other state turns it off itself.
    void SetUp() override
    {
        OutgoingQueueTest::SetUp();
        setSyncOn(true);
        listener = QDNSManagedObjectContextListener::initWithContext(context);
        listener->setModificationsDelegate(manager);
    }

    // The setting lives in the standard user defaults, which outlast the fixture, so it is put
    // back to off. The listener goes first, while its context is still there.
    void TearDown() override
    {
        listener.reset();
        setSyncOn(false);
        OutgoingQueueTest::TearDown();
    }

    static void setSyncOn(bool on)
    {
        UserDefaults::standardUserDefaults()->setInteger(on ? 1 : 0, QStringLiteral("CloudKitUserState"));
    }

    // A person saved before the listener's rows are looked at, with its rows cleared away.
    Person *savedPerson(const QString &name)
    {
        // The contact is in the store and its insert row is gone, so whatever a test finds in the
        // queue afterwards comes from its own changes.
        Person *person = insert<Person>();
        person->setFirstName(name);
        save(context);
        clearQueue();
        return person;
    }

    // Deletes the rows through the queue's private context, inside performAndWait because that
    // context may only be touched on its own queue. The recorded calls are forgotten as well, so
    // counts start again from zero; recorded errors are kept.
    void clearQueue()
    {
        auto privateContext = listener->itemsProcessor()->privateContext();
        privateContext->performAndWait([&] {
            for (platform::store::ManagedObject *row :
                 privateContext->executeFetchRequest(QDCloudProcessItem::fetchRequest()))
                privateContext->deleteObject(row);
            privateContext->save();
        });
        manager->contexts.clear();
    }

    QString rowsText() { return savedRowTexts().join(QStringLiteral(" | ")); }

    std::shared_ptr<RecordingSyncManager> manager = std::make_shared<RecordingSyncManager>();
    std::shared_ptr<QDNSManagedObjectContextListener> listener;
};

} // namespace

TEST_F(SaveListenerTest, WithTheSyncOffNothingIsQueuedAndNobodyIsTold)
{
    // Insert, update and delete each get a save of their own below, so none of the three can slip
    // through with the setting off.
    setSyncOn(false);
    Person *person = insert<Person>();
    person->setFirstName(QStringLiteral("Ada"));
    save(context);
    person->setFirstName(QStringLiteral("Ava"));
    save(context);
    context->deleteObject(person);
    save(context);
    EXPECT_TRUE(savedRows().isEmpty());
    EXPECT_TRUE(manager->contexts.isEmpty());
}

TEST_F(SaveListenerTest, InsertsAreQueuedAfterTheSaveOldestFirstAndTheSyncManagerIsToldOnce)
{
    // Inserted as oldest, newest, middle but dated January 1, 3 and 2. Rows queued in the order of
    // insertion would therefore fail the comparison below.
    Person *older = insert<Person>();
    Person *newest = insert<Person>();
    Person *middle = insert<Person>();
    older->setCreatedAt(QDateTime(QDate(2026, 1, 1), QTime(1, 0), Qt::UTC));
    middle->setCreatedAt(QDateTime(QDate(2026, 1, 2), QTime(1, 0), Qt::UTC));
    newest->setCreatedAt(QDateTime(QDate(2026, 1, 3), QTime(1, 0), Qt::UTC));
    save(context);

    const QList<QDCloudProcessItem *> rows = savedRows();
    ASSERT_EQ(rows.size(), 3) << rowsText().toStdString();
    QStringList order;
    for (QDCloudProcessItem *row : rows) {
        EXPECT_EQ(row->itemTypeString(), "Insert");
        // Rows must name records by the identifier the store assigned. A temporary one would lead
        // nowhere once the save is done.
        EXPECT_FALSE(row->objectID().isTemporaryID());
        order << row->objectCloudID();
        EXPECT_EQ(row->objectLocalURL().contains(QStringLiteral("/Person/p")), true) << "a permanent identifier";
    }
    EXPECT_EQ(order, (QStringList{older->cloudKitID(), middle->cloudKitID(), newest->cloudKitID()}));
    // Three rows, one call: the manager is told per save, not per record.
    ASSERT_EQ(manager->contexts.size(), 1);
    EXPECT_EQ(manager->contexts.first(), listener->itemsProcessor()->privateContext());
}

TEST_F(SaveListenerTest, UpdatesKeepOnlyTheKeysTheCloudNeeds)
{
    // modifiedAt alone is no reason to upload a Person, but it is for Images. Beside
    // cloudKitFields it is dropped too, so {cloudKitFields, modifiedAt, firstName} leaves
    // {firstName}, while {firstName, modifiedAt} stays whole. An empty result means that no row is
    // queued.
    const struct
    {
        const char *entity;
        QStringList keys;
        QStringList kept;
    } cases[] = {
        {"Person", {"modifiedAt"}, {}},
        {"Images", {"modifiedAt"}, {"modifiedAt"}},
        {"Person", {"cloudKitFields", "modifiedAt", "firstName"}, {"firstName"}},
        {"Person", {"cloudKitFields"}, {}},
        {"Person", {"localIdentifier"}, {}},
        {"Person", {"localIdentifier", "modifiedAt"}, {}},
        {"Person", {"firstName", "modifiedAt"}, {"firstName", "modifiedAt"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(QDNSManagedObjectContextListener::filteredChangedKeys(QString::fromLatin1(c.entity), c.keys), c.kept)
            << c.entity << " " << c.keys.join(',').toStdString();

    // Through a real save: a name change goes up with its stamp; a change of the device's own link does not.
    Person *person = savedPerson(QStringLiteral("Ada"));
    person->setFirstName(QStringLiteral("Ava"));
    save(context);
    ASSERT_EQ(savedRows().size(), 1) << rowsText().toStdString();
    EXPECT_EQ(savedRows().first()->itemTypeString(), "Update");
    EXPECT_TRUE(savedRows().first()->changedKeys().contains(QStringLiteral("firstName")));
    EXPECT_FALSE(savedRows().first()->changedKeys().contains(QStringLiteral("localIdentifier")));
    EXPECT_EQ(manager->contexts.size(), 1);

    // Also resets the count of calls, so the single call checked below belongs to the save of
    // localIdentifier alone.
    clearQueue();
    person->setValue(QStringLiteral("localIdentifier"), QStringLiteral("device-own-link"));
    save(context);
    EXPECT_TRUE(savedRows().isEmpty()) << rowsText().toStdString();
    EXPECT_EQ(manager->contexts.size(), 1) << "told of every save that changed something";
}

TEST_F(SaveListenerTest, ARecordDeletedByTheCloudLeavesTheOtherChangesOfItsSaveQueued)
{
    // Both orders are tried because skipping the remotely deleted record must not end the handling
    // of those that come after it.
    for (bool remoteFirst : {true, false}) {
        SCOPED_TRACE(remoteFirst ? "remote deletion first" : "local deletion first");
        Person *a = savedPerson(QStringLiteral("A"));
        Person *b = savedPerson(QStringLiteral("B"));
        Person *c = savedPerson(QStringLiteral("C"));
        // Copied now, since the deleted contact should not be asked for its identifier after the
        // save.
        const QString bID = b->cloudKitID();
        const QString cID = c->cloudKitID();
        // Marks the deletion as coming from the cloud. Sending it back would be pointless, so no
        // Delete row may appear for this record.
        a->setCloudKitRemotelyDeleted(true);
        if (remoteFirst) {
            context->deleteObject(a);
            context->deleteObject(b);
        } else {
            context->deleteObject(b);
            context->deleteObject(a);
        }
        c->setFirstName(QStringLiteral("C2"));
        Person *d = insert<Person>();
        save(context);

        // The rows come as delete, update, insert, whichever deletion was made first. Nothing is
        // expected for the first contact.
        EXPECT_EQ(savedRowTexts(), (QStringList{"Delete " + bID + " Initial", "Update " + cID + " Initial",
                                                "Insert " + d->cloudKitID() + " Initial"}));
        clearQueue();
        // Removes the two surviving contacts so the second pass starts level. Their deletion
        // queues rows of its own, hence the second clearing.
        context->deleteObject(c);
        context->deleteObject(d);
        save(context);
        clearQueue();
    }
}

TEST_F(SaveListenerTest, DeletesNeedACloudIdentityAndQueueRowsAreNeverQueued)
{
    Person *person = savedPerson(QStringLiteral("Ada"));
    // The primitive setter empties the identifier in place. A Delete row could then not say which
    // cloud record to remove, so none is written.
    person->setPrimitiveValue(QStringLiteral("cloudKitID"), QVariant());
    context->deleteObject(person);
    // A queue row is itself a record inserted in the observed context. If the listener queued it
    // like any other, each row would call for another.
    auto *row = insert<QDCloudProcessItem>();
    row->setObjectCloudID(QStringLiteral("Person.x"));
    save(context);
    EXPECT_EQ(savedRowTexts(), QStringList{"Insert Person.x Initial"})
        << "only the row inserted by hand, not queued for itself";
}

TEST_F(SaveListenerTest, AQueueThatCannotBeSavedIsReportedAndTheSyncManagerIsStillTold)
{
    // Saves of a context whose changes go to a parent, not to the store, have their rows saved by the queue's own
    // context, which can fail on its own.
    listener.reset();
    // The new listener is built on this child, so saving the parent context further down is not
    // observed.
    platform::store::ContextPtr child =
        platform::store::ManagedObjectContext::create(platform::store::ManagedObjectContext::ConcurrencyType::MainQueue);
    child->setParentContext(context);
    listener = QDNSManagedObjectContextListener::initWithContext(child);
    listener->setModificationsDelegate(manager);
    Person *person = insert<Person>(child);
    person->setFirstName(QStringLiteral("Ada"));
    save(child);
    // The child's save only hands its changes to the parent; this second save takes the contact on
    // to the store.
    save(context);
    clearQueue();
    // Leave the writer with a row that another context has changed since: its next save meets a conflict.
    listener->itemsProcessor()->insertObjectWithEntityName(Person::EntityName, person->objectID(), "Person.y");
    QDError error;
    listener->itemsProcessor()->saveOperationContextWithError(&error);
    ASSERT_TRUE(error.isNull());
    // Changes the stored row through the fixture's reading context, so the copy held by the
    // queue's context is now out of date.
    savedRows().first()->markItemComplete();
    save(reader);
    auto privateContext = listener->itemsProcessor()->privateContext();
    // Makes the out-of-date copy dirty without saving it. The next save of this context must write
    // it, and that is where the conflict arises.
    privateContext->performAndWait([&] {
        for (platform::store::ManagedObject *object : privateContext->registeredObjects())
            dynamic_cast<QDCloudProcessItem *>(object)->setOperationStatus(QDCloudProcessItem::Uploading);
    });

    // An ordinary rename sets it off: its row is added to the queue's context, whose save then
    // fails on the older row.
    person->setFirstName(QStringLiteral("Ava"));
    save(child);
    ASSERT_FALSE(manager->errors.isEmpty());
    EXPECT_EQ(manager->errors.first().code(), 2000);
    EXPECT_TRUE(QDCloudKitErrors::flag(manager->errors.first(), QDCloudKitErrors::ShouldShowErrorKey));
    // The failure is reported beside the usual call, not instead of it. The count covers this save
    // alone, as clearQueue() ran after the earlier one.
    EXPECT_EQ(manager->contexts.size(), 1);
}

TEST_F(SaveListenerTest, TheRowsOfASaveAreWrittenWithItAndNeverForASaveThatFailed)
{
    Person *kept = savedPerson(QStringLiteral("Kept"));
    Person *edited = savedPerson(QStringLiteral("Edited"));
    const QString keptID = kept->cloudKitID();

    // Another context changes the edited contact first, so this save meets a conflict and writes nothing.
    auto other = mainQueueContext(coordinator);
    auto *theirs = dynamic_cast<Person *>(other->objectWithID(edited->objectID()));
    ASSERT_TRUE(theirs);
    theirs->setFirstName(QStringLiteral("Theirs"));
    save(other);
    edited->setFirstName(QStringLiteral("Mine"));
    // The failing save holds an update, a delete and an insert, so a row of any kind left behind
    // would show up.
    context->deleteObject(kept);
    Person *added = insert<Person>();
    added->setFirstName(QStringLiteral("Added"));
    EXPECT_FALSE(context->save());
    EXPECT_TRUE(savedRows().isEmpty()) << rowsText().toStdString();

    // The user gives the change up: the contact that was to be deleted stays, here and in the cloud.
    context->rollback();
    Person *later = insert<Person>();
    later->setFirstName(QStringLiteral("Later"));
    // The first save to succeed after the rollback must bring its own row and nothing remembered
    // from the failed one.
    save(context);
    EXPECT_EQ(savedRowTexts(), QStringList{"Insert " + later->cloudKitID() + " Initial"});
    EXPECT_FALSE(savedRowTexts().join(' ').contains(keptID));

    // A save that goes through has its rows in the store at once, with no save of the queue's own context.
    listener->itemsProcessor()->privateContext()->performAndWait(
        [&] { EXPECT_FALSE(listener->itemsProcessor()->privateContext()->hasChanges()); });
    // Neither pending changes nor unsaved rows remain, so the row read next can only have been
    // written by the save of the main context.
    EXPECT_FALSE(listener->itemsProcessor()->hasUnsavedRows());
    const QList<QDCloudProcessItem *> rows = savedRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first()->objectLocalURL(), later->objectID().URIRepresentation().toString());
}

TEST_F(SaveListenerTest, ASaveIsQueuedWholeOrNotAtAllByTheSyncSettingItBeganWith)
{
    // The setting changes while the save runs, after the listener's will-save: the save keeps the state it
    // began with, for its rows and for the notice alike.
    for (const bool onAtStart : {false, true}) {
        SCOPED_TRACE(onAtStart ? "on at the start" : "off at the start");
        clearQueue();
        setSyncOn(onAtStart);
        // Observers are set up in this order: the listener in SetUp, then this one. The listener
        // has thus read the setting before it is flipped, and the rest of the save runs with the
        // opposite value.
        platform::core::ScopedObserver flip(platform::store::ManagedObjectContextWillSaveNotification, context.get(),
                                            [&](const platform::core::Notification &) { setSyncOn(!onAtStart); });
        Person *person = insert<Person>();
        person->setFirstName(QStringLiteral("Mid"));
        save(context);
        // Stops the flipping once the save under test is over. The next pass sets its own starting
        // value, and TearDown turns the setting off.
        flip.reset();
        if (onAtStart) {
            EXPECT_EQ(savedRowTexts(), QStringList{"Insert " + person->cloudKitID() + " Initial"});
            EXPECT_EQ(manager->contexts.size(), 1);
        } else {
            EXPECT_TRUE(savedRows().isEmpty()) << rowsText().toStdString();
            EXPECT_TRUE(manager->contexts.isEmpty());
        }
    }
}

TEST_F(SaveListenerTest, EveryRowOfASaveOfManyRecordsNamesItsOwnRecord)
{
    // Records of two entities, mixed, in one save: each row's address is its own record's.
    QList<platform::store::ManagedObject *> records;
    // Every third record, i = 2, 5 up to 38, is an Emails: 13 of them among 27 contacts. Mixing
    // the entities would expose addresses matched to records by position.
    for (int i = 0; i < 40; ++i) {
        if (i % 3 == 2) {
            records << insert<Emails>();
        } else {
            Person *person = insert<Person>();
            person->setFirstName(QStringLiteral("P%1").arg(i));
            records << person;
        }
    }
    save(context);
    QHash<QString, QString> urlByCloudID;
    for (QDCloudProcessItem *row : savedRows())
        urlByCloudID.insert(row->objectCloudID(), row->objectLocalURL());
    // Rows sharing a cloud identifier would collapse in the hash, so 40 entries also prove that
    // the identifiers differ.
    ASSERT_EQ(urlByCloudID.size(), records.size()) << rowsText().toStdString();
    for (platform::store::ManagedObject *record : records) {
        const QString cloudID = record->value(QStringLiteral("cloudKitID")).toString();
        EXPECT_EQ(urlByCloudID.value(cloudID), record->objectID().URIRepresentation().toString()) << cloudID.toStdString();
    }
}

TEST_F(SaveListenerTest, ARestoreMovesTheListenerToTheNewContext)
{
    auto &center = platform::core::NotificationCenter::defaultCenter();
    // Before a restore the listener lets go of its context, so nothing is observed until the new
    // one arrives.
    center.post(QStringLiteral("RestoreDBPreparationNotification"));
    EXPECT_EQ(listener->moc(), nullptr);

    platform::store::ContextPtr restored = mainQueueContext(coordinator);
    // The new context travels as the sender of the notice, not in its user info.
    center.post(QStringLiteral("RestoreDBNotification"), restored.get());
    EXPECT_EQ(listener->moc(), restored);

    // The old context still works and saves to the same store. An empty queue therefore means that
    // the listener has left it, not that the save failed.
    Person *old = insert<Person>();
    save(context);
    EXPECT_TRUE(savedRows().isEmpty()) << "the old context is no longer observed";
    Person *fresh = insert<Person>(restored);
    save(restored);
    EXPECT_EQ(savedRowTexts(), QStringList{"Insert " + fresh->cloudKitID() + " Initial"});
    (void)old;
}
