/*
 * Checks the generic copy between managed objects and cloud records, together with the context and
 * model helpers around it. One group builds records with recordToInsert and recordToUpdate and
 * fills objects back from records, on the main queue and on a private one. The rest asks which
 * keys an entity wants from the cloud and whether a URI still leads to an object. Order matters in
 * the fill tests: objects are filled first and linked by reference afterwards, and an update is
 * built from system fields that an earlier fill or markUploaded archived on the object.
 */
#include "CloudRecordFixture.h"

#include "QuendelKit/Entities/ManagedObjectContextCloudKit.h"

using namespace quendel::test;
using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::cloud::Reference;
using platform::store::AttributeDescription;
using platform::store::AttributeType;
using platform::store::EntityDescription;
using platform::store::ManagedObjectContext;
using platform::store::ManagedObjectModel;
using CR = NSManagedObjectQDBaseCloudRecord;
using MO = ManagedObjectCloudKit;

namespace {

AttributeDescription attribute(const char *name, AttributeType type, bool transient = false)
{
    AttributeDescription description;
    description.name = QString::fromLatin1(name);
    description.type = type;
    description.transient = transient;
    return description;
}

} // namespace

TEST_F(CloudRecordTest, TransientAttributesNeverBecomeFields)
{
    // The test builds a model of its own, because it needs a transient attribute standing next to
    // the sync bookkeeping attributes and one ordinary text.
    auto notes = std::make_shared<ManagedObjectModel>(QStringLiteral("Notes"), 1);
    // The factory makes plain NSManagedObjectQDBase objects, so no subclass adds or holds back
    // fields here.
    EntityDescription entity(QStringLiteral("Note"), [] { return new NSManagedObjectQDBase(); });
    entity.addAttribute(attribute("cloudKitID", AttributeType::String));
    entity.addAttribute(attribute("cloudKitFields", AttributeType::Binary));
    entity.addAttribute(attribute("cloudKitRemotelyDeleted", AttributeType::Boolean));
    entity.addAttribute(attribute("createdAt", AttributeType::Date));
    entity.addAttribute(attribute("modifiedAt", AttributeType::Date));
    entity.addAttribute(attribute("text", AttributeType::String));
    entity.addAttribute(attribute("scratch", AttributeType::String, true));
    notes->addEntity(std::move(entity));
    auto store = std::make_shared<platform::store::StoreCoordinator>(notes);
    platform::core::QDError error;
    ASSERT_TRUE(store->addPersistentStore(platform::store::StoreType::SQLite,
                                          dir.filePath(QStringLiteral("Notes.sqlite")), {}, &error))
        << error.toString().toStdString();
    auto notesContext = ManagedObjectContext::create(ManagedObjectContext::ConcurrencyType::MainQueue);
    notesContext->setPersistentStoreCoordinator(store);

    auto *note = dynamic_cast<NSManagedObjectQDBase *>(notesContext->insertNewObject(QStringLiteral("Note")));
    ASSERT_NE(note, nullptr);
    note->setValue(QStringLiteral("text"), QStringLiteral("kept"));
    note->setValue(QStringLiteral("scratch"), QStringLiteral("on this object only"));
    note->setCloudKitRemotelyDeleted(true);
    save(notesContext);

    const Record complete = CR::recordToInsert(note, privateZone());
    // Besides `scratch`, the identifier, the archived system fields and the deletion flag set
    // above must all be missing. Both dates are present although the test never sets them.
    EXPECT_EQ(complete.allKeys(),
              (QStringList{QStringLiteral("createdAt"), QStringLiteral("modifiedAt"), QStringLiteral("text")}));
    markUploaded(note);
    // `scratch` is named as changed and still dropped, while modifiedAt joins the changed keys
    // without being asked for.
    const Record update = CR::recordToUpdate(note, {QStringLiteral("scratch"), QStringLiteral("text")});
    EXPECT_EQ(update.changedKeys(), (QStringList{QStringLiteral("modifiedAt"), QStringLiteral("text")}));

    Record incoming(QStringLiteral("Note"), RecordID(note->cloudKitID(), privateZone()));
    incoming.setValue(QStringLiteral("scratch"), QStringLiteral("from elsewhere"));
    // These bytes are no archive of system fields. Had the fill stored them, the archived fields
    // could not yield the incoming record's ID in the last check.
    incoming.setValue(QStringLiteral("cloudKitFields"), QByteArray("not ours"));
    CR::fillManagedObjectWithCKRecord(note, incoming);
    EXPECT_EQ(note->value(QStringLiteral("scratch")).toString(), QStringLiteral("on this object only"));
    EXPECT_EQ(MO::ckRecordFromEncodedFields(note).recordID(), incoming.recordID());
}

TEST_F(CloudRecordTest, PrivateQueueContextIsWorkedOnItsOwnQueue)
{
    // The cloud engine's contexts run on queues of their own and are driven from other threads.
    auto engine = ManagedObjectContext::create(ManagedObjectContext::ConcurrencyType::PrivateQueue);
    engine->setPersistentStoreCoordinator(otherCoordinator);

    Record personRecord(QStringLiteral("Person"), RecordID(QStringLiteral("Person.Q1"), privateZone()));
    personRecord.setValue(QStringLiteral("lastName"), QStringLiteral("Hopper"));
    Record logRecord(QStringLiteral("Log"), RecordID(QStringLiteral("Log.Q2"), privateZone()));
    logRecord.setValue(QStringLiteral("logNote"), QStringLiteral("compiler talk"));
    // The reference gives just the record name, without the private zone, and must still lead to
    // the person filled from Person.Q1.
    logRecord.setValue(QStringLiteral("person"), Reference(RecordID(QStringLiteral("Person.Q1"))));

    NSManagedObjectQDBase *person = nullptr;
    NSManagedObjectQDBase *log = nullptr;
    // Direct work on the context, such as inserting, reading a relation or saving, has to be
    // wrapped in performAndWait, because this thread is not the context's queue.
    engine->performAndWait([&] {
        person = engine->insertNewObject<NSManagedObjectQDBase>(QStringLiteral("Person"));
        log = engine->insertNewObject<NSManagedObjectQDBase>(QStringLiteral("Log"));
    });
    // The checks stand outside the lambda because a gtest ASSERT returns from the function it is
    // written in; inside, it would end the lambda and let the test run on with null pointers.
    ASSERT_NE(person, nullptr);
    ASSERT_NE(log, nullptr);
    // Called from this thread; each operation enters the context's queue itself.
    CR::fillManagedObjectWithCKRecord(person, personRecord);
    CR::fillManagedObjectWithCKRecord(log, logRecord);
    // Links are set in a second pass, after both fills, so the person already carries the
    // identifier that the log's reference names.
    MO::updateObjectWithReferencesFromRecord(person, personRecord);
    MO::updateObjectWithReferencesFromRecord(log, logRecord);

    bool saved = false;
    platform::store::ManagedObject *linked = nullptr;
    engine->performAndWait([&] {
        linked = log->relatedObject(QStringLiteral("person"));
        saved = engine->save();
    });
    EXPECT_EQ(linked, person);
    EXPECT_TRUE(saved);

    engine->performAndWait([&] { log->setValue(QStringLiteral("logNote"), QStringLiteral("compiler talk, part 2")); });
    const Record update = CR::recordToUpdate(log, {QStringLiteral("logNote"), QStringLiteral("person")});
    // The log was filled from a record that had no change tag, so the update built on its archived
    // system fields has none either.
    EXPECT_EQ(update.recordChangeTag(), QString());
    EXPECT_EQ(update.value(QStringLiteral("person")).toReference().recordID().recordName(),
              QStringLiteral("Person.Q1"));
    EXPECT_EQ(update.value(QStringLiteral("logNote")).toString(), QStringLiteral("compiler talk, part 2"));
    // No Team.1 object is inserted in this test; the parent on the record comes straight from the
    // third argument.
    const Record insertRecord = CR::recordToInsert(log, privateZone(), Reference(RecordID(QStringLiteral("Team.1"))));
    ASSERT_TRUE(insertRecord.parent().has_value());
    EXPECT_EQ(insertRecord.parent()->recordID().recordName(), QStringLiteral("Team.1"));
}

// The first download works out what each record sets away from the context's queue, then fills the objects on
// it: the objects must end as the fill leaves them, derived values, kept-out fields and system fields included.
TEST_F(CloudRecordTest, AFillWorkedOutAwayFromTheContextLeavesTheObjectAsTheFillDoes)
{
    Record record(QStringLiteral("Person"), RecordID(QStringLiteral("Person.P1"), privateZone()));
    record.setRecordChangeTag(QStringLiteral("tag-3"));
    record.setValue(QStringLiteral("firstName"), QStringLiteral("Grace"));
    record.setValue(QStringLiteral("lastName"), QStringLiteral("Hopper"));
    record.setValue(QStringLiteral("company"), QStringLiteral("Navy"));
    record.setValue(QStringLiteral("fieldOfANewerDevice"), QStringLiteral("ignored"));
    record.setValue(QStringLiteral("cloudKitFields"), QByteArray("never taken from a field"));
    auto *filled = insert<Person>();
    auto *prepared = insert<Person>();
    auto *preparedForAnother = insert<Person>();
    // The direct fill is the yardstick: the two prepared objects are compared with it, attribute
    // by attribute.
    CR::fillManagedObjectWithCKRecord(filled, record);
    // prepareFill takes the entity description and the record but no object, which is what lets it
    // run away from the context's queue.
    CR::fillManagedObjectWithPrepared(prepared, record, CR::prepareFill(*filled->entity(), record));
    // Worked out for another entity, it is worked out again for the object's own.
    CR::fillManagedObjectWithPrepared(preparedForAnother, record,
                                      CR::prepareFill(*model->entity(QStringLiteral("Log")), record));
    EXPECT_EQ(filled->firstName(), QStringLiteral("Grace"));
    // The record has no displayName field, so a value here must have been derived during the fill.
    EXPECT_FALSE(filled->displayName().isEmpty());
    EXPECT_EQ(MO::ckRecordFromEncodedFields(filled).recordChangeTag(), QStringLiteral("tag-3"));
    // What each new object is given for itself (its own identifier) differs whatever the fill does.
    auto *fresh = insert<Person>();
    auto *otherFresh = insert<Person>();
    for (const AttributeDescription &attribute : filled->entity()->attributes()) {
        SCOPED_TRACE(attribute.name.toStdString());
        if (fresh->value(attribute.name) != otherFresh->value(attribute.name))
            continue;
        EXPECT_EQ(prepared->value(attribute.name), filled->value(attribute.name));
        EXPECT_EQ(preparedForAnother->value(attribute.name), filled->value(attribute.name));
    }
}

TEST_F(CloudRecordTest, DesiredKeysAreTheSyncedAttributesOfTheEntity)
{
    const QStringList person = ManagedObjectContextCloudKit::ckDesiredKeysForEntity(*model->entity(Person::EntityName));
    EXPECT_TRUE(person.contains(QStringLiteral("firstName")));
    EXPECT_TRUE(person.contains(QStringLiteral("notesField")));
    // The two dates are left out here although recordToInsert does send them as fields. The last
    // two names are the ones Person itself holds back; the others belong to the sync bookkeeping.
    for (const char *left : {"cloudKitID", "cloudKitFields", "modifiedAt", "createdAt", "cloudKitRemotelyDeleted",
                             "privateImage", "localIdentifier"})
        EXPECT_FALSE(person.contains(QString::fromLatin1(left))) << left;

    // An entity that does not sync has no kept-out names of its own.
    const EntityDescription *queue = model->entity(QStringLiteral("QDCloudProcessItem"));
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(ManagedObjectContextCloudKit::ckDesiredKeysForEntity(*queue).size(), qsizetype(queue->attributes().size()));

    // A bare description is enough, with no object factory and no store, since the key list is
    // worked out from the entity's attributes.
    EntityDescription withTransient(QStringLiteral("Scratch"));
    withTransient.addAttribute(attribute("kept", AttributeType::String));
    withTransient.addAttribute(attribute("shown", AttributeType::String, true));
    EXPECT_EQ(ManagedObjectContextCloudKit::ckDesiredKeysForEntity(withTransient), QStringList{"kept"});
}

TEST_F(CloudRecordTest, AURIFindsTheRecordOnlyWhileItExistsInThatStore)
{
    auto *person = insert<Person>();
    // Saved before the URI is taken, so that a second context on the same coordinator can load the
    // object from the store.
    save(context);
    const QUrl uri = person->objectID().URIRepresentation();

    platform::store::ContextPtr fresh = mainQueueContext(coordinator);
    platform::store::ManagedObject *found = ManagedObjectContextCloudKit::objectWithURI(fresh.get(), uri);
    ASSERT_NE(found, nullptr) << "loaded from the store when not yet in the context";
    EXPECT_EQ(dynamic_cast<Person *>(found)->cloudKitID(), person->cloudKitID());
    EXPECT_EQ(ManagedObjectContextCloudKit::objectWithURI(other.get(), uri), nullptr) << "another device's store";
    // A URI naming a store that is not open gives null as well, and must not fail in some other
    // way.
    EXPECT_EQ(ManagedObjectContextCloudKit::objectWithURI(fresh.get(), QUrl(QStringLiteral("x-quendel://x/Person/p1"))),
              nullptr);

    context->deleteObject(person);
    save(context);
    // The lookup after the deletion uses a new context, because `fresh` loaded the object earlier
    // and could still answer from its own memory instead of from the store.
    platform::store::ContextPtr later = mainQueueContext(coordinator);
    EXPECT_EQ(ManagedObjectContextCloudKit::objectWithURI(later.get(), uri), nullptr);
}
