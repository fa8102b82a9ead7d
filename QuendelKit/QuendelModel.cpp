/*
 * Builds the store's object model in code: entities with attributes, relationships, inverses and
 * delete rules, plus the factory that makes the object for each record. create() registers the
 * value transformers, then runs one add function per group of entities on a fresh model.
 * Destinations and inverses are given as text, so both ends of a relationship, often in different
 * functions, have to be changed together. Factories set through setEntityClassFactory() sit in one
 * table under a mutex and are read while a model is built, so they must be installed before
 * create() runs.
 */
#include "QuendelKit/QuendelModel.h"

#include "QuendelKit/Entities/AllEntities.h"

#include "QuendelKit/Infra/QDLog.h"

#include "platform/core/KeyedArchive.h"

#include <QHash>
#include <QMutex>

using platform::store::AttributeDescription;
using platform::store::AttributeType;
using platform::store::DeleteRule;
using platform::store::EntityDescription;
using platform::store::ManagedObject;
using platform::store::ManagedObjectModel;
using platform::store::RelationshipDescription;

namespace {

// Guards the table below. installedFactories() takes no lock itself, so its callers hold this
// mutex for as long as they use the reference or an iterator into it.
QMutex g_factoryMutex;
QHash<QString, EntityDescription::Factory> &installedFactories()
{
    // Built at the first call, so it does not depend on the order in which globals of other source
    // files are initialised.
    static QHash<QString, EntityDescription::Factory> factories;
    return factories;
}

// The factory keeps no hold on the object it makes: whoever calls it receives a raw pointer from
// new. T needs a default constructor and must derive from ManagedObject, otherwise the cast does
// not compile.
template <typename T> EntityDescription::Factory factoryOf()
{
    return [] { return static_cast<ManagedObject *>(new T); };
}

// Returns a copy made while the lock is still held, so a later setEntityClassFactory() cannot
// change the factory already handed out.
EntityDescription::Factory installedOr(const QString &entityName, EntityDescription::Factory fallback)
{
    QMutexLocker lock(&g_factoryMutex);
    const auto it = installedFactories().constFind(entityName);
    return it != installedFactories().cend() ? *it : fallback;
}

// Stores transformable values as keyed archives and reads them back. It has no state, so one
// registered instance can serve all attributes that name it.
class KeyedArchiveValueTransformer final : public platform::store::ValueTransformer
{
public:
    // A failed archive comes out as empty bytes, which reverseTransformedValue() later reads as no
    // value. A caller that has to notice the failure needs checkedTransformedValue().
    QByteArray transformedValue(const QVariant &value) const override
    {
        return checkedTransformedValue(value, nullptr).value_or(QByteArray());
    }

    std::optional<QByteArray> checkedTransformedValue(const QVariant &value,
                                                      platform::core::QDError *error) const override
    {
        // A local error is used because the caller's pointer may be null, as it is from
        // transformedValue(); the failure must be detected and logged in that case too.
        platform::core::QDError why;
        QByteArray archived = platform::core::KeyedArchive::archive(value, &why);
        if (why) {
            QDLogError(QStringLiteral("QuendelModel: a transformable value cannot be archived: %1").arg(why.toString()));
            platform::core::setError(error, why);
            return std::nullopt;
        }
        return archived;
    }

    QVariant reverseTransformedValue(const QByteArray &data) const override
    {
        // Empty bytes mean that no value was stored. Returning here keeps them away from the
        // unarchiver, so an absent value does not log an error.
        if (data.isEmpty())
            return {};
        platform::core::QDError error;
        const std::optional<QVariant> value = platform::core::KeyedArchive::unarchive(data, &error);
        // Unreadable bytes give an invalid QVariant, the same result as an absent value. Only the
        // log tells the two apart.
        if (!value) {
            QDLogError(
                QStringLiteral("QuendelModel: a stored transformable value cannot be read: %1").arg(error.toString()));
            return {};
        }
        return *value;
    }
};

// Registers both transformers the model names. With call_once, a second thread that enters
// create() waits until the registration is complete instead of going on with half of it.
void registerArchiveTransformer()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // A transformer already registered under this name is kept, so one installed before the
        // first create() takes precedence. The same holds for the notification transformer.
        if (!platform::store::ValueTransformer::valueTransformer(QuendelModel::ArchiveTransformerName))
            platform::store::ValueTransformer::setValueTransformer(QuendelModel::ArchiveTransformerName,
                                                                   std::make_shared<KeyedArchiveValueTransformer>());
        if (!platform::store::ValueTransformer::valueTransformer(NotificationTransformer::TransformerName))
            platform::store::ValueTransformer::setValueTransformer(NotificationTransformer::TransformerName,
                                                                   std::make_shared<NotificationTransformer>());
    });
}

AttributeDescription attribute(const char *name, AttributeType type, QVariant defaultValue = {})
{
    AttributeDescription description;
    description.name = QString::fromLatin1(name);
    description.type = type;
    description.defaultValue = std::move(defaultValue);
    if (type == AttributeType::Transformable)
        description.valueTransformerName = QuendelModel::ArchiveTransformerName;
    return description;
}

// The inverse is the name of the relationship on the destination that points back. For example,
// "personinfo" on Person has the inverse "person", and "person" on PersonInfo has the inverse
// "personinfo". The rule says what happens to the destination when the record holding this
// relationship is deleted: Nullify only clears the link, Cascade deletes the destination too. The
// names are not checked here.
RelationshipDescription toOne(const char *name, const char *destination, const char *inverse,
                              DeleteRule rule = DeleteRule::Nullify)
{
    RelationshipDescription description;
    description.name = QString::fromLatin1(name);
    description.destinationEntityName = QString::fromLatin1(destination);
    description.inverseName = QString::fromLatin1(inverse);
    description.toMany = false;
    description.deleteRule = rule;
    return description;
}

// Each end states its own side, so the pair decides the kind: "emails" is to-many and its inverse
// "person" to-one, while "privategroup" and "members" are both to-many, which makes a many-to-many
// link.
RelationshipDescription toMany(const char *name, const char *destination, const char *inverse,
                               DeleteRule rule = DeleteRule::Nullify)
{
    RelationshipDescription description = toOne(name, destination, inverse, rule);
    description.toMany = true;
    return description;
}

// Short names that keep the attribute tables below readable; the unnamed namespace confines them
// to this source.
constexpr AttributeType String = AttributeType::String;
constexpr AttributeType Date = AttributeType::Date;
constexpr AttributeType Boolean = AttributeType::Boolean;
constexpr AttributeType Int16 = AttributeType::Integer16;
constexpr AttributeType Int32 = AttributeType::Integer32;
constexpr AttributeType Int64 = AttributeType::Integer64;
constexpr AttributeType Double = AttributeType::Double;
constexpr AttributeType Decimal = AttributeType::Decimal;
constexpr AttributeType Binary = AttributeType::Binary;
constexpr AttributeType Transformable = AttributeType::Transformable;

// The five attributes of every record that carries an identity across devices.
EntityDescription &withBase(EntityDescription &entity)
{
    AttributeDescription cloudKitID = attribute("cloudKitID", String);
    cloudKitID.indexed = true; // records are looked up by their cloud identity on every download
    entity.addAttribute(cloudKitID);
    entity.addAttribute(attribute("cloudKitFields", Binary));
    // The other Boolean attributes of the model default to false; this one has no default, and
    // neither have the other four base attributes.
    entity.addAttribute(attribute("cloudKitRemotelyDeleted", Boolean));
    entity.addAttribute(attribute("createdAt", Date));
    entity.addAttribute(attribute("modifiedAt", Date));
    return entity;
}

// The entity name, not the C++ class, is the key for an installed factory; T is only the fallback.
// The add functions finish one entity before adding the next, so the returned reference is not
// used after a later addition.
template <typename T> EntityDescription &addEntity(ManagedObjectModel &model, const char *name)
{
    const QString entityName = QString::fromLatin1(name);
    return withBase(model.addEntity(EntityDescription(entityName, installedOr(entityName, factoryOf<T>()))));
}

// Suits texts with neither a default nor an index. A text needing either is described on its own,
// as "objectCloudID" is in the outgoing queue.
void addStrings(EntityDescription &entity, std::initializer_list<const char *> names)
{
    for (const char *name : names)
        entity.addAttribute(attribute(name, String));
}

// Adds the contact, the centre of the model. Its relationships name entities that the later add
// functions create, which works because a destination is only text at this point. Renaming a
// relationship here also means changing the inverse in the destination's description.
void addPerson(ManagedObjectModel &model)
{
    EntityDescription &e = addEntity<Person>(model, "Person");
    addStrings(e, {"firstName", "lastName", "prefixName", "suffixName", "companyName", "compositeName", "displayName",
                   "normalizedDisplayName", "normalizedSectionLetter", "sectionLetter", "normalizedCompanyName",
                   "notesField", "guid"});
    e.addAttribute(attribute("isContactPrivate", Boolean, false));
    e.addAttribute(attribute("localIdentifier", String));
    e.addAttribute(attribute("privateImage", Transformable));
    e.addAttribute(attribute("recordAddedDate", Date));
    e.addAttribute(attribute("recordModifiedDate", Date));
    e.addAttribute(attribute("flags", Int64, 0));
    e.addAttribute(attribute("personFlags", Int64, 0));

    // A contact owns everything recorded about it: deleting it takes its details and journal along.
    e.addRelationship(toOne("personinfo", "PersonInfo", "person", DeleteRule::Cascade));
    // The destination is the entity name "Images", although the class behind it is PersonImage.
    e.addRelationship(toOne("fullimage", "Images", "person", DeleteRule::Cascade));
    // The cascade runs one way. The "person" end on the details keeps the default Nullify, so
    // deleting a single e-mail address leaves the contact alone.
    e.addRelationship(toMany("emails", "Emails", "person", DeleteRule::Cascade));
    e.addRelationship(toMany("phones", "Phones", "person", DeleteRule::Cascade));
    e.addRelationship(toMany("addresses", "PersonAddress", "person", DeleteRule::Cascade));
    e.addRelationship(toMany("websites", "PersonWebsite", "person", DeleteRule::Cascade));
    e.addRelationship(toMany("personDates", "PersonDate", "person", DeleteRule::Cascade));
    e.addRelationship(toMany("socialLinks", "PersonSocial", "person", DeleteRule::Cascade));
    e.addRelationship(toMany("relationships", "PersonRelationships", "person", DeleteRule::Cascade));
    e.addRelationship(toMany("userfields", "UserFields", "person", DeleteRule::Cascade));
    e.addRelationship(toMany("logs", "Log", "person", DeleteRule::Cascade));
    e.addRelationship(toMany("todos", "ToDo", "person", DeleteRule::Cascade));
    // Includes files that also hang on a log entry or a to-do. Of the three owners an attachment
    // can have, only the contact deletes it.
    e.addRelationship(toMany("attachments", "FileAttachments", "person", DeleteRule::Cascade));
    // Many-to-many with Nullify at both ends: deleting a contact takes it out of its groups, and
    // deleting a group leaves its members in place.
    e.addRelationship(toMany("privategroup", "PrivateGroups", "members"));
    // Inverse of the to-do's second contact reference, so a deleted contact leaves no dangling reference.
    // A to-many whose inverse is to-one never reaches a cloud record.
    e.addRelationship(toMany("completedtodos", "ToDo", "completedperson"));
}

// Adds the records that belong to one contact. Each points back through "person", and the inverse
// must match the name used in addPerson(), for example "personDates" for PersonDate.
void addContactDetails(ManagedObjectModel &model)
{
    {
        EntityDescription &e = addEntity<PersonInfo>(model, "PersonInfo");
        addStrings(e, {"middleName", "nickname", "jobDescription", "normalizedJobDescription", "departmentName",
                       "phoneticFirstName", "phoneticMiddleName", "phoneticLastName", "previousFamilyName"});
        e.addAttribute(attribute("birthday", Date));
        // Both ends are to-one, so a contact has at most one PersonInfo and a PersonInfo at most
        // one contact.
        e.addRelationship(toOne("person", "Person", "personinfo"));
    }
    {
        EntityDescription &e = addEntity<Emails>(model, "Emails");
        addStrings(e, {"emailAddress", "label", "localIdentifier"});
        e.addRelationship(toOne("person", "Person", "emails"));
    }
    {
        EntityDescription &e = addEntity<Phones>(model, "Phones");
        addStrings(e, {"phoneNumber", "label", "localIdentifier"});
        e.addRelationship(toOne("person", "Person", "phones"));
    }
    {
        EntityDescription &e = addEntity<PersonWebsite>(model, "PersonWebsite");
        addStrings(e, {"websiteURL", "websiteLabel", "localIdentifier"});
        e.addRelationship(toOne("person", "Person", "websites"));
    }
    {
        EntityDescription &e = addEntity<PersonAddress>(model, "PersonAddress");
        addStrings(e, {"addressLabel", "street", "city", "state", "zip", "country", "countryCode", "addressString",
                       "normalizedAddressString", "contactAddress", "localIdentifier"});
        // The defaults 0.0 and 0.0 are also the coordinates of a real point, so these two values
        // alone do not show whether a position was ever set.
        e.addAttribute(attribute("latitude", Double, 0.0));
        e.addAttribute(attribute("longitude", Double, 0.0));
        e.addAttribute(attribute("geocodeStatus", Int16, 0));
        e.addRelationship(toOne("person", "Person", "addresses"));
    }
    {
        EntityDescription &e = addEntity<PersonDate>(model, "PersonDate");
        e.addAttribute(attribute("dateLabel", String));
        e.addAttribute(attribute("dateValue", Date));
        e.addAttribute(attribute("localIdentifier", String));
        e.addRelationship(toOne("person", "Person", "personDates"));
    }
    {
        EntityDescription &e = addEntity<PersonSocial>(model, "PersonSocial");
        addStrings(e, {"serviceName", "socialURL", "userIdentifier", "userName", "localIdentifier"});
        e.addAttribute(attribute("serviceType", Int32, 0));
        e.addRelationship(toOne("person", "Person", "socialLinks"));
    }
    {
        EntityDescription &e = addEntity<PersonRelationships>(model, "PersonRelationships");
        // relatedIPersonGUID is plain text, not a relationship: it has no inverse, and no delete
        // rule clears it when a contact goes.
        addStrings(e, {"relationshipLabel", "relatedName", "relatedIPersonGUID", "localIdentifier"});
        e.addRelationship(toOne("person", "Person", "relationships"));
    }
    {
        // Here the entity name and the class differ. Relationships and setEntityClassFactory()
        // have to use "Images", not "PersonImage".
        EntityDescription &e = addEntity<PersonImage>(model, "Images");
        e.addAttribute(attribute("fullImageFileName", String));
        e.addAttribute(attribute("fullImage", Transformable));
        e.addRelationship(toOne("person", "Person", "fullimage"));
        // Several images may refer to one attachment. Both ends use Nullify, so deleting either
        // record only cuts the link.
        e.addRelationship(toOne("fileattachment", "FileAttachments", "personimages"));
    }
}

// Adds log entries, to-dos and the records around them. Voice notes, alerts and calendar links go
// with the record that owns them, while titles and locations are shared between records and
// therefore only lose the link.
void addJournal(ManagedObjectModel &model)
{
    {
        EntityDescription &e = addEntity<Log>(model, "Log");
        e.addAttribute(attribute("logDate", Date));
        e.addAttribute(attribute("logNote", String));
        // Transformable values pass through KeyedArchiveValueTransformer, so only what
        // KeyedArchive can archive may be put here; anything else ends in a logged error.
        e.addAttribute(attribute("attributedLogNote", Transformable));
        e.addAttribute(attribute("logProperties", Transformable));
        e.addAttribute(attribute("logSectionPeriod", String));
        e.addAttribute(attribute("sectionKey", String));
        e.addAttribute(attribute("isMultiLog", Boolean, false));
        e.addAttribute(attribute("logFlags", Int64, 0));
        e.addRelationship(toOne("person", "Person", "logs"));
        e.addRelationship(toOne("title", "LogTitle", "log"));
        e.addRelationship(toOne("logLocation", "Location", "logFromLocation"));
        // A voice note can be reached from a log entry and from a to-do, and both ends cascade:
        // deleting either one deletes the note.
        e.addRelationship(toOne("logvoice", "VoiceNote", "log", DeleteRule::Cascade));
        // Inverse of the attachment's log reference; the files stay with their contact when the log goes.
        e.addRelationship(toMany("attachments", "FileAttachments", "log"));
    }
    {
        EntityDescription &e = addEntity<LogTitle>(model, "LogTitle");
        addStrings(e, {"title", "normalizedTitle"});
        e.addAttribute(attribute("displayOrder", Int32, 0));
        // Deleting a title leaves its log entries in place, without a title.
        e.addRelationship(toMany("log", "Log", "title"));
    }
    {
        // Has the same attributes as LogTitle but is a separate entity, so a text used for both
        // logs and to-dos exists as two records, and changing one does not touch the other.
        EntityDescription &e = addEntity<ToDoTitle>(model, "ToDoTitle");
        addStrings(e, {"title", "normalizedTitle"});
        e.addAttribute(attribute("displayOrder", Int32, 0));
        e.addRelationship(toMany("todo", "ToDo", "todotitle"));
    }
    {
        EntityDescription &e = addEntity<ToDo>(model, "ToDo");
        addStrings(e, {"todoNote", "todoSectionTitle", "sectionKey"});
        e.addAttribute(attribute("attributedToDoNote", Transformable));
        e.addAttribute(attribute("todoProperties", Transformable));
        e.addAttribute(attribute("todoRepeatInterval", Transformable));
        e.addAttribute(attribute("todoStartDate", Date));
        e.addAttribute(attribute("todoEndDate", Date));
        e.addAttribute(attribute("todoCompletedDate", Date));
        e.addAttribute(attribute("todoStatus", Int16, 0));
        e.addAttribute(attribute("isCalendarEventSet", Boolean, false));
        e.addAttribute(attribute("isFullDay", Boolean, false));
        e.addAttribute(attribute("isMultiTodo", Boolean, false));
        e.addAttribute(attribute("todoAction", Int32, 0));
        e.addAttribute(attribute("todoFlags", Int64, 0));
        e.addAttribute(attribute("todoPriority", Int16, 0));
        e.addRelationship(toOne("person", "Person", "todos"));
        e.addRelationship(toOne("completedperson", "Person", "completedtodos"));
        e.addRelationship(toOne("todotitle", "ToDoTitle", "todo"));
        e.addRelationship(toOne("todoLocation", "Location", "todoFromLocation"));
        e.addRelationship(toOne("calendarLink", "ToDoCalendarLink", "todo", DeleteRule::Cascade));
        e.addRelationship(toOne("todovoice", "VoiceNote", "todo", DeleteRule::Cascade));
        e.addRelationship(toMany("alert", "ToDoAlert", "todo", DeleteRule::Cascade));
        // Default Nullify, as for log entries: the files outlast the to-do.
        e.addRelationship(toMany("attachments", "FileAttachments", "todo"));
    }
    {
        EntityDescription &e = addEntity<ToDoAlert>(model, "ToDoAlert");
        e.addAttribute(attribute("alertInterval", Transformable));
        AttributeDescription notification = attribute("localNotification", Transformable);
        // attribute() has already put the keyed archive here. The name must be replaced before the
        // description is added, and registerArchiveTransformer() registers this second transformer
        // as well.
        notification.valueTransformerName = NotificationTransformer::TransformerName;
        e.addAttribute(notification);
        e.addAttribute(attribute("alertIdentifier", String));
        e.addAttribute(attribute("alertStatus", Int16, 0));
        e.addRelationship(toOne("todo", "ToDo", "alert"));
    }
    {
        EntityDescription &e = addEntity<ToDoCalendarLink>(model, "ToDoCalendarLink");
        addStrings(e, {"calendarIdentifier", "calendarUUID", "ekCalendarID", "calendarTitle"});
        e.addAttribute(attribute("calendarEndDate", Date));
        e.addAttribute(attribute("calendarType", Int16, 0));
        e.addAttribute(attribute("isLinkOn", Boolean, false));
        e.addRelationship(toOne("todo", "ToDo", "calendarLink"));
    }
    {
        EntityDescription &e = addEntity<FileAttachments>(model, "FileAttachments");
        addStrings(e, {"fileName", "fileRenamedName", "fileNameNormalized", "fileExtension", "fileExternalURL",
                       "fileNote", "folderName"});
        // 64 bits wide, because a value above 2,147,483,647 would not fit an Integer32.
        e.addAttribute(attribute("fileSize", Int64, 0));
        e.addAttribute(attribute("fileStatus", Int16, 0));
        e.addAttribute(attribute("fileType", Int16, 0));
        e.addAttribute(attribute("fileProperties", Transformable));
        e.addAttribute(attribute("fileThumbnailData", Transformable));
        e.addRelationship(toOne("person", "Person", "attachments"));
        e.addRelationship(toOne("log", "Log", "attachments"));
        e.addRelationship(toOne("todo", "ToDo", "attachments"));
        e.addRelationship(toMany("personimages", "Images", "fileattachment"));
    }
    {
        EntityDescription &e = addEntity<Location>(model, "Location");
        addStrings(e, {"locationName", "locationAddress", "normalizedLocationName", "normalizedLocationAddress"});
        e.addAttribute(attribute("latitude", Double, 0.0));
        e.addAttribute(attribute("longitude", Double, 0.0));
        e.addAttribute(attribute("displayOrder", Int32, 0));
        // Logs and to-dos share locations. Each needs its own relationship here, since an inverse
        // belongs to exactly one relationship. Deleting a location only clears the references to
        // it.
        e.addRelationship(toMany("logFromLocation", "Log", "logLocation"));
        e.addRelationship(toMany("todoFromLocation", "ToDo", "todoLocation"));
    }
    {
        // The application owns the class; without its factory the records are plain entity-base objects.
        EntityDescription &e = withBase(model.addEntity(
            EntityDescription(QStringLiteral("VoiceNote"),
                              installedOr(QStringLiteral("VoiceNote"), factoryOf<NSManagedObjectQDBase>()))));
        // Binary, not Transformable, so attribute() sets no transformer and the bytes are not
        // wrapped in a keyed archive.
        e.addAttribute(attribute("voiceData", Binary));
        e.addAttribute(attribute("voiceFileName", String));
        e.addAttribute(attribute("duration", Double, 0.0));
        e.addRelationship(toOne("log", "Log", "logvoice"));
        e.addRelationship(toOne("todo", "ToDo", "todovoice"));
    }
}

// FormFields describes a custom field and UserFields holds one contact's value for it. A value
// hangs on both its contact and its field, and both cascade, so it goes as soon as either is
// deleted.
void addCustomFields(ManagedObjectModel &model)
{
    {
        EntityDescription &e = addEntity<FormFields>(model, "FormFields");
        addStrings(e, {"formFieldName", "formFieldDefaultValue", "formFieldProperty"});
        e.addAttribute(attribute("formFieldDisplayOrder", Int32, 0));
        e.addAttribute(attribute("isAlwaysVisible", Boolean, false));
        // A field owns its list choices, its currency default and every contact's value of it.
        e.addRelationship(toOne("fieldtype", "FormFieldType", "formfield"));
        e.addRelationship(toMany("fieldslist", "FormFieldsList", "targetfield", DeleteRule::Cascade));
        // A second link to the same entity as "fieldslist": that one holds all choices, this one
        // points at the default among them. Deleting the default choice clears this reference and
        // leaves the field in place.
        e.addRelationship(toOne("listdefault", "FormFieldsList", "targetdefault"));
        e.addRelationship(toOne("currencydefault", "CurrencyData", "formfield", DeleteRule::Cascade));
        e.addRelationship(toMany("userfields", "UserFields", "formfield", DeleteRule::Cascade));
    }
    {
        EntityDescription &e = addEntity<FormFieldType>(model, "FormFieldType");
        e.addAttribute(attribute("fieldTypeName", String));
        e.addRelationship(toMany("formfield", "FormFields", "fieldtype"));
    }
    {
        EntityDescription &e = addEntity<FormFieldsList>(model, "FormFieldsList");
        addStrings(e, {"title", "fieldListAlternateValue"});
        e.addAttribute(attribute("fieldListData", Binary));
        e.addAttribute(attribute("fieldsListDisplayOrder", Int32, 0));
        e.addRelationship(toOne("targetfield", "FormFields", "fieldslist"));
        e.addRelationship(toOne("targetdefault", "FormFields", "listdefault"));
        // Deleting a choice does not delete the values that picked it; they only lose their
        // "listvalue".
        e.addRelationship(toMany("userfield", "UserFields", "listvalue"));
    }
    {
        EntityDescription &e = addEntity<UserFields>(model, "UserFields");
        addStrings(e, {"fieldValue", "normalizedFieldValue", "noteField"});
        // A value can sit in the text, in this date, in a list choice or in a currency record. The
        // model does not enforce that only one of them is filled.
        e.addAttribute(attribute("dateValue", Date));
        e.addRelationship(toOne("person", "Person", "userfields"));
        e.addRelationship(toOne("formfield", "FormFields", "userfields"));
        e.addRelationship(toOne("listvalue", "FormFieldsList", "userfield"));
        e.addRelationship(toOne("currencyvalue", "CurrencyData", "userfield", DeleteRule::Cascade));
    }
    {
        EntityDescription &e = addEntity<CurrencyData>(model, "CurrencyData");
        // No default is given, so an amount that was never entered is not described as 0.
        e.addAttribute(attribute("currencyValue", Decimal));
        addStrings(e, {"currencyCode", "localeIdentifier"});
        // The same entity serves as a field's default amount and as a contact's amount, with one
        // inverse for each use. Either owner cascades to it.
        e.addRelationship(toOne("formfield", "FormFields", "currencydefault"));
        e.addRelationship(toOne("userfield", "UserFields", "currencyvalue"));
    }
}

void addGroupsAndTemplates(ManagedObjectModel &model)
{
    {
        EntityDescription &e = addEntity<PrivateGroups>(model, "PrivateGroups");
        e.addAttribute(attribute("groupName", String));
        e.addAttribute(attribute("groupDisplayOrder", Int32, 0));
        e.addRelationship(toMany("members", "Person", "privategroup"));
    }
    {
        // Stands alone: it has no relationships, so no delete rule reaches it from another entity.
        EntityDescription &e = addEntity<EmailTemplate>(model, "EmailTemplate");
        e.addAttribute(attribute("templateName", String));
        e.addAttribute(attribute("displayOrder", Int32, 0));
        e.addAttribute(attribute("templateProperties", Transformable));
    }
}

// Goes round addEntity(), so these rows get no base attributes, and a factory installed under this
// name is not consulted.
void addOutgoingQueue(ManagedObjectModel &model)
{
    // The outgoing queue is local bookkeeping: no identity, no time stamps, never a cloud record.
    EntityDescription &e =
        model.addEntity(EntityDescription(QStringLiteral("QDCloudProcessItem"), factoryOf<QDCloudProcessItem>()));
    // Every answer of the cloud looks its rows up by record name, and every upload by status: without an
    // index each look-up reads the whole queue, which grows with every save until it is pruned.
    e.addAttribute(attribute("objectTableName", String));
    // A row refers to its record by text only. With no relationship between them, deleting the
    // record neither removes nor changes the row.
    AttributeDescription cloudID = attribute("objectCloudID", String);
    cloudID.indexed = true;
    e.addAttribute(cloudID);
    e.addAttribute(attribute("objectLocalURL", String));
    e.addAttribute(attribute("operationType", Int16, 0));
    AttributeDescription status = attribute("operationStatus", Int16, 0);
    status.indexed = true;
    e.addAttribute(status);
    e.addAttribute(attribute("properties", Binary));
    e.addAttribute(attribute("operationErrorDetails", Transformable));
    e.addAttribute(attribute("dateCreated", Date));
    e.addAttribute(attribute("dateCompleted", Date));
}

} // namespace

// Each call builds a separate model with the factories installed at that moment; a factory
// installed later takes effect only in models built after it.
std::shared_ptr<ManagedObjectModel> QuendelModel::create()
{
    // Comes first because the attributes refer to their transformers by name, and both must be
    // registered by the time anyone uses the model.
    registerArchiveTransformer();
    auto model = std::make_shared<ManagedObjectModel>(ModelName, ModelVersion);
    addPerson(*model);
    addContactDetails(*model);
    addJournal(*model);
    addCustomFields(*model);
    addGroupsAndTemplates(*model);
    addOutgoingQueue(*model);
    return model;
}

// Replaces an earlier factory of the same name. An empty factory removes the entry, so the next
// model uses the built-in class again. A name that matches no entity is stored without any message
// and has no effect.
void QuendelModel::setEntityClassFactory(const QString &entityName, EntityDescription::Factory factory)
{
    QMutexLocker lock(&g_factoryMutex);
    if (factory)
        installedFactories().insert(entityName, std::move(factory));
    else
        installedFactories().remove(entityName);
}
