/*
 * Keeps the contacts of a store sorted into lettered sections for a list view, filters them by
 * group and search, and follows changes in the store and in the system address book. Contacts flow
 * from m_content, the whole list, through the filter into m_arranged, and from there into
 * m_contactsDictionary and m_alphabetsUsed, which the tree methods serve by index. Slow reads run
 * on m_filterQueue and hand their results to the main thread, where generation counters decide
 * whether a result still applies. The context must be set before the first load, and a change to
 * m_arranged shows once the sections are rebuilt.
 */
#include "Mac/Contacts/ContactsListDisplaySource.h"

#include "SharedAppGlobals.h"

#include "QuendelKit/AddressBook/VCardAddressBookBridge.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Entities/PrivateGroups.h"
#include "QuendelKit/Infra/NormalizedStringTransformer.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/contacts/AddressBook.h"
#include "platform/core/Dispatch.h"
#include "platform/core/DispatchQueue.h"
#include "platform/core/UserDefaults.h"
#include "platform/store/Collations.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/StoreNotifications.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSet>

#include <algorithm>
#include <mutex>

using platform::store::ManagedObject;
using platform::store::Predicate;
using platform::store::StringOption;

namespace {

// Makes the text terms of a search ignore case and accents, so that "jose" also finds "José" in a
// company name.
constexpr platform::store::StringOptions CD = StringOption::CaseInsensitive | StringOption::DiacriticInsensitive;

// A contact without a section letter (never named, or stored by another device without one) is listed
// under "#" with the others that fit no letter, rather than counted and never shown.
QString keyOf(const Person *person)
{
    const QString key = person->normalizedSectionLetter();
    return key.isEmpty() ? ContactsListDisplaySource::OtherSectionKey : key;
}

// What the list reads of every contact: its name and section, and what searches and the row show at once.
const QStringList &listedProperties()
{
    // Both the main-thread fetch and the background read ask for this same list. The background
    // read takes the section letter and the sorting name straight from the fetched records, so
    // those two must stay in it.
    static const QStringList properties{QStringLiteral("displayName"), QStringLiteral("normalizedDisplayName"),
                                        QStringLiteral("normalizedSectionLetter"), QStringLiteral("companyName"),
                                        QStringLiteral("isContactPrivate")};
    return properties;
}

} // namespace

// One contact with what sectioning reads of it, copied on the main thread so that the filter queue never
// touches the contact itself.
struct ContactsListDisplaySource::KeyedContact
{
    // On the filter queue this pointer serves as an identity to look up and copy; reading the
    // contact through it there would break the rule above.
    Person *person = nullptr;
    qint64 pk = 0; // 0: not saved yet
    // Not empty once filled: a missing section letter is replaced by OtherSectionKey, in keyOf for
    // contacts and by the same test in the background read.
    QString key;
    QString sortKey;
    qsizetype row = -1; // read off the main thread: its row among the read records, before it has a person
};

// Every contact of the store read on the filter queue for a reload: the records with what the list reads
// of them, and the list's order of them, by section.
struct ContactsListDisplaySource::ReadContent
{
    // Compared with m_reloadGeneration on delivery, so that of several overlapping reloads just
    // the latest is put in place. contentGeneration is compared with m_contentGeneration and tells
    // whether contacts came or went while the store was being read.
    quint64 generation = 0;
    quint64 contentGeneration = 0;
    ContextPtr context;
    bool failed = false;
    // Set once the reload has been dealt with, whether used or dropped. A second delivery of the
    // same object then returns at once and m_pendingPasses is not lowered twice.
    bool applied = false;
    platform::store::FetchedFaults records;
    QList<ManagedObject *> objects; // made in the main context so far, row for row
    std::vector<KeyedContact> ordered; // by section, then name; each names its row in `records`
    QStringList keys;
    // Called after the new list is in place, also when it had to be read again on the main thread.
    // A reload that was superseded drops it without a call.
    std::function<void()> taken;
};

// What a filter pass hands back to the main thread.
struct ContactsListDisplaySource::PassResult
{
    // Set to 0 when the result is delivered, which marks it as used. Its original value is
    // compared with m_passGeneration to find out whether a newer pass or a reload has taken over.
    quint64 generation = 0;
    quint64 contentGeneration = 0;
    bool preserveSelection = false;
    bool failed = false;
    QList<Person *> arranged;
    QHash<QString, QList<Person *>> dictionary;
    QStringList keys;
};

// m_alive is a token for work queued elsewhere: such work holds a weak pointer to it and checks on
// the main thread that it has not expired before it touches this object.
ContactsListDisplaySource::ContactsListDisplaySource(QObject *parent)
    : QObject(parent), m_alive(std::make_shared<bool>(true))
{
}

ContactsListDisplaySource::~ContactsListDisplaySource()
{
    for (const QMetaObject::Connection &connection : std::as_const(m_bookConnections))
        QObject::disconnect(connection);
    // From here on a delivery still waiting in the main loop finds its weak pointer expired and
    // returns without using the object.
    m_alive.reset();
}

// Moves the list to another store. The contacts held belong to the old context, so the content,
// the selection and the cached keys are dropped together. Nothing is fetched here; the caller has
// to load the list afterwards.
void ContactsListDisplaySource::setManagedObjectContext(ContextPtr context)
{
    if (m_context == context)
        return;
    m_context = std::move(context);
    // The private context is bound to the old context's store coordinator. The next filter pass or
    // background reload makes a new one for the store that is open then.
    m_filterContext.reset();
    m_content.clear();
    m_arranged.clear();
    m_selectedPerson = nullptr;
    m_selectedObjects.clear();
    m_keyedContent.reset();
    // A returning card goes to the contact that had it, found again by its guid in whatever journal is open now.
    readCardsGone();
    ++m_contentGeneration;
    ++m_passGeneration; // results computed for the old context are dropped
    observeContext();
}

// Loads the remembered cards from the user defaults, leaving out entries that are incomplete or
// older than CardsGoneKeptDays. Without a context the map in memory is just emptied and the stored
// one is left alone.
void ContactsListDisplaySource::readCardsGone()
{
    m_cardsGoneFromContacts.clear();
    if (!m_context)
        return;
    const QDateTime oldest = QDateTime::currentDateTimeUtc().addDays(-CardsGoneKeptDays);
    const QVariantMap kept = platform::core::UserDefaults::standardUserDefaults()->dictionaryForKey(CardsGoneFromContactsKey);
    for (auto it = kept.cbegin(); it != kept.cend(); ++it) {
        const QVariantMap entry = it.value().toMap();
        const QString guid = entry.value(QStringLiteral("GUID")).toString();
        const QDateTime gone = entry.value(QStringLiteral("Date")).toDateTime();
        // A card away for a month is not coming back as the same card.
        if (it.key().isEmpty() || guid.isEmpty() || !gone.isValid() || gone < oldest)
            continue;
        // The object ID stays null because it is not stored. When such a card returns, its contact
        // is therefore looked up by guid.
        m_cardsGoneFromContacts.insert(it.key(), {{}, guid, gone});
    }
    // A smaller count means that entries were left out above, so the stored map is written again
    // without them. With 5 entries stored and 4 accepted, the map of 4 replaces the old one.
    if (m_cardsGoneFromContacts.size() != kept.size())
        keepCardsGone();
}

// Writes the whole map, not a single change, so it has to run after each insertion or removal that
// should outlast this run. Just the guid and the date go out, since the guid still names the
// contact after its store has been replaced.
void ContactsListDisplaySource::keepCardsGone() const
{
    QVariantMap kept;
    for (auto it = m_cardsGoneFromContacts.cbegin(); it != m_cardsGoneFromContacts.cend(); ++it)
        kept.insert(it.key(), QVariantMap{{QStringLiteral("GUID"), it->guid}, {QStringLiteral("Date"), it->gone}});
    const auto defaults = platform::core::UserDefaults::standardUserDefaults();
    if (kept.isEmpty())
        defaults->removeObjectForKey(CardsGoneFromContactsKey);
    else
        defaults->setObject(kept, CardsGoneFromContactsKey);
}

// The old observer is let go before the new one is made, so a notification from the previous
// context can't reach the lists. The registration names m_context as the sender and has to be
// renewed when the context changes.
void ContactsListDisplaySource::observeContext()
{
    m_changeObserver.reset();
    if (!m_context)
        return;
    m_changeObserver = platform::core::ScopedObserver(
        platform::store::ManagedObjectContextObjectsDidChangeNotification, m_context.get(),
        [this](const platform::core::Notification &notification) { contextObjectsChanged(notification); });
}

// ---- Array of contacts ----

void ContactsListDisplaySource::setFilterPredicate(std::optional<Predicate> predicate)
{
    // Applies a filter at once, on the calling thread, and changes m_arranged only. Callers that
    // want the sections to follow must call resetDatasource afterwards. No predicate means that
    // the whole content is listed.
    m_filterPredicate = std::move(predicate);
    if (!m_filterPredicate) {
        m_arranged = m_content;
        return;
    }
    QList<Person *> arranged;
    bool fetched = false;
    if (m_context) {
        m_context->performAndWait([&] {
            platform::store::FetchRequest request(Person::EntityName);
            request.setPredicate(*m_filterPredicate);
            platform::core::QDError error;
            const QList<platform::store::ManagedObjectID> ids = m_context->executeFetchRequestForIDs(request, &error);
            // Returning here leaves fetched false, which sends the work to the fallback below
            // instead of treating a failed fetch as "nothing matches".
            if (!error.isNull())
                return;
            const QSet<platform::store::ManagedObjectID> matching(ids.begin(), ids.end());
            // The store supplies just a set of matching IDs. Walking m_content keeps the list's
            // own order and leaves out contacts that match in the store but are not part of the
            // content.
            for (Person *person : std::as_const(m_content)) {
                if (matching.contains(person->objectID()))
                    arranged.append(person);
            }
            fetched = true;
        });
    }
    if (!fetched) {
        // The store could not answer; the contacts themselves still can.
        arranged.clear();
        for (Person *person : std::as_const(m_content)) {
            if (m_filterPredicate->evaluate(*person))
                arranged.append(person);
        }
    }
    m_arranged = arranged;
}

// Runs its load once; later calls return at the flag. It fills m_content and m_arranged and
// records the count, but does not build the sections.
void ContactsListDisplaySource::awakeFromNib()
{
    if (m_loadedArrayController)
        return;
    m_loadedArrayController = true;
    refetchArrayController();
    platform::core::UserDefaults::standardUserDefaults()->setInteger(qint64(m_arranged.size()), NumberOfContactsKey);
    m_recentlySavedRecords.clear();
}

// Reads the contacts again on the calling thread and reapplies the current filter to them. The
// sections still hold the old result afterwards, so callers follow it with resetDatasource.
void ContactsListDisplaySource::refetchArrayController()
{
    if (m_context) {
        m_context->performAndWait([&] {
            platform::core::QDError error;
            // Every contact is listed but only the rows on show read more than their name and section, so
            // the rest of each record loads when it is first used.
            platform::store::FetchRequest request = Person::fetchRequest();
            request.setReturnsObjectsAsFaults(true);
            request.setPropertiesToFetch(listedProperties());
            const QList<ManagedObject *> objects = m_context->executeFetchRequest(request, &error);
            // This leaves the block only. The filter is then applied again to the contacts already
            // held, and the footer is renewed from them.
            if (!error.isNull())
                return; // the list stays as it was
            QList<Person *> people;
            people.reserve(objects.size());
            for (ManagedObject *object : objects) {
                if (auto *person = dynamic_cast<Person *>(object))
                    people.append(person);
            }
            m_content = people;
            m_keyedContent.reset();
            // Background work started before this point refers to the previous list. Raising both
            // counters makes a filter pass in flight be dropped and a reload in flight be read
            // again instead of applied.
            ++m_contentGeneration;
            ++m_passGeneration;
        });
        setFilterPredicate(m_filterPredicate);
    }
    renewFooter();
}

// The text comes from the size of m_arranged, so it must run after the filter has been applied: 0
// gives "No contacts", 1 gives "1 Contact" and 25 gives "25 Contacts".
void ContactsListDisplaySource::renewFooter()
{
    m_text = FooterText();
    m_text.footerText = m_arranged.isEmpty()       ? QStringLiteral("No contacts")
                        : m_arranged.size() == 1 ? QStringLiteral("1 Contact")
                                                 : QStringLiteral("%1 Contacts").arg(m_arranged.size());
}

// ---- Tree ----

qsizetype ContactsListDisplaySource::numberOfChildrenInItem(const Item &item) const
{
    switch (item.kind) {
    case Item::Kind::None:
        // In the main list the footer counts as one more child of the root after the last section.
        // With sections A, B and # there are 4 children, and the footer has index 3. childAtIndex
        // must use the same arithmetic.
        return m_alphabetsUsed.size() + (m_selectionStyle == SelectionStyle::MainList ? 1 : 0);
    case Item::Kind::Section:
        return m_contactsDictionary.value(item.key).size();
    default:
        return 0;
    }
}

// Turns an index into a section, a contact or the footer. An index out of range, or a parent that
// has no children, gives a default Item, so a view that asks with an outdated count does not read
// past the end.
ContactsListDisplaySource::Item ContactsListDisplaySource::childAtIndex(qsizetype index, const Item &item) const
{
    Item child;
    if (index < 0)
        return child;
    if (item.kind == Item::Kind::None) {
        if (index < m_alphabetsUsed.size()) {
            child.kind = Item::Kind::Section;
            child.key = m_alphabetsUsed.at(index);
        } else if (index == m_alphabetsUsed.size() && m_selectionStyle == SelectionStyle::MainList) {
            child.kind = Item::Kind::Footer;
        }
    } else if (item.kind == Item::Kind::Section) {
        const auto it = m_contactsDictionary.constFind(item.key);
        if (it != m_contactsDictionary.cend() && index < it->size()) {
            child.kind = Item::Kind::Contact;
            child.key = item.key;
            child.person = it->at(index);
        }
    }
    return child;
}

// Finds the section and the row that show a contact now. key and row may be null, and they are
// written only when the contact is found. The section of its current letter is tried first, since
// that is the usual place.
bool ContactsListDisplaySource::locateContact(const Person *person, QString *key, qsizetype *row) const
{
    if (!person)
        return false;
    const QString k = keyOf(person);
    auto find = [&](const QString &candidate) {
        const auto it = m_contactsDictionary.constFind(candidate);
        if (it == m_contactsDictionary.cend())
            return false;
        // The list holds non-const pointers, so the const has to be cast away to compare; the
        // contact itself is not changed.
        const qsizetype at = it->indexOf(const_cast<Person *>(person));
        if (at < 0)
            return false;
        if (key)
            *key = candidate;
        if (row)
            *row = at;
        return true;
    };
    if (find(k))
        return true;
    // The contact's key may have changed since the sections were built.
    for (const QString &candidate : m_alphabetsUsed) {
        if (candidate != k && find(candidate))
            return true;
    }
    return false;
}

// ---- Sections ----

std::vector<ContactsListDisplaySource::KeyedContact>
ContactsListDisplaySource::keyedContacts(const QList<Person *> &people) const
{
    std::vector<KeyedContact> keyed;
    keyed.reserve(size_t(people.size()));
    for (Person *person : people) {
        KeyedContact entry;
        entry.person = person;
        const platform::store::ManagedObjectID &id = person->objectID();
        // A contact that was not saved yet has no lasting key. It gets 0, which the filter pass
        // treats as "not in the store", so a temporary number can't match the key of some other
        // record.
        entry.pk = id.isTemporaryID() ? 0 : id.primaryKey();
        entry.key = keyOf(person);
        entry.sortKey = person->normalizedDisplayName();
        keyed.push_back(std::move(entry));
    }
    return keyed;
}

// Builds the copies on first use and keeps them until m_keyedContent is reset. The vector is const
// and shared, so a pass that is running keeps its own hold on it while the main thread drops the
// cache and builds another.
std::shared_ptr<const std::vector<ContactsListDisplaySource::KeyedContact>> ContactsListDisplaySource::keyedContent()
{
    if (!m_keyedContent)
        m_keyedContent = std::make_shared<const std::vector<KeyedContact>>(keyedContacts(m_content));
    return m_keyedContent;
}

// Sorts the copies and lists the distinct keys, using nothing but its arguments, which is why the
// filter queue can call it. Keys "B", "#", "A", "B" are grouped as "#", "A", "B", "B"; the key
// list starts as "#", "A", "B" and ends as "A", "B", "#".
void ContactsListDisplaySource::orderSections(std::vector<KeyedContact> &contacts, QStringList *keys)
{
    // Grouped by key, each group in name order; contacts with the same name keep the list's order.
    std::stable_sort(contacts.begin(), contacts.end(), [](const KeyedContact &a, const KeyedContact &b) {
        // A plain string comparison is enough here, since it only has to bring equal keys
        // together. The order in which the sections appear is set below by the localized
        // comparison.
        if (a.key != b.key)
            return a.key < b.key;
        return a.sortKey < b.sortKey;
    });
    keys->clear();
    for (size_t i = 0; i < contacts.size(); ++i)
        if (i == 0 || contacts[i].key != contacts[i - 1].key)
            keys->append(contacts[i].key);
    std::stable_sort(keys->begin(), keys->end(), [](const QString &a, const QString &b) {
        return platform::store::compareLocalizedNoCase(a, b) < 0;
    });
    // Only the first position is looked at: "#" goes last when the collation put it first.
    if (!keys->isEmpty() && keys->first() == OtherSectionKey)
        keys->append(keys->takeFirst());
}

// Cuts the sorted contacts into one list for each key, so dictionary and keys name the same
// sections and no section is empty. The person pointers are copied and not followed, which lets
// this run on the filter queue.
void ContactsListDisplaySource::buildSections(std::vector<KeyedContact> &contacts,
                                             QHash<QString, QList<Person *>> *dictionary, QStringList *keys)
{
    orderSections(contacts, keys);
    dictionary->clear();
    for (size_t i = 0; i < contacts.size();) {
        const QString &key = contacts[i].key;
        // The contacts from i up to, but not including, end share one key. For keys A, A, B the
        // first run is 0 to 2 and the second 2 to 3; i then jumps to end, so each contact is
        // visited once.
        size_t end = i;
        while (end < contacts.size() && contacts[end].key == key)
            ++end;
        QList<Person *> section;
        section.reserve(qsizetype(end - i));
        for (size_t j = i; j < end; ++j)
            section.append(contacts[j].person);
        dictionary->insert(key, section);
        i = end;
    }
}

// Rebuilds the sections from m_arranged on the calling thread. It is the step that makes a direct
// change of m_arranged visible, and it tells the view through sectionsChanged.
void ContactsListDisplaySource::resetDatasource()
{
    // A rebuild reads every key afresh. Unfiltered, the arranged contacts are the content, whose keys later
    // searches read again.
    m_keyedContent.reset();
    // The vector is copied because buildSections sorts it in place, while the cache has to stay in
    // the order of m_content. With a filter set, just the arranged contacts are read and the cache
    // stays empty until a search needs it.
    std::vector<KeyedContact> keyed =
        !m_filterPredicate && m_arranged.size() == m_content.size() ? *keyedContent() : keyedContacts(m_arranged);
    buildSections(keyed, &m_contactsDictionary, &m_alphabetsUsed);
    emit sectionsChanged();
}

// Reads the records and their order away from the main thread, then hands them to
// applyReadContent, which makes the contacts. Without a filter queue or a store coordinator the
// same result is produced at once, and taken is called before this returns.
void ContactsListDisplaySource::reloadContentInBackground(std::function<void()> taken)
{
    const auto coordinator = m_context ? m_context->persistentStoreCoordinator() : nullptr;
    if (!m_filterQueue || !coordinator) {
        refetchArrayController();
        resetDatasource();
        if (taken)
            taken();
        return;
    }
    if (!m_filterContext) {
        m_filterContext = platform::store::ManagedObjectContext::create(
            platform::store::ManagedObjectContext::ConcurrencyType::PrivateQueue);
        m_filterContext->setPersistentStoreCoordinator(coordinator);
    }
    auto read = std::make_shared<ReadContent>();
    // Raising the counter makes reloads that are still under way outdated, while contentGeneration
    // records the state of the list that this read starts from.
    read->generation = ++m_reloadGeneration;
    read->contentGeneration = m_contentGeneration;
    read->context = m_context;
    read->taken = std::move(taken);
    // Lowered again in applyReadContent, also for a result that is dropped. finishPendingWork
    // waits on this count, so each increase needs exactly one delivery.
    ++m_pendingPasses;
    // The queue gets its own reference to the private context, because the main thread may reset
    // m_filterContext while the read is still waiting or running.
    const ContextPtr storeContext = m_filterContext;
    std::weak_ptr<bool> alive = m_alive;
    m_filterQueue->async([this, alive, storeContext, read] {
        storeContext->performAndWait([&] {
            platform::store::FetchRequest request = Person::fetchRequest();
            request.setPropertiesToFetch(listedProperties());
            platform::core::QDError error;
            read->records = storeContext->executeFetchRequestForFaults(request, &error);
            read->failed = !error.isNull();
        });
        if (!read->failed) {
            read->ordered.reserve(size_t(read->records.size()));
            const QString sectionLetter = QStringLiteral("normalizedSectionLetter");
            const QString sortingName = QStringLiteral("normalizedDisplayName");
            for (qsizetype row = 0; row < read->records.size(); ++row) {
                KeyedContact entry;
                // The entry gets no person yet: contacts belong to the main context and are made
                // there. Until then row ties the sorted entry to its record.
                entry.pk = read->records.objectID(row).primaryKey();
                entry.key = read->records.value(row, sectionLetter).toString();
                if (entry.key.isEmpty())
                    entry.key = OtherSectionKey;
                entry.sortKey = read->records.value(row, sortingName).toString();
                entry.row = row;
                read->ordered.push_back(std::move(entry));
            }
            orderSections(read->ordered, &read->keys);
        }
        // The object is passed along by the queue but used only inside this block, after the token
        // has been checked on the main thread.
        platform::core::dispatchAsyncMain([this, alive, read] {
            if (!alive.expired())
                applyReadContent(read);
        });
    });
}

// Puts a background read in place on the main thread. It may run several times for one read, each
// time making some more contacts and queueing itself again, and it changes the list in the last of
// these runs.
void ContactsListDisplaySource::applyReadContent(const std::shared_ptr<ReadContent> &read)
{
    if (read->applied)
        return; // already put in place (finishPendingWork ran before the queued delivery)
    // The objects are made a few milliseconds to a turn of the event loop, so the window goes on answering
    // while a whole journal is taken, also when memory is slow to come by; the list changes only once they are
    // all made.
    constexpr int TurnMs = 12;
    // The counters are checked on each turn, so a read that went out of date halfway makes no more
    // objects and falls through to be dropped or replaced. The number of objects made so far is
    // also the row to go on from: after 300 of 1000 records the next turn starts at row 300.
    if (!read->failed && read->generation == m_reloadGeneration && read->context == m_context &&
        read->contentGeneration == m_contentGeneration && read->objects.size() < read->records.size()) {
        read->objects += m_context->objectsForFetchedFaultsUntil(read->records, read->objects.size(),
                                                                 QDeadlineTimer(TurnMs, Qt::PreciseTimer));
        if (read->objects.size() < read->records.size()) {
            std::weak_ptr<bool> alive = m_alive;
            platform::core::dispatchAsyncMain([this, alive, read] {
                if (!alive.expired())
                    applyReadContent(read);
            });
            return;
        }
    }
    // Marked as done before the outcome is decided, so that each path below, including the early
    // return, counts as the one delivery of this read.
    read->applied = true;
    --m_pendingPasses;
    if (read->generation != m_reloadGeneration || read->context != m_context)
        return; // a newer reload follows, or the list moved to another context
    if (read->failed || read->contentGeneration != m_contentGeneration) {
        // The store could not answer, or contacts came or went while it was read: read them here, as they
        // are now.
        refetchArrayController();
        resetDatasource();
    } else {
        // A record deleted in this context meanwhile has no object and is left out.
        const QList<ManagedObject *> &objects = read->objects;
        // Maps a record's row to its contact, with null where no contact could be had. The row
        // numbers stay valid because gaps are kept here and closed up only in people.
        std::vector<Person *> byRow(size_t(objects.size()), nullptr);
        QList<Person *> people;
        people.reserve(objects.size());
        for (qsizetype row = 0; row < objects.size(); ++row) {
            if (auto *person = dynamic_cast<Person *>(objects.at(row))) {
                byRow[size_t(row)] = person;
                people.append(person);
            }
        }
        // read->ordered is sorted by section and name, but the cached keys must follow m_content.
        // Storing each entry back at its row restores that order: sorted rows 2, 0, 1 become 0, 1,
        // 2 again.
        std::vector<KeyedContact> inFetchOrder(byRow.size());
        QHash<QString, QList<Person *>> dictionary;
        for (KeyedContact &entry : read->ordered) {
            Person *person = byRow[size_t(entry.row)];
            if (!person)
                continue;
            entry.person = person;
            // The entries arrive in name order within their section, so appending them gives
            // sorted sections without another sort.
            dictionary[entry.key].append(person);
            inFetchOrder[size_t(entry.row)] = entry;
        }
        auto keyed = std::make_shared<std::vector<KeyedContact>>();
        keyed->reserve(size_t(people.size()));
        for (KeyedContact &entry : inFetchOrder)
            if (entry.person)
                keyed->push_back(std::move(entry));
        QStringList keys;
        // A section whose contacts were all left out has no entry in the dictionary. Its key is
        // dropped too, otherwise the view would show an empty section.
        for (const QString &key : std::as_const(read->keys))
            if (dictionary.contains(key))
                keys.append(key);
        m_content = people;
        ++m_contentGeneration;
        // A filter pass that is still running was computed from the previous content; raising the
        // counter makes its delivery return before it can overwrite this list.
        ++m_passGeneration;
        // The background read ignores filters. With one set, the prepared sections hold too many
        // contacts, so the filter is applied and the sections are built here instead.
        if (m_filterPredicate) {
            setFilterPredicate(m_filterPredicate);
            resetDatasource();
        } else {
            m_arranged = m_content;
            m_keyedContent = std::move(keyed);
            m_contactsDictionary = std::move(dictionary);
            m_alphabetsUsed = std::move(keys);
            emit sectionsChanged();
        }
        renewFooter();
    }
    if (read->taken)
        read->taken();
}

// Empties the sections and forgets the group and search filters. m_content and m_arranged are
// kept, so a later filterAndRebuild can list the contacts again without a fetch.
void ContactsListDisplaySource::removeAllContactsFromList()
{
    m_contactsDictionary.clear();
    m_alphabetsUsed.clear();
    m_groupsPredicate.reset();
    m_searchPredicate.reset();
    // Without this, a filter pass already under way would fill the emptied sections again when it
    // is delivered.
    ++m_passGeneration;
}

// ---- Filters ----

std::optional<Predicate> ContactsListDisplaySource::searchPredicateForText(const QString &text)
{
    // No text means no search filter, which differs from a filter that matches nothing:
    // combinedFilterPredicate leaves a missing one out.
    if (text.isEmpty())
        return std::nullopt;
    const QString n = NormalizedStringTransformer::normalizeString(text);
    const QString &t = text;
    // A text that is no decimal number equals no stored amount.
    const QString d = text.trimmed();
    const QString userfields = QStringLiteral("userfields");
    // One match in any of these terms lists the contact. The terms on userfields look through the
    // contact's custom fields, and one field that fits is enough. An amount is compared for
    // equality, so by that term "12" finds 12 but not 120.
    return Predicate::orOf({
        Predicate::contains(QStringLiteral("normalizedDisplayName"), n),
        Predicate::contains(QStringLiteral("companyName"), n, CD),
        Predicate::beginsWith(QStringLiteral("personinfo.jobDescription"), t, CD),
        Predicate::beginsWith(QStringLiteral("firstName"), n, CD),
        Predicate::beginsWith(QStringLiteral("lastName"), n, CD),
        Predicate::beginsWith(QStringLiteral("personinfo.departmentName"), t, CD),
        Predicate::any(userfields, Predicate::contains(QStringLiteral("fieldValue"), n, CD)),
        Predicate::subqueryCount(userfields, Predicate::contains(QStringLiteral("formfield.formFieldName"), t, CD),
                                 platform::store::Comparison::Greater, 0),
        Predicate::subqueryCount(userfields,
                                 platform::store::isDecimalText(d)
                                     ? Predicate::equal(QStringLiteral("currencyvalue.currencyValue"), d)
                                     : Predicate::falsePredicate(),
                                 platform::store::Comparison::Greater, 0),
        Predicate::subqueryCount(userfields, Predicate::contains(QStringLiteral("listvalue.title"), t, CD),
                                 platform::store::Comparison::Greater, 0),
        Predicate::contains(QStringLiteral("displayName"), t, CD),
        Predicate::contains(QStringLiteral("notesField"), t, CD),
    });
}

// A contact has to pass both the group and the search filter when both are set. The missing value
// returned when neither is set lets filterAndRebuild list everything without asking the store.
std::optional<Predicate> ContactsListDisplaySource::combinedFilterPredicate() const
{
    if (!m_groupsPredicate && !m_searchPredicate)
        return std::nullopt;
    std::vector<Predicate> operands;
    if (m_groupsPredicate)
        operands.push_back(*m_groupsPredicate);
    if (m_searchPredicate)
        operands.push_back(*m_searchPredicate);
    return Predicate::andOf(std::move(operands));
}

// Replaces the search part of the filter and keeps the group part. The delegate is asked to
// preserve the selection here, while choosing another group asks it not to.
void ContactsListDisplaySource::searchResultsWithString(const QString &text)
{
    m_searchPredicate = searchPredicateForText(text);
    filterAndRebuild(true);
}

Predicate ContactsListDisplaySource::makePredicateForPrivateGroup(PrivateGroups *group)
{
    // A null group gives an empty list of members here. The setter below handles null before it
    // gets this far and takes it to mean no group filter.
    return Predicate::inObjects(QStringLiteral("self"), group ? group->members() : QList<Person *>());
}

// Turns a card group into a filter on contacts: each member card is looked up as a linked contact,
// and the guids of those found are collected. Cards without a contact are skipped. The members are
// taken as they are now, so a later change to the group needs a new predicate.
Predicate ContactsListDisplaySource::makePredicateForPublicGroup(const AddressBookGroupRecord &group) const
{
    QVariantList guids;
    for (const QString &member : group.memberUniqueIds) {
        const platform::store::ManagedObjectID id =
            SharedSettingController::sharedSettings().objectIDForContactReferenceID(member);
        if (id.isNull() || !m_context)
            continue;
        m_context->performAndWait([&] {
            auto *person = dynamic_cast<Person *>(m_context->existingObjectWithID(id));
            if (person && !person->guid().isEmpty())
                guids.append(person->guid());
        });
    }
    // The second condition keeps private contacts out even when their guid is in the list. It is
    // judged when the filter runs, so a contact made private later drops out at the next pass.
    return Predicate::in(QStringLiteral("guid"), guids) && Predicate::equal(QStringLiteral("isContactPrivate"), false);
}

void ContactsListDisplaySource::setContactsFilterPredicateByPrivateGroup(PrivateGroups *group)
{
    if (group)
        m_groupsPredicate = makePredicateForPrivateGroup(group);
    else
        m_groupsPredicate.reset();
    filterAndRebuild(false);
}

void ContactsListDisplaySource::setContactsFilterPredicateByPublicGroup(const AddressBookGroupRecord &group)
{
    m_groupsPredicate = makePredicateForPublicGroup(group);
    filterAndRebuild(false);
}

// A null location lists the public contacts of the whole content. Otherwise recordLocation is
// asked for each contact listed now, and those with an equal location stay. A contact without a
// location, or a missing recordLocation, counts as no match.
void ContactsListDisplaySource::setContactsFilterPredicateByGroupSource(
    const QString &accountLocation, const std::function<QString(Person *)> &recordLocation)
{
    // Set on its own: the group and search filters are left as they are and not combined with it.
    if (accountLocation.isNull()) {
        setFilterPredicate(Predicate::equal(QStringLiteral("isContactPrivate"), false));
    } else {
        QList<Person *> inAccount;
        for (Person *person : std::as_const(m_arranged)) {
            const QString location = recordLocation ? recordLocation(person) : QString();
            if (!location.isNull() && location == accountLocation)
                inAccount.append(person);
        }
        setFilterPredicate(Predicate::inObjects(QStringLiteral("self"), inAccount));
    }
    resetDatasource();
    if (m_delegate && m_delegate->respondsToUpdatedSourceDictionary())
        m_delegate->updatedSourceDictionaryWithPreserveSelection(false);
}

void ContactsListDisplaySource::setSelectContactInSource(const QList<Person *> &people)
{
    m_selectedObjects = people;
    // A single selected contact is also kept on its own; with none or several selected there is no
    // one contact to name, so this is null.
    m_selectedPerson = people.size() == 1 ? people.first() : nullptr;
}

// ---- Filter passes ----

void ContactsListDisplaySource::filterAndRebuild(bool preserveSelection)
{
    m_filterPredicate = combinedFilterPredicate();
    const quint64 generation = ++m_passGeneration;
    const quint64 contentGeneration = m_contentGeneration;

    // Contacts with unsaved changes are judged here, as they are now; the store only knows their saved state.
    // Their names may have changed too, so the keys are read again.
    auto judgedHere = std::make_shared<QHash<Person *, bool>>();
    if (m_context) {
        for (ManagedObject *object : m_context->insertedObjects() + m_context->updatedObjects()) {
            auto *person = dynamic_cast<Person *>(object);
            if (!person)
                continue;
            // Done before keyedContent is called below, so the pass gets the changed names and
            // letters of unsaved contacts rather than the cached ones.
            m_keyedContent.reset();
            if (m_filterPredicate)
                judgedHere->insert(person, m_filterPredicate->evaluate(*person));
        }
    }
    const std::shared_ptr<const std::vector<KeyedContact>> keyed = keyedContent();
    auto result = std::make_shared<PassResult>();
    result->generation = generation;
    result->contentGeneration = contentGeneration;
    result->preserveSelection = preserveSelection;

    // The work gets a copy, because the member may be replaced by the next keystroke while the
    // queue is still using this one.
    const std::optional<Predicate> predicate = m_filterPredicate;
    ContextPtr storeContext;
    if (predicate && m_context && m_context->persistentStoreCoordinator()) {
        if (!m_filterContext) {
            m_filterContext = platform::store::ManagedObjectContext::create(
                platform::store::ManagedObjectContext::ConcurrencyType::PrivateQueue);
            m_filterContext->setPersistentStoreCoordinator(m_context->persistentStoreCoordinator());
        }
        storeContext = m_filterContext;
    }

    // The work captures no reference to this object and can therefore run on the queue while the
    // main thread changes the lists. It writes to result alone, which the main thread does not
    // read until the work is done.
    auto work = [keyed, judgedHere, predicate, storeContext, result] {
        // Primary keys are collected because object IDs are looked up in one context and compared
        // with contacts of another. All of them come from fetches of the same entity, so the
        // number alone tells the contacts apart.
        QSet<qint64> matching;
        if (predicate && storeContext) {
            storeContext->performAndWait([&] {
                platform::store::FetchRequest request(Person::EntityName);
                request.setPredicate(*predicate);
                platform::core::QDError error;
                const auto ids = storeContext->executeFetchRequestForIDs(request, &error);
                if (!error.isNull()) {
                    result->failed = true;
                    return;
                }
                matching.reserve(ids.size());
                for (const auto &id : ids)
                    matching.insert(id.primaryKey());
            });
            // The lists in result stay empty and the failed flag goes along, so that
            // applyPassResult works the filter out again instead of showing an empty list.
            if (result->failed)
                return;
        }
        std::vector<KeyedContact> listed;
        listed.reserve(keyed->size());
        for (const KeyedContact &entry : *keyed) {
            bool include = true;
            if (predicate) {
                const auto here = judgedHere->constFind(entry.person);
                // A verdict given on the main thread wins over the store. If an edited contact no
                // longer matches but its saved record does, judgedHere says false and it is left
                // out. A contact with key 0 and no verdict is left out as well.
                include = here != judgedHere->cend() ? *here : (entry.pk != 0 && matching.contains(entry.pk));
            }
            if (include) {
                listed.push_back(entry);
                result->arranged.append(entry.person);
            }
        }
        buildSections(listed, &result->dictionary, &result->keys);
    };

    // Without a predicate there is nothing to ask the store, so sorting can go to the queue even
    // when there is no store context.
    if (m_filterQueue && (storeContext || !predicate)) {
        ++m_pendingPasses;
        std::weak_ptr<bool> alive = m_alive;
        m_filterQueue->async([this, alive, work, result] {
            work();
            platform::core::dispatchAsyncMain([this, alive, result] {
                if (alive.expired())
                    return;
                applyPassResult(result);
            });
        });
        return;
    }
    // No queue, or no store to ask: the same pass at once, judged on the contacts themselves.
    if (predicate && !storeContext) {
        // With a verdict for each contact, the lookup in the work is answered from judgedHere and
        // the empty set of matching keys is not consulted.
        for (const KeyedContact &entry : *keyed)
            judgedHere->insert(entry.person, predicate->evaluate(*entry.person));
    }
    // applyPassResult lowers the count whichever way it is reached, so the direct path has to
    // raise it as well.
    ++m_pendingPasses;
    work();
    applyPassResult(result);
}

// Puts the outcome of a filter pass in place on the main thread, unless it was used before or a
// newer pass has been started. The delegate hears of it after the sections have changed.
void ContactsListDisplaySource::applyPassResult(const std::shared_ptr<PassResult> &result)
{
    if (result->generation == 0)
        return; // already put in place (finishPendingWork ran before the queued delivery)
    const quint64 generation = result->generation;
    result->generation = 0;
    --m_pendingPasses;
    // The count was lowered before this test, so a superseded pass still counts as finished for
    // finishPendingWork.
    if (generation != m_passGeneration)
        return; // a newer filter superseded it
    if (result->contentGeneration != m_contentGeneration || result->failed) {
        // Contacts came or went while the pass ran (its list may name a contact that is gone), or the store
        // could not answer: work it out again here, on the contacts as they are now.
        setFilterPredicate(m_filterPredicate);
        // The filter has been applied to m_arranged by the line before, and this builds the
        // sections from it, both on the main thread with the contacts held now.
        resetDatasource();
    } else {
        m_arranged = result->arranged;
        m_contactsDictionary = std::move(result->dictionary);
        m_alphabetsUsed = std::move(result->keys);
        emit sectionsChanged();
    }
    if (m_delegate && m_delegate->respondsToUpdatedSourceDictionary())
        m_delegate->updatedSourceDictionaryWithPreserveSelection(result->preserveSelection);
}

// Waits until the filter passes and reloads that were started have been delivered; the contact
// renaming and the import scan are not waited for. It has to be called on the main thread, because
// it runs the deliveries itself.
void ContactsListDisplaySource::finishPendingWork()
{
    // An empty block run synchronously returns after the work queued before it, so the results
    // have been handed to the main loop by then.
    if (m_filterQueue)
        m_filterQueue->sync([] {});
    // The deliveries are queued on the main loop; run just those.
    while (m_pendingPasses > 0) {
        platform::core::detail::runPendingSyncMainBlocks();
        QCoreApplication::sendPostedEvents(nullptr, 0);
        if (m_pendingPasses > 0 && m_filterQueue)
            m_filterQueue->sync([] {});
    }
}

// ---- Changes in the context ----

void ContactsListDisplaySource::contextObjectsChanged(const platform::core::Notification &notification)
{
    const auto listOf = [&](const QString &key) {
        return notification.userInfo.value(key).value<platform::store::ManagedObject::ObjectList>();
    };
    bool contentChanged = false;
    for (ManagedObject *object : listOf(platform::store::DeletedObjectsKey)) {
        if (auto *person = dynamic_cast<Person *>(object)) {
            forgetPerson(person);
            contentChanged = true;
        }
    }
    for (ManagedObject *object : listOf(platform::store::InsertedObjectsKey)) {
        auto *person = dynamic_cast<Person *>(object);
        // A contact may already be in the content, for example after a fetch that included unsaved
        // contacts; adding it again would list it twice.
        if (!person || m_content.contains(person))
            continue;
        m_content.append(person);
        if (!m_filterPredicate || m_filterPredicate->evaluate(*person))
            m_arranged.append(person);
        contentChanged = true;
    }
    for (ManagedObject *object : listOf(platform::store::UpdatedObjectsKey)) {
        if (dynamic_cast<Person *>(object))
            m_keyedContent.reset(); // its name or key may have changed
    }
    if (contentChanged) {
        m_keyedContent.reset();
        // A pass or reload that started before this change sees another number on delivery and is
        // worked out again, so it can't bring back a deleted contact or miss a new one.
        ++m_contentGeneration;
    }
}

// Removes each pointer this object holds to a contact that is being deleted. If the contact has a
// row, the view is told after the row is gone from the sections.
void ContactsListDisplaySource::forgetPerson(Person *person)
{
    m_keyedContent.reset();
    m_content.removeAll(person);
    m_arranged.removeAll(person);
    m_selectedObjects.removeAll(person);
    if (m_selectedPerson == person)
        m_selectedPerson = nullptr;
    QString key;
    qsizetype row = -1;
    if (!locateContact(person, &key, &row))
        return;
    // The record is about to end; no row may keep pointing at it.
    QList<Person *> &section = m_contactsDictionary[key];
    section.removeAt(row);
    // Stays -1 while the section still has contacts. If the contact was the only one under "B" and
    // the keys are A, B, C, this becomes 1, read before the key is removed so that the view can
    // drop the whole section.
    qsizetype sectionIndex = -1;
    if (section.isEmpty()) {
        sectionIndex = m_alphabetsUsed.indexOf(key);
        m_contactsDictionary.remove(key);
        m_alphabetsUsed.removeAt(sectionIndex);
    }
    emit sectionsChanged();
    if (m_delegate && m_delegate->respondsToRemoveRow())
        m_delegate->removeRowWithIndex(row, key, sectionIndex);
}

// ---- The address book ----

namespace {

void writeDataPlist()
{
    SharedSettingController::sharedSettings().saveDataPlist();
}

// Whether a record was made by this program (on any of the user's devices) in the last days, so that it
// is not offered back for import; only while the user's devices share their records.
bool madeByUsRecently(const platform::contacts::ContactRecord &record, const QVariantMap &recent)
{
    // The map of recent contacts is keyed by the decimal text of a hash computed from the card.
    // The identifier is not used, so the test depends on the card's hash and not on where it was
    // made.
    return recent.contains(QString::number(VCardAddressBookBridge::customHashForABRecord(record)));
}

bool devicesShareRecords()
{
    return SharedSettingController::sharedSettings().isCloudKitEnabled() || iCloudEnabledInApp();
}

} // namespace

// The old book's signals are disconnected before the new book is stored, so changes of a replaced
// book no longer reach this object. A null book leaves the list without address book updates.
void ContactsListDisplaySource::setAddressBook(std::shared_ptr<platform::contacts::AddressBook> book)
{
    for (const QMetaObject::Connection &connection : std::as_const(m_bookConnections))
        QObject::disconnect(connection);
    m_bookConnections.clear();
    m_book = std::move(book);
    if (!m_book)
        return;
    m_bookConnections << connect(m_book.get(), &platform::contacts::AddressBook::changedExternally, this,
                                 &ContactsListDisplaySource::notificationAddressBookChangedExternally);
    // The signal also carries updated and deleted identifiers; the inserted ones are enough here,
    // as they are what a later external change is compared with.
    m_bookConnections << connect(m_book.get(), &platform::contacts::AddressBook::changedInternally, this,
                                 [this](const QStringList &inserted, const QStringList &, const QStringList &) {
                                     notificationAddressBookChangedInternally(inserted);
                                 });
}

// Renames or refreshes the stored contacts in a child context, away from the main thread when
// there is a filter queue. Changes go from the child to the main context and then to the store. It
// ends with postBackgroundContextDidSave whether or not anything was saved.
void ContactsListDisplaySource::syncWithPersonsListWithTypeOfChange(int kind)
{
    // Every contact of the store is renamed, also while a search lists none of them: stored names that no
    // longer follow the settings would come back wrong once the search is emptied.
    if (m_content.isEmpty() && m_arranged.isEmpty())
        return;
    if (m_selectionStyle != SelectionStyle::MainList)
        return;
    const ContextPtr mainContext = m_context;
    if (!mainContext)
        return;
    // Stays set during the whole run and is cleared in postSyncWithContactsList, at the end of the
    // delivery below.
    globalDontFetchFromDropBox = true;
    ++m_runningPasses;
    // The work shares this flag and can see a restore begin while it runs. It stops at the next
    // contact, and since the flag is tested again before saving, the changes made so far are not
    // saved.
    const std::shared_ptr<std::atomic<bool>> restoring = m_restoring;
    const std::shared_ptr<VCardAddressBookBridge> bridge = VCardAddressBookBridge::installed();
    std::weak_ptr<bool> alive = m_alive;
    auto pass = [this, alive, kind, mainContext, restoring, bridge] {
        auto child = platform::store::ManagedObjectContext::create(
            platform::store::ManagedObjectContext::ConcurrencyType::PrivateQueue);
        child->setName(BackgroundContextName);
        child->setParentContext(mainContext);
        bool saved = false;
        child->performAndWait([&] {
            const QList<Person *> people = Person::getAllPersonsWithContext(child.get());
            for (Person *person : people) {
                if (restoring->load())
                    break;
                platform::core::QDError error;
                if (!child->existingObjectWithID(person->objectID(), &error) || !error.isNull())
                    continue;
                // Two kinds rebuild a name from the contact itself; the remaining kind takes its
                // data from the linked card and needs the bridge. The record ID and image are
                // loaded for each kind.
                if (kind == RemakeDisplayNames)
                    person->remakeDisplayName();
                else if (kind == RemakeSortingNames)
                    person->remakeSortingName();
                else if (bridge)
                    bridge->checkAndUpdateContactInfo(*person);
                if (bridge) {
                    bridge->loadRecordID(*person);
                    bridge->loadImageRecord(*person);
                }
            }
            // Returning here leaves saved false, so the sections are not rebuilt, but the delivery
            // still runs and clears the flags set for this run.
            if (restoring->load() || !child->hasChanges())
                return;
            platform::core::QDError childError;
            if (!child->save(&childError))
                return;
            // Saving the child only moves its changes into the main context. This second save,
            // made on the main context's own queue, writes them to the store.
            mainContext->performAndWait([&] {
                platform::core::QDError mainError;
                saved = mainContext->save(&mainError);
            });
        });
        // The child's contacts are let go on its own queue, together with changes that were not
        // saved.
        child->performAndWait([&] { child->reset(); });
        platform::core::dispatchAsyncMain([this, alive, saved] {
            if (alive.expired())
                return;
            --m_runningPasses;
            if (saved)
                resetDatasource();
            postBackgroundContextDidSave();
            SharedSettingController::sharedSettings().writeToContactsReferenceFileInBackground();
        });
    };
    if (m_filterQueue)
        m_filterQueue->async(pass);
    else
        pass();
}

// Tells the delegate first, while the list is fresh, then ends the restoring state and goes on to
// the address book sync. It is also reached when nothing was saved.
void ContactsListDisplaySource::postBackgroundContextDidSave()
{
    if (m_delegate && m_delegate->respondsToUpdatedSourceDictionary())
        m_delegate->updatedSourceDictionaryWithPreserveSelection(true);
    setIsRestoringData(false);
    postSyncWithContactsList();
}

// Can be called from another thread: it then queues itself on the main thread through a guarded
// pointer, which is null if the object is gone by that time. The settings are written before the
// notification, and the search for new cards comes last.
void ContactsListDisplaySource::postSyncWithContactsList()
{
    if (!platform::core::isMainThread()) {
        QPointer<ContactsListDisplaySource> self(this);
        platform::core::dispatchAsyncMain([self] {
            if (self)
                self->postSyncWithContactsList();
        });
        return;
    }
    writeDataPlist();
    platform::core::NotificationCenter::defaultCenter().post(SyncWithAddressBookChangeNotification, nullptr);
    globalDontFetchFromDropBox = false;
    checkForNewContactsToImport();
}

// Looks for cards created since the last scan that belong to no contact and offers them to the
// delegate. The setting must allow it. The cards are read on a queue of their own; the delegate is
// called on the main thread.
void ContactsListDisplaySource::checkForNewContactsToImport()
{
    if (!dataPlistValues().boolValue(AutoImportContactsKey))
        return;
    const std::shared_ptr<platform::contacts::AddressBook> book = m_book;
    ++m_runningPasses;
    std::weak_ptr<bool> alive = m_alive;
    // Lowers the running count on each way out. The token is tested first because the scan can
    // outlast this object.
    const auto finished = [this, alive] {
        if (!alive.expired())
            --m_runningPasses;
    };
    if (!book) {
        finished();
        return;
    }
    // Read on the main thread: the caches are the main thread's.
    const auto &settings = SharedSettingController::sharedSettings();
    const QVariantMap recent = settings.recentlyAddedContacts();
    const bool shared = devicesShareRecords();
    auto queue = platform::core::DispatchQueue::serial(NewContactsScanQueueLabel);
    // The block holds the queue itself, which is otherwise a local variable here, so the queue
    // lives at least until the scan has run.
    queue->async([this, alive, book, recent, shared, finished, queue] {
        const QDateTime lastScan = dataPlistValues().dateValue(LastCheckedForNewContactsTimeKey);
        // Without an earlier scan this is 0, and each card with a later creation date is a
        // candidate. With a last scan at second 1000, cards made at 900 and 1000 are passed over
        // and one made at 1100 is taken. A card without a date counts as 0 and is not taken.
        const qint64 since = lastScan.isValid() ? lastScan.toSecsSinceEpoch() : 0;
        QList<platform::contacts::ContactRecord> candidates;
        for (const platform::contacts::ContactRecord &record : book->people()) {
            const QDateTime created = record.creationDate();
            const qint64 at = created.isValid() ? created.toSecsSinceEpoch() : 0;
            if (at > since && !SharedSettingController::sharedSettings().contactReferenceIDExists(record.uniqueId()))
                candidates.append(record);
        }
        if (!candidates.isEmpty() && !recent.isEmpty() && shared) {
            candidates.removeIf([&](const platform::contacts::ContactRecord &record) {
                return madeByUsRecently(record, recent);
            });
        }
        platform::core::dispatchAsyncMain([this, alive, candidates, finished] {
            if (!alive.expired() && !candidates.isEmpty()) {
                SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(
                    QStringLiteral("ContactsDataSource-NewContactsAlert"),
                    {{QStringLiteral("Count"), QString::number(candidates.size())}});
                if (m_delegate)
                    m_delegate->newContactsAvailable(candidates);
            }
            // The time is recorded even when nothing was found, so that the next scan does not go
            // over the same cards again.
            dataPlistValues().setValue(LastCheckedForNewContactsTimeKey, QDateTime::currentDateTimeUtc());
            writeDataPlist();
            finished();
        });
    });
}

// Carries changes made by other programs over to the contacts. Deleted cards are handled before
// inserted ones, so a card that leaves and returns within one notification finds its entry in
// m_cardsGoneFromContacts. Updates come last, and listeners are told once at the end.
void ContactsListDisplaySource::notificationAddressBookChangedExternally(const QStringList &inserted,
                                                                        const QStringList &updated,
                                                                        const QStringList &deleted)
{
    QDLogInfo(QStringLiteral("- ContactsListDisplaySource:  notificationAddressBookChangedExternally called - "));
    globalDontFetchFromDropBox = true;
    QList<platform::contacts::ContactRecord> newRecords;
    ManagedObject::ObjectList updatedPersons;
    ManagedObject::ObjectList unlinkedPersons;
    const std::shared_ptr<platform::contacts::AddressBook> book = m_book;
    auto &settings = SharedSettingController::sharedSettings();

    // The contact of a card: linked, public and still in the store.
    const auto linkedPerson = [&](const QString &uid) -> Person * {
        const platform::store::ManagedObjectID id = settings.objectIDForContactReferenceID(uid);
        if (id.isNull() || !m_context)
            return nullptr;
        Person *person = nullptr;
        m_context->performAndWait([&] {
            platform::core::QDError error;
            person = dynamic_cast<Person *>(m_context->existingObjectWithID(id, &error));
        });
        if (!person || person->isDeleted() || person->isContactPrivate() || person->macUniqueIdentifier().isEmpty())
            return nullptr;
        return person;
    };
    // Groups are followed by the group menu; here only people count.
    const auto isGroup = [&](const QString &uid) {
        const auto record = book ? book->recordForUniqueId(uid) : std::nullopt;
        return record && record->isGroup();
    };

    // A card we wrote ourselves and that another program then replaced (one out, one in) is the same person.
    const bool replaced =
        deleted.size() == 1 && inserted.size() == 1 && m_recentlySavedRecords.contains(deleted.first());
    if (!deleted.isEmpty()) {
        for (const QString &uid : deleted) {
            if (isGroup(uid))
                continue;
            if (Person *person = linkedPerson(uid)) {
                // The contact stays, without its card.
                m_cardsGoneFromContacts.insert(uid, {person->objectID(), person->guid(), QDateTime::currentDateTimeUtc()});
                person->setMacUniqueIdentifier(QString());
                unlinkedPersons.append(person);
            }
        }
        if (!unlinkedPersons.isEmpty()) {
            keepCardsGone();
            writeDataPlist();
            settings.writeToContactsReferenceFileInBackground();
        }
    }
    // A card back under the identifier of a card that went: the contact it belonged to takes it again, if
    // that contact is still here, public and without another card, and no other contact has taken it.
    QList<Person *> cardsBack;
    // Links a returning card to its former contact and gives that contact, or null when the card
    // is to be treated as new. The entry is used up by the first attempt, whatever comes of it.
    const auto takenBackBy = [&](const QString &uid) -> Person * {
        const auto gone = m_cardsGoneFromContacts.constFind(uid);
        if (gone == m_cardsGoneFromContacts.cend() || !m_context)
            return nullptr;
        // Copied before the entry is erased, since erasing makes the iterator unusable.
        const GoneCard card = gone.value();
        m_cardsGoneFromContacts.erase(gone);
        keepCardsGone();
        if (!settings.objectIDForContactReferenceID(uid).isNull())
            return nullptr;
        Person *person = nullptr;
        m_context->performAndWait([&] {
            platform::core::QDError error;
            if (!card.objectID.isNull())
                person = dynamic_cast<Person *>(m_context->existingObjectWithID(card.objectID, &error));
            // Gone in an earlier run, or the journal was replaced since: the contact is the one with its guid.
            if ((!person || person->guid() != card.guid) && !card.guid.isEmpty()) {
                platform::store::FetchRequest request(Person::EntityName);
                request.setPredicate(platform::store::Predicate::equal(QStringLiteral("guid"), card.guid));
                // Two results are enough to tell whether the guid is unique. With one the contact
                // is taken; with none or two nothing is linked, as it would be unclear whose card
                // it is.
                request.setFetchLimit(2);
                const QList<platform::store::ManagedObject *> found = m_context->executeFetchRequest(request, &error);
                person = found.size() == 1 ? dynamic_cast<Person *>(found.first()) : nullptr;
            }
        });
        // The contact is checked as it is now, since it may have been deleted, made private or
        // linked to another card while this one was away. The guid is compared once more because a
        // contact found by object ID may be a different one.
        if (!person || person->isDeleted() || person->isContactPrivate() || !person->macUniqueIdentifier().isEmpty() ||
            person->guid() != card.guid)
            return nullptr;
        person->setMacUniqueIdentifier(uid);
        return person;
    };
    if (!inserted.isEmpty()) {
        for (const QString &uid : inserted) {
            const auto record = book ? book->recordForUniqueId(uid) : std::nullopt;
            if (!record || record->isGroup())
                continue;
            if (Person *person = takenBackBy(uid))
                cardsBack.append(person);
            else
                newRecords.append(*record);
        }
        if (!replaced && !newRecords.isEmpty()) {
            const QVariantMap recent = settings.recentlyAddedContacts();
            if (!recent.isEmpty() && devicesShareRecords()) {
                // This removes the cards from newRecords itself, so they are missing from the
                // notification too. The filter below works on a copy: a card that already has a
                // contact is not offered but is still reported.
                newRecords.removeIf([&](const platform::contacts::ContactRecord &record) {
                    return madeByUsRecently(record, recent);
                });
            }
            // A card that already belongs to one of our contacts is nobody to import: our own public import
            // links each contact to its card before the card is written.
            QList<platform::contacts::ContactRecord> offered = newRecords;
            offered.removeIf([&](const platform::contacts::ContactRecord &record) {
                return !settings.objectIDForContactReferenceID(record.uniqueId()).isNull();
            });
            if (!offered.isEmpty() && m_delegate)
                m_delegate->newContactsAvailable(offered);
        }
    }
    if (!updated.isEmpty() || !cardsBack.isEmpty()) {
        const std::shared_ptr<VCardAddressBookBridge> bridge = VCardAddressBookBridge::installed();
        for (const QString &uid : updated) {
            if (isGroup(uid))
                continue;
            Person *person = linkedPerson(uid);
            // The bridge's answer decides whether the contact counts as updated; one for which it
            // reports no change is neither saved nor reported on this account.
            if (person && bridge && bridge->checkAndUpdateContactInfo(*person))
                updatedPersons.append(person);
        }
        // Linked again whether or not the card that came back holds anything newer.
        for (Person *person : std::as_const(cardsBack)) {
            if (bridge)
                bridge->checkAndUpdateContactInfo(*person);
            // A card can be both returned and updated in one notification; its contact is listed
            // once.
            if (!updatedPersons.contains(person))
                updatedPersons.append(person);
        }
        if (!updatedPersons.isEmpty()) {
            QDLogInfo(QStringLiteral("ContactsListDisplaySource: updated contacts; sending notification"));
            writeDataPlist();
            settings.writeToContactsReferenceFileInBackground();
            platform::core::QDError error;
            if (m_context && m_context->save(&error))
                QDLogInfo(QStringLiteral("ContactsListDisplaySource - context saved"));
            else if (!error.isNull())
                QDLogError(QStringLiteral("🚨🚨 ContactsListDisplaySource - error in save = %1 🚨🚨").arg(error.toString()));
        }
    }
    // Cleared before the notification goes out, so that listeners already see the flag as it will
    // stay.
    globalDontFetchFromDropBox = false;
    platform::core::NotificationCenter::defaultCenter().post(
        SyncWithAddressBookChangeNotification, nullptr,
        {{InsertedRecordsKey, QVariant::fromValue(newRecords)},
         {UpdatedRecordsKey, QVariant::fromValue(updatedPersons)},
         {DeletedRecordsKey, QVariant::fromValue(unlinkedPersons)}});
    // The saved cards serve for one external change only. They are cleared after replaced has been
    // worked out from them.
    m_recentlySavedRecords.clear();
}

// Remembers the cards, but not the groups, that this program has just added. The next external
// change uses them to recognise a card of ours that was replaced by another program.
void ContactsListDisplaySource::notificationAddressBookChangedInternally(const QStringList &inserted)
{
    for (const QString &uid : inserted) {
        const auto record = m_book ? m_book->recordForUniqueId(uid) : std::nullopt;
        if (record && !record->isGroup())
            m_recentlySavedRecords.append(uid);
    }
}

// Takes a contact out of the sections and, with save set, deletes it from the store. Without save,
// m_content and m_arranged still hold it, so a later rebuild would list it again. rowToSelect is
// passed to the delegate at the end.
void ContactsListDisplaySource::deletePersonFromOutlineView(Person *person, bool save, qsizetype rowToSelect,
                                                           const QString &parentKey)
{
    if (!person)
        return;
    QString key;
    qsizetype index = -1;
    if (locateContact(person, &key, &index)) {
        QList<Person *> &section = m_contactsDictionary[key];
        // The section's index is given just when this contact is its last one, which tells the
        // view to remove the section as well; -1 means the section stays.
        const qsizetype sectionIndex = section.size() == 1 ? m_alphabetsUsed.indexOf(key) : -1;
        // The view is told while the sections still hold the row. A parentKey given by the caller
        // takes the place of the key that was found.
        if (m_delegate && m_delegate->respondsToRemoveRow())
            m_delegate->removeRowWithIndex(index, parentKey.isNull() ? key : parentKey, sectionIndex);
        section.removeAt(index);
        if (section.isEmpty() && !key.isEmpty()) {
            m_contactsDictionary.remove(key);
            m_alphabetsUsed.removeAll(key);
        }
        emit sectionsChanged();
    }
    // The row is already gone from the sections at this point. When the deletion is reported back,
    // forgetPerson finds no row and the delegate is not told a second time.
    if (save && m_context && person->managedObjectContext() == m_context.get()) {
        m_context->deleteObject(person);
        m_context->processPendingChanges();
        platform::core::QDError error;
        if (!m_context->save(&error)) {
            // The contact is kept whole rather than left half-deleted; the list shows it again.
            QDLogError(QStringLiteral("🚨🚨 ContactsListDisplaySource - delete not saved = %1 🚨🚨").arg(error.toString()));
            // Undoes the deletion in the context first; the fetch after it then finds the contact
            // again and the rebuild gives it back its row. The return leaves out the selection
            // step, since the row meant to be selected belonged to the list without the contact.
            m_context->rollback();
            refetchArrayController();
            resetDatasource();
            if (m_delegate && m_delegate->respondsToUpdatedSourceDictionary())
                m_delegate->updatedSourceDictionaryWithPreserveSelection(false);
            emit deleteFailed(error);
            return;
        }
    }
    if (m_delegate && m_delegate->respondsToSelectPersonRow())
        m_delegate->selectPersonRow(rowToSelect);
}
