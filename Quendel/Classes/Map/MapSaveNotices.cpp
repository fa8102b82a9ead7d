/*
 * Turns each save of one managed object context into narrower notices about addresses, contacts
 * and places. The constructor subscribes to the context's will-save and did-save notifications,
 * and the two handlers split the work. willSave reads the pending changes from the context itself,
 * while didSave reads the record lists carried by the notification. The link between them is
 * m_updatedAddresses, which the first handler fills and the second empties, so the handlers must
 * run in that order within a save.
 */
#include "Classes/Map/MapSaveNotices.h"

#include "QuendelKit/Entities/Location.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/PersonAddress.h"

#include "platform/store/ManagedObjectContext.h"
#include "platform/store/StoreNotifications.h"

#include <cmath>

using platform::core::Notification;
using platform::core::NotificationCenter;
using platform::store::ManagedObject;
using platform::store::ManagedObjectContext;

namespace {
QVariantMap keyed(const QString &group)
{
    return {{QStringLiteral("Key"), group}};
}
} // namespace

MapSaveNotices::MapSaveNotices(std::shared_ptr<ManagedObjectContext> mainContext) : m_context(mainContext)
{
    ManagedObjectContext *context = mainContext.get();
    // Both callbacks capture a bare this, so the object has to stay at the same address for as
    // long as these observers are registered.
    m_observers.emplace_back(platform::store::ManagedObjectContextWillSaveNotification, context,
                             [this](const Notification &) { willSave(); });
    m_observers.emplace_back(platform::store::ManagedObjectContextDidSaveNotification, context,
                             [this](const Notification &n) { didSave(n); });
}

MapSaveNotices::~MapSaveNotices() = default;

void MapSaveNotices::willSave()
{
    // The context is held only weakly, so a save notice that arrives after its owner has let go
    // ends here.
    const std::shared_ptr<ManagedObjectContext> context = m_context.lock();
    if (!context)
        return;
    NotificationCenter &center = NotificationCenter::defaultCenter();
    const auto announce = [&](const QList<ManagedObject *> &objects, const QString &group) {
        for (ManagedObject *object : objects) {
            if (auto *address = dynamic_cast<PersonAddress *>(object))
                center.post(PersonAddressDidSaveNotification, address, keyed(group));
        }
    };
    announce(context->insertedObjects(), platform::store::InsertedObjectsKey);
    announce(context->deletedObjects(), platform::store::DeletedObjectsKey);
    static const QStringList textKeys = {QStringLiteral("street"), QStringLiteral("city"), QStringLiteral("state"),
                                         QStringLiteral("zip"), QStringLiteral("country")};
    for (ManagedObject *object : context->updatedObjects()) {
        // A contact is finished with in this branch whether or not its name changed, so the
        // address tests below see only other records.
        if (auto *person = dynamic_cast<Person *>(object)) {
            // The map lists addresses under their contact's name.
            if (person->changedKeys().contains(QStringLiteral("displayName")))
                center.post(PersonDisplayNameChangedNotification, person, keyed(platform::store::UpdatedObjectsKey));
            continue;
        }
        auto *address = dynamic_cast<PersonAddress *>(object);
        if (!address)
            continue;
        const QStringList changed = address->changedKeys();
        // Changed text wins over a changed position: an address with a new city and a new latitude
        // is only collected here, and no position notice goes out for it. The list keeps each
        // address once, even if willSave runs again before didSave has emptied it.
        if (std::any_of(textKeys.begin(), textKeys.end(), [&](const QString &key) { return changed.contains(key); })) {
            if (!m_updatedAddresses.contains(address))
                m_updatedAddresses << address;
            continue;
        }
        if (changed.contains(QStringLiteral("latitude")) || changed.contains(QStringLiteral("longitude"))) {
            // Both coordinates must lie away from zero, so latitude 0.0005 with longitude 13.4 is
            // not a real position. Such an address is still announced when its geocode status is
            // 2.
            const bool realPosition = std::fabs(address->latitude()) > 0.001 && std::fabs(address->longitude()) > 0.001;
            if (realPosition || address->geocodeStatus() == 2)
                center.post(PersonAddressDidSaveNotification, address, keyed(platform::store::UpdatedObjectsKey));
        }
    }
}

void MapSaveNotices::didSave(const Notification &notification)
{
    NotificationCenter &center = NotificationCenter::defaultCenter();
    for (const QString &group : {platform::store::InsertedObjectsKey, platform::store::UpdatedObjectsKey,
                                 platform::store::DeletedObjectsKey}) {
        const auto objects = notification.userInfo.value(group).value<ManagedObject::ObjectList>();
        for (ManagedObject *object : objects) {
            // Places are announced for all three groups, but addresses are picked up here only
            // when inserted. Updated addresses come from the list collected before the save, which
            // holds just those whose text changed.
            if (auto *place = dynamic_cast<Location *>(object))
                center.post(LocationDidSaveNotification, place, keyed(group));
            else if (group == platform::store::InsertedObjectsKey && dynamic_cast<PersonAddress *>(object))
                center.post(PersonAddressGeocodeOnLoadNotification, object);
        }
    }
    // The member is emptied before the first post, so an observer that starts another save from
    // its callback fills a fresh list instead of changing the one being walked.
    const QList<PersonAddress *> updated = std::exchange(m_updatedAddresses, {});
    for (PersonAddress *address : updated)
        center.post(PersonAddressGeocodeOnLoadNotification, address);
}
