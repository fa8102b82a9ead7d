/*
 * Checks how local objects become cloud records and how received records are applied back to
 * objects. On the sending side an object is saved, then turned into a full record, or into an
 * update that builds on the system fields archived when it was uploaded. On the receiving side a
 * fill sets identity and attributes first, and a second step links objects by looking up the
 * record names in the references. That order matters, because a reference resolves only once its
 * target carries its identity. Tests of sending mostly use the fixture's context and tests of
 * receiving use other.
 */
#include "CloudRecordFixture.h"

#include "platform/core/KeyedArchive.h"

#include <QScopeGuard>

using namespace quendel::test;
using platform::cloud::FieldValue;
using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::cloud::Reference;
using platform::cloud::ReferenceList;
using platform::store::ManagedObject;
using CR = NSManagedObjectQDBaseCloudRecord;
using MO = ManagedObjectCloudKit;

namespace {

// Serves both as the relationship name on Person and as the name of the record field. Its inverse
// is members on PrivateGroups, so changing either side shows up on the other.
const QString PrivateGroupKey = QStringLiteral("privategroup");

// Builds a record as if it had come from the server: in the private zone and with a change tag,
// which a later test looks for in the archived system fields. It starts without any fields, and a
// field that is absent can count as cleared, so a test has to set whatever should survive.
Record receivedRecord(const QString &type, const QString &name)
{
    Record record(type, RecordID(name, CloudRecordTest::privateZone()));
    record.setRecordChangeTag(QStringLiteral("server-3"));
    return record;
}

// Refers to the object by record name alone, without a zone, which is the form the sending side
// writes. Reading cloudKitID does not assign one, so the object must already have its identity.
Reference ref(const NSManagedObjectQDBase *object)
{
    return Reference(RecordID(object->cloudKitID()));
}

} // namespace

// ---- Relationship fields ----

TEST_F(CloudRecordTest, LogGetsReferenceFieldsAndNoFieldForItsKeptOutAttributes)
{
    auto *person = insert<Person>();
    auto *title = insert<LogTitle>();
    auto *place = insert<Location>();
    auto *log = insert<Log>();
    log->setValue(QStringLiteral("logNote"), QStringLiteral("Met at the fair"));
    // Both kept-out attributes get a value here, so that their absence from the record cannot be
    // put down to their being empty.
    log->setValue(QStringLiteral("logProperties"), QVariantMap{{QStringLiteral("k"), 1}});
    log->setValue(QStringLiteral("attributedLogNote"), QStringLiteral("styled"));
    log->setRelatedObject(QStringLiteral("person"), person);
    log->setRelatedObject(QStringLiteral("title"), title);
    log->setRelatedObject(QStringLiteral("logLocation"), place);
    save(context);

    const Record record = CR::recordToInsert(log, privateZone());
    EXPECT_EQ(record.recordType(), QStringLiteral("Log"));
    EXPECT_EQ(record.recordID(), RecordID(log->cloudKitID(), privateZone()));
    EXPECT_EQ(record.value(QStringLiteral("logNote")).toString(), QStringLiteral("Met at the fair"));
    // All three to-one relationships must give the same kind of field. The ASSERT on the kind
    // comes before toReference is used, so a field of another kind ends the test there.
    for (const auto &[key, target] : {std::pair<QString, NSManagedObjectQDBase *>{QStringLiteral("person"), person},
                                      {QStringLiteral("title"), title},
                                      {QStringLiteral("logLocation"), place}}) {
        SCOPED_TRACE(key.toStdString());
        const FieldValue field = record.value(key);
        ASSERT_EQ(field.kind(), FieldValue::Kind::Reference);
        // The record name alone, no zone, and no cascade on the server.
        EXPECT_EQ(field.toReference(), Reference(RecordID(target->cloudKitID()), Reference::Action::None));
        EXPECT_FALSE(field.toReference().recordID().hasZone());
    }
    EXPECT_FALSE(record.hasField(QStringLiteral("logvoice"))); // empty to-one
    EXPECT_FALSE(record.hasField(QStringLiteral("logProperties")));
    EXPECT_FALSE(record.hasField(QStringLiteral("attributedLogNote")));
}

TEST_F(CloudRecordTest, PersonWritesOnlyItsManyToManyGroupsAmongToManyRelationships)
{
    auto *person = insert<Person>();
    person->setValue(QStringLiteral("localIdentifier"), QStringLiteral("AB:123"));
    auto *email = insert<Emails>();
    // Linking from the email and the log fills the contact's to-many side through the inverse. The
    // loop below therefore checks relationships that do hold objects, not just empty ones.
    email->setRelatedObject(QStringLiteral("person"), person);
    auto *log = insert<Log>();
    log->setRelatedObject(QStringLiteral("person"), person);
    auto *group = insert<PrivateGroups>();
    auto *unsavedGroupMember = insert<PrivateGroups>();
    person->addRelatedObject(PrivateGroupKey, group);
    save(context);
    person->addRelatedObject(PrivateGroupKey, unsavedGroupMember);
    unsavedGroupMember->setPrimitiveValue(QStringLiteral("cloudKitID"), QVariant()); // a group without identity

    const Record record = CR::recordToInsert(person, privateZone());
    // Walks the model instead of a fixed list, so a to-many relationship added to Person later is
    // checked as well. If a new one also has a to-many inverse, it does get a field and needs its
    // own exception here.
    for (const auto &relationship : person->entity()->relationships()) {
        if (relationship.name == PrivateGroupKey || !relationship.toMany)
            continue;
        EXPECT_FALSE(record.hasField(relationship.name)) << relationship.name.toStdString();
    }
    EXPECT_FALSE(record.hasField(QStringLiteral("localIdentifier")));
    // Only related records that have an identity are listed.
    EXPECT_EQ(record.value(PrivateGroupKey).toReferenceList(), ReferenceList{ref(group)});

    // The group's side lists the contact the same way.
    const Record groupRecord = CR::recordToInsert(group, privateZone());
    EXPECT_EQ(groupRecord.value(QStringLiteral("members")).toReferenceList(), ReferenceList{ref(person)});
}

TEST_F(CloudRecordTest, ContactWithoutGroupsHasNoGroupFieldAndLosingTheLastGroupRemovesIt)
{
    auto *person = insert<Person>();
    auto *group = insert<PrivateGroups>();
    save(context);
    // With no groups the field is left out altogether; it is not written as an empty list.
    EXPECT_FALSE(CR::recordToInsert(person, privateZone()).hasField(PrivateGroupKey));

    person->addRelatedObject(PrivateGroupKey, group);
    save(context);
    // An update can be built only on archived system fields. Without this step recordToUpdate
    // would return a null record and the checks below would have nothing to look at.
    markUploaded(person);
    person->removeRelatedObject(PrivateGroupKey, group);
    save(context);

    const Record update = CR::recordToUpdate(person, {PrivateGroupKey});
    ASSERT_FALSE(update.isNull());
    EXPECT_FALSE(update.hasField(PrivateGroupKey));
    // A removal is a key that is listed as changed but has no value. Both checks are needed, since
    // hasField is also false for a key that was simply ignored. modifiedAt is there although the
    // caller did not name it.
    EXPECT_EQ(update.changedKeys(), (QStringList{QStringLiteral("modifiedAt"), PrivateGroupKey}));
}

TEST_F(CloudRecordTest, RelatedRecordWithoutIdentityGetsOneWhenReferencedAndKeepsIt)
{
    // A record copied into a new store keeps an empty identity until something asks for one.
    auto copied = openDevice(QStringLiteral("Copy.sqlite"), otherCoordinator);
    // The context gets its name before anything is inserted, which leaves the title with an empty
    // identity even after the save. The assertion below confirms that starting point.
    copied->setName(NSManagedObjectQDBase::MigrateStoreDestinationContextName);
    auto *title = insert<LogTitle>(copied);
    auto *log = insert<Log>(copied);
    log->setRelatedObject(QStringLiteral("title"), title);
    save(copied);
    ASSERT_TRUE(title->cloudKitID().isEmpty());

    // Asking for the reference has a side effect: a target without an identity is given one, made
    // of its entity name, a dot and a further part, and that name is stored on the target.
    const std::optional<Reference> first = MO::referenceForRelationshipKey(log, QStringLiteral("title"));
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->recordID().recordName().startsWith(QStringLiteral("LogTitle.")));
    EXPECT_EQ(title->cloudKitID(), first->recordID().recordName());
    // Given without a change notice: the title is not made an unsaved change by it.
    EXPECT_FALSE(title->hasChanges());
    // The second call must find the stored name. If each call made a new one, two references to
    // the same title would point to two different records.
    const std::optional<Reference> second = MO::referenceForRelationshipKey(log, QStringLiteral("title"));
    EXPECT_EQ(second, first);
    // An empty to-one gives no reference at all, so callers have to test the optional before using
    // it.
    EXPECT_FALSE(MO::referenceForRelationshipKey(log, QStringLiteral("logLocation")).has_value());
}

// The rule behind the table: a to-one relationship has a field, and a to-many has one only when
// its inverse is to-many too. A one-to-many link is thus written once, from its to-one side:
// Log.person carries it and Person.logs does not.
TEST_F(CloudRecordTest, RelationshipRuleTable)
{
    struct Case
    {
        const char *entity;
        const char *relationship;
        bool hasField;
    };
    const Case cases[] = {
        {"Log", "person", true},            // to-one, inverse to-many
        {"Person", "personinfo", true},     // to-one, inverse to-one
        {"ToDo", "completedperson", true},  // to-one
        {"Person", "privategroup", true},   // to-many, inverse to-many
        {"PrivateGroups", "members", true}, // to-many, inverse to-many
        {"Person", "logs", false},          // to-many, inverse to-one
        {"ToDo", "alert", false},           // to-many, inverse to-one
        {"Location", "logFromLocation", false},
        {"FormFields", "userfields", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.relationship);
        const auto *entity = model->entity(QString::fromLatin1(c.entity));
        // Stops at a name the model does not know, before the pointer is dereferenced below. An
        // ASSERT leaves the whole test, so the cases after it do not run either.
        ASSERT_NE(entity, nullptr);
        const auto *relationship = entity->relationship(QString::fromLatin1(c.relationship));
        ASSERT_NE(relationship, nullptr);
        EXPECT_EQ(MO::relationshipHasField(*entity, *relationship), c.hasField);
    }
}

// ---- Update records ----

TEST_F(CloudRecordTest, UpdateCarriesExactlyTheChangedKeysAndModifiedAtOnTheArchivedSystemFields)
{
    auto *log = insert<Log>();
    log->setValue(QStringLiteral("logNote"), QStringLiteral("first"));
    // Set but not named in the update call below, so it must not appear in the update although it
    // holds a value.
    log->setValue(QStringLiteral("logFlags"), 4);
    save(context);
    markUploaded(log, QStringLiteral("tag-41"));
    save(context);
    // Moves the clock between the two saves, so that the modification time of the second save
    // differs from that of the first.
    clock->advanceSeconds(60);
    log->setValue(QStringLiteral("logNote"), QStringLiteral("second"));
    save(context);

    // The caller names one key and the update carries two, because modifiedAt is added by the call
    // itself. Identity and change tag come from the archive made at upload; the server uses the
    // tag to tell whether the record has changed since then.
    const Record update = CR::recordToUpdate(log, {QStringLiteral("logNote")});
    ASSERT_FALSE(update.isNull());
    EXPECT_EQ(update.recordID(), RecordID(log->cloudKitID(), privateZone()));
    EXPECT_EQ(update.recordChangeTag(), QStringLiteral("tag-41"));
    EXPECT_EQ(update.changedKeys(), (QStringList{QStringLiteral("logNote"), QStringLiteral("modifiedAt")}));
    // allKeys lists the fields that hold a value. It equals changedKeys here because nothing was
    // emptied; after a removal the two lists differ.
    EXPECT_EQ(update.allKeys(), update.changedKeys());
    EXPECT_EQ(update.value(QStringLiteral("logNote")).toString(), QStringLiteral("second"));
    EXPECT_EQ(update.value(QStringLiteral("modifiedAt")).toDate(), log->modifiedAt());
}

TEST_F(CloudRecordTest, UpdateRemovesEmptiedValuesAndLeavesOutWhatNeverIsAField)
{
    auto *todo = insert<ToDo>();
    auto *title = insert<ToDoTitle>();
    todo->setValue(QStringLiteral("todoNote"), QStringLiteral("call back"));
    todo->setRelatedObject(QStringLiteral("todotitle"), title);
    save(context);
    markUploaded(todo);
    todo->setValue(QStringLiteral("todoNote"), QVariant());
    todo->setRelatedObject(QStringLiteral("todotitle"), nullptr);
    // Given a value so that it is a real change. It still has to stay out of the update, because
    // this attribute is never a field.
    todo->setValue(QStringLiteral("todoProperties"), QVariantMap{{QStringLiteral("x"), 1}});
    save(context);

    // Eight keys go in and two of them come out, with modifiedAt added. The other six are dropped
    // without an error: among them noSuchKey, which the model does not have, and alert, a to-many
    // relationship whose inverse is to-one.
    const Record update = CR::recordToUpdate(todo, {QStringLiteral("todoNote"), QStringLiteral("todotitle"),
                                                    QStringLiteral("todoProperties"), QStringLiteral("cloudKitFields"),
                                                    QStringLiteral("cloudKitID"), QStringLiteral("timeNow"),
                                                    QStringLiteral("noSuchKey"), QStringLiteral("alert")});
    ASSERT_FALSE(update.isNull());
    // An emptied note and an emptied to-one reach the server as removed fields.
    EXPECT_EQ(update.changedKeys(),
              (QStringList{QStringLiteral("modifiedAt"), QStringLiteral("todoNote"), QStringLiteral("todotitle")}));
    EXPECT_FALSE(update.hasField(QStringLiteral("todoNote")));
    EXPECT_FALSE(update.hasField(QStringLiteral("todotitle")));
}

// Before the first upload there are no archived system fields to build on, so both entry points
// answer with a null record instead of a partial one. Callers must check isNull and send such an
// object with recordToInsert.
TEST_F(CloudRecordTest, UpdateOfANeverUploadedRecordIsNull)
{
    auto *log = insert<Log>();
    save(context);
    EXPECT_TRUE(CR::recordToUpdate(log, {QStringLiteral("logNote")}).isNull());
    EXPECT_TRUE(MO::ckRecordFromRecordFieldsWithChangesKeys(log, {QStringLiteral("logNote")}).isNull());
}

// ---- System fields on the object ----

TEST_F(CloudRecordTest, SystemFieldsArchiveRoundTripsThroughTheObject)
{
    auto *person = insert<Person>();
    save(context);
    Record uploaded(QStringLiteral("Person"), RecordID(person->cloudKitID(), privateZone()));
    uploaded.setRecordChangeTag(QStringLiteral("c-9"));
    // The archive holds the record type, the ID and the change tag, but no field values. This
    // value is here to show that it is gone from the rebuilt record.
    uploaded.setValue(QStringLiteral("firstName"), QStringLiteral("not archived"));
    MO::updateObjectWithCKRecordEncodedFields(person, uploaded);
    // Stored as a tracked change, so the engine's save writes it.
    EXPECT_TRUE(person->hasChangedKey(QStringLiteral("cloudKitFields")));
    // The object is read back through another coordinator below, which sees only what has reached
    // the store.
    save(context);

    platform::store::ContextPtr fresh = openDevice(QStringLiteral("A.sqlite"), otherCoordinator);
    auto *reread = dynamic_cast<Person *>(fresh->objectWithID(person->objectID()));
    ASSERT_NE(reread, nullptr);
    const Record rebuilt = MO::ckRecordFromEncodedFields(reread);
    EXPECT_EQ(rebuilt.recordType(), QStringLiteral("Person"));
    EXPECT_EQ(rebuilt.recordID(), uploaded.recordID());
    EXPECT_EQ(rebuilt.recordChangeTag(), QStringLiteral("c-9"));
    // A rebuilt record has to start without fields. Values left over from the last upload would
    // otherwise travel with the next update although nobody changed them.
    EXPECT_TRUE(rebuilt.allKeys().isEmpty());
}

// System fields that cannot be read count the same as none at all: no record is rebuilt and no
// update is made, even for a valid key.
TEST_F(CloudRecordTest, DamagedSystemFieldsGiveNoRecord)
{
    auto *log = insert<Log>();
    save(context);
    struct Case
    {
        const char *name;
        QByteArray data;
    };
    // The cases fail at different depths: bytes that are no archive, a real archive cut to its
    // first 12 bytes, and an intact archive with other content. The first passes its length of 9
    // explicitly, because the data begins with a zero byte at which a plain C string would end.
    const Case cases[] = {
        {"garbage", QByteArray("\x00\x01garbage", 9)},
        {"truncated archive",
         Record(QStringLiteral("Log"), RecordID(QStringLiteral("Log.1"))).encodeSystemFields().left(12)},
        {"other archive",
         platform::core::KeyedArchive::archive(QVariantMap{{QStringLiteral("changedKeys"), QStringList()}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log->setCloudKitFields(c.data);
        EXPECT_TRUE(MO::ckRecordFromEncodedFields(log).isNull());
        EXPECT_TRUE(CR::recordToUpdate(log, {QStringLiteral("logNote")}).isNull());
    }
}

// ---- Filling and resolving references ----

TEST_F(CloudRecordTest, FillTakesIdentityAndAttributesAndIgnoresForeignFields)
{
    Record record = receivedRecord(QStringLiteral("Phones"), QStringLiteral("Phones.ABC"));
    record.setValue(QStringLiteral("phoneNumber"), QStringLiteral("+44 20 7946 0000"));
    record.setValue(QStringLiteral("label"), QStringLiteral("work"));
    // A field the model does not know is passed over without an error, so a device with a newer
    // model can add fields and this one can still read the record.
    record.setValue(QStringLiteral("newerDeviceField"), QStringLiteral("ignored"));
    // A value of the wrong type is dropped, not converted, so createdAt stays unset below.
    record.setValue(QStringLiteral("createdAt"), QStringLiteral("a string where a date belongs"));
    // This flag belongs to the device. A received field of the same name must not set it.
    record.setValue(QStringLiteral("cloudKitRemotelyDeleted"), 1);
    auto *phone = insert<Phones>(other);
    CR::fillManagedObjectWithCKRecord(phone, record);

    EXPECT_EQ(phone->cloudKitID(), QStringLiteral("Phones.ABC"));
    EXPECT_EQ(phone->value(QStringLiteral("phoneNumber")).toString(), QStringLiteral("+44 20 7946 0000"));
    EXPECT_EQ(phone->value(QStringLiteral("label")).toString(), QStringLiteral("work"));
    EXPECT_FALSE(phone->value(QStringLiteral("createdAt")).toDateTime().isValid());
    EXPECT_FALSE(phone->cloudKitRemotelyDeleted());
    const Record archived = MO::ckRecordFromEncodedFields(phone);
    EXPECT_EQ(archived.recordID(), record.recordID());
    EXPECT_EQ(archived.recordChangeTag(), QStringLiteral("server-3"));
    // Saved last, because createdAt is a save stamp and the check above needs it as the fill left
    // it.
    save(other);
}

// A field missing from a whole received record was cleared by its sender; one missing from a record fetched
// with chosen keys says nothing. A field this device changed and has not sent keeps its value either way, and
// the save stamps and the kept-out attributes are never cleared.
TEST_F(CloudRecordTest, AWholeRecordClearsWhatItLacksExceptUnsentChangesAndStamps)
{
    struct Case
    {
        const char *what;
        bool complete;
        // Keys changed on this device and not sent yet. They win over the clearing: in the third
        // case the company becomes empty while the note stays.
        QStringList keepLocal;
        const char *company; // after the fill; the record carries none
        const char *note;
    };
    const Case cases[] = {
        {"a whole record", true, {}, "", ""},
        {"a record of chosen keys", false, {}, "Acme", "met at the fair"},
        {"a whole record, the note not sent yet", true, {QStringLiteral("notesField")}, "", "met at the fair"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with a new contact holding the same local values, so nothing cleared in
        // one case carries over to the next.
        auto *person = insert<Person>(other);
        person->setFirstName(QStringLiteral("Ada"));
        person->setCompanyName(QStringLiteral("Acme"));
        person->setNotesField(QStringLiteral("met at the fair"));
        const QDateTime created(QDate(2025, 1, 2), QTime(3, 4, 5), Qt::UTC);
        person->setCreatedAt(created);
        Record record = receivedRecord(QStringLiteral("Person"), QStringLiteral("Person.ABC"));
        record.setValue(QStringLiteral("firstName"), QStringLiteral("Augusta"));
        NSManagedObjectQDBaseCloudRecord::FillOptions options;
        options.complete = c.complete;
        options.keepLocal = c.keepLocal;
        CR::fillManagedObjectWithCKRecord(person, record, options);
        EXPECT_EQ(person->firstName(), QStringLiteral("Augusta"));
        EXPECT_EQ(person->companyName(), QString::fromLatin1(c.company));
        EXPECT_EQ(person->notesField(), QString::fromLatin1(c.note));
        // The record has no createdAt, so even a whole record must leave this stamp as it was.
        EXPECT_EQ(person->createdAt(), created);
        EXPECT_EQ(person->cloudKitID(), QStringLiteral("Person.ABC"));
    }
}

TEST_F(CloudRecordTest, ValuesDerivedByAnEntitySetterWinOverReceivedDerivedFields)
{
    // An entity whose setter derives one attribute from another: the derived value is made from the
    // received part, whatever order the fields come in.
    CloudRecordHooks hooks;
    // The hook handles middleName by writing its lower-case form to another attribute, and returns
    // false for every other key to leave it to the normal path. It does not store middleName
    // itself, yet the check below expects Augusta there, so the fill does that.
    hooks.setReceivedAttribute = [](NSManagedObjectQDBase &object, const QString &key, const QVariant &value) {
        if (key != QLatin1String("middleName"))
            return false;
        object.setValue(QStringLiteral("normalizedJobDescription"), value.toString().toLower());
        return true;
    };
    // Hooks are registered per entity and outlive this test, so the earlier ones are kept and put
    // back. The guard does this on every way out of the test; where there were none, empty hooks
    // are set.
    const std::shared_ptr<const CloudRecordHooks> previous = CR::hooksForEntity(QStringLiteral("PersonInfo"));
    CR::setHooksForEntity(QStringLiteral("PersonInfo"), hooks);
    const auto restore = qScopeGuard(
        [&] { CR::setHooksForEntity(QStringLiteral("PersonInfo"), previous ? *previous : CloudRecordHooks()); });

    Record record = receivedRecord(QStringLiteral("PersonInfo"), QStringLiteral("PersonInfo.I1"));
    record.setValue(QStringLiteral("middleName"), QStringLiteral("Augusta"));
    // By name this field sorts after middleName. A fill that simply applied the fields in that
    // order would write the derived augusta first and then cover it with stale.
    record.setValue(QStringLiteral("normalizedJobDescription"), QStringLiteral("stale"));
    record.setValue(QStringLiteral("nickname"), QStringLiteral("Ada"));
    auto *info = insert<PersonInfo>(other);
    CR::fillManagedObjectWithCKRecord(info, record);
    EXPECT_EQ(info->value(QStringLiteral("middleName")).toString(), QStringLiteral("Augusta"));
    EXPECT_EQ(info->value(QStringLiteral("normalizedJobDescription")).toString(), QStringLiteral("augusta"));
    EXPECT_EQ(info->value(QStringLiteral("nickname")).toString(), QStringLiteral("Ada"));
}

TEST_F(CloudRecordTest, ReferenceResolutionFollowsTheRules)
{
    auto *person = insert<Person>(other);
    auto *oldPerson = insert<Person>(other);
    auto *log = insert<Log>(other);
    auto *title = insert<LogTitle>(other);
    auto *groupA = insert<PrivateGroups>(other);
    auto *groupB = insert<PrivateGroups>(other);
    auto *groupC = insert<PrivateGroups>(other);
    log->setRelatedObject(QStringLiteral("person"), oldPerson);
    log->setRelatedObject(QStringLiteral("title"), title);
    // References are looked up by record name, so the objects are saved with their identities
    // before any record refers to them.
    save(other);

    // A reference resolves to the named record; a missing field empties the relationship; an unknown name
    // (a record deleted here, say) lets go of what was there, so that this device does not keep a value that
    // no other device has; a name of the wrong entity resolves to nothing.
    Record logRecord = receivedRecord(QStringLiteral("Log"), log->cloudKitID());
    logRecord.setValue(QStringLiteral("person"), ref(person));
    logRecord.setValue(QStringLiteral("logLocation"), Reference(RecordID(QStringLiteral("Location.UNKNOWN"))));
    // The name exists but belongs to a group, not to the entity that logvoice points to.
    // Resolution has to check the entity as well as the name.
    logRecord.setValue(QStringLiteral("logvoice"), ref(groupA));
    MO::updateObjectWithReferencesFromRecord(log, logRecord);
    EXPECT_EQ(log->relatedObject(QStringLiteral("person")), person);
    EXPECT_EQ(log->relatedObject(QStringLiteral("title")), nullptr);
    EXPECT_EQ(log->relatedObject(QStringLiteral("logLocation")), nullptr);
    EXPECT_EQ(log->relatedObject(QStringLiteral("logvoice")), nullptr);

    // A copy that differs in one field, so the change seen below comes from the unknown person
    // name alone.
    Record unknown = logRecord;
    unknown.setValue(QStringLiteral("person"), Reference(RecordID(QStringLiteral("Person.NOT-HERE"))));
    MO::updateObjectWithReferencesFromRecord(log, unknown);
    EXPECT_EQ(log->relatedObject(QStringLiteral("person")), nullptr);
    // Letting go cuts the link only; the contact that was linked before still exists.
    EXPECT_FALSE(oldPerson->isDeleted());

    // A list keeps every name that resolves, in order, and skips the names that do not (a record that has
    // not arrived yet must not cost the group its later members).
    const QString members = QStringLiteral("members");
    auto *third = insert<Person>(other);
    save(other);
    Record groupRecord = receivedRecord(QStringLiteral("PrivateGroups"), groupA->cloudKitID());
    groupRecord.setValue(members,
                         ReferenceList{ref(person), Reference(RecordID(QStringLiteral("Person.GONE"))), ref(oldPerson)});
    MO::updateObjectWithReferencesFromRecord(groupA, groupRecord);
    EXPECT_EQ(groupA->relatedObjects(members), (ManagedObject::ObjectList{person, oldPerson}));
    // The list replaces the members and does not add to them. Of the three names only third
    // resolves to a contact, so person and oldPerson leave the group.
    groupRecord.setValue(members,
                         ReferenceList{Reference(RecordID(QStringLiteral("Person.GONE"))), ref(third), ref(log)});
    MO::updateObjectWithReferencesFromRecord(groupA, groupRecord);
    EXPECT_EQ(groupA->relatedObjects(members), ManagedObject::ObjectList{third})
        << "a missing member and a record of another entity are skipped";

    groupRecord.setValue(members, ReferenceList{ref(third), ref(oldPerson)});
    MO::updateObjectWithReferencesFromRecord(groupA, groupRecord);
    QList<ManagedObject *> held = groupA->relatedObjects(members);
    // Compared as sets, because this step is about who belongs to the group and not about the
    // order.
    EXPECT_EQ(QSet<ManagedObject *>(held.cbegin(), held.cend()), (QSet<ManagedObject *>{third, oldPerson}));
    EXPECT_TRUE(oldPerson->relatedObjects(PrivateGroupKey).contains(groupA));

    // The same set of names in another order changes nothing.
    save(other);
    // The save above clears earlier changes, so hasChanges reports on this call alone. A mere
    // reordering must not leave the group with an unsaved change.
    groupRecord.setValue(members, ReferenceList{ref(oldPerson), ref(third)});
    MO::updateObjectWithReferencesFromRecord(groupA, groupRecord);
    EXPECT_FALSE(groupA->hasChanges());

    // A contact's own list of groups travels too, but a membership is what the group's list says: two
    // devices' concurrent changes may leave the two lists disagreeing, and every device must read one.
    Record personRecord = receivedRecord(QStringLiteral("Person"), person->cloudKitID());
    // After the steps above this contact is in no group. Its own record names two that do exist,
    // and still neither link is made, because only a group's members list decides.
    personRecord.setValue(PrivateGroupKey, ReferenceList{ref(groupB), ref(groupC)});
    MO::updateObjectWithReferencesFromRecord(person, personRecord);
    EXPECT_TRUE(person->relatedObjects(PrivateGroupKey).isEmpty());
    EXPECT_FALSE(groupB->relatedObjects(members).contains(person));

    // A relationship changed here and not sent yet keeps its local value.
    MO::updateObjectWithReferencesFromRecord(groupA, receivedRecord(QStringLiteral("PrivateGroups"), groupA->cloudKitID()),
                                             MO::UnresolvedReference::LetGo, nullptr, {members});
    EXPECT_EQ(groupA->relatedObjects(members).size(), 2);

    // A missing list field empties the relationship; to-many relationships without a to-many inverse are left
    // to the other side.
    Record bare = receivedRecord(QStringLiteral("Person"), person->cloudKitID());
    auto *log2 = insert<Log>(other);
    log2->setRelatedObject(QStringLiteral("person"), person);
    // The record says nothing about logs, yet log2 stays linked: that link is carried by the
    // person field of the log's record.
    MO::updateObjectWithReferencesFromRecord(person, bare);
    EXPECT_TRUE(person->relatedObjects(QStringLiteral("logs")).contains(log2));
    // The same kind of record as in the keep-local step, this time without the protected key, so
    // the group does lose its members.
    MO::updateObjectWithReferencesFromRecord(groupA, receivedRecord(QStringLiteral("PrivateGroups"), groupA->cloudKitID()));
    EXPECT_TRUE(groupA->relatedObjects(members).isEmpty());
}

TEST_F(CloudRecordTest, ReceivedContactNamesAreMadeFromItsPartsOnceItsFurtherFieldsAreLinked)
{
    Record personRecord = receivedRecord(QStringLiteral("Person"), QStringLiteral("Person.N1"));
    personRecord.setValue(QStringLiteral("firstName"), QStringLiteral("Ada"));
    personRecord.setValue(QStringLiteral("lastName"), QStringLiteral("Lovelace"));
    personRecord.setValue(QStringLiteral("displayName"), QStringLiteral("stale name"));
    // The two records point at each other by name, one from each end of the one-to-one
    // relationship, so neither can be linked before both objects exist with their identities.
    personRecord.setValue(QStringLiteral("personinfo"), Reference(RecordID(QStringLiteral("PersonInfo.N2"))));
    Record infoRecord = receivedRecord(QStringLiteral("PersonInfo"), QStringLiteral("PersonInfo.N2"));
    infoRecord.setValue(QStringLiteral("middleName"), QStringLiteral("Augusta"));
    infoRecord.setValue(QStringLiteral("person"), Reference(RecordID(QStringLiteral("Person.N1"))));

    auto *person = insert<Person>(other);
    auto *info = insert<PersonInfo>(other);
    person->fillManagedObjectWithCKRecord(personRecord);
    info->fillManagedObjectWithCKRecord(infoRecord);
    // The fill alone already turns down the received name. The middle name cannot be part of the
    // result yet, as it is held by the PersonInfo object, which is not linked at this point.
    EXPECT_NE(person->displayName(), QStringLiteral("stale name"));
    MO::updateObjectWithReferencesFromRecord(person, personRecord);
    MO::updateObjectWithReferencesFromRecord(info, infoRecord);

    EXPECT_EQ(person->personinfo(), info);
    // Linking has to make the name again; otherwise it would keep the form it got from the fill,
    // without Augusta.
    EXPECT_TRUE(person->displayName().contains(QStringLiteral("Augusta")));
    EXPECT_EQ(person->displayName(), person->makeDisplayName());
    save(other);
}

// The sorting name and the section a contact is listed under are made from its received fields too: the record
// carries the copies made on the device that last wrote them, which a merge of two devices' edits of different
// fields (one clears the names, the other changes the company) leaves stale.
TEST_F(CloudRecordTest, AReceivedContactsSortingNameAndSectionAreMadeFromItsFieldsNotTaken)
{
    struct Case {
        const char *name;
        const char *first, *last, *company;
        // The values expected after the fill. The section is the first letter of the shown name,
        // not of the last name: Ada Lovelace is listed under A.
        const char *shown, *section;
    };
    for (const Case &c : {Case{"no names: the company", "", "", "Zeta Works", "Zeta Works", "Z"},
                          Case{"a last name", "", "Babbage", "Zeta Works", "Babbage", "B"},
                          Case{"both names", "Ada", "Lovelace", "", "Ada Lovelace", "A"}}) {
        SCOPED_TRACE(c.name);
        Record record = receivedRecord(QStringLiteral("Person"), QStringLiteral("Person.S1"));
        // Empty parts are left off the record, so they arrive as absent fields and not as empty
        // strings.
        for (const auto &[key, value] : {std::pair{"firstName", c.first}, std::pair{"lastName", c.last},
                                         std::pair{"companyName", c.company}})
            if (*value)
                record.setValue(QString::fromLatin1(key), QString::fromUtf8(value));
        // The shown name itself may well be right: the device that wrote it last had it right.
        record.setValue(QStringLiteral("displayName"), QString::fromUtf8(c.shown));
        // Neither stale value fits any of the cases. In the third one L would suit the last name,
        // but the section has to be A, so a copied value is noticed there too.
        record.setValue(QStringLiteral("normalizedDisplayName"), QStringLiteral("last a2"));
        record.setValue(QStringLiteral("normalizedSectionLetter"), QStringLiteral("L"));
        auto *person = insert<Person>(other);
        // Only the fill runs here and no references are resolved, so the sorting name and the
        // section must be right after this step.
        person->fillManagedObjectWithCKRecord(record);
        EXPECT_EQ(person->displayName(), QString::fromUtf8(c.shown));
        EXPECT_EQ(person->normalizedSectionLetter(), QString::fromUtf8(c.section));
        EXPECT_NE(person->normalizedDisplayName(), QStringLiteral("last a2"));
        // Every case uses the same record name, so the contact is deleted before the next one is
        // filled.
        other->deleteObject(person);
    }
}
