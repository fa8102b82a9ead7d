/*
 * Keeps a two-level list of one entity's records, headers by section value and rows by date, and
 * tells a delegate about changes to it. A full load fetches the records and regroups them all;
 * later saves and cloud merges change single rows through the add, update and delete methods.
 * Updates and deletions are taken before a save, insertions after it, and cloud changes arrive as
 * identifiers that are resolved in the context. Single insertions use the same comparisons as the
 * full sort, because their binary search needs sorted lists. A database restore takes two steps:
 * the first lets go of the records and the context, the second adopts the new context and loads
 * again.
 */
#include "QDListDataSource.h"

#include "CoreDataControllerShared.h"

#include "QuendelKit/Entities/Person.h"

#include "platform/store/FetchRequest.h"
#include "platform/store/StoreNotifications.h"

#include <QCollator>
#include <QDateTime>

#include <algorithm>

using platform::store::ManagedObject;
using platform::store::ManagedObjectID;
using platform::store::Predicate;

namespace {

const QString PersonKey = QStringLiteral("person");
const QString FileAttachmentsEntity = QStringLiteral("FileAttachments");

// A key without a value and a typed null count as the same.
bool isNilValue(const QVariant &value)
{
    return !value.isValid() || value.isNull();
}

// Nil goes first; dates by instant, numbers by value, anything else as text.
int compareValues(const QVariant &a, const QVariant &b)
{
    const bool aNil = isNilValue(a);
    const bool bNil = isNilValue(b);
    // Two nil values tie, which leaves the decision to the stored order in compareRows.
    if (aNil || bNil)
        return aNil == bNil ? 0 : (aNil ? -1 : 1);
    // One date is enough to compare both sides as dates.
    if (a.metaType().id() == QMetaType::QDateTime || b.metaType().id() == QMetaType::QDateTime) {
        const QDateTime x = a.toDateTime();
        const QDateTime y = b.toDateTime();
        return x < y ? -1 : (y < x ? 1 : 0);
    }
    bool aNumber = false;
    bool bNumber = false;
    const double x = a.toDouble(&aNumber);
    const double y = b.toDouble(&bNumber);
    // Strings are kept out even when they read as numbers: the numbers 9 and 10 sort by value, but
    // the text "10" comes before "9".
    if (aNumber && bNumber && a.metaType().id() != QMetaType::QString && b.metaType().id() != QMetaType::QString)
        return x < y ? -1 : (y < x ? 1 : 0);
    return QString::compare(a.toString(), b.toString());
}

// Records stored earlier come first; a record not stored yet comes after every stored one.
int compareStoredOrder(const ManagedObjectID &a, const ManagedObjectID &b)
{
    // A null identifier is treated like a temporary one, so it too goes after the stored records.
    const bool aTemporary = a.isNull() || a.isTemporaryID();
    const bool bTemporary = b.isNull() || b.isTemporaryID();
    if (aTemporary != bTemporary)
        return aTemporary ? 1 : -1;
    if (aTemporary)
        return a.temporaryNumber() < b.temporaryNumber() ? -1 : (b.temporaryNumber() < a.temporaryNumber() ? 1 : 0);
    return a.primaryKey() < b.primaryKey() ? -1 : (b.primaryKey() < a.primaryKey() ? 1 : 0);
}

} // namespace

// The person's identifier is kept beside the pointer because a restore clears the pointer. The
// identifier then still marks this as one contact's list; it is null for a list without a contact.
QDListDataSource::QDListDataSource(platform::store::ContextPtr context, Person *person, const QString &entityName,
                                   const QString &sectionKey, const QString &dateKey, bool ascending)
    : m_context(std::move(context)), m_detailPerson(person),
      m_detailPersonID(person ? person->objectID() : ManagedObjectID()), m_entityName(entityName),
      m_sectionKey(sectionKey), m_dateKey(dateKey), m_ascending(ascending)
{}

QDListDataSource::~QDListDataSource()
{
    // The callbacks capture this object, so they go before anything they use.
    stopListeners();
}

// ---- Loading ----

void QDListDataSource::initializeObserver()
{
    // Any earlier observers are dropped in there first, so a repeated call does not register them
    // twice.
    startContextListeners();
    m_loaded = false;
    // Worked out once here; later fetches and matchesPredicates reuse the stored predicate.
    m_fetchPredicate = getBasePredicateForClass();
    // The fetch is synchronous, so its arrangement is there at once, empty or not.
    fetchArrangedObjects();
    if (!m_loaded) {
        m_loaded = true;
        setupListView();
    }
}

bool QDListDataSource::fetchArrangedObjects()
{
    // Cleared before anything can fail, so a missing context or a failed fetch leaves an empty
    // result and not the previous one.
    m_arranged.clear();
    m_fetchError = platform::core::QDError();
    if (!m_context)
        return false;
    platform::store::FetchRequest request(m_entityName);
    std::vector<Predicate> parts;
    if (m_fetchPredicate)
        parts.push_back(*m_fetchPredicate);
    if (m_filterPredicate)
        parts.push_back(*m_filterPredicate);
    // With both predicates a record must meet both; a single one is passed on as it is, and with
    // none the request stays unrestricted.
    if (!parts.empty())
        request.setPredicate(parts.size() == 1 ? parts.front() : Predicate::andOf(parts));
    bool ok = true;
    // The block is finished when this returns, so it may write to the locals it captured by
    // reference.
    m_context->performAndWait([&] {
        platform::core::QDError error;
        const QList<ManagedObject *> objects = m_context->executeFetchRequest(request, &error);
        if (!error.isNull()) {
            m_fetchError = error;
            ok = false;
            // Leaves only the block; the failure reaches the caller through ok and m_fetchError.
            return;
        }
        m_arranged = objects;
    });
    return ok;
}

void QDListDataSource::setupListView()
{
    QList<CommonListDataPtr> headers;
    // Maps a section value to its header's position in order of first appearance. Records with the
    // values X, Y, X give header 0 with two rows and header 1 with one.
    QHash<QString, qsizetype> indexOfValue;
    for (ManagedObject *object : std::as_const(m_arranged)) {
        const QString value = sectionValueFor(object);
        // A null value means the record has no section and is not listed; an empty one still gets
        // a section of its own.
        if (value.isNull())
            continue;
        auto found = indexOfValue.constFind(value);
        if (found == indexOfValue.cend()) {
            found = indexOfValue.insert(value, headers.size());
            headers.append(CommonListData::initWithHeaderTitle(value));
        }
        headers[*found]->children().append(CommonListData::initWithManagedObject(object));
    }
    for (const CommonListDataPtr &header : headers) {
        QList<CommonListDataPtr> &rows = header->children();
        std::stable_sort(rows.begin(), rows.end(), [this](const CommonListDataPtr &a, const CommonListDataPtr &b) {
            return compareRows(*a, *b) < 0;
        });
    }
    // Headers are sorted only after all rows are placed, because the positions in indexOfValue
    // refer to the unsorted list.
    std::stable_sort(headers.begin(), headers.end(), [this](const CommonListDataPtr &a, const CommonListDataPtr &b) {
        return compareHeaderTitles(a->headerTitle(), b->headerTitle()) < 0;
    });
    // The finished list is put in place before the delegate hears of it, so a delegate that reads
    // back at once sees the new rows.
    m_headers = headers;
    if (m_delegate)
        m_delegate->updatedSourceObjects();
}

void QDListDataSource::setPredicateAndUpdateList(std::optional<Predicate> predicate)
{
    // An empty optional lifts the filter. The base predicate is separate and stays in force.
    m_filterPredicate = std::move(predicate);
    fetchArrangedObjects();
    setupListView();
}

void QDListDataSource::rearrangeArrayController()
{
    // Renews only the flat fetch result; the headers stay as they are and the delegate is not
    // called.
    fetchArrangedObjects();
}

// ---- The outline's data source ----

qint64 QDListDataSource::numberOfChildrenOfItem(const CommonListData *item) const
{
    // No item stands for the outline's root, whose children are the headers. A row has no
    // children.
    if (!item)
        return m_headers.size();
    return item->isGroup() ? item->children().size() : 0;
}

CommonListData *QDListDataSource::childofItem(const CommonListData *item, qint64 index) const
{
    const QList<CommonListDataPtr> &list = item ? item->children() : m_headers;
    if (index < 0 || index >= list.size())
        return nullptr;
    // The pointer is borrowed: the list keeps ownership, so it is good only while the row or
    // header is held there.
    return list.at(index).get();
}

// ---- Incremental changes ----

std::optional<platform::store::Predicate> QDListDataSource::getBasePredicateForClass() const
{
    // A list without a contact has no base restriction.
    if (!m_detailPerson)
        return std::nullopt;
    return platform::store::Predicate::equal(QStringLiteral("person"), m_detailPerson);
}

void QDListDataSource::addObjectToSource(ManagedObject *object)
{
    if (!object)
        return;
    // Compared by identifier and not by pointer, so the test does not depend on m_detailPerson,
    // which a restore clears.
    if (!m_detailPersonID.isNull()) {
        const ManagedObject *person = object->relatedObject(QStringLiteral("person"));
        if (!person || person->objectID() != m_detailPersonID)
            return;
    }
    if (!isListedEntity(object))
        return;
    // A record can already be listed when it was fetched before its first save.
    for (const CommonListDataPtr &header : std::as_const(m_headers))
        for (const CommonListDataPtr &row : std::as_const(header->children()))
            if (row->dataObject() == object) {
                row->setDataObject(object);
                return;
            }
    // The same record may be listed through another object; its identifier keeps it from getting a
    // second row.
    if (indexPathForObjectID(object->objectID()))
        return;
    // What arrives from a save or a merge is held to the same filter as what the fetch brought.
    if (!matchesPredicates(object))
        return;
    const QString value = sectionValueFor(object);
    if (value.isNull())
        return;
    // Keeps the flat result in step with the rows, as a new fetch would.
    noteArranged(object);

    for (const CommonListDataPtr &header : std::as_const(m_headers)) {
        if (header->headerTitle() != value)
            continue;
        CommonListDataPtr row = CommonListData::initWithManagedObject(object);
        QList<CommonListDataPtr> children = header->children();
        // The place is searched before the row goes in, and the delegate is called afterwards, so
        // the index it gets is the row's position in the changed list.
        const qint64 index = insertionIndexForRow(children, *row);
        children.insert(index, row);
        header->setChildren(children);
        if (m_delegate)
            m_delegate->addedObject(row.get(), header.get(), index);
        return;
    }
    CommonListDataPtr header = CommonListData::initWithHeaderTitle(value);
    // The new header already holds its row, so the delegate hears of one inserted section and of
    // no separate row.
    const qint64 index = createNewSection(header, object);
    if (m_delegate)
        m_delegate->insertedNewSectionToSource(header.get(), index);
}

qint64 QDListDataSource::createNewSection(const CommonListDataPtr &header, ManagedObject *object)
{
    // The row is set before the header joins the list, so no empty section becomes visible.
    header->setChildren({CommonListData::initWithManagedObject(object)});
    QList<CommonListDataPtr> headers = m_headers;
    const qint64 index = insertionIndexForHeaderTitle(headers, header->headerTitle());
    headers.insert(index, header);
    m_headers = headers;
    return index;
}

void QDListDataSource::deleteSectionForHeaderItem(const CommonListDataPtr &header, qint64 index)
{
    // The delegate is told while the header is still listed, so the index matches what it can read
    // back.
    if (m_delegate)
        m_delegate->deletedSection(header.get(), index);
    QList<CommonListDataPtr> headers = m_headers;
    // The index is used only if it still points at this header; otherwise the header itself is
    // searched for, so a stale index cannot remove another section.
    if (index >= 0 && index < headers.size() && headers.at(index) == header)
        headers.removeAt(index);
    else
        headers.removeAll(header);
    m_headers = headers;
}

void QDListDataSource::deleteObjectFromSource(ManagedObject *object)
{
    if (!object)
        return;
    // Looks for the object by address first. This finds its row even if the row and the object
    // disagree about the identifier.
    for (qint64 h = 0; h < m_headers.size(); ++h) {
        const CommonListDataPtr header = m_headers.at(h);
        for (qint64 r = 0; r < header->children().size(); ++r) {
            if (header->children().at(r)->dataObject() != object)
                continue;
            // The row's own identifier is passed on, since that is what indexPathForObjectID
            // compares. The loops must end here because the deletion changes the lists they walk.
            deleteObjectWithIDFromSource(header->children().at(r)->objectID());
            return;
        }
    }
    // No row holds this very object, but one may hold the same record under its identifier.
    deleteObjectWithIDFromSource(object->objectID());
}

void QDListDataSource::deleteObjectWithIDFromSource(const ManagedObjectID &objectID)
{
    const auto path = indexPathForObjectID(objectID);
    if (!path)
        return;
    const auto [h, r] = *path;
    // These shared pointers keep the header and the row alive through the delegate call and the
    // removal.
    const CommonListDataPtr header = m_headers.at(h);
    const CommonListDataPtr row = header->children().at(r);
    removeArranged(row->dataObject());
    // The last row takes its section with it, and the delegate hears only of the deleted section.
    if (header->children().size() == 1) {
        deleteSectionForHeaderItem(header, h);
        return;
    }
    // Told before the row is taken out, so h and r still fit the list; added rows are reported
    // after the change instead.
    if (m_delegate)
        m_delegate->deletedObjectItem(row.get(), h, quint64(r));
    header->children().removeAt(r);
}

void QDListDataSource::updateObjectInSource(ManagedObject *object)
{
    if (!object)
        return;
    const auto path = indexPathForObjectID(object->objectID());
    if (!path) {
        // A record that now belongs here (given to this contact, reopened, matching the filter) is added.
        addObjectToSource(object);
        return;
    }
    const QString value = sectionValueFor(object);
    // The change took away the record's section or made it fail a filter, so its row goes.
    if (value.isNull() || !matchesPredicates(object)) {
        deleteObjectWithIDFromSource(object->objectID());
        return;
    }
    const auto [h, r] = *path;
    const CommonListDataPtr oldHeader = m_headers.at(h);
    const CommonListDataPtr row = oldHeader->children().at(r);
    row->setDataObject(object);
    const bool sameSection = oldHeader->headerTitle() == value;
    // The row is taken out before its new place is searched: its changed date may break the order
    // that the binary search relies on.
    oldHeader->children().removeAt(r);

    if (sameSection) {
        // The index counts without the row itself. In ascending rows A, B, C, when A becomes the
        // latest, the search runs over B, C and moves it from 0 to 2.
        const qint64 r2 = insertionIndexForRow(oldHeader->children(), *row);
        oldHeader->children().insert(r2, row);
        // A row that keeps its place causes no move. Only a file attachment list then reports the
        // new content, and only to a delegate that responds to it.
        if (r2 != r) {
            if (m_delegate)
                m_delegate->moveObjectInSection(oldHeader.get(), r, r2);
        } else if (m_entityName == FileAttachmentsEntity && m_delegate && m_delegate->respondsToUpdatedSourceObject()) {
            m_delegate->updatedSourceObjectWithHeaderIndex(h, r, row.get());
        }
        return;
    }

    // The row was the last of its old section, so that section is closed before the target is
    // looked up.
    if (oldHeader->children().isEmpty()) {
        QList<CommonListDataPtr> headers = m_headers;
        headers.removeAt(h);
        m_headers = headers;
        if (m_delegate)
            m_delegate->deletedSection(oldHeader.get(), h);
    }
    CommonListDataPtr newHeader;
    qint64 t = -1;
    // An emptied section is already gone here, so t counts without it: with headers A, B, C and
    // the only row of A moving to C, h is 0 and t is 1.
    for (qint64 i = 0; i < m_headers.size(); ++i)
        if (m_headers.at(i)->headerTitle() == value) {
            newHeader = m_headers.at(i);
            t = i;
            break;
        }
    qint64 r2 = 0;
    if (!newHeader) {
        // The moved row itself opens the new section, so the view keeps one object for the record.
        newHeader = CommonListData::initWithHeaderTitle(value);
        newHeader->setChildren({row});
        QList<CommonListDataPtr> headers = m_headers;
        t = insertionIndexForHeaderTitle(headers, value);
        headers.insert(t, newHeader);
        m_headers = headers;
    } else {
        QList<CommonListDataPtr> children = newHeader->children();
        r2 = insertionIndexForRow(children, *row);
        children.insert(r2, row);
        newHeader->setChildren(children);
    }
    // Both lists are final by now; h and r are the positions before the change, t and r2 those
    // after it.
    if (m_delegate)
        m_delegate->moveObjectFromSection(oldHeader.get(), newHeader.get(), h, t, r, r2);
}

// ---- Observers ----

void QDListDataSource::startContextListeners()
{
    // Drops the old registrations first, so that each notification is handled once after a
    // restart.
    stopListeners();
    if (m_context) {
        const void *sender = m_context.get();
        m_contextObservers.emplace_back(platform::store::ManagedObjectContextWillSaveNotification, sender,
                                        [this](const platform::core::Notification &n) { contextWillSave(n); });
        m_contextObservers.emplace_back(platform::store::ManagedObjectContextDidSaveNotification, sender,
                                        [this](const platform::core::Notification &n) { contextDidSave(n); });
    }
    // Kept apart from the context's observers, because prepareForDBRestore drops only those and
    // the restore notification must still arrive afterwards.
    m_globalObservers.emplace_back(CoreDataControllerBase::RefreshAllViewsAfterCloudChangesNotification, nullptr,
                                   [this](const platform::core::Notification &n) { iCloudChangeNotification(n); });
    m_globalObservers.emplace_back(CoreDataControllerShared::RestoreDBPreparationNotification, nullptr,
                                   [this](const platform::core::Notification &n) { prepareForDBRestore(n); });
    m_globalObservers.emplace_back(CoreDataControllerShared::RestoreDBNotification, nullptr,
                                   [this](const platform::core::Notification &n) { databaseRestoredNotification(n); });
}

void QDListDataSource::stopListeners()
{
    m_contextObservers.clear();
    m_globalObservers.clear();
}

void QDListDataSource::contextWillSave(const platform::core::Notification &notification)
{
    if (!m_context || notification.object != m_context.get())
        return;
    // Taken before the save, while the records still know their changed keys.
    for (ManagedObject *object : m_context->updatedObjects()) {
        // By default only a change of the date key or of the person touches the list; other edits
        // leave the rows where they are.
        if (!checkForEntities(object) || !checkForChangedKeys(object))
            continue;
        if (shouldRemoveObjectFromSource(object)) {
            deleteObjectFromSource(object);
            // The same change can bring the record into this list (a reopened to-do, a log given to this
            // contact); the add path decides.
            if (isListedEntity(object))
                addObjectToSource(object);
        } else {
            updateObjectInSource(object);
        }
    }
    // Deletions are taken from the context here, before the save, while it still reports them.
    for (ManagedObject *object : m_context->deletedObjects())
        if (isListedEntity(object))
            deleteObjectFromSource(object);
}

void QDListDataSource::contextDidSave(const platform::core::Notification &notification)
{
    if (!m_context || notification.object != m_context.get())
        return;
    // A missing key gives an empty list, so a save without insertions does nothing.
    const auto inserted =
        notification.userInfo.value(platform::store::InsertedObjectsKey).value<ManagedObject::ObjectList>();
    for (ManagedObject *object : inserted)
        if (isListedEntity(object))
            addObjectToSource(object);
}

void QDListDataSource::iCloudChangeNotification(const platform::core::Notification &notification)
{
    if (!m_context)
        return;
    QList<ManagedObjectID> updated;
    QList<ManagedObjectID> deleted;
    QList<ManagedObjectID> inserted;
    // The notification may carry a change set or plain user-info entries; both are reduced to the
    // same three identifier lists.
    if (const auto changes = platform::store::SaveChanges::fromNotification(notification)) {
        updated = changes->updatedIDs();
        deleted = changes->deletedIDs();
        inserted = changes->insertedIDs();
    } else {
        updated = platform::store::objectIDsFromValue(notification.userInfo.value(platform::store::UpdatedObjectsKey));
        deleted = platform::store::objectIDsFromValue(notification.userInfo.value(platform::store::DeletedObjectsKey));
        inserted = platform::store::objectIDsFromValue(notification.userInfo.value(platform::store::InsertedObjectsKey));
    }
    // The entity name is read from the identifier, so records of other entities are never looked
    // up in the context.
    auto listed = [this](const ManagedObjectID &id) { return !id.isNull() && id.entityName() == m_entityName; };
    // Each identifier on its own: one that no longer resolves is skipped and the others go on.
    auto resolve = [this](const ManagedObjectID &id) -> ManagedObject * {
        ManagedObject *object = nullptr;
        m_context->performAndWait([&] { object = m_context->existingObjectWithID(id); });
        return object;
    };
    for (const ManagedObjectID &id : std::as_const(updated)) {
        if (!listed(id))
            continue;
        ManagedObject *object = resolve(id);
        if (!object)
            continue;
        // With the default hook no update is removed at this point; updateObjectInSource decides
        // whether the record stays, moves, goes or is added.
        if (postCloudCheckToRemoveObjectFromSource(object))
            deleteObjectFromSource(object);
        else
            updateObjectInSource(object);
    }
    // A record deleted by the merge may be gone from the context already; its row is found by identifier.
    for (const ManagedObjectID &id : std::as_const(deleted))
        if (listed(id))
            deleteObjectWithIDFromSource(id);
    // An identifier named as both updated and inserted still gives one row, since
    // addObjectToSource leaves a listed record alone.
    for (const ManagedObjectID &id : std::as_const(inserted)) {
        if (!listed(id))
            continue;
        if (ManagedObject *object = resolve(id))
            addObjectToSource(object);
    }
}

void QDListDataSource::prepareForDBRestore(const platform::core::Notification &)
{
    // Saves are no longer followed from here on; the global observers stay, so
    // databaseRestoredNotification can still be called.
    m_contextObservers.clear();
    m_filterPredicate.reset();
    // Rows are emptied before they are dropped, so whoever still holds one finds null and not a
    // record of the store being replaced.
    for (const CommonListDataPtr &header : std::as_const(m_headers))
        for (const CommonListDataPtr &row : std::as_const(header->children()))
            row->setDataObject(nullptr);
    m_arranged.clear();
    m_context.reset();
    m_detailPerson = nullptr;
    m_headers.clear();
    // Called once the list is empty, so a delegate that reads back finds no rows.
    if (m_delegate)
        m_delegate->updatedSourceObjects();
}

void QDListDataSource::databaseRestoredNotification(const platform::core::Notification &notification)
{
    auto *raw = static_cast<platform::store::ManagedObjectContext *>(const_cast<void *>(notification.object));
    platform::store::ContextPtr context;
    if (raw) {
        // The notification carries a plain pointer, while this class needs shared ownership.
        // shared_from_this throws bad_weak_ptr when no shared pointer owns the context, and the
        // list then goes on without one.
        try {
            context = raw->shared_from_this();
        } catch (const std::bad_weak_ptr &) {
            context.reset();
        }
    }
    // The old observers are bound to the previous context's address, so they go before it is
    // replaced.
    stopListeners();
    m_context = context;
    // Without a context this leaves an empty result, which setupListView still passes on to the
    // delegate.
    fetchArrangedObjects();
    setupListView();
    startContextListeners();
}

// ---- Hooks ----

bool QDListDataSource::shouldRemoveObjectFromSource(ManagedObject *object) const
{
    // In a contact's list a changed person takes the record out first; contextWillSave then offers
    // it to the add path, which keeps it out if it belongs to someone else.
    return !m_detailPersonID.isNull() && object->changedKeys().contains(PersonKey);
}

bool QDListDataSource::postCloudCheckToRemoveObjectFromSource(ManagedObject *) const
{
    // The default keeps the record and leaves the decision to the update path.
    return false;
}

bool QDListDataSource::checkForChangedKeys(ManagedObject *object) const
{
    const QStringList keys = object->changedKeys();
    return keys.contains(m_dateKey) || keys.contains(PersonKey);
}

bool QDListDataSource::checkForEntities(ManagedObject *object) const
{
    return isListedEntity(object);
}

// ---- Helpers ----

QVariant QDListDataSource::valueForKeyPath(const ManagedObject *object, const QString &keyPath)
{
    // All parts but the last are followed as relationships. For "person.name" the loop goes to the
    // related person and the value read is its "name"; a plain key skips the loop.
    const QStringList parts = keyPath.split(QLatin1Char('.'));
    const ManagedObject *current = object;
    for (qsizetype i = 0; current && i + 1 < parts.size(); ++i)
        current = current->relatedObject(parts.at(i));
    // A missing link on the way gives an invalid value, which counts as nil like an unset key.
    if (!current)
        return {};
    return current->value(parts.constLast());
}

QString QDListDataSource::sectionValueFor(const ManagedObject *object) const
{
    const QVariant value = valueForKeyPath(object, m_sectionKey);
    // The null string tells the callers to leave the record out; with the unassigned section
    // shown, such records gather under its title instead.
    if (isNilValue(value))
        return showUnassignedSection() ? UnassignedSectionTitle : QString();
    QString text = value.toString();
    // Null is reserved for leaving a record out, so a value whose text comes out null is made
    // empty and keeps its place.
    if (text.isNull())
        text = QString::fromLatin1("");
    return text;
}

bool QDListDataSource::isListedEntity(const ManagedObject *object) const
{
    return object && object->entity() && object->objectID().entityName() == m_entityName;
}

bool QDListDataSource::matchesPredicates(const ManagedObject *object) const
{
    // Tests the object in memory with the predicates the fetch uses; one that is not set accepts
    // everything.
    if (m_fetchPredicate && !m_fetchPredicate->evaluate(*object))
        return false;
    if (m_filterPredicate && !m_filterPredicate->evaluate(*object))
        return false;
    return true;
}

int QDListDataSource::compareRows(const CommonListData &a, const CommonListData &b) const
{
    // A row without a record compares as having a nil date, so emptied rows can still be ordered.
    const QVariant x = a.dataObject() ? a.dataObject()->value(m_dateKey) : QVariant();
    const QVariant y = b.dataObject() ? b.dataObject()->value(m_dateKey) : QVariant();
    const int order = compareValues(x, y);
    // The direction turns only the date order: nil dates come first when ascending and last when
    // descending.
    if (order != 0)
        return m_ascending ? order : -order;
    // Equal dates keep the stored order in both directions.
    return compareStoredOrder(a.objectID(), b.objectID());
}

int QDListDataSource::compareHeaderTitles(const QString &a, const QString &b) const
{
    if (m_entityName == FileAttachmentsEntity) {
        // Attachment headers follow the locale's collation without regard to case, and they ascend
        // whatever m_ascending says.
        QCollator collator;
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        return collator.compare(a, b);
    }
    // Other titles compare by character code, so case counts, and they follow the list's
    // direction.
    const int order = QString::compare(a, b);
    return m_ascending ? order : -order;
}

qint64 QDListDataSource::insertionIndexForRow(const QList<CommonListDataPtr> &rows, const CommonListData &row) const
{
    // Gives the position after all rows that do not sort later, and needs the rows sorted by
    // compareRows. In ascending dates 10, 20, 30, a later stored row with date 20 gets index 2.
    const auto it = std::upper_bound(rows.cbegin(), rows.cend(), &row,
                                     [this](const CommonListData *value, const CommonListDataPtr &element) {
                                         return compareRows(*value, *element) < 0;
                                     });
    return it - rows.cbegin();
}

qint64 QDListDataSource::insertionIndexForHeaderTitle(const QList<CommonListDataPtr> &headers,
                                                      const QString &title) const
{
    // Relies on the headers being sorted by compareHeaderTitles; between "a" and "c" the title "b"
    // gets index 1 in either direction.
    const auto it = std::upper_bound(headers.cbegin(), headers.cend(), title,
                                     [this](const QString &value, const CommonListDataPtr &element) {
                                         return compareHeaderTitles(value, element->headerTitle()) < 0;
                                     });
    return it - headers.cbegin();
}

std::optional<std::pair<qint64, qint64>> QDListDataSource::indexPathForObjectID(const ManagedObjectID &id) const
{
    // A null identifier matches nothing, so rows without a valid identifier are not mistaken for
    // one another.
    if (id.isNull())
        return std::nullopt;
    for (qint64 h = 0; h < m_headers.size(); ++h) {
        // The pair is a header position and a row position within it, good only until the next
        // change of the lists.
        const QList<CommonListDataPtr> &rows = m_headers.at(h)->children();
        for (qint64 r = 0; r < rows.size(); ++r)
            if (rows.at(r)->objectID() == id)
                return std::make_pair(h, r);
    }
    return std::nullopt;
}

void QDListDataSource::removeArranged(const ManagedObject *object)
{
    // By address only: the record may already be gone from its context.
    m_arranged.removeOne(const_cast<ManagedObject *>(object));
}

void QDListDataSource::noteArranged(ManagedObject *object)
{
    // The record may already be there from the fetch; a second entry would outlive removeArranged,
    // which takes out just one.
    if (!m_arranged.contains(object))
        m_arranged.append(object);
}
