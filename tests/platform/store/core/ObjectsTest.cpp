/*
 * Checks an object store through the API its clients use: how identifiers and their URIs behave,
 * which attribute values survive a save, how edits are tracked and undone, and in what order
 * object hooks run. Cases about lasting data save through the main context, let the Store go out
 * of scope and open the same path again, so that what they read comes from the file. The remaining
 * store cases stay within one Store and use reset() when loaded objects must not answer for the
 * saved ones. The last case needs no store and drives the name lookup table directly.
 */
#include "StoreFixture.h"

#include "platform/store/Predicate.h"
#include "platform/store/SortDescriptor.h"

#include <QDateTime>
#include <QTemporaryDir>

using namespace storetest;

namespace {

// The path is good only while dir lives, since QTemporaryDir removes its directory on destruction.
// The cases declare dir before the Store so that the Store is destroyed first.
QString storePath(const QTemporaryDir &dir) { return dir.filePath(QStringLiteral("Test.sqlite")); }

} // namespace

// Follows one person from a temporary identifier through the save to a permanent one, then through
// its URI into a second Store on the same file. Only the URI and the store's UUID are carried
// across, as objects and contexts end with the first Store.
TEST(StoreIdentity, TemporaryBecomesPermanentAndUriIsStable)
{
    QTemporaryDir dir;
    const QString path = storePath(dir);
    QUrl uri;
    QString storeUuid;
    {
        // The inner scope ends this Store before the path is opened a second time.
        Store s = openStore(path);
        ASSERT_TRUE(s.store);
        storeUuid = s.store->identifier();
        ManagedObject *ann = insertPerson(s.main, QStringLiteral("Ann"));
        // Copied by value before the save, because objectID() returns a different identifier
        // afterwards and the old one is still needed for the lookups.
        const ManagedObjectID temporary = ann->objectID();
        EXPECT_TRUE(temporary.isTemporaryID());
        EXPECT_EQ(s.main->objectWithID(temporary), ann);
        QDError error;
        ASSERT_TRUE(s.main->save(&error)) << error.toString().toStdString();
        EXPECT_FALSE(ann->objectID().isTemporaryID());
        EXPECT_NE(ann->objectID(), temporary);
        // The old identifier still finds the saved object in its context.
        EXPECT_EQ(s.main->objectWithID(temporary), ann);
        uri = ann->objectID().URIRepresentation();
        EXPECT_EQ(uri.scheme(), QStringLiteral("x-quendel"));
        EXPECT_EQ(uri.toString(), QStringLiteral("x-quendel://%1/Person/p%2").arg(storeUuid).arg(ann->objectID().primaryKey()));
        EXPECT_EQ(s.coordinator->managedObjectIDForURIRepresentation(uri), ann->objectID());
    }
    // Reopened, the file keeps its UUID, so the URI still names the same record.
    Store again = openStore(path);
    ASSERT_TRUE(again.store);
    EXPECT_EQ(again.store->identifier(), storeUuid);
    // The URI is plain text, so the new coordinator has to turn it into an identifier of its own
    // model and store before a context can look it up.
    const ManagedObjectID id = again.coordinator->managedObjectIDForURIRepresentation(uri);
    ASSERT_FALSE(id.isNull());
    ManagedObject *ann = again.main->existingObjectWithID(id);
    ASSERT_TRUE(ann);
    EXPECT_EQ(ann->value(QStringLiteral("name")).toString(), QStringLiteral("Ann"));
    EXPECT_EQ(ann->objectID().URIRepresentation(), uri);
    // One record is one object per context.
    EXPECT_EQ(again.main->objectWithID(id), ann);
    // URIs of another store or a malformed path name nothing.
    EXPECT_TRUE(again.coordinator->managedObjectIDForURIRepresentation(QUrl(QStringLiteral("x-quendel://other/Person/p1"))).isNull());
    // The store part is right here, so the entity name alone has to make the result null.
    EXPECT_TRUE(again.coordinator->managedObjectIDForURIRepresentation(QUrl(QStringLiteral("x-quendel://%1/Nope/p1").arg(storeUuid))).isNull());
    QDError error;
    // makePermanent() builds a well-formed identifier from its parts, so whether a record stands
    // behind it shows only in the lookup. Key 999 must give a null pointer and the not-found code.
    EXPECT_EQ(again.main->existingObjectWithID(ManagedObjectID::makePermanent(id.entity(), 999, storeUuid), &error), nullptr);
    EXPECT_EQ(error.code(), StoreErrorObjectNotFound);
}

// An identifier names one record for good. A link or a list that still holds the identifier of a deleted record
// (a context that has not heard of the deletion yet, a kept URI) must find nothing, never a record saved later,
// whether the newest record went, or the store was closed between.
TEST(StoreIdentity, ADeletedRecordsIdentifierIsNeverGivenToALaterRecord)
{
    // The first pass saves the later record in the same Store, the second in a Store opened anew
    // on the file, where a next key held only in memory would be lost.
    for (const bool reopen : {false, true}) {
        SCOPED_TRACE(reopen ? "reopened between" : "same store");
        QTemporaryDir dir;
        const QString path = storePath(dir);
        ManagedObjectID gone;
        {
            Store s = openStore(path);
            ASSERT_TRUE(s.store);
            insertPerson(s.main, QStringLiteral("Ann"));
            // Bob must be the last one saved. If Ann had key 1 and Bob key 2, a store that picked
            // the highest remaining key plus one would hand 2 to Cem once Bob is deleted.
            ManagedObject *bob = insertPerson(s.main, QStringLiteral("Bob"));
            ASSERT_TRUE(s.main->save());
            gone = bob->objectID();
            // The newest record goes.
            s.main->deleteObject(bob);
            ASSERT_TRUE(s.main->save());
            if (!reopen) {
                ManagedObject *cem = insertPerson(s.main, QStringLiteral("Cem"));
                ASSERT_TRUE(s.main->save());
                EXPECT_NE(cem->objectID(), gone);
                // Dropping the loaded objects first makes the lookup depend on the store and not
                // on what the context still holds.
                s.main->reset();
                EXPECT_EQ(s.main->existingObjectWithID(gone), nullptr);
                // Leaves this pass here, so the reopening below runs only when reopen is true.
                continue;
            }
        }
        Store again = openStore(path);
        ASSERT_TRUE(again.store);
        ManagedObject *cem = insertPerson(again.main, QStringLiteral("Cem"));
        ASSERT_TRUE(again.main->save());
        // Compares the keys alone, because gone was made by the closed Store and whole identifiers
        // might differ for other reasons than the number.
        EXPECT_NE(cem->objectID().primaryKey(), gone.primaryKey());
        again.main->reset();
        // The kept identifier, taken up again through this coordinator (the old one's model is gone).
        const ManagedObjectID kept = ManagedObjectID::makePermanent(again.model->entity(QStringLiteral("Person")),
                                                                    gone.primaryKey(), again.store->identifier());
        QDError error;
        EXPECT_EQ(again.main->existingObjectWithID(kept, &error), nullptr);
    }
}

// Writes one person with a value in each kind of attribute, reopens the file and compares. A
// second person holds a null string and an empty one, to show that the two stay distinct on disk.
TEST(StoreObjects, ValuesOfEveryTypeRoundTrip)
{
    QTemporaryDir dir;
    const QString path = storePath(dir);
    // The instant ends in 123 milliseconds, so a store that kept whole seconds would fail the
    // comparison.
    const QDateTime born = QDateTime::fromMSecsSinceEpoch(1234567890123, Qt::UTC);
    ManagedObjectID id;
    {
        Store s = openStore(path);
        ManagedObject *p = s.main->insertNewObject(QStringLiteral("Person"));
        EXPECT_EQ(p->value(QStringLiteral("age")).toLongLong(), 0); // default value
        EXPECT_TRUE(p->value(QStringLiteral("active")).toBool());
        p->setValue(QStringLiteral("name"), QStringLiteral("Zoë 😀"));
        p->setValue(QStringLiteral("age"), 42); // an int is kept as the attribute's 64-bit integer
        p->setValue(QStringLiteral("score"), 2.5);
        // Goes in as local time and must come back as UTC. QDateTime compares instants, so
        // equality would hold for either form, which is why the time spec is checked by itself
        // after reading.
        p->setValue(QStringLiteral("born"), born.toLocalTime());
        // The explicit length 3 matters: the first byte is zero, and a read up to the terminator
        // would give an empty array.
        p->setValue(QStringLiteral("photo"), QByteArray("\x00\x01\x02", 3));
        // Given as text because its 23 digits are more than a double can hold, so a detour through
        // floating point would change them.
        p->setValue(QStringLiteral("balance"), QStringLiteral("12345678901234567890.125"));
        p->setValue(QStringLiteral("active"), false);
        p->setValue(QStringLiteral("tags"), QStringList{QStringLiteral("a"), QStringLiteral("b")});
        p->setValue(QStringLiteral("scratch"), QStringLiteral("memory only"));
        ASSERT_TRUE(s.main->save());
        id = p->objectID();
        // A null string is null, an empty string is a value.
        ManagedObject *empty = insertPerson(s.main, QString());
        // The null name and the empty balance sit on the same object, so the fetch for a nil name
        // below finds it and can check both.
        empty->setValue(QStringLiteral("balance"), QStringLiteral(""));
        ASSERT_TRUE(s.main->save());
    }
    Store s = openStore(path);
    // The saved identifier belongs to the closed Store's model, so only its primary key is taken
    // over and joined with this model's entity and this store's UUID.
    ManagedObject *p = s.main->existingObjectWithID(ManagedObjectID::makePermanent(s.model->entity(QStringLiteral("Person")), id.primaryKey(), s.store->identifier()));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->value(QStringLiteral("name")).toString(), QStringLiteral("Zoë 😀"));
    EXPECT_EQ(p->value(QStringLiteral("age")).toLongLong(), 42);
    EXPECT_EQ(p->value(QStringLiteral("score")).toDouble(), 2.5);
    EXPECT_EQ(p->value(QStringLiteral("born")).toDateTime(), born);
    EXPECT_EQ(p->value(QStringLiteral("born")).toDateTime().timeSpec(), Qt::UTC);
    EXPECT_EQ(p->value(QStringLiteral("photo")).toByteArray(), QByteArray("\x00\x01\x02", 3));
    EXPECT_EQ(p->value(QStringLiteral("balance")).toString(), QStringLiteral("12345678901234567890.125"));
    EXPECT_FALSE(p->value(QStringLiteral("active")).toBool());
    EXPECT_EQ(p->value(QStringLiteral("tags")).toStringList(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    // Set before the save, yet invalid after reopening: this attribute lives in memory and is not
    // written.
    EXPECT_FALSE(p->value(QStringLiteral("scratch")).isValid());

    FetchRequest request(QStringLiteral("Person"));
    // Two persons are in the file and only the one without a name may match, so the single result
    // also shows that the empty balance did not count as a missing name.
    request.setPredicate(Predicate::isNil(QStringLiteral("name")));
    const auto nils = s.main->executeFetchRequest(request);
    ASSERT_EQ(nils.size(), 1);
    EXPECT_TRUE(nils[0]->value(QStringLiteral("name")).toString().isNull());
    EXPECT_FALSE(nils[0]->value(QStringLiteral("balance")).toString().isNull());
    // isEmpty() is true for a null QString too, so it is the isNull() check before it that proves
    // the empty string came back as a value.
    EXPECT_TRUE(nils[0]->value(QStringLiteral("balance")).toString().isEmpty());
}

// Compares what the object, its changed keys and the context report after each kind of write.
// Ordinary setters are tracked, primitive setters change the value without being tracked.
TEST(StoreObjects, ChangeTrackingAndPrimitiveSetters)
{
    Store s = openStore(QString());
    ManagedObject *p = insertPerson(s.main, QStringLiteral("Ann"), 30);
    EXPECT_TRUE(p->isInserted());
    EXPECT_TRUE(s.main->hasChanges());
    ASSERT_TRUE(s.main->save());
    EXPECT_FALSE(p->hasChanges());
    EXPECT_FALSE(s.main->hasChanges());

    p->setValue(QStringLiteral("name"), QStringLiteral("Ann")); // same value: nothing changes
    EXPECT_FALSE(p->hasChanges());

    p->setValue(QStringLiteral("age"), 31);
    EXPECT_TRUE(p->isUpdated());
    EXPECT_EQ(p->changedKeys(), QStringList{QStringLiteral("age")});
    EXPECT_EQ(p->changedValues().value(QStringLiteral("age")).toLongLong(), 31);
    // Until the next save both values can be read: 31 as the pending one, 30 as the last saved
    // one.
    EXPECT_EQ(p->committedValues({QStringLiteral("age")}).value(QStringLiteral("age")).toLongLong(), 30);
    EXPECT_EQ(s.main->updatedObjects(), QList<ManagedObject *>{p});

    // A primitive write is saved with the object but is no changed key.
    p->setPrimitiveValue(QStringLiteral("score"), 9.0);
    // Two attributes differ from the saved state now, but only age is listed. The score still
    // reaches the store, because age has already marked the object for saving.
    EXPECT_EQ(p->changedKeys(), QStringList{QStringLiteral("age")});
    ASSERT_TRUE(s.main->save());
    // After the reset p is not used again. The person is fetched anew, so both numbers come from
    // the store.
    s.main->reset();
    FetchRequest all(QStringLiteral("Person"));
    const auto people = s.main->executeFetchRequest(all);
    ASSERT_EQ(people.size(), 1);
    EXPECT_EQ(people[0]->value(QStringLiteral("score")).toDouble(), 9.0);
    EXPECT_EQ(people[0]->value(QStringLiteral("age")).toLongLong(), 31);

    // On a clean object a primitive write alone schedules no save.
    people[0]->setPrimitiveValue(QStringLiteral("score"), 1.0);
    // The same kind of write was saved above only because age went with it. Here nothing marks the
    // object, so the context reports no work.
    EXPECT_FALSE(s.main->hasChanges());
}

// Makes one edit of each kind, a changed value, an insertion and a deletion, all meeting in Ann's
// phone list, and expects a single rollback to undo them together.
TEST(StoreObjects, RollbackRestoresCommittedState)
{
    Store s = openStore(QString());
    ManagedObject *ann = insertPerson(s.main, QStringLiteral("Ann"));
    ManagedObject *phone = s.main->insertNewObject(QStringLiteral("Phone"));
    phone->setValue(QStringLiteral("name"), QStringLiteral("111"));
    phone->setRelatedObject(QStringLiteral("person"), ann);
    // This save sets the state to return to: Ann under her own name with one phone.
    ASSERT_TRUE(s.main->save());

    ann->setValue(QStringLiteral("name"), QStringLiteral("Changed"));
    ManagedObject *extra = s.main->insertNewObject(QStringLiteral("Phone"));
    extra->setRelatedObject(QStringLiteral("person"), ann);
    s.main->deleteObject(phone);
    // The list follows pending edits before any save: the deleted phone has left it, and extra has
    // entered through its own to-one side.
    EXPECT_EQ(ann->relatedObjects(QStringLiteral("phones")), QList<ManagedObject *>{extra});
    s.main->rollback();
    EXPECT_FALSE(s.main->hasChanges());
    EXPECT_EQ(ann->value(QStringLiteral("name")).toString(), QStringLiteral("Ann"));
    EXPECT_FALSE(phone->isDeleted());
    // Never saved, extra has no state to return to, so rollback takes it out of the context. The
    // object itself can still be asked.
    EXPECT_EQ(extra->managedObjectContext(), nullptr);
    EXPECT_EQ(ann->relatedObjects(QStringLiteral("phones")), QList<ManagedObject *>{phone});
    EXPECT_EQ(phone->relatedObject(QStringLiteral("person")), ann);
}

// The log records each hook as its name, a colon and the object's name at that moment, so the
// cases check both the order and what is readable when a hook runs.
TEST(StoreHooks, OrderOfHooksIncludingCascade)
{
    Store s = openStore(QString());
    // The log is shared, so it is emptied before each stage to leave only that stage's entries.
    hookLog().clear();
    ManagedObject *ann = s.main->insertNewObject(QStringLiteral("Person"));
    ann->setValue(QStringLiteral("name"), QStringLiteral("Ann"));
    ManagedObject *phone = s.main->insertNewObject(QStringLiteral("Phone"));
    phone->setValue(QStringLiteral("name"), QStringLiteral("111"));
    phone->setRelatedObject(QStringLiteral("person"), ann);
    ASSERT_TRUE(s.main->save());
    // Nothing follows the colon of the first two entries because the hook runs inside
    // insertNewObject(), before the name is set. Both willSave calls come before the first
    // didSave.
    EXPECT_EQ(hookLog(), (QStringList{QStringLiteral("awakeFromInsert:"), QStringLiteral("awakeFromInsert:"),
                                      QStringLiteral("willSave:Ann"), QStringLiteral("willSave:111"),
                                      QStringLiteral("didSave:Ann"), QStringLiteral("didSave:111")}));
    hookLog().clear();
    // Without the reset the person would still be loaded and the fetch would have no reason to run
    // awakeFromFetch.
    s.main->reset();
    FetchRequest request(QStringLiteral("Person"));
    const auto people = s.main->executeFetchRequest(request);
    ASSERT_EQ(people.size(), 1);
    EXPECT_EQ(hookLog(), QStringList{QStringLiteral("awakeFromFetch:Ann")});
    hookLog().clear();
    // The phone has not been read since the reset, so the cascade has to load it first, which puts
    // its awakeFromFetch between the two prepareForDeletion entries.
    s.main->deleteObject(people[0]);
    // The cascade reaches the phone: its prepareForDeletion runs after the contact's.
    EXPECT_EQ(hookLog(), (QStringList{QStringLiteral("prepareForDeletion:Ann"), QStringLiteral("awakeFromFetch:111"),
                                      QStringLiteral("prepareForDeletion:111")}));
    hookLog().clear();
    ASSERT_TRUE(s.main->save());
    // Deleted objects get the save hooks as well, and their names are still readable in both.
    EXPECT_EQ(hookLog(), (QStringList{QStringLiteral("willSave:Ann"), QStringLiteral("willSave:111"),
                                      QStringLiteral("didSave:Ann"), QStringLiteral("didSave:111")}));
    EXPECT_EQ(s.main->countForFetchRequest(FetchRequest(QStringLiteral("Phone"))), 0);
    EXPECT_EQ(s.main->countForFetchRequest(FetchRequest(QStringLiteral("Person"))), 0);
}

// Every name finds its own value, whatever the others hash to, through the table's growth; a name the table
// lacks, and a name that only begins like one it holds, find nothing.
TEST(StoreModel, NamesFindTheirOwnPositionsThroughGrowthAndLikeNames)
{
    // Fills the table with 304 names, each mapped to its position: name0 to name299 at 0 to 299,
    // then a at 300, é at 301, emails at 302 and emailsX at 303.
    NameIndex<int> index;
    QStringList names;
    for (int i = 0; i < 300; ++i)
        names << QStringLiteral("name%1").arg(i);
    names << QStringLiteral("a") << QStringLiteral("é") << QStringLiteral("emails") << QStringLiteral("emailsX");
    for (int i = 0; i < names.size(); ++i)
        index.insert(names.at(i), i);
    // The fallback -1 is outside the stored range 0 to 303, so a failed lookup cannot pass for a
    // hit.
    for (int i = 0; i < names.size(); ++i)
        EXPECT_EQ(index.value(names.at(i), -1), i) << names.at(i).toStdString();
    // Covers one number past the last, beginnings of a stored name, a longer form of one, and a
    // null string.
    for (const QString &missing : {QStringLiteral("name300"), QStringLiteral("email"), QStringLiteral("emailsXY"),
                                   QStringLiteral("e"), QString()})
        EXPECT_EQ(index.value(missing, -1), -1) << missing.toStdString();
    // A name added again takes its new value.
    index.insert(QStringLiteral("emails"), 7);
    EXPECT_EQ(index.value(QStringLiteral("emails"), -1), 7);
    // The view covers six characters of a longer buffer with no terminator after them. The lookup
    // must go by length and find emails with 7, not emailsX with 303.
    EXPECT_EQ(index.value(QStringView(u"emailsX").left(6), -1), 7);
    NameIndex<int> empty;
    // A table that was never filled must return the caller's fallback. It is -2 here, to tell it
    // from the -1 used above.
    EXPECT_EQ(empty.value(QStringLiteral("emails"), -2), -2);
}
