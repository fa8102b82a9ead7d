#pragma once

#include "platform/contacts/ContactRecord.h"
#include "platform/core/QDError.h"
#include "platform/store/ManagedObjectID.h"

#include <QObject>
#include <QVariantMap>

#include <memory>

class Person;
class VCardAddressBookBridge;

namespace platform::contacts {
class AddressBook;
}
namespace platform::core {
class DispatchQueue;
}
namespace platform::store {
class ManagedObjectContext;
}

// Gives new public contacts their address-book cards without holding up the window.
//
// The contacts are stored first, together with a journal that names each of them and the card it is to
// get. The cards are then written in steps on a worker, each step linking its contacts once their cards
// are on disk; the journal goes when the last card is written. A run cut short (the program ended or was
// killed) leaves the journal behind, and the next start takes it up again: a contact whose card was
// written is linked to it, one without gets it, and nobody gets a second card.
//
// The cards are written through an address book of the import's own over the same folder, one that
// watches nothing: the shared book then reads them like any card another program adds, already linked to
// their contacts. Every operation and signal is on the main thread.
class PublicContactsImport : public QObject
{
    Q_OBJECT
public:
    static inline const QString JournalFileName = QStringLiteral("PublicContactsImport.plist");
    // The journal maps each contact's object address to its card's identifier and the contact's guid.
    static inline const QString JournalCardKey = QStringLiteral("Card");
    static inline const QString JournalGuidKey = QStringLiteral("GUID");
    static inline const QString ErrorDomain = QStringLiteral("com.quendel.contacts.publicimport");
    enum ErrorCode : qint64 {
        JournalWriteError = 4801, // the journal cannot be written: nothing is started
        JournalReadError = 4802,  // the journal of a run cut short is damaged; it is kept aside
    };
    // Cards written per step: enough that each disk flush of the folder serves many cards, few enough that
    // the progress moves.
    static constexpr int CardsPerStep = 50;

    using ContextPtr = std::shared_ptr<platform::store::ManagedObjectContext>;

    PublicContactsImport(ContextPtr context, std::shared_ptr<VCardAddressBookBridge> bridge, QObject *parent = nullptr);
    ~PublicContactsImport() override;

    // Where the journal of the running (or cut short) import lives.
    static QString journalPath();
    static bool hasUnfinishedImport();

    // Stores the new public contacts (inserted in the context, not saved) and starts writing their cards.
    // False, with `error`, when the store or the journal cannot be written; the caller rolls back.
    bool addPeople(const QList<Person *> &people, platform::core::QDError *error = nullptr);
    // Takes up the journal of an import cut short. False, with `error`, when it cannot be read: it is then
    // renamed aside and nothing is done. True with nothing to do when there is no journal.
    bool resumeUnfinished(platform::core::QDError *error = nullptr);

    bool isRunning() const { return m_next < m_items.size() || m_stepRunning; }
    int doneCount() const { return m_done; }
    int totalCount() const { return int(m_items.size()); }
    // The contacts of this run, in order (those stored away since are left out).
    QList<Person *> people() const;

signals:
    void progressChanged(int done, int total);
    // Every card is written (`ok`), or writing stopped at the first failure; then the journal stays, and the
    // next start tries the rest again.
    void finished(bool ok, const platform::core::QDError &error);

private:
    struct Item
    {
        platform::store::ManagedObjectID objectID;
        QString cardId;
    };
    // One contact of a step: whether its card is written in this step, and the picture it then shows.
    struct Pending
    {
        platform::store::ManagedObjectID objectID;
        QString cardId;
        bool write = false;
        bool relink = false; // its card was written by a run cut short
        QByteArray thumbnail;
    };

    bool writeJournal(platform::core::QDError *error);
    Person *personFor(const Item &item) const;
    void scheduleStep();
    void step();
    void stepWritten(const QList<Pending> &pending, bool ok, const platform::core::QDError &error);
    void linkWrittenCard(Person &person, const Pending &entry, QList<quint64> &hashes);
    void finish(bool ok, const platform::core::QDError &error);
    void linksWrittenAtEnd(bool ok, const platform::core::QDError &error, bool linksWritten);
    // Adds to, or empties, the contacts of this run, telling the bridge which cards are still to come.
    void takeUpItems(const QList<Item> &items);
    void letGoOfItems();
    std::shared_ptr<platform::contacts::AddressBook> writer();

    ContextPtr m_context;
    std::shared_ptr<VCardAddressBookBridge> m_bridge;
    std::shared_ptr<platform::contacts::AddressBook> m_writer;
    std::shared_ptr<platform::core::DispatchQueue> m_queue;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    QList<Item> m_items;
    QVariantMap m_journal;
    qsizetype m_next = 0;
    int m_done = 0;
    bool m_stepRunning = false;
    bool m_stepScheduled = false;
};
