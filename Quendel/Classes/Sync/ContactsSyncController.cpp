/*
 * Matches the journal's contacts with the cards of an address book: it links each contact to its
 * card, loads pictures, and brings one side up to date from the other. The work runs as passes on
 * a serial queue over a private context whose parent is the main context, so a change reaches the
 * main context with the first save and goes on from there with a second. At launch a loading pass
 * comes first and then starts a sync pass; later changes of the book or from the cloud start a
 * sync pass through a timer. A restore flag, raised and lowered by notifications, makes passes
 * stop between contacts. Queued blocks hold the controller weakly, so they do not keep it alive
 * while they wait.
 */
#include "Classes/Sync/ContactsSyncController.h"

#include "QuendelKit/AddressBook/VCardAddressBookBridge.h"
#include "QuendelKit/CoreDataControllerBase.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/Dispatch.h"
#include "platform/store/Predicate.h"
#include "platform/store/StoreCoordinator.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

using platform::core::BlockOperation;
using platform::core::NotificationCenter;
using platform::core::Operation;
using platform::core::ScopedObserver;
using platform::store::ContextPtr;
using platform::store::ManagedObjectContext;

// Answers 1 when the book's root is a readable folder and 2 otherwise, also without a book. The
// handler runs before this method returns; the callers depend on that, since they pass a lambda
// that writes to a local variable.
void ContactsPermissionsLoader::requestContactsPermissionWithCompletionHandler(
    const std::function<void(int)> &handler) const
{
    const QFileInfo root(m_book ? m_book->rootPath() : QString());
    handler(root.isDir() && root.isReadable() ? 1 : 2);
}

ContactsSyncController::ContactsSyncController(ContextPtr mainContext,
                                               std::shared_ptr<platform::contacts::AddressBook> book,
                                               std::shared_ptr<VCardAddressBookBridge> bridge)
    : m_mainContext(std::move(mainContext))
    , m_book(std::move(book))
    , m_bridge(std::move(bridge))
    , m_permissions(m_book)
    , m_queue(QStringLiteral("QDContactsSyncQueue"))
{
    // One pass at a time: two passes over the same private context would step on each other.
    m_queue.setMaxConcurrentOperationCount(1);
    m_backgroundContext = ManagedObjectContext::create(ManagedObjectContext::ConcurrencyType::PrivateQueue);
    m_backgroundContext->setName(QStringLiteral("ContactsSyncControllerPrivateContext"));
    // As a child of the main context, this one saves into its parent and not into the store, which
    // is why finishPass saves twice.
    m_backgroundContext->setParentContext(m_mainContext);
    // The start of an upload and the preparation of a restore raise the same flag, and the end of
    // an upload lowers it.
    m_observers.emplace_back(QStringLiteral("CloudKitUploadBeginningNotification"), nullptr,
                             [this](const platform::core::Notification &) { cloudKitProcessStart(); });
    m_observers.emplace_back(QStringLiteral("CloudKitUploadCompleteNotification"), nullptr,
                             [this](const platform::core::Notification &) { cloudKitProcessFinished(); });
    m_observers.emplace_back(QStringLiteral("RestoreDBPreparationNotification"), nullptr,
                             [this](const platform::core::Notification &) { prepareForDBRestore(); });
}

ContactsSyncController::~ContactsSyncController()
{
    // The observers go first because their blocks hold a bare pointer to this object.
    m_observers.clear();
    if (m_bookConnection)
        QObject::disconnect(m_bookConnection);
    // A queued block may hold the last reference, so this destructor can run on the queue's
    // thread. The timer belongs to the application's thread and has to be deleted there.
    if (m_changeTimer)
        m_changeTimer->deleteLater();
    m_queue.cancelAllOperations();
    // A pass cancelled here, or one that finds this controller gone, never ends the way that lets fetches
    // from Dropbox go again: the hold this controller put on them goes with it.
    if (m_heldDropboxFetches.load())
        globalDontFetchFromDropBox = false;
}

std::shared_ptr<ContactsSyncController> ContactsSyncController::makeForLaunch(const ContextPtr &mainContext)
{
    auto book = platform::contacts::AddressBook::shared();
    auto bridge = VCardAddressBookBridge::installed();
    // An installed bridge is kept only when it works on this very book; with another one, links
    // would be looked up in a different set of cards.
    if (!bridge || bridge->addressBook() != book)
        bridge = VCardAddressBookBridge::installFor(book);
    auto controller = std::make_shared<ContactsSyncController>(mainContext, book, bridge);
    // Watching starts here and not in the constructor: it needs weak_from_this, which yields
    // nothing until a shared_ptr owns the object.
    controller->watchAddressBookChanges();
    return controller;
}

// Maps the guid of each linked, non-private contact to the identifier of its card, the form
// relinkCardsAfterRestore reads. The guid is the key because a restore replaces the contact
// objects, and their object ids with them. The map is empty without a context, without a Person
// entity in the model, or when nothing is linked.
QVariantMap ContactsSyncController::cardLinksByGuid(const ContextPtr &context)
{
    QVariantMap links;
    if (!context)
        return links;
    PersonAddressBookBridge &bridge = PersonAddressBookBridge::shared();
    // Only the contacts the bridge names as linked are read, by their keys, and of those the guid alone: a
    // journal of many contacts and few links pays for the links, not for every contact the restore replaces.
    const auto coordinator = context->persistentStoreCoordinator();
    const platform::store::EntityDescription *personEntity =
        coordinator ? coordinator->managedObjectModel()->entity(Person::EntityName) : nullptr;
    if (!personEntity)
        return links;
    std::vector<platform::store::ObjectRef> linked;
    for (const QString &uri : bridge.linkedContactURIs()) {
        const platform::store::ManagedObjectID id = coordinator->managedObjectIDForURIRepresentation(QUrl(uri));
        // An address that resolves to no object, or to one of another entity, is left out, so the
        // fetch below receives Person ids only.
        if (!id.isNull() && id.entity() == personEntity)
            linked.push_back(platform::store::ObjectRef::fromObjectID(id));
    }
    if (linked.empty())
        return links;
    platform::store::FetchRequest request = Person::fetchRequest();
    request.setPredicate(platform::store::Predicate::andOf(
        {platform::store::Predicate::equal(QStringLiteral("isContactPrivate"), false),
         platform::store::Predicate::in(QStringLiteral("self"), linked)}));
    request.setReturnsObjectsAsFaults(true);
    request.setPropertiesToFetch({QStringLiteral("guid")});
    platform::core::QDError error;
    for (platform::store::ManagedObject *object : context->executeFetchRequest(request, &error)) {
        auto *person = dynamic_cast<Person *>(object);
        if (!person)
            continue;
        // A contact lacking either value is passed over: without a guid it could not be found
        // again, and without a card there is nothing to restore.
        const QString guid = person->guid();
        const QString card = bridge.macUniqueIdentifier(*person);
        if (!guid.isEmpty() && !card.isEmpty())
            links.insert(guid, card);
    }
    return links;
}

// Gives a contact back the card it had before a restore. A link that already exists wins, private
// contacts are left alone, and a card that is no longer in the book is not linked. A guid missing
// from the map yields an empty card and changes nothing.
void ContactsSyncController::relinkCardsAfterRestore(Person &person, const QVariantMap &links)
{
    if (links.isEmpty() || person.isContactPrivate() || !m_bridge->macUniqueIdentifier(person).isEmpty())
        return;
    const QString card = links.value(person.guid()).toString();
    if (!card.isEmpty() && m_book && m_book->recordForUniqueId(card))
        m_bridge->setMacUniqueIdentifier(person, card);
}

// Queues the loading pass, to start after the given operation if there is one. When the controller
// is gone by then, the completion still runs, with false.
void ContactsSyncController::operationsForLoadingContactImagesAndLinksWithInitialDependentOperation(
    const std::shared_ptr<Operation> &dependency, std::function<void(bool)> completion)
{
    const std::weak_ptr<ContactsSyncController> weak = weak_from_this();
    auto load = BlockOperation::create([weak, completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) {
            if (completion)
                completion(false);
            return;
        }
        self->loadContactImagesAndLinksWithCompletionBlock(completion);
    });
    load->setName(QStringLiteral("LoadContactImagesAndLinks"));
    if (dependency)
        load->addDependency(dependency);
    m_queue.addOperation(load);
}

// Waits for the book, checks access, links the contacts and then starts a sync pass from the main
// thread. The completion runs on this queue's thread when the pass ends early with false, and on
// the main thread otherwise, so it must not count on either.
void ContactsSyncController::loadContactImagesAndLinksWithCompletionBlock(const std::function<void(bool)> &completion)
{
    // On this controller's queue, never the window's: the pass compares every contact with the whole book.
    if (m_book)
        m_book->waitUntilLoaded();
    // Starts as "no access", so the pass goes on only after an explicit 1.
    int state = 2;
    m_permissions.requestContactsPermissionWithCompletionHandler([&](int s) { state = s; });
    if (state != 1) {
        if (completion)
            completion(false);
        return;
    }
    const bool hasPublicContacts = loadContactImagesAndLinksWithPermission();
    QDLogInfo(QStringLiteral("ContactsSyncController - loadContactImagesAndLinksWithCompletionBlock finished - calling "
                             "completionHandler with hasPublicContacts = %1")
                  .arg(int(hasPublicContacts)));
    // Contacts can be absent merely because a restore is still replacing them. The two keys are
    // therefore dropped only outside a restore; otherwise they stay for the next start.
    if (!hasPublicContacts) {
        // No card to write: a restore leaves nothing more for this step to do.
        if (dataPlistValues().boolValue(CardsRewriteAfterRestoreKey) && !m_isRestoringData.load())
            platform::core::dispatchAsyncMain([] {
                dataPlistValues().remove(CardsRewriteAfterRestoreKey);
                dataPlistValues().remove(CardLinksBeforeRestoreKey);
                SharedSettingController::sharedSettings().saveDataPlist();
            });
        if (completion)
            completion(false);
        return;
    }
    m_loadedSomePublicContacts = true;
    const std::weak_ptr<ContactsSyncController> weak = weak_from_this();
    platform::core::dispatchAsyncMain([weak, completion] {
        NotificationCenter::defaultCenter().post(NotificationContactsLinkAndImageLoadFinished);
        auto self = weak.lock();
        if (!self) {
            if (completion)
                completion(false);
            return;
        }
        // After a restore the journal is what the user asked for: the cards follow it, not the other way round.
        const bool afterRestore = dataPlistValues().boolValue(CardsRewriteAfterRestoreKey);
        // This queues a second pass on the same serial queue, so it begins only after the present
        // one has returned. The flag is read once and captured, so the completion judges the pass
        // by the kind it was started with.
        self->syncPersonsListForChangeType(afterRestore ? RewriteCardsFromStore : UpdateContactInfo,
                                           [weak, completion, afterRestore](bool saved) {
            platform::core::dispatchAsyncMain([weak, completion, saved, afterRestore] {
                auto self = weak.lock();
                // The exchange uses the result up, so it cannot count for a later pass. If a card
                // could not be written, the result is false, both keys stay, and the next start
                // rewrites the cards again.
                if (afterRestore && self && self->m_rewroteAllCards.exchange(false)) {
                    dataPlistValues().remove(CardsRewriteAfterRestoreKey);
                    dataPlistValues().remove(CardLinksBeforeRestoreKey);
                    SharedSettingController::sharedSettings().saveDataPlist();
                }
                // Posted whatever the outcome; observers learn from the value whether anything was
                // saved.
                NotificationCenter::defaultCenter().post(NotificationContactsInformationSyncFinished, nullptr,
                                                         {{ContactsInformationSyncSavedKey, saved}});
                if (completion)
                    completion(self && self->m_loadedSomePublicContacts.load());
            });
        });
    });
}

// Links each non-private contact to its card and loads its picture. The answer tells whether such
// contacts exist, not whether each of them was loaded: contacts skipped below do not change it.
bool ContactsSyncController::loadContactImagesAndLinksWithPermission()
{
    const ContextPtr context = m_backgroundContext;
    if (!context)
        return false;
    const QList<Person *> people = Person::getAllNonPrivatePersonsWithContext(context.get());
    SharedSettingController::sharedSettings().loadAllContactHashesForAddressBook();
    if (people.isEmpty())
        return false;
    m_heldDropboxFetches = true;
    globalDontFetchFromDropBox = true;
    // Before any lookup by name: that would link nothing, or another card, where the card differs.
    const QVariantMap links = dataPlistValues().boolValue(CardsRewriteAfterRestoreKey)
                                  ? dataPlistValues().value(CardLinksBeforeRestoreKey).toMap()
                                  : QVariantMap();
    QList<platform::store::ManagedObjectID> loaded;
    for (Person *person : people) {
        // syncPersonsListForChangeType sets this flag on its caller's thread, so it can change in
        // the middle of this loop; contacts reached while it is set are skipped.
        if (m_syncingContactsInBackgroundDontLoadRecord.load())
            continue;
        // One short block per contact lets other work on the context in between, and the restore
        // flag is read anew each time. The old link has to be set before loadRecordID, which would
        // otherwise search without it.
        context->performAndWait([&] {
            if (m_isRestoringData.load())
                return;
            relinkCardsAfterRestore(*person, links);
            m_bridge->loadRecordID(*person);
            m_bridge->loadImageRecord(*person);
            loaded << person->objectID();
            context->refreshObject(person, false);
        });
    }
    // Only contacts actually reached are passed on; pictures of the skipped ones stay as they are.
    resetPicturesInMainContext(loaded);
    return true;
}

// Makes the main context's contacts drop the pictures they hold, since the loading pass worked on
// separate objects in the private context. Only contacts already registered there are touched;
// none is fetched just to be reset.
void ContactsSyncController::resetPicturesInMainContext(const QList<platform::store::ManagedObjectID> &ids)
{
    const ContextPtr main = m_mainContext;
    if (!main || ids.isEmpty() || m_isRestoringData.load())
        return;
    main->performAndWait([&] {
        for (const platform::store::ManagedObjectID &id : ids)
            if (auto *person = dynamic_cast<Person *>(main->objectRegisteredForID(id)))
                person->resetPersonImage();
    });
}

// Queues a sync pass of the given kind. The flags are set here, before the pass is queued, so they
// already hold while it waits its turn behind another pass.
void ContactsSyncController::syncPersonsListForChangeType(int kind, std::function<void(bool)> completion)
{
    m_heldDropboxFetches = true;
    globalDontFetchFromDropBox = true;
    m_syncingContactsInBackgroundDontLoadRecord = true;
    const std::weak_ptr<ContactsSyncController> weak = weak_from_this();
    m_queue.addOperation([weak, kind, completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) {
            if (completion)
                completion(false);
            return;
        }
        self->syncPersonsListWithContactsWithTypeOfChange(kind, completion);
    });
}

// Runs one sync pass on the queue: picks the contacts for the kind, treats them one by one, and
// leaves saving to finishPass. During a restore access is not even asked for, the state stays 2,
// and the pass ends at once.
void ContactsSyncController::syncPersonsListWithContactsWithTypeOfChange(int kind,
                                                                         const std::function<void(bool)> &completion)
{
    if (m_book)
        m_book->waitUntilLoaded();
    int state = 2;
    if (!m_isRestoringData.load())
        m_permissions.requestContactsPermissionWithCompletionHandler([&](int s) { state = s; });
    if (m_isRestoringData.load() || state != 1) {
        // This pass touches nothing, so the flags set when it was queued are taken back before the
        // completion hears of it.
        m_syncingContactsInBackgroundDontLoadRecord = false;
        m_heldDropboxFetches = false;
        globalDontFetchFromDropBox = false;
        if (completion)
            completion(false);
        return;
    }
    const ContextPtr context = m_backgroundContext;
    // The two kinds that deal with cards leave private contacts out; remaking sorting or display
    // names covers every contact, private ones too.
    const bool publicOnly = kind == UpdateContactInfo || kind == RewriteCardsFromStore;
    const QList<Person *> people = publicOnly ? Person::getAllNonPrivatePersonsWithContext(context.get())
                                              : Person::getAllContactsInDBWithMOC(context.get());
    bool everyCardWritten = true;
    const QVariantMap links =
        kind == RewriteCardsFromStore ? dataPlistValues().value(CardLinksBeforeRestoreKey).toMap() : QVariantMap();
    // Unlike the loading pass, the whole loop is one block on the context, so other work on that
    // context waits until it ends. The restore flag is still read before each contact.
    context->performAndWait([&] {
        for (Person *person : people) {
            if (m_isRestoringData.load()) {
                // Contacts from here on were not written, so the rewrite must not count as
                // complete.
                everyCardWritten = false;
                break;
            }
            if (kind == RewriteCardsFromStore) {
                // A contact whose card is gone has nothing to write to; a card that cannot be written is
                // tried again at the next start.
                relinkCardsAfterRestore(*person, links);
                m_bridge->loadRecordID(*person);
                // Having no card is not a failure. Of three contacts, one without a card and two
                // written give true; if one of the two writes fails, the result is false, but the
                // loop still goes on to the remaining contacts.
                if (!person->macUniqueIdentifier().isEmpty() && !m_bridge->rewriteABRecordWithPersonData(*person))
                    everyCardWritten = false;
            } else if (kind == RemakeSortingName) {
                person->remakeSortingName();
            } else if (kind == RemakeDisplayName) {
                person->remakeDisplayName();
            } else if (!m_bridge->checkAndUpdateContactInfo(*person)) {
                // A contact the check answers false for is refreshed; one it answers true for is
                // left as it is, so its changes are still pending when finishPass looks for
                // something to save.
                context->refreshObject(person, false);
            }
        }
    });
    // Other kinds leave the earlier result alone. With no contacts at all the rewrite counts as
    // complete, and a restore that began after the last contact still makes it false.
    if (kind == RewriteCardsFromStore)
        m_rewroteAllCards = everyCardWritten && !m_isRestoringData.load();
    finishPass(!people.isEmpty(), completion);
}

// Saves the private context, then the main one, resets the private context and reports on the main
// thread. The completion gets true only when both saves succeed; false also stands for a pass that
// had nothing to save, so it does not by itself mean an error.
void ContactsSyncController::finishPass(bool hadContacts, const std::function<void(bool)> &completion)
{
    const ContextPtr context = m_backgroundContext;
    bool saved = false;
    bool work = false;
    context->performAndWait([&] {
        // Read inside the block, right before saving: a restore that began during the pass turns
        // the save off, and the reset below drops what the pass changed.
        work = !m_isRestoringData.load() && hadContacts && context->hasChanges();
        if (!work) {
            QDLogInfo(QStringLiteral("❗️ ContactsSyncController: syncPersonsListWithContacts - nothing to save ❗️"));
            return;
        }
        platform::core::QDError error;
        if (!context->save(&error)) {
            QDLogError(QStringLiteral("🚨🚨 ContactsSyncController: syncPersonsList - exception = %1 🚨🚨")
                           .arg(error.toString()));
            return;
        }
        QDLogInfo(QStringLiteral("syncPersonsList - Private context saved"));
        bool parentSaved = false;
        // The private context's block waits here for the main context, so code that occupies the
        // main context must not wait for a pass, or both would stand still.
        m_mainContext->performAndWait([&] {
            platform::core::QDError parentError;
            parentSaved = m_mainContext->save(&parentError);
            if (!parentSaved)
                QDLogError(QStringLiteral("🚨🚨 ContactsSyncController: syncPersonsList - exception = %1 🚨🚨")
                               .arg(parentError.toString()));
        });
        if (parentSaved) {
            QDLogInfo(QStringLiteral("❗️ContactsSyncController: syncPersonsList - Parent context saved❗️"));
            saved = true;
        }
    });
    // Done after each outcome, so the next pass starts from fresh objects. Person pointers taken
    // from this context must not be used after this point.
    resetPrivateContext();
    platform::core::dispatchAsyncMain([completion, saved] {
        if (completion)
            completion(saved);
    });
}

// Empties the private context on its own queue; the count goes up with each call, even when there
// is no context.
void ContactsSyncController::resetPrivateContext()
{
    ++m_resetCount;
    const ContextPtr context = m_backgroundContext;
    if (context)
        context->performAndWait([context] { context->reset(); });
}

// Loads links and pictures for the given contacts only, for example after an import. The
// completion runs on the main thread with true even when the controller is gone or an id no longer
// leads to a contact, so it tells that the work has ended, not that it succeeded.
void ContactsSyncController::loadImageReferenceWithObjectIDs(const QList<platform::store::ManagedObjectID> &ids,
                                                             std::function<void(bool)> completion)
{
    const std::weak_ptr<ContactsSyncController> weak = weak_from_this();
    m_queue.addOperation([weak, ids, completion = std::move(completion)] {
        auto self = weak.lock();
        if (self) {
            const ContextPtr context = self->m_backgroundContext;
            int count = 0;
            for (const platform::store::ManagedObjectID &id : ids) {
                context->performAndWait([&] {
                    if (auto *person = dynamic_cast<Person *>(context->existingObjectWithID(id))) {
                        self->m_bridge->loadRecordID(*person);
                        self->m_bridge->loadImageRecord(*person);
                        context->refreshObject(person, false);
                    }
                });
                // Resetting every so often keeps memory flat over a large import.
                if (++count % ContactsPerReset == 0)
                    self->resetPrivateContext();
            }
            // The last group is usually smaller than ContactsPerReset and would not be reset by
            // the loop.
            self->resetPrivateContext();
            self->resetPicturesInMainContext(ids);
        }
        platform::core::dispatchAsyncMain([completion] {
            if (completion)
                completion(true);
        });
    });
}

// Starts a sync pass once changes have settled. The timer is single-shot and each new change
// starts it again, so a burst leads to one pass, ChangeDebounceMs after its last change. A second
// call does nothing while the connection exists, and without a book nothing is watched.
void ContactsSyncController::watchAddressBookChanges()
{
    if (!m_book || m_bookConnection)
        return;
    m_book->startWatching();
    m_changeTimer = new QTimer();
    m_changeTimer->setSingleShot(true);
    m_changeTimer->setInterval(ChangeDebounceMs);
    // A timer fires through the event loop of the thread it belongs to; the thread that runs this
    // method may have none.
    if (QCoreApplication::instance())
        m_changeTimer->moveToThread(QCoreApplication::instance()->thread());
    const std::weak_ptr<ContactsSyncController> weak = weak_from_this();
    QObject::connect(m_changeTimer, &QTimer::timeout, m_changeTimer, [weak] {
        auto self = weak.lock();
        if (!self)
            return;
        // A pass turned away early calls this block on the queue's thread, hence postOnMain. The
        // device information below is updated once the pass is queued, not after it has ended.
        self->syncPersonsListForChangeType(UpdateContactInfo, [](bool saved) {
            NotificationCenter::defaultCenter().postOnMain(NotificationContactsInformationSyncFinished, nullptr,
                                                           {{ContactsInformationSyncSavedKey, saved}});
        });
        SharedSettingController::sharedSettings().updateDeviceInfoDictionary();
    });
    // The blocks below can outlive the timer; this pointer becomes null when the timer is deleted,
    // and they then do nothing.
    QPointer<QTimer> timer = m_changeTimer;
    // Changes of other computers reach the contacts without passing their cards here. A pass soon after
    // brings the cards after them, before a later edit of a card by another program could make the whole
    // card look newer than the contact and put the older values back.
    m_observers.emplace_back(CoreDataControllerBase::RefreshAllViewsAfterCloudChangesNotification, nullptr,
                             [timer](const platform::core::Notification &) {
                                 // The notification may arrive on another thread, and a timer may
                                 // only be started from its own, so the start is passed over to
                                 // that thread. The pointer is tested again there because the
                                 // timer can go in between.
                                 if (timer)
                                     QMetaObject::invokeMethod(timer, [timer] {
                                         if (timer)
                                             timer->start();
                                     });
                             });
    // With the timer as the receiver, a signal from another thread is delivered on the timer's
    // thread, so it can be started directly.
    m_bookConnection = QObject::connect(m_book.get(), &platform::contacts::AddressBook::changedExternally, m_changeTimer,
                                        [timer](const QStringList &, const QStringList &, const QStringList &) {
                                            if (timer)
                                                timer->start();
                                        });
}

void ContactsSyncController::cloudKitProcessStart()
{
    QDLogInfo(QStringLiteral("ContactsSyncController: cloudKitProcessStart - setting isRestoring to YES"));
    m_isRestoringData = true;
}

// Lowers the flag and no more: a pass that was turned away in the meantime is not started again
// from here.
void ContactsSyncController::cloudKitProcessFinished()
{
    QDLogInfo(QStringLiteral("ContactsSyncController: cloudKitProcessFinished ... set isRestoring to NO"));
    m_isRestoringData = false;
}

// Returns without waiting for a running pass, which notices the flag at its next contact or before
// its save.
void ContactsSyncController::prepareForDBRestore()
{
    m_isRestoringData = true;
}
