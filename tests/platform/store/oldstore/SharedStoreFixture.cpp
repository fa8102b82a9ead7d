/*
 * Gives the tests several simulated computers that share one container folder. openDevice builds a
 * Device with its own coordinator, model and main context; unless a path is passed, its store file
 * is its own too, while the container is the same for all. What one device saves lies as log files
 * under logsFolder until another device calls importLogs. Device::save and importLogs both wait
 * for publishing before they return, so a test that calls main->save directly has to wait itself.
 * contents turns a store into a plain map that can be compared with another.
 */
#include "SharedStoreFixture.h"

#include "platform/store/FetchRequest.h"
#include "platform/store/SortDescriptor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace sharedtest {

// Builds a fresh model on each call, so no two devices share one. Every relationship is declared
// on both ends, each naming the other as its inverse; renaming one end means changing the other
// with it.
std::shared_ptr<ManagedObjectModel> makeSharedModel()
{
    auto model = std::make_shared<ManagedObjectModel>(QStringLiteral("SharedModel"), 1);
    auto identity = [] {
        return AttributeDescription{.name = QStringLiteral("cloudKitID"), .type = AttributeType::String, .indexed = true};
    };
    EntityDescription person(QStringLiteral("Person"));
    person.addAttribute(identity());
    person.addAttribute({.name = QStringLiteral("name"), .type = AttributeType::String});
    person.addAttribute({.name = QStringLiteral("note"), .type = AttributeType::String});
    // The cast makes the default a 64-bit value like the attribute's type; a bare 0 would be an
    // int.
    person.addAttribute({.name = QStringLiteral("age"), .type = AttributeType::Integer64, .defaultValue = qint64(0)});
    person.addAttribute({.name = QStringLiteral("score"), .type = AttributeType::Double});
    person.addAttribute({.name = QStringLiteral("born"), .type = AttributeType::Date});
    person.addAttribute({.name = QStringLiteral("photo"), .type = AttributeType::Binary});
    person.addAttribute({.name = QStringLiteral("favourite"), .type = AttributeType::Boolean, .defaultValue = false});
    // One person has many phones and a phone has one person, so deleting the person takes its
    // phones along. Groups and members are to-many on both sides and carry no cascade.
    person.addRelationship({.name = QStringLiteral("phones"), .destinationEntityName = QStringLiteral("Phone"),
                            .inverseName = QStringLiteral("person"), .toMany = true, .deleteRule = DeleteRule::Cascade});
    person.addRelationship({.name = QStringLiteral("groups"), .destinationEntityName = QStringLiteral("Group"),
                            .inverseName = QStringLiteral("members"), .toMany = true});
    model->addEntity(std::move(person));

    EntityDescription phone(QStringLiteral("Phone"));
    phone.addAttribute(identity());
    phone.addAttribute({.name = QStringLiteral("number"), .type = AttributeType::String});
    phone.addRelationship({.name = QStringLiteral("person"), .destinationEntityName = QStringLiteral("Person"),
                           .inverseName = QStringLiteral("phones")});
    model->addEntity(std::move(phone));

    EntityDescription group(QStringLiteral("Group"));
    group.addAttribute(identity());
    group.addAttribute({.name = QStringLiteral("title"), .type = AttributeType::String});
    group.addRelationship({.name = QStringLiteral("members"), .destinationEntityName = QStringLiteral("Person"),
                           .inverseName = QStringLiteral("groups"), .toMany = true});
    model->addEntity(std::move(group));

    // Draft has no cloudKitID, so contents() skips it and recordWithIdentity cannot be used to
    // look for one.
    EntityDescription draft(QStringLiteral("Draft"));
    draft.addAttribute({.name = QStringLiteral("text"), .type = AttributeType::String});
    model->addEntity(std::move(draft));
    return model;
}

// Only puts the path together, ending in the device's id; it neither creates the folder nor checks
// that it exists.
QString SharedStoreTest::logsFolder(const QString &device) const
{
    return container() + QStringLiteral("/QuendelLogs/") + kContentName + QLatin1Char('/') + device;
}

// Without a path, the id decides the file: two calls with "devA" open the same
// devA/iCloudDatabase.sqlite under m_data. Returns null when the store cannot be added, with the
// reason going to the caller's error if one was passed.
std::unique_ptr<Device> SharedStoreTest::openDevice(const QString &id, QString path, bool rebuild, QDError *error)
{
    auto device = std::make_unique<Device>();
    device->id = id;
    if (path.isEmpty()) {
        // The folder is made only for the default path; a caller's own path needs a folder that
        // already exists.
        QDir(m_data.path()).mkpath(id);
        path = m_data.path() + QLatin1Char('/') + id + QStringLiteral("/iCloudDatabase.sqlite");
    }
    device->storePath = path;
    device->coordinator = std::make_shared<StoreCoordinator>(makeSharedModel());
    StoreOptions options;
    options.durable = false;
    options.ubiquity.contentName = kContentName;
    options.ubiquity.containerPath = container();
    options.ubiquity.deviceID = id;
    options.ubiquity.rebuildFromContent = rebuild;
    if (!device->coordinator->addPersistentStore(StoreType::SQLite, path, options, error))
        return nullptr;
    device->main = ManagedObjectContext::create(ManagedObjectContext::ConcurrencyType::MainQueue);
    device->main->setPersistentStoreCoordinator(device->coordinator);
    return device;
}

// mayFail switches off only the check on failed logs; the report comes back either way.
UbiquitousImportReport Device::importLogs(bool mayFail)
{
    // Registered before importNow so that the notification it posts reaches main, which then takes
    // in the imported changes. Tying it to this coordinator keeps another device's import out of
    // this context.
    platform::core::ScopedObserver merge(StoreDidImportUbiquitousContentChangesNotification, coordinator.get(),
                                         [this](const platform::core::Notification &notification) {
                                             main->mergeChangesFromContextDidSaveNotification(notification);
                                         });
    QDError error;
    UbiquitousImportReport report = ubiquity().importNow(false, &error);
    // An import also sends the logs that waited for the folder; they are out when it returns, as a test expects.
    ubiquity().waitForPublishing();
    // Files that are refused, such as a log cut short, count as foreignFiles rather than
    // failedLogs, so they pass here and the test checks them in the report.
    if (!mayFail)
        EXPECT_EQ(report.failedLogs, 0) << qPrintable(error.localizedDescription()) << " "
                                    << qPrintable(report.problems.join(QLatin1Char('\n')));
    return report;
}

// A failed save is recorded without ending the test; callers wrap the result in ASSERT_TRUE to
// stop there.
bool Device::save()
{
    QDError error;
    const bool ok = main->save(&error);
    EXPECT_TRUE(ok) << qPrintable(error.localizedDescription());
    // The log's file is written after the save returns; the other computers of a test look for it at once.
    ubiquity().waitForPublishing();
    return ok;
}

// Reads through a new context, so unsaved changes in main do not show. Keys look like
// "Person/p1/name". Two objects of one entity with the same identity fall on the same keys and the
// later one wins, so a duplicate does not show in the map.
std::map<QString, QString> Device::contents() const
{
    std::map<QString, QString> out;
    auto context = ManagedObjectContext::create(ManagedObjectContext::ConcurrencyType::MainQueue);
    context->setPersistentStoreCoordinator(coordinator);
    auto identityOf = [](ManagedObject *object) { return object->value(QStringLiteral("cloudKitID")).toString(); };
    for (const auto &entity : coordinator->managedObjectModel()->entities()) {
        if (!entity->attribute(QStringLiteral("cloudKitID")))
            continue;
        for (ManagedObject *object : context->executeFetchRequest(FetchRequest(entity->name()))) {
            const QString prefix = entity->name() + QLatin1Char('/') + identityOf(object) + QLatin1Char('/');
            for (const AttributeDescription &attribute : entity->attributes()) {
                const QVariant value = object->value(attribute.name);
                // "<nil>" keeps a missing value apart from an empty string. Binary goes to hex
                // because arbitrary bytes do not survive as text: the bytes 1 and 255 become
                // "01ff".
                QString text = !value.isValid() ? QStringLiteral("<nil>")
                    : attribute.type == AttributeType::Binary ? QString::fromLatin1(value.toByteArray().toHex())
                    : attribute.type == AttributeType::Date   ? value.toDateTime().toString(Qt::ISODateWithMs)
                                                              : value.toString();
                out[prefix + attribute.name] = text;
            }
            for (const RelationshipDescription &relationship : entity->relationships()) {
                QStringList identities;
                if (relationship.toMany) {
                    for (ManagedObject *other : object->relatedObjects(relationship.name))
                        identities << identityOf(other);
                } else if (ManagedObject *other = object->relatedObject(relationship.name)) {
                    identities << identityOf(other);
                }
                // Sorting makes the text independent of the order the related objects come in: g2
                // and g1 give "g1,g2". No related object gives an empty string.
                identities.sort();
                out[prefix + relationship.name] = identities.join(QLatin1Char(','));
            }
        }
    }
    return out;
}

// Leaves the new person unsaved and does not look for an existing one with the same identity.
ManagedObject *insertPerson(const ContextPtr &context, const QString &identity, const QString &name)
{
    ManagedObject *person = context->insertNewObject(QStringLiteral("Person"));
    person->setValue(QStringLiteral("cloudKitID"), identity);
    person->setValue(QStringLiteral("name"), name);
    return person;
}

// Null when nothing matches, so a caller that chains setValue must know the record is there. The
// request sets no sort order, so with duplicates a test should not count on which one it gets.
ManagedObject *recordWithIdentity(const ContextPtr &context, const QString &entity, const QString &identity)
{
    FetchRequest request(entity);
    request.setPredicate(Predicate::equal(QStringLiteral("cloudKitID"), identity));
    const auto found = context->executeFetchRequest(request);
    return found.isEmpty() ? nullptr : found.first();
}

// A file that is missing or unreadable gives the same empty result as an empty one, so check for
// emptiness before comparing two reads.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Makes missing parent folders first and replaces whatever the file held; a short write returns
// false. The file is closed on return, ready for the next reader.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace sharedtest
