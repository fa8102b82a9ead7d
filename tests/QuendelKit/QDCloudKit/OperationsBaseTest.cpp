/*
 * Checks what a save of the sync's private context brings about elsewhere: the notifications
 * posted, what the main context ends up holding, and how duplicate phone numbers, orphaned logs
 * and picture files are cleared up. The saving tests share one path: build a base over the main
 * context, set its remote-changes flag, save, and drain the main queue until the effects show,
 * with edits to the private context made inside performAndWait. A recorder has to exist before the
 * save whose notifications it is to catch. Objects pass between the two contexts by
 * ManagedObjectID, since an object pointer belongs to the context it came from.
 */
#include "CloudSyncFixture.h"

#include "QuendelKit/Entities/AllEntities.h"
#include "QuendelKit/QDCloudKit/Operations/CloudModifyRecordsOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"
#include "QuendelKit/QDCloudKit/QDCloudKitOperationsBase.h"

#include "platform/core/QDError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

using platform::core::QDError;
using platform::store::ManagedObjectID;

namespace {

class OperationsBaseTest : public quendel::test::CloudSyncFixture
{
protected:
    // Gives the base a private context of its own, made from the fixture's main context with the
    // given merge policy, so edits to base->privateContext() stay out of the main context until
    // they are saved and merged.
    std::shared_ptr<QDCloudKitOperationsBase>
    makeBase(platform::store::MergePolicy policy = platform::store::MergePolicy::StoreTrump)
    {
        return std::make_shared<QDCloudKitOperationsBase>(context, privateContextOn(context, policy), databaseInfo);
    }

    // The recorders listen to this one list, and the nothing-to-save test also loops over it, so a
    // name added here is checked for silence there as well.
    static const QStringList &observed()
    {
        static const QStringList names{QDCloudKitOperationsBase::RefreshAllViewsAfterCloudChangesNotification,
                                       QDCloudKitOperationsBase::CloudKitChangeForObjectIDNotification,
                                       QDCloudKitOperationsBase::PersonCloudChangeNotification,
                                       QDCloudKitOperationsBase::CloudKitInternalDatabaseErrorNotification,
                                       QDCloudKitOperationsBase::PersonContactInfoCloudChangeNotification,
                                       QDCloudKitOperationsBase::LogToDoTitleAddedNotification};
        return names;
    }
};

// Keeps the order of the list, and a missing key or a value that is no list gives an empty result,
// so comparing it with the expected IDs fails plainly instead of crashing.
QList<ManagedObjectID> ids(const QVariant &value)
{
    QList<ManagedObjectID> found;
    for (const QVariant &id : value.toList())
        found.append(id.value<ManagedObjectID>());
    return found;
}

} // namespace

TEST_F(OperationsBaseTest, LongLivedIdentifiersAreKeptOnceAndARemovedOneLeavesTheServiceToo)
{
    // Two operations the service keeps.
    QStringList kept;
    // Container and longLived flag are set before start(). The operation ID is copied out because
    // upload goes out of scope at the end of each turn, and the rest of the test works by ID
    // alone.
    for (const QString &name : {QStringLiteral("a"), QStringLiteral("b")}) {
        auto upload = std::make_shared<CloudModifyRecordsOperation>(
            QList<platform::cloud::Record>{
                platform::cloud::Record(QStringLiteral("Log"), platform::cloud::RecordID(name, privateZone()))},
            QList<platform::cloud::RecordID>{});
        upload->setContainer(container);
        upload->configuration().longLived = true;
        upload->start();
        kept.append(upload->operationID());
    }
    auto base = makeBase();
    base->saveLongLivedOperationID(kept[0]);
    // The repeat is deliberate: three calls with two distinct IDs must leave two stored entries,
    // not three.
    base->saveLongLivedOperationID(kept[0]);
    base->saveLongLivedOperationID(kept[1]);
    const auto defaults = platform::core::UserDefaults::standardUserDefaults();
    QStringList stored = QDCloudKitOperationsBase::longLivedOperationIDs();
    // Both lists are sorted before the comparison, so the test does not depend on the order in
    // which the IDs are stored.
    stored.sort();
    QStringList expected = kept;
    expected.sort();
    EXPECT_EQ(stored, expected);
    EXPECT_TRUE(defaults->objectForKey(QDCloudKitOperationsBase::LongLivedOperationTimeKey).toDateTime().isValid());

    base->removeLongLivedOperationID(kept[0]);
    EXPECT_EQ(QDCloudKitOperationsBase::longLivedOperationIDs(), QStringList{kept[1]});
    // The stored time is cleared by the first removal, although kept[1] is still on the list: it
    // does not wait for the list to become empty.
    EXPECT_FALSE(defaults->objectForKey(QDCloudKitOperationsBase::LongLivedOperationTimeKey).isValid());
    QDError error;
    // Asks the container rather than the user defaults: the removal has to reach both, and must
    // leave kept[1] known to both.
    EXPECT_EQ(container->longLivedOperationIDs(&error), QStringList{kept[1]});

    // An identifier the service no longer knows is forgotten all the same.
    base->removeLongLivedOperationID(kept[0]);
    base->removeLongLivedOperationID(kept[1]);
    EXPECT_TRUE(QDCloudKitOperationsBase::longLivedOperationIDs().isEmpty());
    EXPECT_TRUE(container->longLivedOperationIDs(&error).isEmpty());
}

TEST_F(OperationsBaseTest, NothingToSaveIsNeitherASaveNorAnError)
{
    quendel::test::NotificationRecorder recorder(observed());
    auto base = makeBase();
    // With the flag set, the silence checked below comes from the lack of changes and not from a
    // base that expected no remote data.
    base->setHasRemoteChanges(true);
    QDError error;
    // False with a null error means there was nothing to save. A caller that treats every false as
    // a failure would be wrong, so it has to look at the error too.
    EXPECT_FALSE(base->saveChangesToPrivateQueueWithError(&error));
    EXPECT_TRUE(error.isNull());
    // Lets notifications that were queued for the main thread arrive first. Without it the
    // recorder could be empty just because nothing had been delivered yet.
    drainMainQueue();
    for (const QString &name : observed())
        EXPECT_TRUE(recorder.named(name).isEmpty()) << name.toStdString();
}

TEST_F(OperationsBaseTest, AFailedSaveIsPostedAndAnswered2014AndKeepsTheChanges)
{
    // Has to be in place before the save, which is then bound to fail on the Person inserted
    // below.
    refuseWritesTo(Person::EntityName);
    quendel::test::NotificationRecorder recorder(observed());
    auto base = makeBase();
    base->setHasRemoteChanges(true);
    base->privateContext()->performAndWait([&] {
        auto *person = base->privateContext()->insertNewObject<Person>(Person::EntityName);
        person->setFirstName(QStringLiteral("Ada"));
    });
    QDError error;
    EXPECT_FALSE(base->saveChangesToPrivateQueueWithError(&error));
    EXPECT_EQ(error.domain(), QuendelCloudKitErrorDomain);
    EXPECT_EQ(error.code(), QDCloudKitErrors::PrivateContextSaveError);
    // The caller gets the domain and code alone; details of the store's own error are not passed
    // on in userInfo.
    EXPECT_TRUE(error.userInfo().isEmpty());
    // No drain comes before this check, so the notification has to be delivered by the time the
    // save returns.
    EXPECT_EQ(recorder.named(QDCloudKitOperationsBase::CloudKitInternalDatabaseErrorNotification).size(), 1);
    bool pending = false;
    // The failed save neither rolls back nor resets the private context: the insert is still
    // pending there and can be saved again, while the main context sees no contact.
    base->privateContext()->performAndWait([&] { pending = base->privateContext()->hasChanges(); });
    EXPECT_TRUE(pending);
    EXPECT_TRUE(all<Person>(context).isEmpty());
}

TEST_F(OperationsBaseTest, ARemoteSaveReachesTheMainContextAndARemotelyDeletedRecordIsRemovedAndReported)
{
    // Two contacts known on this device.
    auto *kept = insert<Person>();
    kept->setFirstName(QStringLiteral("Kept"));
    auto *gone = insert<Person>();
    gone->setFirstName(QStringLiteral("Gone"));
    save(context);
    // IDs are taken after the save and used to find the same two contacts in the private context,
    // where the pointers kept and gone must not be used.
    const ManagedObjectID keptID = kept->objectID();
    const ManagedObjectID goneID = gone->objectID();

    quendel::test::NotificationRecorder recorder(observed());
    auto base = makeBase();
    base->setHasRemoteChanges(true);
    ManagedObjectID newID;
    base->privateContext()->performAndWait([&] {
        auto *arrived = base->privateContext()->insertNewObject<Person>(Person::EntityName);
        arrived->setFirstName(QStringLiteral("Arrived"));
        dynamic_cast<Person *>(base->privateContext()->objectWithID(keptID))->setLastName(QStringLiteral("Changed"));
        // The contact is marked here, not deleted. The save turns the mark into a removal, which
        // is why it is later reported under DeletedKey and not, as a changed property might
        // suggest, under UpdatedKey.
        dynamic_cast<Person *>(base->privateContext()->objectWithID(goneID))->setCloudKitRemotelyDeleted(true);
    });
    QDError error;
    EXPECT_TRUE(base->saveChangesToPrivateQueueWithError(&error)) << error.toString().toStdString();
    // The count alone would not do as a condition: it is 2 before the save too (Kept and Gone), 3
    // once Arrived is added, and 2 again when Gone is removed. The contact notification shows that
    // the save's effects have reached the main queue.
    drainMainQueue([&] {
        return !recorder.named(QDCloudKitOperationsBase::PersonCloudChangeNotification).isEmpty() &&
               all<Person>(context).size() == 2;
    });

    // The main context has the arrival and the change, and the deletion once the batch delete merged.
    QStringList names;
    for (Person *person : all<Person>(context))
        names.append(person->firstName() + ' ' + person->lastName());
    names.sort();
    // "Arrived " ends in a space because that contact has no last name and the names are joined
    // with a space between them.
    EXPECT_EQ(names, (QStringList{"Arrived ", "Kept Changed"}));
    // Merged data must not count as the main context's own edits, or its next save would write
    // them once more.
    EXPECT_FALSE(context->hasChanges());

    const auto refresh = recorder.named(QDCloudKitOperationsBase::RefreshAllViewsAfterCloudChangesNotification);
    ASSERT_EQ(refresh.size(), 1);
    const QVariantMap changes = refresh.first().userInfo;
    EXPECT_EQ(ids(changes.value(QDCloudKitOperationsBase::DeletedKey)), QList<ManagedObjectID>{goneID});
    EXPECT_EQ(ids(changes.value(QDCloudKitOperationsBase::UpdatedKey)), QList<ManagedObjectID>{keptID});
    EXPECT_EQ(ids(changes.value(QDCloudKitOperationsBase::InsertedKey)).size(), 1);
    // One notification for the whole save, though three contacts were touched.
    EXPECT_EQ(recorder.named(QDCloudKitOperationsBase::CloudKitChangeForObjectIDNotification).size(), 1);

    const auto contacts = recorder.named(QDCloudKitOperationsBase::PersonCloudChangeNotification);
    ASSERT_EQ(contacts.size(), 1);
    EXPECT_EQ(contacts.first().object, context.get());
    // This notification carries object lists, unlike the refresh one above, which carries IDs.
    // Reducing the objects to IDs lets both be compared with keptID and goneID, and a key that is
    // absent gives an empty list.
    const auto listed = [&](const QString &key) {
        QList<ManagedObjectID> found;
        for (auto *object : contacts.first().userInfo.value(key).value<platform::store::ManagedObject::ObjectList>())
            found.append(object->objectID());
        return found;
    };
    EXPECT_EQ(listed(QDCloudKitOperationsBase::AddedContactsKey).size(), 1);
    EXPECT_EQ(listed(QDCloudKitOperationsBase::UpdatedContactsKey), QList<ManagedObjectID>{keptID});
    // The removed contact is still handed over as an object, and its objectID must stay readable
    // after the deletion.
    EXPECT_EQ(listed(QDCloudKitOperationsBase::DeletedContactsKey), QList<ManagedObjectID>{goneID});
}

TEST_F(OperationsBaseTest, ARemoteCheckWithoutContactsTellsTheViewsButNotTheContactList)
{
    quendel::test::NotificationRecorder recorder(observed());
    auto base = makeBase();
    base->setHasRemoteChanges(true);
    base->privateContext()->performAndWait([&] {
        // A title is the sole change, with no Person among the changes, which separates the
        // general refresh from the contact list's own notification.
        base->privateContext()->insertNewObject<LogTitle>(LogTitle::EntityName)->setTitle(QStringLiteral("Call"));
    });
    base->saveChangesToPrivateQueue();
    drainMainQueue([&] {
        return !recorder.named(QDCloudKitOperationsBase::RefreshAllViewsAfterCloudChangesNotification).isEmpty();
    });
    EXPECT_EQ(recorder.named(QDCloudKitOperationsBase::RefreshAllViewsAfterCloudChangesNotification).size(), 1);
    EXPECT_EQ(recorder.named(QDCloudKitOperationsBase::CloudKitChangeForObjectIDNotification).size(), 1);
    EXPECT_TRUE(recorder.named(QDCloudKitOperationsBase::PersonCloudChangeNotification).isEmpty());
    EXPECT_EQ(all<LogTitle>(context).size(), 1);
    const auto titles = recorder.named(QDCloudKitOperationsBase::LogToDoTitleAddedNotification);
    ASSERT_EQ(titles.size(), 1);
    // KeyKey tells the receiver what kind of change the title went through; a new title is
    // reported with the value InsertedKey.
    EXPECT_EQ(titles.first().userInfo.value(QDCloudKitOperationsBase::KeyKey).toString(),
              QDCloudKitOperationsBase::InsertedKey);
}

TEST_F(OperationsBaseTest, APhoneNumberThatArrivesTwiceIsRemovedHereAndItsDeletionIsQueuedForTheCloud)
{
    auto *person = insert<Person>();
    person->setFirstName(QStringLiteral("Ada"));
    auto *phone = insert<Phones>();
    phone->setPhoneNumber(QStringLiteral("555 0100"));
    phone->setLabel(QStringLiteral("work"));
    phone->setPerson(person);
    save(context);
    const ManagedObjectID personID = person->objectID();

    auto base = makeBase();
    base->setHasRemoteChanges(true);
    QString arrivedID;
    base->privateContext()->performAndWait([&] {
        // Same number, label and person as the stored phone: 555 0100, work, Ada. The copy is a
        // separate record, so after the save Ada would have two entries for one number unless one
        // is removed.
        auto *again = base->privateContext()->insertNewObject<Phones>(Phones::EntityName);
        again->setPhoneNumber(QStringLiteral("555 0100"));
        again->setLabel(QStringLiteral("work"));
        again->setPerson(dynamic_cast<Person *>(base->privateContext()->objectWithID(personID)));
        arrivedID = again->cloudKitID();
    });
    base->saveChangesToPrivateQueue();
    drainMainQueue([&] { return dynamic_cast<Person *>(context->objectWithID(personID))->phones().size() == 1; });

    EXPECT_EQ(dynamic_cast<Person *>(context->objectWithID(personID))->phones().size(), 1);
    EXPECT_TRUE(base->deletedDuplicateItems());
    const QList<QDCloudProcessItem *> queued = all<QDCloudProcessItem>(context);
    ASSERT_EQ(queued.size(), 1);
    // The row needs a cloud ID, since the local phone it stood for is gone and nothing else could
    // name the record to the cloud. The test leaves open which of the two equal numbers was
    // removed.
    EXPECT_FALSE(queued.first()->objectCloudID().isEmpty());
    EXPECT_EQ(queued.first()->objectTableName(), Phones::EntityName);
}

// Another computer deleted a contact while this one's user added a log to it: the sync had already read the
// contact (and its list of logs) when the log was saved. The deletion arrives as a batch deletion, which passes
// by the delete rules: the log must go with its contact, here and in the cloud, never stay as one without it.
TEST_F(OperationsBaseTest, AContactDeletedElsewhereTakesAlongALogOnlyThisDeviceKnewAndItsDeletionIsQueued)
{
    auto *person = insert<Person>();
    person->setFirstName(QStringLiteral("Gone"));
    save(context);
    const ManagedObjectID personID = person->objectID();

    auto base = makeBase();
    base->setHasRemoteChanges(true);
    // This block has to run before the log is made. The private context then holds the contact
    // with an empty list of logs, so the save below cannot learn of the log from that list.
    base->privateContext()->performAndWait([&] {
        auto *gone = dynamic_cast<Person *>(base->privateContext()->objectWithID(personID));
        // Inside a lambda ASSERT_TRUE leaves the lambda and not the test; here it protects the two
        // uses of gone that follow.
        ASSERT_TRUE(gone);
        EXPECT_TRUE(gone->logs().isEmpty()); // the list as the sync read it
        gone->setCloudKitRemotelyDeleted(true);
    });

    // Meanwhile, the user's log.
    auto *log = insert<Log>();
    log->setLogNote(QStringLiteral("written while it was deleted elsewhere"));
    log->setRelatedObject(QStringLiteral("person"), context->objectWithID(personID));
    save(context);
    // Copied now, because the log object is expected to be deleted before deletionQueued compares
    // against its cloud ID.
    const QString logCloudID = log->cloudKitID();
    ASSERT_FALSE(logCloudID.isEmpty());

    // Fetches afresh on each call, so the drain below can poll it. The operation type is compared
    // as well, so that a queued row of another type for the same log does not pass for its
    // deletion.
    const auto deletionQueued = [&] {
        for (QDCloudProcessItem *row : all<QDCloudProcessItem>(context))
            if (row->objectCloudID() == logCloudID && row->operationType() == QDCloudProcessItem::Delete)
                return true;
        return false;
    };
    QDError error;
    EXPECT_TRUE(base->saveChangesToPrivateQueueWithError(&error)) << error.toString().toStdString();
    // Three effects are awaited together: contact gone, log gone, deletion queued. The separate
    // checks that follow repeat them so that a failure says which one did not come about.
    drainMainQueue([&] { return all<Person>(context).isEmpty() && all<Log>(context).isEmpty() && deletionQueued(); });

    EXPECT_TRUE(all<Person>(context).isEmpty());
    EXPECT_TRUE(all<Log>(context).isEmpty()) << "the log stayed without its contact";
    EXPECT_TRUE(deletionQueued()) << "the log's deletion never leaves for the cloud";
}

// A contact deleted on another device takes its picture's file along once the deletion is stored. A program
// stopped between the two (killed, or the power cut) must not keep that file for good with no record naming it:
// the files are noted on the disk before the deletion, and the next launch's sync removes those no record names.
TEST_F(OperationsBaseTest, APictureWhoseContactsDeletionWasStoredIsRemovedByTheNextRunIfThisOneStoppedBeforeIt)
{
    SharedSettingController &settings = SharedSettingController::sharedSettings();
    // Makes a contact, its PersonImage record and the file on the disk that the record names.
    // "picture" is 7 bytes, so a result of 7 means the whole text was written. The objects are not
    // saved here; the one save after both calls stores them.
    const auto withPicture = [&](const QString &first, const QString &file) {
        auto *person = insert<Person>();
        person->setFirstName(first);
        auto *picture = insert<PersonImage>();
        picture->setFullImageFileName(file);
        picture->setPerson(person);
        QFile bytes(settings.pathForPersonReferenceWithName(file));
        EXPECT_TRUE(bytes.open(QIODevice::WriteOnly) && bytes.write("picture") == 7);
        return person;
    };
    Person *gone = withPicture(QStringLiteral("Gone"), QStringLiteral("gone.jpg"));
    withPicture(QStringLiteral("Kept"), QStringLiteral("kept.jpg"));
    save(context);
    const ManagedObjectID goneID = gone->objectID();
    const QString gonePicture = settings.pathForPersonReferenceWithName(QStringLiteral("gone.jpg"));
    const QString keptPicture = settings.pathForPersonReferenceWithName(QStringLiteral("kept.jpg"));

    // What the disk holds at the moment the deletion is stored and its file not yet removed.
    QByteArray noteAtTheStop;
    bool pictureThere = false;
    // Runs between the storing of the deletion and the removal of the file. It copies the note's
    // bytes instead of keeping its path, because the note itself is gone once the deletion is
    // finished.
    QDCloudKitOperationsBase::setAfterDeletionStoredHookForTesting([&](const QString &note) {
        QFile read(note);
        if (read.open(QIODevice::ReadOnly))
            noteAtTheStop = read.readAll();
        pictureThere = QFileInfo::exists(gonePicture);
    });
    // The hook is static and refers to locals of this test, so it must be cleared on every way
    // out, a failed ASSERT included; left in place, a later test would call into variables that no
    // longer exist.
    const auto hook = qScopeGuard([] { QDCloudKitOperationsBase::setAfterDeletionStoredHookForTesting({}); });
    auto base = makeBase();
    base->setHasRemoteChanges(true);
    base->privateContext()->performAndWait([&] {
        dynamic_cast<Person *>(base->privateContext()->objectWithID(goneID))->setCloudKitRemotelyDeleted(true);
    });
    QDError error;
    EXPECT_TRUE(base->saveChangesToPrivateQueueWithError(&error)) << error.toString().toStdString();
    drainMainQueue([&] { return all<Person>(context).size() == 1 && !QFileInfo::exists(gonePicture); });
    // Together with the next check this proves the order: the picture was still there when the
    // deletion had been stored, and went afterwards. The other way round, a stop in between would
    // leave a record without its file.
    ASSERT_TRUE(pictureThere);
    EXPECT_FALSE(QFileInfo::exists(gonePicture));
    EXPECT_TRUE(QFileInfo::exists(keptPicture));
    const QDir notes(PendingFileRemovals::folder());
    EXPECT_TRUE(notes.entryList(QDir::Files).isEmpty()) << "a finished deletion leaves no note";

    // The run that stopped there: its note and the file are on the disk, the record is not. A note of another
    // program's writing, or a damaged one, names only plain file names of attachments and pictures.
    ASSERT_TRUE(noteAtTheStop.contains("gone.jpg")) << "nothing on the disk says the file is to go";
    // Makes the folder if it is missing; mkpath also succeeds when it already exists.
    ASSERT_TRUE(notes.mkpath(QStringLiteral(".")));
    {
        QFile restored(gonePicture);
        ASSERT_TRUE(restored.open(QIODevice::WriteOnly) && restored.write("picture") == 7);
        QFile stopped(notes.filePath(QStringLiteral("an-earlier-run-1.removals")));
        ASSERT_TRUE(stopped.open(QIODevice::WriteOnly) && stopped.write(noteAtTheStop) == noteAtTheStop.size());
        QFile other(notes.filePath(QStringLiteral("another-run-1.removals")));
        ASSERT_TRUE(other.open(QIODevice::WriteOnly));
        // Four lines, with a tab between entity and file name: a well-formed one for a picture
        // still in use, one whose path leaves the folder, one that pairs the picture's name with
        // Log, and one without a tab. None of them may cost kept.jpg its file.
        other.write("PersonImage\tkept.jpg\nPersonImage\t../kept.jpg\nLog\tkept.jpg\ngarbage\n");
    }
    // gone.jpg has to go, since its contact was deleted above and no record names it. kept.jpg
    // stands in a note too, but a PersonImage in the store still names it, and that decides.
    PendingFileRemovals::removeFilesNotedByEarlierRuns(base->privateContext().get());
    EXPECT_FALSE(QFileInfo::exists(gonePicture)) << "the stopped run's file stays with no record naming it";
    EXPECT_TRUE(QFileInfo::exists(keptPicture)) << "a file a record names was removed";
    // The stopped run's note is done with; the one with lines that are not ours is kept aside, and not read again.
    EXPECT_EQ(notes.entryList(QDir::Files), QStringList{QStringLiteral("another-run-1.removals.damaged")});
    // A second pass must change nothing: the set-aside note keeps its name and is not renamed
    // again.
    PendingFileRemovals::removeFilesNotedByEarlierRuns(base->privateContext().get());
    EXPECT_TRUE(QFileInfo::exists(keptPicture));
    EXPECT_EQ(notes.entryList(QDir::Files), QStringList{QStringLiteral("another-run-1.removals.damaged")});
}

