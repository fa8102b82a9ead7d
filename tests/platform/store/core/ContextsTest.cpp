#include "StoreFixture.h"

#include "platform/core/DispatchQueue.h"
#include "platform/store/SaveCompanion.h"
#include "platform/store/SortDescriptor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <atomic>
#include <thread>

using namespace storetest;
using Type = ManagedObjectContext::ConcurrencyType;

namespace {
const QString kPerson = QStringLiteral("Person");

ContextPtr sibling(const Store &s, Type type = Type::MainQueue)
{
    auto context = ManagedObjectContext::create(type);
    context->setPersistentStoreCoordinator(s.coordinator);
    return context;
}

ContextPtr childOf(const ContextPtr &parent, Type type = Type::MainQueue)
{
    auto context = ManagedObjectContext::create(type);
    context->setParentContext(parent);
    return context;
}

ManagedObject *personNamed(const ContextPtr &context, const QString &name)
{
    FetchRequest request(kPerson);
    request.setPredicate(Predicate::equal(QStringLiteral("name"), name));
    return context->executeFetchRequest(request).value(0);
}

QStringList names(const QList<ManagedObject *> &objects)
{
    QStringList result;
    for (ManagedObject *object : objects)
        result << object->value(QStringLiteral("name")).toString();
    return result;
}
} // namespace

TEST(StoreNotices, WillSaveAndDidSaveCarryObjectsAndChangedKeys)
{
    Store s = openStore(QString());
    ManagedObject *ann = insertPerson(s.main, QStringLiteral("Ann"));
    ManagedObject *bob = insertPerson(s.main, QStringLiteral("Bob"));
    ASSERT_TRUE(s.main->save());

    NoticeRecorder willSave(ManagedObjectContextWillSaveNotification, s.main.get());
    NoticeRecorder didSave(ManagedObjectContextDidSaveNotification, s.main.get());
    int insertedSeenInWillSave = -1;
    platform::core::ScopedObserver peek(ManagedObjectContextWillSaveNotification, s.main.get(),
                                        [&](const platform::core::Notification &) {
                                            insertedSeenInWillSave = int(s.main->insertedObjects().size());
                                        });
    ann->setValue(QStringLiteral("age"), 5);
    ann->setValue(QStringLiteral("score"), 1.5);
    s.main->deleteObject(bob);
    ManagedObject *cy = insertPerson(s.main, QStringLiteral("Cy"));
    const ManagedObjectID temporary = cy->objectID();
    ASSERT_TRUE(s.main->save());

    ASSERT_EQ(willSave.notices.size(), 1u);
    EXPECT_EQ(insertedSeenInWillSave, 1);
    ASSERT_EQ(didSave.notices.size(), 1u);
    const auto &info = didSave.notices[0].userInfo;
    EXPECT_EQ(info.value(InsertedObjectsKey).value<ManagedObject::ObjectList>(), ManagedObject::ObjectList{cy});
    EXPECT_EQ(info.value(UpdatedObjectsKey).value<ManagedObject::ObjectList>(), ManagedObject::ObjectList{ann});
    EXPECT_EQ(info.value(DeletedObjectsKey).value<ManagedObject::ObjectList>(), ManagedObject::ObjectList{bob});
    auto changes = SaveChanges::fromNotification(didSave.notices[0]);
    ASSERT_TRUE(changes);
    QStringList keys = changes->changedKeysFor(ann->objectID());
    keys.sort();
    EXPECT_EQ(keys, (QStringList{QStringLiteral("age"), QStringLiteral("score")}));
    ASSERT_EQ(changes->inserted.size(), 1u);
    EXPECT_EQ(changes->inserted[0].previousID, temporary);
    EXPECT_FALSE(changes->inserted[0].objectID.isTemporaryID());

    // A save with nothing to save posts nothing.
    ASSERT_TRUE(s.main->save());
    EXPECT_EQ(didSave.notices.size(), 1u);
}

TEST(StoreNotices, ObjectsDidChangeArrivesFromTheEventLoop)
{
    Store s = openStore(QString());
    NoticeRecorder changed(ManagedObjectContextObjectsDidChangeNotification, s.main.get());
    ManagedObject *ann = insertPerson(s.main, QStringLiteral("Ann"));
    EXPECT_TRUE(changed.notices.empty());
    QCoreApplication::processEvents();
    ASSERT_EQ(changed.notices.size(), 1u);
    EXPECT_EQ(changed.notices[0].userInfo.value(InsertedObjectsKey).value<ManagedObject::ObjectList>(),
              ManagedObject::ObjectList{ann});
}

TEST(StoreContexts, ChildSavePushesIntoParentWithoutWriting)
{
    Store s = openStore(QString());
    ManagedObject *ann = insertPerson(s.main, QStringLiteral("Ann"), 30);
    ASSERT_TRUE(s.main->save());

    auto child = childOf(s.main);
    NoticeRecorder childSaved(ManagedObjectContextDidSaveNotification, child.get());
    NoticeRecorder mainSaved(ManagedObjectContextDidSaveNotification, s.main.get());
    ManagedObject *childAnn = child->objectWithID(ann->objectID());
    ASSERT_TRUE(childAnn);
    EXPECT_NE(childAnn, ann);
    childAnn->setValue(QStringLiteral("age"), 31);
    ManagedObject *phone = child->insertNewObject(QStringLiteral("Phone"));
    phone->setValue(QStringLiteral("name"), QStringLiteral("555"));
    phone->setRelatedObject(QStringLiteral("person"), childAnn);
    ManagedObject *bob = insertPerson(child, QStringLiteral("Bob"));

    // The child sees the parent's unsaved state and its own pending objects in fetches.
    ann->setValue(QStringLiteral("score"), 7.0);
    FetchRequest all(kPerson);
    all.setSortDescriptors({SortDescriptor(QStringLiteral("name"))});
    EXPECT_EQ(names(child->executeFetchRequest(all)), (QStringList{QStringLiteral("Ann"), QStringLiteral("Bob")}));

    ASSERT_TRUE(child->save());
    EXPECT_EQ(childSaved.notices.size(), 1u);
    EXPECT_TRUE(mainSaved.notices.empty());
    EXPECT_TRUE(bob->objectID().isTemporaryID());
    // The parent now holds the changes, unsaved.
    EXPECT_EQ(ann->value(QStringLiteral("age")).toLongLong(), 31);
    EXPECT_TRUE(ann->isUpdated());
    EXPECT_EQ(ann->relatedObjects(QStringLiteral("phones")).size(), 1);
    EXPECT_EQ(s.main->insertedObjects().size(), 2);
    auto reader = sibling(s);
    EXPECT_EQ(reader->countForFetchRequest(FetchRequest(kPerson)), 1);

    ASSERT_TRUE(s.main->save());
    ASSERT_EQ(mainSaved.notices.size(), 1u);
    EXPECT_EQ(reader->countForFetchRequest(FetchRequest(kPerson)), 2);
    ManagedObject *readAnn = personNamed(reader, QStringLiteral("Ann"));
    ASSERT_TRUE(readAnn);
    EXPECT_EQ(readAnn->value(QStringLiteral("age")).toLongLong(), 31);
    EXPECT_EQ(names(readAnn->relatedObjects(QStringLiteral("phones"))), QStringList{QStringLiteral("555")});

    // The child's own object, still under its temporary identifier, reaches the saved record.
    bob->setValue(QStringLiteral("age"), 50);
    ASSERT_TRUE(child->save());
    ASSERT_TRUE(s.main->save());
    reader->reset();
    EXPECT_EQ(personNamed(reader, QStringLiteral("Bob"))->value(QStringLiteral("age")).toLongLong(), 50);
    EXPECT_EQ(reader->countForFetchRequest(FetchRequest(kPerson)), 2);

    // A deletion in a child reaches the parent as a deletion.
    ManagedObject *childBob = personNamed(child, QStringLiteral("Bob"));
    ASSERT_TRUE(childBob);
    child->deleteObject(childBob);
    ASSERT_TRUE(child->save());
    EXPECT_EQ(s.main->deletedObjects().size(), 1);
    ASSERT_TRUE(s.main->save());
    EXPECT_EQ(reader->countForFetchRequest(FetchRequest(kPerson)), 1);
}

TEST(StoreContexts, SiblingMergeAndMergePolicies)
{
    QTemporaryDir dir;
    Store s = openStore(dir.filePath(QStringLiteral("m.sqlite")));
    ManagedObject *ann = insertPerson(s.main, QStringLiteral("Ann"), 30);
    insertPerson(s.main, QStringLiteral("Bob"), 40);
    ASSERT_TRUE(s.main->save());

    auto other = sibling(s);
    ManagedObject *otherAnn = personNamed(other, QStringLiteral("Ann"));
    ManagedObject *otherBob = personNamed(other, QStringLiteral("Bob"));
    ASSERT_TRUE(otherAnn && otherBob);
    NoticeRecorder saved(ManagedObjectContextDidSaveNotification, other.get());
    otherAnn->setValue(QStringLiteral("age"), 31);
    other->deleteObject(otherBob);
    insertPerson(other, QStringLiteral("Cy"));
    ASSERT_TRUE(other->save());
    ASSERT_EQ(saved.notices.size(), 1u);

    // Main has its own pending change on another key of Ann.
    ann->setValue(QStringLiteral("score"), 2.0);
    ManagedObject *bob = personNamed(s.main, QStringLiteral("Bob"));
    EXPECT_EQ(bob, nullptr); // the fetch reads the file, which no longer has Bob
    s.main->mergeChangesFromContextDidSaveNotification(saved.notices[0]);
    EXPECT_EQ(ann->value(QStringLiteral("age")).toLongLong(), 31);
    EXPECT_EQ(ann->value(QStringLiteral("score")).toDouble(), 2.0);
    EXPECT_EQ(ann->changedKeys(), QStringList{QStringLiteral("score")});
    ASSERT_TRUE(s.main->save()); // merged: no conflict

    // Without a merge, two contexts changing one record conflict.
    otherAnn = personNamed(other, QStringLiteral("Ann"));
    other->refreshObject(otherAnn, false);
    ann->setValue(QStringLiteral("name"), QStringLiteral("Anna"));
    otherAnn->setValue(QStringLiteral("age"), 99);
    ASSERT_TRUE(other->save());
    QDError error;
    s.main->setMergePolicy(MergePolicy::Error);
    EXPECT_FALSE(s.main->save(&error));
    EXPECT_EQ(error.code(), StoreErrorMergeConflict);
    // Object-trump: my changed name wins, the other context's age stays.
    s.main->setMergePolicy(MergePolicy::ObjectTrump);
    ASSERT_TRUE(s.main->save(&error)) << error.toString().toStdString();
    EXPECT_EQ(ann->value(QStringLiteral("age")).toLongLong(), 99);
    auto reader = sibling(s);
    ManagedObject *stored = personNamed(reader, QStringLiteral("Anna"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->value(QStringLiteral("age")).toLongLong(), 99);
    EXPECT_EQ(stored->value(QStringLiteral("score")).toDouble(), 2.0);

    // Refresh with merge keeps pending changes; without it drops them.
    ann->setValue(QStringLiteral("age"), 1);
    s.main->refreshObject(ann, true);
    EXPECT_EQ(ann->value(QStringLiteral("age")).toLongLong(), 1);
    s.main->refreshObject(ann, false);
    EXPECT_EQ(ann->value(QStringLiteral("age")).toLongLong(), 99);
    EXPECT_FALSE(s.main->hasChanges());
}

TEST(StoreContexts, AChangedRecordWritesWhatDiffersAndKeepsTheRest)
{
    QTemporaryDir dir;
    Store s = openStore(dir.filePath(QStringLiteral("w.sqlite")));
    ManagedObject *ann = insertPerson(s.main, QStringLiteral("Ann"), 30);
    ManagedObject *bob = insertPerson(s.main, QStringLiteral("Bob"), 40);
    ann->setValue(QStringLiteral("score"), 1.5);
    ManagedObject *phone = s.main->insertNewObject(QStringLiteral("Phone"));
    phone->setValue(QStringLiteral("name"), QStringLiteral("111"));
    phone->setRelatedObject(QStringLiteral("person"), ann);
    ASSERT_TRUE(s.main->save());

    // Only the link moves; then one key changes with a value set without tracking beside it.
    phone->setRelatedObject(QStringLiteral("person"), bob);
    ASSERT_TRUE(s.main->save());
    ann->setValue(QStringLiteral("age"), 31);
    ann->setPrimitiveValue(QStringLiteral("score"), 2.5);
    ASSERT_TRUE(s.main->save());
    // A change made elsewhere to another key stays when this context writes its own key (object trump).
    auto other = sibling(s);
    ManagedObject *otherBob = personNamed(other, QStringLiteral("Bob"));
    ASSERT_TRUE(otherBob);
    otherBob->setValue(QStringLiteral("age"), 41);
    ASSERT_TRUE(other->save());
    s.main->setMergePolicy(MergePolicy::ObjectTrump);
    bob->setValue(QStringLiteral("name"), QStringLiteral("Bobby"));
    ASSERT_TRUE(s.main->save());

    auto reader = sibling(s);
    ManagedObject *readAnn = personNamed(reader, QStringLiteral("Ann"));
    ManagedObject *readBob = personNamed(reader, QStringLiteral("Bobby"));
    ASSERT_TRUE(readAnn && readBob);
    EXPECT_EQ(personNamed(reader, QStringLiteral("Bob")), nullptr); // the name's index follows the row
    EXPECT_EQ(readAnn->value(QStringLiteral("age")).toLongLong(), 31);
    EXPECT_EQ(readAnn->value(QStringLiteral("score")).toDouble(), 2.5);
    EXPECT_TRUE(readAnn->relatedObjects(QStringLiteral("phones")).isEmpty());
    EXPECT_EQ(readBob->value(QStringLiteral("age")).toLongLong(), 41);
    EXPECT_EQ(names(readBob->relatedObjects(QStringLiteral("phones"))), QStringList{QStringLiteral("111")});

    // Values that compare equal loosely but store differently are written: an empty text over none, a number
    // of another type.
    const ManagedObjectID spareID = s.main->insertNewObject(QStringLiteral("Phone"))->objectID();
    ASSERT_TRUE(s.main->save());
    auto writer = sibling(s);
    ManagedObject *spare = writer->objectWithID(s.main->objectWithID(spareID)->objectID());
    ASSERT_TRUE(spare);
    spare->setPrimitiveValue(QStringLiteral("name"), QString(QLatin1String("")));
    spare->setRelatedObject(QStringLiteral("person"), writer->objectWithID(ann->objectID()));
    ASSERT_TRUE(writer->save());
    ManagedObject *readSpare = reader->objectWithID(spare->objectID());
    ASSERT_TRUE(readSpare);
    reader->refreshObject(readSpare, false);
    const QVariant stored = readSpare->value(QStringLiteral("name"));
    EXPECT_TRUE(stored.isValid() && !stored.toString().isNull() && stored.toString().isEmpty());
}

TEST(StoreContexts, PrivateContextWorksWhileMainReads)
{
    QTemporaryDir dir;
    Store s = openStore(dir.filePath(QStringLiteral("c.sqlite")));
    for (int i = 0; i < 100; ++i)
        insertPerson(s.main, QStringLiteral("P%1").arg(i, 4, 10, QLatin1Char('0')), i);
    ASSERT_TRUE(s.main->save());

    auto worker = sibling(s, Type::PrivateQueue);
    worker->setName(QStringLiteral("worker"));
    std::atomic<bool> done{false};
    std::atomic<bool> ok{true};
    worker->perform([&] {
        EXPECT_TRUE(worker->isOnQueue());
        for (int batch = 0; batch < 20; ++batch) {
            for (int i = 0; i < 100; ++i)
                insertPerson(worker, QStringLiteral("W%1").arg(batch * 100 + i), i);
            if (!worker->save())
                ok = false;
            worker->reset();
        }
        done = true;
    });
    EXPECT_FALSE(worker->isOnQueue());
    int reads = 0;
    QElapsedTimer timer;
    timer.start();
    while (!done && timer.elapsed() < 60000) {
        // Every read sees a whole number of saves.
        const qint64 count = s.main->countForFetchRequest(FetchRequest(kPerson));
        EXPECT_EQ((count - 100) % 100, 0);
        ++reads;
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(done);
    EXPECT_TRUE(ok);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(s.main->countForFetchRequest(FetchRequest(kPerson)), 2100);

    // performAndWait from the main thread runs on the private queue and returns its work.
    qint64 counted = 0;
    worker->performAndWait([&] { counted = worker->countForFetchRequest(FetchRequest(kPerson)); });
    EXPECT_EQ(counted, 2100);

    // A private child of the main context saves through the main queue.
    auto editor = childOf(s.main, Type::PrivateQueue);
    editor->performAndWait([&] {
        insertPerson(editor, QStringLiteral("Edited"));
        EXPECT_TRUE(editor->save());
    });
    EXPECT_EQ(s.main->insertedObjects().size(), 1);
}

TEST(StoreContexts, FetchesMergePendingChanges)
{
    Store s = openStore(QString());
    insertPerson(s.main, QStringLiteral("Bea"), 20);
    insertPerson(s.main, QStringLiteral("Dan"), 40);
    ASSERT_TRUE(s.main->save());
    insertPerson(s.main, QStringLiteral("Al"), 25);
    ManagedObject *dan = personNamed(s.main, QStringLiteral("Dan"));
    dan->setValue(QStringLiteral("age"), 10);
    FetchRequest request(kPerson);
    request.setPredicate(Predicate::greaterOrEqual(QStringLiteral("age"), 20));
    request.setSortDescriptors({SortDescriptor(QStringLiteral("name"), false)});
    EXPECT_EQ(names(s.main->executeFetchRequest(request)), (QStringList{QStringLiteral("Bea"), QStringLiteral("Al")}));
    EXPECT_EQ(s.main->countForFetchRequest(request), 2);
    request.setFetchLimit(1);
    EXPECT_EQ(names(s.main->executeFetchRequest(request)), QStringList{QStringLiteral("Bea")});
    request.setFetchLimit(0);
    request.setIncludesPendingChanges(false);
    EXPECT_EQ(names(s.main->executeFetchRequest(request)), (QStringList{QStringLiteral("Dan"), QStringLiteral("Bea")}));

    // Identifiers and dictionaries.
    EXPECT_EQ(s.main->executeFetchRequestForIDs(request).size(), 2);
    FetchRequest dictionaries(kPerson);
    dictionaries.setPropertiesToFetch({QStringLiteral("name"), QStringLiteral("age")});
    dictionaries.setSortDescriptors({SortDescriptor(QStringLiteral("age"))});
    const auto rows = s.main->executeFetchRequestForDictionaries(dictionaries);
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].value(QStringLiteral("name")).toString(), QStringLiteral("Bea"));
    EXPECT_EQ(rows[1].value(QStringLiteral("age")).toLongLong(), 40);
    QDError error;
    EXPECT_TRUE(s.main->executeFetchRequest(FetchRequest(QStringLiteral("Nope")), &error).isEmpty());
    EXPECT_FALSE(error.isNull());
}

TEST(StoreBatch, DeleteAndUpdateBypassContextsAndReportIdentifiers)
{
    Store s = openStore(QString());
    ManagedObject *ann = insertPerson(s.main, QStringLiteral("Ann"), 10);
    ManagedObject *bob = insertPerson(s.main, QStringLiteral("Bob"), 20);
    insertPerson(s.main, QStringLiteral("Cy"), 30);
    ManagedObject *phone = s.main->insertNewObject(QStringLiteral("Phone"));
    phone->setRelatedObject(QStringLiteral("person"), bob);
    ManagedObject *work = s.main->insertNewObject(QStringLiteral("Group"));
    work->addRelatedObject(QStringLiteral("members"), bob);
    ASSERT_TRUE(s.main->save());
    NoticeRecorder saved(ManagedObjectContextDidSaveNotification, s.main.get());

    FetchRequest old(kPerson);
    old.setPredicate(Predicate::greaterOrEqual(QStringLiteral("age"), 20));
    BatchDeleteRequest deletion(old);
    deletion.setResultType(BatchResultType::ObjectIDs);
    QDError error;
    const BatchResult deleted = s.main->executeBatchDelete(deletion, &error);
    ASSERT_TRUE(deleted.ok) << error.toString().toStdString();
    EXPECT_EQ(deleted.count, 2);
    EXPECT_EQ(deleted.objectIDs.size(), 2);
    EXPECT_TRUE(deleted.objectIDs.contains(bob->objectID()));
    EXPECT_TRUE(saved.notices.empty());
    // The store no longer points at the removed rows.
    auto reader = sibling(s);
    auto phones = reader->executeFetchRequest(FetchRequest(QStringLiteral("Phone")));
    ASSERT_EQ(phones.size(), 1);
    EXPECT_EQ(phones[0]->relatedObject(QStringLiteral("person")), nullptr);
    auto groups = reader->executeFetchRequest(FetchRequest(QStringLiteral("Group")));
    ASSERT_EQ(groups.size(), 1);
    EXPECT_TRUE(groups[0]->relatedObjects(QStringLiteral("members")).isEmpty());
    // Merging the identifiers lets the main context drop them.
    s.main->mergeChanges(deleted.changes());
    EXPECT_EQ(bob->managedObjectContext(), nullptr);
    EXPECT_EQ(s.main->objectRegisteredForID(deleted.objectIDs[0]), nullptr);
    EXPECT_TRUE(work->relatedObjects(QStringLiteral("members")).isEmpty());

    BatchUpdateRequest update(kPerson);
    update.setPropertiesToUpdate({{QStringLiteral("age"), 11}});
    update.setResultType(BatchResultType::ObjectIDs);
    const BatchResult updated = s.main->executeBatchUpdate(update, &error);
    ASSERT_TRUE(updated.ok);
    EXPECT_EQ(updated.objectIDs, QList<ManagedObjectID>{ann->objectID()});
    EXPECT_EQ(ann->value(QStringLiteral("age")).toLongLong(), 10);
    s.main->mergeChanges(updated.changes());
    EXPECT_EQ(ann->value(QStringLiteral("age")).toLongLong(), 11);

    BatchDeleteRequest byID(QList<ManagedObjectID>{ann->objectID()});
    byID.setResultType(BatchResultType::Count);
    EXPECT_EQ(s.main->executeBatchDelete(byID).count, 1);
    EXPECT_EQ(reader->countForFetchRequest(FetchRequest(kPerson)), 0);
}

TEST(StoreBatch, ADeletionThatTakesCascadingMembersTakesThoseSavedMeanwhileToo)
{
    Store s = openStore(QString());
    ManagedObject *ann = insertPerson(s.main, QStringLiteral("Ann"));
    ManagedObject *bob = insertPerson(s.main, QStringLiteral("Bob"));
    ManagedObject *annsPhone = s.main->insertNewObject(QStringLiteral("Phone"));
    annsPhone->setRelatedObject(QStringLiteral("person"), ann);
    ManagedObject *work = s.main->insertNewObject(QStringLiteral("Group"));
    work->addRelatedObject(QStringLiteral("members"), bob);
    ASSERT_TRUE(s.main->save());
    // The deletion is prepared from what the store holds now; another context then gives Bob a phone.
    const BatchDeleteRequest prepared = [&] {
        BatchDeleteRequest request(QList<ManagedObjectID>{bob->objectID()});
        request.setResultType(BatchResultType::ObjectIDs);
        request.setDeletesCascadingMembers(true);
        request.setMemberTextsToReturn({{QStringLiteral("Phone"), {QStringLiteral("name"), QStringLiteral("label")}}});
        return request;
    }();
    auto writer = sibling(s, Type::PrivateQueue);
    ManagedObjectID bobsPhone;
    writer->performAndWait([&] {
        ManagedObject *phone = writer->insertNewObject(QStringLiteral("Phone"));
        phone->setValue(QStringLiteral("name"), QStringLiteral("Bob's new phone"));
        phone->setRelatedObject(QStringLiteral("person"), writer->existingObjectWithID(bob->objectID()));
        ASSERT_TRUE(writer->save());
        bobsPhone = phone->objectID();
    });

    QDError error;
    const BatchResult deleted = s.main->executeBatchDelete(prepared, &error);
    ASSERT_TRUE(deleted.ok) << error.toString().toStdString();
    EXPECT_EQ(deleted.count, 2);
    EXPECT_TRUE(deleted.objectIDs.contains(bob->objectID()));
    EXPECT_TRUE(deleted.objectIDs.contains(bobsPhone));
    // What the members taken along named is given back: their rows cannot be read any more.
    ASSERT_EQ(deleted.memberTexts.size(), 1);
    EXPECT_EQ(deleted.memberTexts.first().first, bobsPhone);
    EXPECT_EQ(deleted.memberTexts.first().second, QStringList({QStringLiteral("Bob's new phone"), QString()}));
    auto reader = sibling(s);
    const QList<ManagedObject *> phones = reader->executeFetchRequest(FetchRequest(QStringLiteral("Phone")));
    ASSERT_EQ(phones.size(), 1);
    EXPECT_EQ(phones[0]->objectID(), annsPhone->objectID());
    // A relationship without the cascade rule only loses its link.
    const QList<ManagedObject *> groups = reader->executeFetchRequest(FetchRequest(QStringLiteral("Group")));
    ASSERT_EQ(groups.size(), 1);
    EXPECT_TRUE(groups[0]->relatedObjects(QStringLiteral("members")).isEmpty());
    EXPECT_EQ(reader->countForFetchRequest(FetchRequest(kPerson)), 1);
}

TEST(StoreContexts, WritersOnOneFileTakeTurns)
{
    // Two private contexts on one coordinator and a second coordinator on the same file, all saving at once.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("w.sqlite"));
    Store s = openStore(path);
    Store other = openStore(path);
    ASSERT_TRUE(s.store && other.store);
    std::vector<ContextPtr> writers{sibling(s, Type::PrivateQueue), sibling(s, Type::PrivateQueue),
                                    sibling(other, Type::PrivateQueue)};
    std::atomic<int> failures{0};
    for (size_t w = 0; w < writers.size(); ++w) {
        ContextPtr context = writers[w];
        context->perform([context, w, &failures] {
            for (int batch = 0; batch < 10; ++batch) {
                for (int i = 0; i < 50; ++i)
                    insertPerson(context, QStringLiteral("w%1-%2-%3").arg(w).arg(batch).arg(i));
                if (!context->save())
                    ++failures;
                context->reset();
            }
        });
    }
    for (const ContextPtr &context : writers)
        context->performAndWait([] {});
    EXPECT_EQ(failures, 0);
    auto reader = sibling(other);
    EXPECT_EQ(reader->countForFetchRequest(FetchRequest(kPerson)), 1500);
    // Every record got its own pk.
    FetchRequest dictionaries(kPerson);
    dictionaries.setPropertiesToFetch({QStringLiteral("name")});
    dictionaries.setReturnsDistinctResults(true);
    EXPECT_EQ(reader->executeFetchRequestForDictionaries(dictionaries).size(), 1500);
}

TEST(StoreContexts, ChildFetchSeesParentChangesThroughPredicates)
{
    Store s = openStore(QString());
    insertPerson(s.main, QStringLiteral("Ann"), 30);
    insertPerson(s.main, QStringLiteral("Bob"), 40);
    ASSERT_TRUE(s.main->save());
    // Unsaved in the parent: Bob becomes younger, Cy is new, Ann is deleted.
    personNamed(s.main, QStringLiteral("Bob"))->setValue(QStringLiteral("age"), 20);
    insertPerson(s.main, QStringLiteral("Cy"), 25);
    s.main->deleteObject(personNamed(s.main, QStringLiteral("Ann")));

    auto child = childOf(s.main);
    FetchRequest young(kPerson);
    young.setPredicate(Predicate::less(QStringLiteral("age"), 35));
    young.setSortDescriptors({SortDescriptor(QStringLiteral("age"))});
    EXPECT_EQ(names(child->executeFetchRequest(young)), (QStringList{QStringLiteral("Bob"), QStringLiteral("Cy")}));
    EXPECT_EQ(child->countForFetchRequest(young), 2);
    // The child's own pending change counts on top.
    ManagedObject *cy = personNamed(child, QStringLiteral("Cy"));
    ASSERT_TRUE(cy);
    cy->setValue(QStringLiteral("age"), 50);
    EXPECT_EQ(names(child->executeFetchRequest(young)), QStringList{QStringLiteral("Bob")});
}

TEST(StoreContexts, AChildDoesNotSeeARecordItsParentDeletedButHasNotSaved)
{
    Store s = openStore(QString());
    ManagedObject *ann = insertPerson(s.main, QStringLiteral("Ann"));
    ManagedObject *bob = insertPerson(s.main, QStringLiteral("Bob"));
    ann->setRelatedObject(QStringLiteral("partner"), bob);
    ASSERT_TRUE(s.main->save());

    s.main->deleteObject(bob);
    ContextPtr child = childOf(s.main);
    ManagedObject *childAnn = child->objectWithID(ann->objectID());
    ASSERT_NE(childAnn, nullptr);
    EXPECT_EQ(childAnn->relatedObject(QStringLiteral("partner")), nullptr);
    EXPECT_TRUE(names(child->executeFetchRequest(FetchRequest(kPerson))) == QStringList{QStringLiteral("Ann")});
}

// A companion's rows are written in the save's own transaction: with every save that commits, never with one that
// fails, and named after the identifiers the new objects take.
TEST(StoreSaveCompanion, RowsGoInWithTheSaveAndNeverWithoutIt)
{
    QTemporaryDir dir;
    Store s = openStore(dir.filePath(QStringLiteral("store.sqlite")));
    const EntityDescription *phone = s.model->entity(QStringLiteral("Phone"));
    const int phoneName = phone->attributeIndex(QStringLiteral("name"));
    bool fail = false;
    std::vector<bool> ended;
    int companionCount = 0;
    setSaveCompanion(*s.main, {.rowsForSave =
                                   [&](const CompanionSave &save, CompanionRows &rows, QDError *error) {
                                       if (fail) {
                                           *error = QDError(QStringLiteral("test"), 7);
                                           return false;
                                       }
                                       rows.entity = phone;
                                       for (ManagedObject *object : save.inserted) {
                                           std::vector<QVariant> values(size_t(phoneName) + 1);
                                           values[size_t(phoneName)] =
                                               save.identifierAfterSave(object).URIRepresentation().toString();
                                           rows.rows.push_back(std::move(values));
                                       }
                                       // A row of nothing but nulls for each deletion.
                                       rows.rows.insert(rows.rows.end(), save.deleted.size(), {});
                                       return true;
                                   },
                               .saveEnded = [&](bool committed) { ended.push_back(committed); },
                               .owner = &companionCount});
    EXPECT_TRUE(hasSaveCompanion(*s.main));

    // More new objects than one grouped insert holds, so both the grouped and the single statements write.
    QList<ManagedObject *> people;
    for (int i = 0; i < 40; ++i)
        people << insertPerson(s.main, QStringLiteral("P%1").arg(i));
    ASSERT_TRUE(s.main->save());
    EXPECT_EQ(ended, (std::vector<bool>{true}));
    QStringList expected;
    for (ManagedObject *person : people)
        expected << person->objectID().URIRepresentation().toString();
    auto reader = sibling(s);
    FetchRequest phones(QStringLiteral("Phone"));
    phones.setSortDescriptors({SortDescriptor(QStringLiteral("name"))});
    QStringList stored = names(reader->executeFetchRequest(phones));
    expected.sort();
    stored.sort();
    EXPECT_EQ(stored, expected);

    // A save the companion refuses writes nothing at all, its own changes included, and stays pending.
    fail = true;
    insertPerson(s.main, QStringLiteral("Late"));
    s.main->deleteObject(people.first());
    QDError error;
    EXPECT_FALSE(s.main->save(&error));
    EXPECT_EQ(error.code(), 7);
    EXPECT_EQ(ended, (std::vector<bool>{true, false}));
    EXPECT_TRUE(s.main->hasChanges());
    EXPECT_EQ(reader->countForFetchRequest(FetchRequest(kPerson)), 40);

    fail = false;
    ASSERT_TRUE(s.main->save());
    EXPECT_EQ(reader->countForFetchRequest(FetchRequest(kPerson)), 40);
    EXPECT_EQ(reader->countForFetchRequest(FetchRequest(QStringLiteral("Phone"))), 42);

    // Only its owner takes a companion away.
    removeSaveCompanion(*s.main, &fail);
    EXPECT_TRUE(hasSaveCompanion(*s.main));
    removeSaveCompanion(*s.main, &companionCount);
    EXPECT_FALSE(hasSaveCompanion(*s.main));
    insertPerson(s.main, QStringLiteral("Alone"));
    ASSERT_TRUE(s.main->save());
    EXPECT_EQ(reader->countForFetchRequest(FetchRequest(QStringLiteral("Phone"))), 42);
    EXPECT_EQ(ended.size(), 3u);
}

// A merge of many updated records, of more than one entity and more than one group of keys, reads them afresh
// as one refresh each would: the saved values arrive, this context's own changes stay on top, and a record
// deleted from the store since is left as it was.
TEST(StoreContexts, AMergeOfManyUpdatedRecordsReadsThemAfreshTogether)
{
    QTemporaryDir dir;
    Store s = openStore(dir.filePath(QStringLiteral("many.sqlite")));
    QList<ManagedObject *> people;
    for (int i = 0; i < 620; ++i)
        people << insertPerson(s.main, QStringLiteral("P%1").arg(i), i);
    ManagedObject *phone = s.main->insertNewObject(QStringLiteral("Phone"));
    phone->setValue(QStringLiteral("name"), QStringLiteral("555"));
    phone->setRelatedObject(QStringLiteral("person"), people.first());
    ASSERT_TRUE(s.main->save());

    auto other = sibling(s);
    NoticeRecorder saved(ManagedObjectContextDidSaveNotification, other.get());
    for (ManagedObject *person : people) {
        ManagedObject *theirs = other->objectWithID(person->objectID());
        ASSERT_TRUE(theirs);
        theirs->setValue(QStringLiteral("age"), theirs->value(QStringLiteral("age")).toLongLong() + 1000);
    }
    ManagedObject *theirPhone = other->objectWithID(phone->objectID());
    theirPhone->setValue(QStringLiteral("name"), QStringLiteral("556"));
    theirPhone->setRelatedObject(QStringLiteral("person"), other->objectWithID(people[1]->objectID()));
    ASSERT_TRUE(other->save());
    ASSERT_EQ(saved.notices.size(), 1u);

    // A record deleted since by a third context, and a pending change of this context's own.
    auto third = sibling(s);
    third->deleteObject(third->objectWithID(people[7]->objectID()));
    ASSERT_TRUE(third->save());
    people[3]->setValue(QStringLiteral("score"), 3.5);

    s.main->mergeChangesFromContextDidSaveNotification(saved.notices[0]);
    for (int i = 0; i < people.size(); ++i) {
        if (i == 7)
            continue;
        EXPECT_EQ(people[i]->value(QStringLiteral("age")).toLongLong(), i + 1000) << i;
    }
    EXPECT_EQ(people[7]->value(QStringLiteral("age")).toLongLong(), 7) << "its row is gone: left as it was";
    EXPECT_EQ(people[3]->value(QStringLiteral("score")).toDouble(), 3.5);
    EXPECT_EQ(people[3]->changedKeys(), QStringList{QStringLiteral("score")});
    EXPECT_EQ(phone->value(QStringLiteral("name")).toString(), QStringLiteral("556"));
    EXPECT_EQ(phone->relatedObject(QStringLiteral("person")), people[1]);
    EXPECT_FALSE(people[5]->hasChanges());
}

// A phone of the given number, linked to `person` (none: linked to nobody yet).
ManagedObject *linkedPhone(const ContextPtr &context, const QString &number, ManagedObject *person)
{
    ManagedObject *phone = context->insertNewObject(QStringLiteral("Phone"));
    phone->setValue(QStringLiteral("name"), number);
    if (person)
        phone->setRelatedObject(QStringLiteral("person"), person);
    return phone;
}

// A context links a record to another that a second context deleted and saved meanwhile (a detail added to a
// contact while a sync takes in the contact's deletion from another computer): the save must not leave the
// record pointing at nothing. Like a change of a record deleted elsewhere, it fails with a merge conflict and
// writes nothing; once the deletion is merged, the delete rules take the new record along.
TEST(StoreContexts, ALinkToARecordDeletedElsewhereIsAConflictNotADanglingRow)
{
    struct Case {
        const char *name;
        bool newPhone;  // else a saved phone is moved onto the deleted person
        bool byID;      // linked by the saved identifier, without reading the person
    };
    for (const Case &c : {Case{"a new record linked to it", true, false},
                          Case{"a new record linked by its identifier", true, true},
                          Case{"a saved record moved onto it", false, false}}) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        Store s = openStore(dir.filePath(QStringLiteral("d.sqlite")));
        ManagedObject *ann = insertPerson(s.main, QStringLiteral("Ann"), 30);
        insertPerson(s.main, QStringLiteral("Bob"), 40);
        linkedPhone(s.main, QStringLiteral("111"), ann);
        ASSERT_TRUE(s.main->save());

        auto editor = sibling(s);
        ManagedObject *bob = personNamed(editor, QStringLiteral("Bob"));
        ASSERT_TRUE(bob);
        const ManagedObjectID bobID = bob->objectID();

        auto deleter = sibling(s);
        NoticeRecorder deletion(ManagedObjectContextDidSaveNotification, deleter.get());
        deleter->deleteObject(personNamed(deleter, QStringLiteral("Bob")));
        ASSERT_TRUE(deleter->save());

        ManagedObject *phone = nullptr;
        if (c.newPhone) {
            phone = linkedPhone(editor, QStringLiteral("222"), nullptr);
        } else {
            FetchRequest phones(QStringLiteral("Phone"));
            const auto found = editor->executeFetchRequest(phones);
            ASSERT_EQ(found.size(), 1);
            phone = found.front();
        }
        if (c.byID)
            phone->setRelatedObjectID(QStringLiteral("person"), bobID);
        else
            phone->setRelatedObject(QStringLiteral("person"), bob);
        QDError error;
        EXPECT_FALSE(editor->save(&error)) << "the phone was saved pointing at a deleted person";
        EXPECT_EQ(error.code(), StoreErrorMergeConflict);
        auto reader = sibling(s);
        EXPECT_EQ(reader->countForFetchRequest(FetchRequest(QStringLiteral("Phone"))), 1);
        for (ManagedObject *stored : reader->executeFetchRequest(FetchRequest(QStringLiteral("Phone"))))
            EXPECT_EQ(stored->relatedObject(QStringLiteral("person")), personNamed(reader, QStringLiteral("Ann")));

        // Once the deletion is merged, the person's delete rule takes its phones along and the save goes through.
        ASSERT_EQ(deletion.notices.size(), 1u);
        editor->mergeChangesFromContextDidSaveNotification(deletion.notices[0]);
        ASSERT_TRUE(editor->save(&error)) << error.toString().toStdString();
        auto after = sibling(s);
        EXPECT_EQ(after->countForFetchRequest(FetchRequest(QStringLiteral("Phone"))), c.newPhone ? 1 : 0);
        EXPECT_EQ(after->countForFetchRequest(FetchRequest(kPerson)), 1);
    }
}

// The other order: a context reads a person's phones and deletes the person; meanwhile a second context saves a
// new phone for that person. The deletion's cascade takes the new phone along too, read afresh at the save,
// instead of leaving it pointing at nothing.
TEST(StoreContexts, ADeletionTakesAlongWhatAnotherContextAddedSinceItsListWasRead)
{
    QTemporaryDir dir;
    Store s = openStore(dir.filePath(QStringLiteral("c.sqlite")));
    ManagedObject *bob = insertPerson(s.main, QStringLiteral("Bob"), 40);
    linkedPhone(s.main, QStringLiteral("111"), bob);
    ASSERT_TRUE(s.main->save());

    auto deleter = sibling(s);
    ManagedObject *gone = personNamed(deleter, QStringLiteral("Bob"));
    ASSERT_TRUE(gone);
    ASSERT_EQ(gone->relatedObjects(QStringLiteral("phones")).size(), 1); // the list, read now
    deleter->deleteObject(gone);
    deleter->processPendingChanges();

    auto adder = sibling(s);
    linkedPhone(adder, QStringLiteral("222"), personNamed(adder, QStringLiteral("Bob")));
    ASSERT_TRUE(adder->save());

    QDError error;
    ASSERT_TRUE(deleter->save(&error)) << error.toString().toStdString();
    auto reader = sibling(s);
    EXPECT_EQ(reader->countForFetchRequest(FetchRequest(kPerson)), 0);
    EXPECT_EQ(reader->countForFetchRequest(FetchRequest(QStringLiteral("Phone"))), 0)
        << "a phone was left without its person";
}

// A deletion's rules let go of the deleted record in the records that linked to it. Those keys change, but no
// setter of those records changed them: a sync must not send them as edits, which would overwrite what another
// computer set them to meanwhile. A setter of the same key afterwards, or before, makes it an edit again.
TEST(StoreContexts, KeysOnlyADeletionsRulesChangedAreToldApartFromEdits)
{
    struct Case {
        const char *name;
        bool throughChild;     // the deletion is made in a child context and handed to its parent (which takes
                               // the group's list from the deletion itself, at its own save)
        bool editBefore;       // the group's members and Ann's partner were edited before the deletion
        bool editAfter;        // and after it
        QStringList expectedPartner;
        QStringList expectedMembers;
    };
    const QStringList partner{QStringLiteral("partner")};
    const QStringList members{QStringLiteral("members")};
    for (const Case &c : {Case{"the deletion alone", false, false, false, partner, members},
                          Case{"handed from a child to its parent", true, false, false, partner, {}},
                          Case{"an edit after the deletion", false, false, true, {}, {}},
                          Case{"an edit before the deletion", false, true, false, {}, {}}}) {
        SCOPED_TRACE(c.name);
        Store s = openStore(QString());
        ManagedObject *ann = insertPerson(s.main, QStringLiteral("Ann"));
        ManagedObject *bob = insertPerson(s.main, QStringLiteral("Bob"));
        ManagedObject *carl = insertPerson(s.main, QStringLiteral("Carl"));
        ManagedObject *group = s.main->insertNewObject(QStringLiteral("Group"));
        group->setValue(QStringLiteral("name"), QStringLiteral("Team"));
        ann->setRelatedObject(QStringLiteral("partner"), bob);
        group->addRelatedObject(QStringLiteral("members"), bob);
        ASSERT_TRUE(s.main->save());

        if (c.editBefore) {
            // Carl joins and a partner is chosen; Bob stays linked from the group only through the list.
            group->addRelatedObject(QStringLiteral("members"), carl);
            ann->setRelatedObject(QStringLiteral("partner"), carl);
            ann->setRelatedObject(QStringLiteral("partner"), bob);
        }
        if (c.throughChild) {
            auto child = childOf(s.main);
            child->deleteObject(personNamed(child, QStringLiteral("Bob")));
            ASSERT_TRUE(child->save());

        } else {
            s.main->deleteObject(bob);
        }
        if (c.editAfter) {
            ann->setRelatedObject(QStringLiteral("partner"), carl);
            group->addRelatedObject(QStringLiteral("members"), carl);
        }

        EXPECT_TRUE(ann->hasChangedKey(QStringLiteral("partner")));
        EXPECT_EQ(group->hasChangedKey(QStringLiteral("members")), !c.throughChild);
        EXPECT_EQ(ann->keysChangedOnlyByDeleteRules(), c.expectedPartner);
        EXPECT_EQ(group->keysChangedOnlyByDeleteRules(), c.expectedMembers);
        ASSERT_TRUE(s.main->save());
        EXPECT_TRUE(ann->keysChangedOnlyByDeleteRules().isEmpty()) << "a save starts afresh";
        EXPECT_EQ(ann->relatedObject(QStringLiteral("partner")), c.editAfter ? carl : nullptr);
    }
}
