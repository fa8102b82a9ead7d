/*
 * Checks that links between objects stay consistent from both ends, through edits, deletes, saves
 * and fetches. Most cases build a small graph in the main context, change it from one side and
 * read it from the other, then save and either open the file again or reset the context so that
 * the lists are read from the store. Within one context objects are compared by pointer; after
 * reopening they are found again by primary key or by name. Delete rules, required attributes,
 * prefetching and links made by identifier alone each have a case of their own.
 */
#include "StoreFixture.h"

#include "platform/store/FetchRequest.h"
#include "platform/store/Predicate.h"
#include "platform/store/SortDescriptor.h"

#include <QTemporaryDir>

using namespace storetest;

namespace {
const QString kPerson = QStringLiteral("Person");
const QString kPhone = QStringLiteral("Phone");
const QString kGroup = QStringLiteral("Group");
const QString kFolder = QStringLiteral("Folder");
const QString kItem = QStringLiteral("Item");

// Inserts without saving, so the object has a temporary identifier until the caller saves. The
// entity must have a name attribute, which is how the cases recognise a record after its pointer
// is gone.
ManagedObject *named(const ContextPtr &context, const QString &entity, const QString &name)
{
    ManagedObject *object = context->insertNewObject(entity);
    object->setValue(QStringLiteral("name"), name);
    return object;
}
} // namespace

// Edits the person and phone link from the to-one side, the to-many side and by replacing the
// whole list, checking the opposite end after each step. The end state, Bob with phone 1 and Ann
// with none, is then read from the reopened file.
TEST(StoreRelationships, ToManyWithToOneInverseKeepsBothSidesAndSurvivesReopen)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("r.sqlite"));
    // Identifiers leave the inner scope instead of pointers, because the objects belong to a
    // context that ends with the first Store.
    ManagedObjectID annID, bobID;
    {
        Store s = openStore(path);
        ManagedObject *ann = insertPerson(s.main, QStringLiteral("Ann"));
        ManagedObject *bob = insertPerson(s.main, QStringLiteral("Bob"));
        ManagedObject *p1 = named(s.main, kPhone, QStringLiteral("1"));
        ManagedObject *p2 = named(s.main, kPhone, QStringLiteral("2"));
        ann->addRelatedObject(QStringLiteral("phones"), p1); // to-many add sets the inverse to-one
        p2->setRelatedObject(QStringLiteral("person"), ann); // to-one set adds to the inverse to-many
        EXPECT_EQ(p1->relatedObject(QStringLiteral("person")), ann);
        // The two links were made from opposite sides, and the list holds both in the order they
        // were made.
        EXPECT_EQ(ann->relatedObjects(QStringLiteral("phones")), (QList<ManagedObject *>{p1, p2}));
        // Moving a phone takes it out of the old owner's list.
        p2->setRelatedObject(QStringLiteral("person"), bob);
        EXPECT_EQ(ann->relatedObjects(QStringLiteral("phones")), QList<ManagedObject *>{p1});
        EXPECT_EQ(bob->relatedObjects(QStringLiteral("phones")), QList<ManagedObject *>{p2});
        // Replacing the whole set clears the inverse of what left.
        bob->setRelatedObjects(QStringLiteral("phones"), {p1});
        // That single call moves three other ends: p2 loses its owner, p1 passes to Bob, and Ann's
        // list loses p1.
        EXPECT_EQ(p2->relatedObject(QStringLiteral("person")), nullptr);
        EXPECT_EQ(p1->relatedObject(QStringLiteral("person")), bob);
        EXPECT_TRUE(ann->relatedObjects(QStringLiteral("phones")).isEmpty());
        // p1 belongs to Bob by now. A removal that cleared the phone's owner without checking
        // membership would cut Bob's link.
        ann->removeRelatedObject(QStringLiteral("phones"), p1); // not a member: nothing happens
        EXPECT_EQ(p1->relatedObject(QStringLiteral("person")), bob);
        ASSERT_TRUE(s.main->save());
        annID = ann->objectID();
        bobID = bob->objectID();
    }
    Store s = openStore(path);
    // Rebuilds a saved identifier under this Store's model and UUID from its primary key. The
    // entity is fixed to Person, so it must not be used for phones.
    auto id = [&](const ManagedObjectID &old) {
        return ManagedObjectID::makePermanent(s.model->entity(kPerson), old.primaryKey(), s.store->identifier());
    };
    ManagedObject *bob = s.main->objectWithID(id(bobID));
    ManagedObject *ann = s.main->objectWithID(id(annID));
    ASSERT_TRUE(bob && ann);
    // Reading the list here also loads it, which the edit of p3 further down relies on: it must
    // reach a list that is already in memory.
    const auto phones = bob->relatedObjects(QStringLiteral("phones"));
    ASSERT_EQ(phones.size(), 1);
    EXPECT_EQ(phones[0]->value(QStringLiteral("name")).toString(), QStringLiteral("1"));
    EXPECT_EQ(phones[0]->relatedObject(QStringLiteral("person")), bob);
    EXPECT_TRUE(ann->relatedObjects(QStringLiteral("phones")).isEmpty());
    // A loaded list follows edits of the other side made later.
    ManagedObject *p3 = named(s.main, kPhone, QStringLiteral("3"));
    p3->setRelatedObject(QStringLiteral("person"), bob);
    EXPECT_EQ(bob->relatedObjects(QStringLiteral("phones")).size(), 2);
    // No setter of Bob was called, yet his phones key counts as changed, because the edit on the
    // phone's side altered his list.
    EXPECT_EQ(bob->changedKeys(), QStringList{QStringLiteral("phones")});
}

// Covers links where both sides are lists and links where both sides are single. After reopening,
// the group must have exactly the members left by the second save, and the partner must be the
// last one taken.
TEST(StoreRelationships, ManyToManyPairAndOneToOne)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("m.sqlite"));
    {
        Store s = openStore(path);
        ManagedObject *ann = insertPerson(s.main, QStringLiteral("Ann"));
        ManagedObject *bob = insertPerson(s.main, QStringLiteral("Bob"));
        ManagedObject *cy = insertPerson(s.main, QStringLiteral("Cy"));
        ManagedObject *work = named(s.main, kGroup, QStringLiteral("work"));
        ManagedObject *home = named(s.main, kGroup, QStringLiteral("home"));
        work->addRelatedObject(QStringLiteral("members"), ann);
        work->addRelatedObject(QStringLiteral("members"), bob);
        ann->addRelatedObject(QStringLiteral("groups"), home);
        // Ann entered work from the group's side and home from her own, and her list shows both.
        EXPECT_EQ(ann->relatedObjects(QStringLiteral("groups")), (QList<ManagedObject *>{work, home}));
        EXPECT_EQ(home->relatedObjects(QStringLiteral("members")), QList<ManagedObject *>{ann});
        ann->setRelatedObject(QStringLiteral("partner"), bob);
        EXPECT_EQ(bob->relatedObject(QStringLiteral("partner")), ann);
        // Taking a new partner frees the old one.
        cy->setRelatedObject(QStringLiteral("partner"), bob);
        // Bob can have one partner, so Cy taking him clears Ann's side although neither Ann nor
        // Bob was edited directly.
        EXPECT_EQ(ann->relatedObject(QStringLiteral("partner")), nullptr);
        EXPECT_EQ(bob->relatedObject(QStringLiteral("partner")), cy);
        ASSERT_TRUE(s.main->save());

        // An edit of a saved pair writes only the difference.
        bob->removeRelatedObject(QStringLiteral("groups"), work);
        // Both edits are made from the person's side and turn the members of work from Ann and Bob
        // into Ann and Cy: one link removed, one added, Ann's left alone.
        cy->addRelatedObject(QStringLiteral("groups"), work);
        ASSERT_TRUE(s.main->save());
    }
    Store s = openStore(path);
    FetchRequest groups(kGroup);
    groups.setPredicate(Predicate::equal(QStringLiteral("name"), QStringLiteral("work")));
    const auto found = s.main->executeFetchRequest(groups);
    ASSERT_EQ(found.size(), 1);
    QStringList names;
    for (ManagedObject *member : found[0]->relatedObjects(QStringLiteral("members")))
        names << member->value(QStringLiteral("name")).toString();
    // Sorted so that the comparison does not depend on the order in which the store returns the
    // members.
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("Ann"), QStringLiteral("Cy")}));
    FetchRequest bobRequest(kPerson);
    bobRequest.setPredicate(Predicate::equal(QStringLiteral("name"), QStringLiteral("Bob")));
    // value(0) gives a null pointer for an empty result, which the assertion after it catches;
    // indexing an empty list would not be allowed.
    ManagedObject *bob = s.main->executeFetchRequest(bobRequest).value(0);
    ASSERT_TRUE(bob);
    EXPECT_TRUE(bob->relatedObjects(QStringLiteral("groups")).isEmpty());
    ASSERT_TRUE(bob->relatedObject(QStringLiteral("partner")));
    EXPECT_EQ(bob->relatedObject(QStringLiteral("partner"))->value(QStringLiteral("name")).toString(), QStringLiteral("Cy"));

    // Deleting a member drops it from the group (nullify) and its join rows.
    s.main->deleteObject(bob->relatedObject(QStringLiteral("partner")));
    // The partner just deleted is Cy, so the members go from Ann and Cy to Ann alone, and Bob's
    // partner is cleared, both before the save.
    EXPECT_EQ(found[0]->relatedObjects(QStringLiteral("members")).size(), 1);
    EXPECT_EQ(bob->relatedObject(QStringLiteral("partner")), nullptr);
    ASSERT_TRUE(s.main->save());
    // Neither found nor bob is used after this. The group is fetched again, so the count shows
    // what the save wrote.
    s.main->reset();
    const auto again = s.main->executeFetchRequest(groups);
    ASSERT_EQ(again.size(), 1);
    EXPECT_EQ(again[0]->relatedObjects(QStringLiteral("members")).size(), 1);
}

// Runs the deny rule in a loop, once with an item still in the folder and once with the folder
// emptied first, then checks nullify and cascade together in a fresh Store.
TEST(StoreRelationships, DeleteRules)
{
    // One run of the deny rule. The text names the run in failure output, and the two flags give
    // the setup and the expected outcome.
    struct Case
    {
        const char *what;
        // When set, the item is deleted before the folder within the same unsaved batch, so the
        // rule has to take pending deletions into account.
        bool emptyFirst;
        bool saves;
    };
    for (const Case &c : {Case{"deny with items", false, false}, Case{"deny when empty", true, true}}) {
        SCOPED_TRACE(c.what);
        Store s = openStore(QString());
        ManagedObject *folder = named(s.main, kFolder, QStringLiteral("f"));
        ManagedObject *item = named(s.main, kItem, QStringLiteral("i"));
        item->setRelatedObject(QStringLiteral("folder"), folder);
        // The folder has to be in the store before its deletion is refused, otherwise the count of
        // 1 below would show nothing.
        ASSERT_TRUE(s.main->save());
        if (c.emptyFirst)
            s.main->deleteObject(item);
        // Deleting does not fail by itself even with an item inside; the refusal comes when the
        // context is saved.
        s.main->deleteObject(folder);
        QDError error;
        EXPECT_EQ(s.main->save(&error), c.saves);
        if (!c.saves) {
            EXPECT_EQ(error.code(), StoreErrorDeleteDeny);
            EXPECT_EQ(error.domain(), StoreErrorDomain);
            // Nothing was written: the folder is still in the file.
            auto other = ManagedObjectContext::create(ManagedObjectContext::ConcurrencyType::MainQueue);
            // A second context on the same coordinator has no pending deletion of its own, so its
            // count tells what is stored.
            other->setPersistentStoreCoordinator(s.coordinator);
            EXPECT_EQ(other->countForFetchRequest(FetchRequest(kFolder)), 1);
            // A refused save keeps the pending changes: the folder stays marked as deleted until
            // the rollback takes that back.
            EXPECT_TRUE(folder->isDeleted());
            s.main->rollback();
            EXPECT_FALSE(folder->isDeleted());
        } else {
            EXPECT_EQ(s.main->countForFetchRequest(FetchRequest(kFolder)), 0);
        }
    }

    // Nullify: deleting an item leaves the folder without it; cascade: deleting a person deletes its phones.
    Store s = openStore(QString());
    ManagedObject *folder = named(s.main, kFolder, QStringLiteral("f"));
    ManagedObject *item = named(s.main, kItem, QStringLiteral("i"));
    item->setRelatedObject(QStringLiteral("folder"), folder);
    ManagedObject *ann = insertPerson(s.main, QStringLiteral("Ann"));
    ManagedObject *phone = named(s.main, kPhone, QStringLiteral("1"));
    phone->setRelatedObject(QStringLiteral("person"), ann);
    ASSERT_TRUE(s.main->save());
    s.main->deleteObject(item);
    EXPECT_TRUE(folder->relatedObjects(QStringLiteral("items")).isEmpty());
    // The folder was not edited directly, but losing an item from its list makes it an updated
    // object.
    EXPECT_TRUE(folder->isUpdated());
    s.main->deleteObject(ann);
    EXPECT_TRUE(phone->isDeleted());
    // The three are the item, Ann, and the phone reached by the cascade. The folder counts as
    // updated, not deleted.
    EXPECT_EQ(s.main->deletedObjects().size(), 3);
    ASSERT_TRUE(s.main->save());
    EXPECT_EQ(s.main->countForFetchRequest(FetchRequest(kPhone)), 0);
    EXPECT_EQ(s.main->countForFetchRequest(FetchRequest(kItem)), 0);
    EXPECT_EQ(s.main->countForFetchRequest(FetchRequest(kFolder)), 1);
    // Once the deletion is saved the object no longer belongs to a context, while the pointer can
    // still be asked.
    EXPECT_EQ(ann->managedObjectContext(), nullptr);
}

// Builds its own one-entity model in which a single attribute is not optional. Saving has to fail
// while that attribute is unset and succeed in the same context once it has a value.
TEST(StoreRelationships, RequiredValuesAreValidated)
{
    auto model = makeModel();
    auto strict = std::make_shared<ManagedObjectModel>(QStringLiteral("Strict"), 1);
    EntityDescription thing(QStringLiteral("Thing"));
    thing.addAttribute({.name = QStringLiteral("title"), .type = AttributeType::String, .optional = false});
    // The entity is moved into the model, so its attributes must be complete by now and thing is
    // not used afterwards.
    strict->addEntity(std::move(thing));
    auto coordinator = std::make_shared<StoreCoordinator>(strict);
    ASSERT_TRUE(coordinator->addPersistentStore(StoreType::InMemory, QString()));
    auto context = ManagedObjectContext::create(ManagedObjectContext::ConcurrencyType::MainQueue);
    // The chain is put together from the bottom up: model, coordinator, store, then context. The
    // entity can be inserted by name because the context reaches the model through its
    // coordinator.
    context->setPersistentStoreCoordinator(coordinator);
    ManagedObject *t = context->insertNewObject(QStringLiteral("Thing"));
    QDError error;
    // The title was never set, and inserting did not complain. The requirement is checked when the
    // context saves.
    EXPECT_FALSE(context->save(&error));
    EXPECT_EQ(error.code(), StoreErrorValidation);
    // The failed save left the object inserted, so filling in the value is enough and it need not
    // be created again.
    t->setValue(QStringLiteral("title"), QStringLiteral("x"));
    EXPECT_TRUE(context->save(&error));
}

namespace {
// Returns the names sorted, so two lists can be compared by content whatever order the store gave.
// Repeated names are kept, so a doubled entry would still show.
QStringList namesOf(const QList<ManagedObject *> &objects)
{
    QStringList names;
    for (ManagedObject *object : objects)
        names << object->value(QStringLiteral("name")).toString();
    names.sort();
    return names;
}
} // namespace

// Saves a graph with every shape of link, then fetches the persons in a new Store with their
// relationships named for prefetching. The second half repeats the fetch over an object with
// unsaved edits.
TEST(StoreRelationships, PrefetchingReadsTheRelatedRecordsWithTheFetch)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("p.sqlite"));
    {
        Store s = openStore(path);
        ManagedObject *ann = insertPerson(s.main, QStringLiteral("Ann"));
        ManagedObject *bob = insertPerson(s.main, QStringLiteral("Bob"));
        // Cy has no links at all, so prefetching also has to cope with a person whose lists are
        // empty.
        insertPerson(s.main, QStringLiteral("Cy"));
        for (const char *number : {"1", "2"})
            ann->addRelatedObject(QStringLiteral("phones"), named(s.main, kPhone, QString::fromLatin1(number)));
        bob->addRelatedObject(QStringLiteral("phones"), named(s.main, kPhone, QStringLiteral("3")));
        ManagedObject *work = named(s.main, kGroup, QStringLiteral("work"));
        work->addRelatedObject(QStringLiteral("members"), ann);
        work->addRelatedObject(QStringLiteral("members"), bob);
        ann->addRelatedObject(QStringLiteral("groups"), named(s.main, kGroup, QStringLiteral("home")));
        ann->setRelatedObject(QStringLiteral("partner"), bob);
        ASSERT_TRUE(s.main->save());
    }
    Store s = openStore(path);
    FetchRequest request(kPerson);
    // Sorting by name fixes the positions, Ann at 0, Bob at 1 and Cy at 2, and the expected lists
    // below are matched by that index.
    request.setSortDescriptors({SortDescriptor(QStringLiteral("name"), true)});
    // The last key path is called nothing and stands beside three that are used as relationships
    // here. The fetch must still return all three persons.
    request.setRelationshipKeyPathsForPrefetching({QStringLiteral("phones"), QStringLiteral("groups"),
                                                   QStringLiteral("partner"), QStringLiteral("nothing")});
    const auto people = s.main->executeFetchRequest(request);
    ASSERT_EQ(people.size(), 3);
    // Every related record came with the fetch: three people, three phones, two groups.
    EXPECT_EQ(s.main->registeredObjects().size(), 8);
    // The lists are the store's, as loading them one by one gives.
    const QList<QStringList> phones = {{QStringLiteral("1"), QStringLiteral("2")}, {QStringLiteral("3")}, {}};
    // The inner lists are written in sorted order, as namesOf() returns them. Work appears under
    // both Ann and Bob but is one registered object, which is why the total above counts two
    // groups.
    const QList<QStringList> groups = {{QStringLiteral("home"), QStringLiteral("work")}, {QStringLiteral("work")}, {}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(namesOf(people[i]->relatedObjects(QStringLiteral("phones"))), phones[i]) << i;
        EXPECT_EQ(namesOf(people[i]->relatedObjects(QStringLiteral("groups"))), groups[i]) << i;
        // Each prefetched phone must point back to the same person object, not merely to one with
        // the same name.
        for (ManagedObject *phone : people[i]->relatedObjects(QStringLiteral("phones")))
            EXPECT_EQ(phone->relatedObject(QStringLiteral("person")), people[i]);
    }
    // The partner was set on Ann only, and the fetch has to give the link from both ends.
    EXPECT_EQ(people[0]->relatedObject(QStringLiteral("partner")), people[1]);
    EXPECT_EQ(people[1]->relatedObject(QStringLiteral("partner")), people[0]);
    // Filling the lists from the store is loading, not editing, so the context must not take it
    // for work to save.
    EXPECT_FALSE(s.main->hasChanges());

    // An object with changes of its own keeps them: prefetching does not put the store's list over them.
    s.main->reset();
    FetchRequest bobOnly(kPerson);
    bobOnly.setPredicate(Predicate::equal(QStringLiteral("name"), QStringLiteral("Bob")));
    ManagedObject *bob = s.main->executeFetchRequest(bobOnly).value(0);
    ASSERT_TRUE(bob);
    bob->setValue(QStringLiteral("name"), QStringLiteral("Bob"));
    // Setting the same name again changes nothing, so the new age is the attribute edit that
    // leaves Bob with unsaved changes.
    bob->setValue(QStringLiteral("age"), qint64(40));
    ManagedObject *fresh = named(s.main, kPhone, QStringLiteral("4"));
    fresh->setRelatedObject(QStringLiteral("person"), bob);
    // Repeats the sorted request with its prefetching while Bob's edits are pending. He must come
    // back at index 1 as the very object already held.
    const auto again = s.main->executeFetchRequest(request);
    ASSERT_EQ(again.size(), 3);
    EXPECT_EQ(again[1], bob);
    // Phone 3 comes from the store and phone 4 exists only as an unsaved link. Putting the stored
    // list over Bob's would lose 4.
    EXPECT_EQ(namesOf(bob->relatedObjects(QStringLiteral("phones"))), (QStringList{QStringLiteral("3"), QStringLiteral("4")}));
    // The others get the store's lists as before.
    ManagedObject *ann = again[0];
    EXPECT_EQ(namesOf(ann->relatedObjects(QStringLiteral("phones"))), (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
}

// A store filled with many records that name earlier ones links each new record by the saved record's row: the
// named record is neither read nor changed by the save, and its list shows the link once it reads the store.
TEST(StoreRelationships, ANewObjectLinkedByASavedIdentifierLeavesThatRecordUnreadAndItsListReadsTheLink)
{
    QTemporaryDir dir;
    Store s = openStore(dir.filePath(QStringLiteral("r.sqlite")));
    ManagedObject *ann = insertPerson(s.main, QStringLiteral("Ann"));
    ASSERT_TRUE(s.main->save());
    // Taken after the save, when the identifier is permanent. The reset that follows unloads Ann,
    // so that the identifier is all the context has of her.
    const ManagedObjectID annID = ann->objectID();
    s.main->reset();

    ManagedObject *phone = named(s.main, kPhone, QStringLiteral("1"));
    phone->setRelatedObjectID(QStringLiteral("person"), annID);
    // Looks through what is loaded instead of asking for Ann by identifier, since that request
    // could itself bring her in.
    for (ManagedObject *object : s.main->registeredObjects())
        EXPECT_NE(object->objectID(), annID) << "the named record was read";
    // The recorder has to exist before the save to receive its notice, and it is tied to this
    // context.
    NoticeRecorder didSave(ManagedObjectContextDidSaveNotification, s.main.get());
    ASSERT_TRUE(s.main->save());
    // Stops the case unless exactly one notice came, since the checks below index the first entry.
    ASSERT_EQ(didSave.notices.size(), 1u);
    // Ann's list gains a phone through this save, but she is not reported as updated: the link is
    // carried by the new phone.
    EXPECT_TRUE(didSave.notices[0].userInfo.value(UpdatedObjectsKey).value<ManagedObject::ObjectList>().isEmpty());
    EXPECT_EQ(didSave.notices[0].userInfo.value(InsertedObjectsKey).value<ManagedObject::ObjectList>(),
              ManagedObject::ObjectList{phone});

    // The link reads from the object's side at once, and from the named record's side after the save.
    ManagedObject *owner = phone->relatedObject(QStringLiteral("person"));
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->objectID(), annID);
    EXPECT_EQ(owner->relatedObjects(QStringLiteral("phones")), ManagedObject::ObjectList{phone});
    // Drops the loaded list so that the next one is built from the saved link and not from objects
    // in memory.
    s.main->reset();
    ManagedObject *again = s.main->objectWithID(annID);
    ASSERT_TRUE(again);
    const ManagedObject::ObjectList phones = again->relatedObjects(QStringLiteral("phones"));
    ASSERT_EQ(phones.size(), 1);
    EXPECT_EQ(phones.first()->value(QStringLiteral("name")).toString(), QStringLiteral("1"));

    // A list, or a record never saved, cannot be named this way: nothing is set.
    ManagedObject *bob = insertPerson(s.main, QStringLiteral("Bob"));
    ManagedObject *loose = named(s.main, kPhone, QStringLiteral("2"));
    // Bob has not been saved since he was inserted, so his identifier is temporary and the call
    // must leave the phone without an owner.
    loose->setRelatedObjectID(QStringLiteral("person"), bob->objectID());
    // Phones is a to-many relationship, and loose has only a temporary identifier as well. The
    // list must keep the one phone it had.
    again->setRelatedObjectID(QStringLiteral("phones"), loose->objectID());
    EXPECT_EQ(loose->relatedObject(QStringLiteral("person")), nullptr);
    EXPECT_EQ(again->relatedObjects(QStringLiteral("phones")).size(), 1);
}
