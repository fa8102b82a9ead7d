#include "QuendelKit/AddressBook/PublicContactsImport.h"

#include "QuendelKit/AddressBook/VCardAddressBookBridge.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/PersonImage.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/contacts/AddressBook.h"
#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/DispatchQueue.h"
#include "platform/core/PropertyList.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/StoreCoordinator.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>

using platform::contacts::AddressBook;
using platform::contacts::ContactRecord;
using platform::core::QDError;

namespace {

QDError importError(qint64 code, const QString &description, const QString &path)
{
    QVariantMap info;
    if (!path.isEmpty())
        info.insert(QStringLiteral("NSFilePath"), path);
    return QDError::withDescription(PublicContactsImport::ErrorDomain, code, description, info);
}

} // namespace

PublicContactsImport::PublicContactsImport(ContextPtr context, std::shared_ptr<VCardAddressBookBridge> bridge,
                                           QObject *parent)
    : QObject(parent), m_context(std::move(context)), m_bridge(std::move(bridge)),
      m_queue(platform::core::DispatchQueue::serial(QStringLiteral("com.quendel.publicContactsImport")))
{
}

PublicContactsImport::~PublicContactsImport()
{
    *m_alive = false;
    letGoOfItems();
}

QString PublicContactsImport::journalPath()
{
    return SharedSettingController::sharedSettings().dataFilePath(JournalFileName);
}

bool PublicContactsImport::hasUnfinishedImport()
{
    const QString path = journalPath();
    return !path.isEmpty() && QFileInfo::exists(path);
}

std::shared_ptr<AddressBook> PublicContactsImport::writer()
{
    if (!m_writer && m_bridge && m_bridge->addressBook())
        m_writer = std::make_shared<AddressBook>(m_bridge->addressBook()->rootPath());
    return m_writer;
}

bool PublicContactsImport::writeJournal(QDError *error)
{
    const QString path = journalPath();
    QDError failure;
    if (path.isEmpty() || !platform::core::PropertyList::writeFile(m_journal, path, &failure)) {
        const QDError reported = importError(JournalWriteError,
                                             QStringLiteral("The list of contacts still to be added cannot be written: %1")
                                                 .arg(failure.localizedDescription()),
                                             path);
        if (error)
            *error = reported;
        return false;
    }
    return true;
}

bool PublicContactsImport::addPeople(const QList<Person *> &people, QDError *error)
{
    if (people.isEmpty())
        return true;
    if (!m_context || !m_bridge) {
        if (error)
            *error = importError(JournalWriteError, QStringLiteral("There is no address book to add the contacts to."), {});
        return false;
    }
    for (Person *person : people) {
        person->setIsContactPrivate(false);
        person->prepareNewPersonRecord();
    }
    if (!m_context->save(error))
        return false;
    QList<Item> added;
    for (Person *person : people) {
        const Item item{person->objectID(), ContactRecord().uniqueId()};
        m_journal.insert(item.objectID.URIRepresentation().toString(),
                         QVariantMap{{JournalCardKey, item.cardId}, {JournalGuidKey, person->guid()}});
        added << item;
    }
    if (!writeJournal(error)) {
        // Without the journal a crash could not be repaired: the contacts are taken out again rather than
        // left without cards.
        for (const Item &item : std::as_const(added))
            m_journal.remove(item.objectID.URIRepresentation().toString());
        for (Person *person : people)
            m_context->deleteObject(person);
        QDError ignored;
        if (!m_context->save(&ignored))
            m_context->rollback();
        return false;
    }
    takeUpItems(added);
    emit progressChanged(m_done, totalCount());
    scheduleStep();
    return true;
}

void PublicContactsImport::takeUpItems(const QList<Item> &items)
{
    QStringList cards;
    for (const Item &item : items)
        cards << item.cardId;
    // The start's refresh of every contact's card runs meanwhile on a context of its own; a contact of ours
    // is linked before its card is written, and that link must not be taken for one to a deleted card.
    if (m_bridge)
        m_bridge->announceCardsComing(cards);
    m_items << items;
}

void PublicContactsImport::letGoOfItems()
{
    QStringList cards;
    for (const Item &item : std::as_const(m_items))
        cards << item.cardId;
    if (m_bridge)
        m_bridge->cardsNoLongerComing(cards);
    m_items.clear();
}

bool PublicContactsImport::resumeUnfinished(QDError *error)
{
    const QString path = journalPath();
    if (path.isEmpty() || !QFileInfo::exists(path))
        return true;
    QDError readError;
    const std::optional<QVariantMap> journal = platform::core::PropertyList::readDictionaryFile(path, &readError);
    if (!journal) {
        const QString aside = path + QStringLiteral(".unreadable-") +
                              QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        const bool moved = QFile::rename(path, aside);
        const QDError reported = importError(
            JournalReadError,
            QStringLiteral("The list of contacts still to be added from an earlier import cannot be read (%1); %2")
                .arg(readError.localizedDescription(),
                     moved ? QStringLiteral("it is kept as %1").arg(QFileInfo(aside).fileName())
                           : QStringLiteral("it is left where it is")),
            moved ? aside : path);
        QDLogError(QStringLiteral("PublicContactsImport: %1").arg(reported.localizedDescription()));
        if (error)
            *error = reported;
        return false;
    }
    const auto coordinator = m_context ? m_context->persistentStoreCoordinator() : nullptr;
    QList<Item> resumed;
    for (auto it = journal->cbegin(); it != journal->cend(); ++it) {
        const QVariantMap entry = it.value().toMap();
        const QString cardId = entry.value(JournalCardKey).toString();
        const platform::store::ManagedObjectID id =
            coordinator ? coordinator->managedObjectIDForURIRepresentation(QUrl(it.key())) : platform::store::ManagedObjectID();
        if (id.isNull() || cardId.isEmpty() || m_journal.contains(it.key()))
            continue;
        // A store put back from a backup since may hold another contact under the same address.
        const Person *person = personFor(Item{id, cardId});
        if (!person || person->guid() != entry.value(JournalGuidKey).toString())
            continue;
        m_journal.insert(it.key(), entry);
        resumed << Item{id, cardId};
    }
    QDLogInfo(QStringLiteral("PublicContactsImport: taking up %1 contacts of an import cut short").arg(resumed.size()));
    if (resumed.isEmpty() && !isRunning()) {
        QFile::remove(path);
        return true;
    }
    takeUpItems(resumed);
    emit progressChanged(m_done, totalCount());
    scheduleStep();
    return true;
}

QList<Person *> PublicContactsImport::people() const
{
    QList<Person *> result;
    for (const Item &item : m_items) {
        Person *person = personFor(item);
        if (person && !person->isDeleted())
            result << person;
    }
    return result;
}

Person *PublicContactsImport::personFor(const Item &item) const
{
    if (!m_context || item.objectID.isNull())
        return nullptr;
    QDError error;
    return dynamic_cast<Person *>(m_context->existingObjectWithID(item.objectID, &error));
}

void PublicContactsImport::scheduleStep()
{
    if (m_stepScheduled || m_stepRunning)
        return;
    m_stepScheduled = true;
    QTimer::singleShot(0, this, [this] { step(); });
}

void PublicContactsImport::step()
{
    m_stepScheduled = false;
    if (m_stepRunning)
        return;
    if (m_next >= m_items.size()) {
        finish(true, {});
        return;
    }
    const std::shared_ptr<AddressBook> book = m_bridge ? m_bridge->addressBook() : nullptr;
    const std::shared_ptr<AddressBook> cards = writer();
    if (!book || !cards) {
        finish(false, importError(JournalWriteError, QStringLiteral("There is no address book to add the contacts to."), {}));
        return;
    }
    // A card the book has not read yet would be taken for one never written: the step waits for the read.
    if (!book->isLoaded()) {
        connect(book.get(), &AddressBook::loaded, this, [this] { scheduleStep(); }, Qt::SingleShotConnection);
        return;
    }
    const QString collection = book->defaultCollectionPath();
    QList<Pending> pending;
    QList<ContactRecord> records;
    const qsizetype end = std::min<qsizetype>(m_items.size(), m_next + CardsPerStep);
    for (; m_next < end; ++m_next) {
        const Item &item = m_items.at(m_next);
        Person *person = personFor(item);
        // Stored away, deleted or made private meanwhile: there is no card to make.
        if (!person || person->isDeleted() || person->isContactPrivate()) {
            pending << Pending{item.objectID, item.cardId, false, false, {}};
            continue;
        }
        // Already on a card of its own (a run taken up again after this contact's step was done).
        const QString linked = m_bridge->macUniqueIdentifier(*person);
        if (!linked.isEmpty() && book->recordForUniqueId(linked)) {
            pending << Pending{item.objectID, item.cardId, false, false, {}};
            continue;
        }
        // A card written before the run was cut short is linked, not written twice.
        const bool written = book->recordForUniqueId(item.cardId) ||
                             QFileInfo::exists(collection + QLatin1Char('/') + item.cardId + QStringLiteral(".vcf"));
        Pending entry{item.objectID, item.cardId, !written, written, {}};
        if (!written) {
            VCardAddressBookBridge::settleNamesForNewRecord(*person);
            ContactRecord record = ContactRecord::fromVCard(platform::contacts::VCard{}, item.cardId);
            const QDateTime now = QDateTime::currentDateTimeUtc();
            record.setCreationDate(now);
            record.setModificationDate(now);
            m_bridge->populateRecordWithPersonData(*person, record);
            record.setImageData(person->personImage());
            entry.thumbnail = record.imageData().isEmpty() ? QByteArray() : record.thumbnailImageData();
            records << record;
        }
        // Linked before the card is on disk, so that the address book, when it reads the new card, finds it
        // is one of ours and not a stranger to offer for import.
        m_bridge->setMacUniqueIdentifier(*person, item.cardId);
        pending << entry;
    }
    m_stepRunning = true;
    const std::weak_ptr<bool> alive = m_alive;
    m_queue->async([this, alive, cards, records, collection, pending] {
        bool ok = true;
        QDError error;
        if (!records.isEmpty()) {
            for (const ContactRecord &record : records)
                cards->setRecord(record, collection);
            ok = cards->save(&error);
            if (!ok)
                cards->revert();
        }
        // Only the main thread looks at whether the import is still there.
        platform::core::dispatchAsyncMain([this, alive, pending, ok, error] {
            const std::shared_ptr<bool> living = alive.lock();
            if (living && *living)
                stepWritten(pending, ok, error);
        });
    });
}

void PublicContactsImport::stepWritten(const QList<Pending> &pending, bool ok, const QDError &error)
{
    m_stepRunning = false;
    if (!ok) {
        QDLogError(QStringLiteral("PublicContactsImport: cards not written: %1").arg(error.toString()));
        for (const Pending &entry : pending) {
            if (!entry.write)
                continue;
            if (Person *person = personFor(Item{entry.objectID, entry.cardId}))
                m_bridge->setMacUniqueIdentifier(*person, QString());
        }
        finish(false, error);
        return;
    }
    QList<quint64> hashes;
    for (const Pending &entry : pending) {
        Person *person = personFor(Item{entry.objectID, entry.cardId});
        if (!person || person->isDeleted() || person->isContactPrivate())
            continue;
        // Linked again: a refresh that looked for the card before the shared book had read it may have
        // dropped the link meanwhile.
        if (entry.write || entry.relink)
            linkWrittenCard(*person, entry, hashes);
    }
    if (!hashes.isEmpty())
        SharedSettingController::sharedSettings().savePersonObjectToRecentKVSContacts(hashes);
    if (m_context && m_context->hasChanges()) {
        QDError saveError;
        if (!m_context->save(&saveError))
            QDLogError(QStringLiteral("PublicContactsImport: links of imported contacts not saved: %1").arg(saveError.toString()));
    }
    m_done += int(pending.size());
    emit progressChanged(m_done, totalCount());
    scheduleStep();
}

void PublicContactsImport::linkWrittenCard(Person &person, const Pending &entry, QList<quint64> &hashes)
{
    m_bridge->setMacUniqueIdentifier(person, entry.cardId);
    // The picture now lives on the card.
    if (PersonImage *picture = person.fullimage()) {
        person.setFullimage(nullptr);
        m_context->deleteObject(picture);
        person.setPrivateImage(QVariant());
    }
    person.setIsContactPrivate(false);
    const QDateTime now = platform::core::Clock::now();
    person.setRecordAddedDate(now);
    person.setRecordModifiedDate(now);
    // The new card is the contact's entry in the contact store as well. Looking it up by name, as a single
    // new contact does, would read the whole book for every card.
    if (person.contactIdentifier().isEmpty()) {
        person.setContactIdentifier(entry.cardId);
        if (!entry.thumbnail.isEmpty())
            person.setPersonImage(entry.thumbnail);
    }
    hashes << VCardAddressBookBridge::customHashForPerson(person);
}

void PublicContactsImport::finish(bool ok, const QDError &error)
{
    // The links of the new cards go to the disk on the import's worker, so the window does not wait for the
    // disk's sync; the import counts as running until they are there.
    m_stepRunning = true;
    const std::weak_ptr<bool> alive = m_alive;
    m_queue->async([this, alive, ok, error] {
        const bool linksWritten = SharedSettingController::sharedSettings().writeToContactsReferenceFile();
        platform::core::dispatchAsyncMain([this, alive, ok, error, linksWritten] {
            const std::shared_ptr<bool> living = alive.lock();
            if (living && *living)
                linksWrittenAtEnd(ok, error, linksWritten);
        });
    });
}

void PublicContactsImport::linksWrittenAtEnd(bool ok, const QDError &error, bool linksWritten)
{
    m_stepRunning = false;
    // Contacts added while the links were written get their cards first; the import ends after them.
    if (ok && m_next < m_items.size()) {
        scheduleStep();
        return;
    }
    // The journal goes only once the links are on the disk: without them the next start could not tell the new
    // cards from strangers, and would offer them for import again. Kept, it has the next start link them again.
    if (ok && linksWritten) {
        QFile::remove(journalPath());
        m_journal.clear();
    } else if (ok) {
        QDLogError(QStringLiteral("PublicContactsImport: the contact links were not written; the journal stays for "
                                  "the next start"));
    }
    letGoOfItems();
    m_next = 0;
    m_done = 0;
    emit finished(ok, error);
}
