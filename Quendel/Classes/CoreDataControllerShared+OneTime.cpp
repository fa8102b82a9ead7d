/*
 * Upgrades a loaded store once per pass and deletes the built-in title entry from the log or to-do
 * list. Loading enters at customPostProcessingForStoreWithNameNormalization, which may mark the
 * store as normalized and then hands it to customPostProcessingForStore for the field type, pin
 * colour and picture passes. Each pass turns away a read-only store and reads its own flag from
 * the store's metadata to decide whether it is due. Record work runs on the shared managed object
 * context inside performAndWait, so it has finished before the next step starts. Flags written
 * here follow a successful save, so a failed save leaves its store unmarked.
 */
#include "CoreDataControllerShared.h"

#include "QuendelKit/Entities/FormFieldType.h"
#include "QuendelKit/Entities/FormFields.h"
#include "QuendelKit/Entities/LogTitle.h"
#include "QuendelKit/Entities/PersonImage.h"
#include "QuendelKit/Entities/ToDoTitle.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Settings/QDAlertDisplay.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/UserDefaults.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/ManagedObject.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/SortDescriptor.h"

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>

using platform::core::QDError;
using platform::core::UserDefaults;
using platform::store::ContextPtr;
using platform::store::FetchRequest;
using platform::store::ManagedObject;
using platform::store::PersistentStore;
using platform::store::Predicate;
using platform::store::SortDescriptor;
using platform::store::StoreCoordinator;

namespace {

using StorePtr = std::shared_ptr<PersistentStore>;

// The store's metadata, or nothing when there is no store to read it from.
std::optional<QVariantMap> metadataOf(const std::shared_ptr<StoreCoordinator> &coordinator, const StorePtr &store)
{
    if (!coordinator || !store)
        return std::nullopt;
    // An empty map is not the same as nullopt: with a map, a missing flag reads as 0 and the pass
    // may be due, while nullopt lets each caller choose what a missing store means.
    return coordinator->metadataForPersistentStore(store);
}

bool isReadOnly(const StorePtr &store)
{
    // A null store counts as writable here, so callers must still cope with null after this test.
    return store && store->isReadOnly();
}

// Sets a pass's "done" flag (1) in the store's metadata, once the pass's work is in the file.
void markStoreDone(const std::shared_ptr<StoreCoordinator> &coordinator, const StorePtr &store, const QString &key,
                   const QString &pass)
{
    if (!coordinator || !store)
        return;
    // The whole map is read, extended by one key and handed back, so the flags of the other passes
    // stay in it.
    QVariantMap metadata = coordinator->metadataForPersistentStore(store);
    metadata.insert(key, qint64(1));
    QDError error;
    if (!coordinator->setMetadata(metadata, store, &error))
        QDLogError(QStringLiteral("🚨🚨 CDC: %1 - %2 🚨🚨").arg(pass, error.toString()));
}

} // namespace

// ---- Titles ----

bool CoreDataControllerShared::removeAddOtherFromTitles(int which)
{
    const ContextPtr context = managedObjectContext();
    if (!context)
        return false;
    // Starts as true because finding no matching title is a success: the return below leaves only
    // the lambda, and the method then reports true. False means no context or a failed save.
    bool saved = true;
    // 0 picks the log titles; any other value picks the to-do titles.
    const QString entityName = which == 0 ? LogTitle::EntityName : ToDoTitle::EntityName;
    context->performAndWait([&] {
        FetchRequest matching(entityName);
        matching.setPredicate(
            Predicate::equal(QStringLiteral("title"), AddOtherTitle, platform::store::StringOption::CaseInsensitive));
        const QList<ManagedObject *> found = context->executeFetchRequest(matching);
        if (found.isEmpty())
            return;
        // Only the first: a list that holds it twice keeps the other, numbered with the rest.
        context->deleteObject(found.first());
        // Closes the gap the deletion leaves: remaining titles with orders 0, 2, 3 become 0, 1, 2.
        // Deletion and renumbering go into one save.
        FetchRequest all(entityName);
        all.setSortDescriptors({SortDescriptor(QStringLiteral("displayOrder"))});
        qint64 order = 0;
        for (ManagedObject *title : context->executeFetchRequest(all))
            title->setValue(QStringLiteral("displayOrder"), order++);
        QDError error;
        saved = context->save(&error);
        if (!saved)
            QDAlertDisplay::sharedAlert()->showCoreDataError(QStringLiteral("removeAddOtherFromTitles"), error);
    });
    return saved;
}

// ---- Passes over a loaded store ----

void CoreDataControllerShared::customPostProcessingForStoreWithNameNormalization(const StorePtr &store)
{
    if (isReadOnly(store)) {
        QDLogInfo(QStringLiteral("CDC: customPostProcessingForStoreWithNameNormalization - READ-ONLY ... return"));
        return;
    }
    const std::optional<QVariantMap> metadata = metadataOf(loadedPersistentStoreCoordinator(), store);
    // The launch counter lives in the user defaults, raised after each load: the mark is made on the second
    // launch of a store's life, once.
    if (metadata && metadata->value(NormalizePersonNameAndLetterKey).toLongLong() < 1 &&
        UserDefaults::standardUserDefaults()->integerForKey(CountAppLaunchKey) == 1)
        processNormalizePersonAndLetterKeyForStore(store, managedObjectContext());
    // Runs whether or not the mark was due or its save succeeded; only the read-only return above
    // skips it.
    customPostProcessingForStore(store);
}

void CoreDataControllerShared::customPostProcessingForStore(const StorePtr &store)
{
    customPostProcessingForStoreForFieldTypes(store);
    customPostProcessingForPinColor(store);
    customPostProcessingForMigratingPrivateImages(store);
}

// Changes no names or keys itself: it saves whatever the context holds pending, then sets the
// flag.
void CoreDataControllerShared::processNormalizePersonAndLetterKeyForStore(const StorePtr &store,
                                                                         const ContextPtr &context)
{
    // The mark follows the save: a store whose pending changes did not reach the file is not marked.
    bool saved = true;
    // Without a context, or with nothing pending, no save is tried, saved stays true and the store
    // is still marked.
    if (context)
        context->performAndWait([&] {
            QDError error;
            if (context->hasChanges() && !context->save(&error)) {
                saved = false;
                QDLogError(QStringLiteral("🚨🚨 CDC: processNormalizePersonAndLetterKeyForStore - %1 🚨🚨").arg(error.toString()));
            }
        });
    if (saved)
        markStoreDone(loadedPersistentStoreCoordinator(), store, NormalizePersonNameAndLetterKey,
                      QStringLiteral("processNormalizePersonAndLetterKeyForStore"));
}

void CoreDataControllerShared::customPostProcessingForStoreForFieldTypes(const StorePtr &store)
{
    if (isReadOnly(store))
        return;
    const std::optional<QVariantMap> metadata = metadataOf(loadedPersistentStoreCoordinator(), store);
    // Metadata exists only for a non-null store, so past this return the store can be dereferenced
    // for the log line.
    if (!metadata || metadata->value(FormFieldType::AddFormFieldTypeValuesKey).toLongLong() > 0) {
        QDLogInfo(QStringLiteral("** CDC: customPostProcessingForStoreFor FieldTypes - no updates needed"));
        return;
    }
    QDLogInfo(QStringLiteral("** CDC: customPostProcessingForStoreForFieldTypes for store = %1 **")
                  .arg(store->URL().toString()));
    const ContextPtr context = managedObjectContext();
    if (context)
        context->performAndWait([&] { FormFieldType::createFormFieldTypesIfNoneExistsInContext(context.get()); });
}

void CoreDataControllerShared::customPostProcessingForPinColor(const StorePtr &store)
{
    if (isReadOnly(store))
        return;
    const std::optional<QVariantMap> metadata = metadataOf(loadedPersistentStoreCoordinator(), store);
    // Unlike the field type pass, missing metadata counts as 0 here and does not stop the pass.
    const qint64 done = metadata ? metadata->value(FormFields::PinColorFormFieldKey).toLongLong() : 0;
    // Flag values other than 0 and 1 end the pass. With iCloud on, the plist key must also be
    // absent: flag 1 with the key present is not due, but the same flag with iCloud off is.
    const bool due = (done == 0 || done == 1) &&
                     (!iCloudEnabledInApp() || !dataPlistValues().contains(FormFields::PinColorChangesPlistKey));
    if (!due) {
        QDLogInfo(QStringLiteral("** CDC: customPostProcessingFor PinColor - no updates needed"));
        return;
    }
    QDLogInfo(QStringLiteral("** CDC: customPostProcessingForPinColor - calling createPinColor **"));
    const ContextPtr context = managedObjectContext();
    if (context)
        context->performAndWait([&] { FormFields::createPinColorFieldIfNoneExistsWithContext(context.get(), false); });
}

void CoreDataControllerShared::customPostProcessingForMigratingPrivateImages(const StorePtr &store)
{
    if (isReadOnly(store))
        return;
    const std::optional<QVariantMap> metadata = metadataOf(loadedPersistentStoreCoordinator(), store);
    bool due = metadata && metadata->value(MigratePrivateImagesKey).toLongLong() <= 0;
    if (!due) {
        // A Dropbox archive not fetched since the tokens changed may bring pictures kept the old way.
        const DataPlistValues &plist = dataPlistValues();
        // This can make the pass due again for a store already marked, or with no metadata at all,
        // which is why the log line below checks the store for null.
        due = !plist.stringValue(DropBoxParentRevKey).isEmpty() && !plist.contains(DropboxV2MigrateTokensDoneKey);
    }
    if (!due) {
        QDLogInfo(QStringLiteral("** CDC: customPostProcessingFor MigratingPrivateImages - no updates needed"));
        return;
    }
    QDLogInfo(QStringLiteral("** CDC: customPostProcessingForMigratingPrivateImages for store = %1 **")
                  .arg(store ? store->URL().toString() : QString()));
    oneTimeMigrationForPrivateImagesForStore(store);
}

void CoreDataControllerShared::oneTimeMigrationForPrivateImagesForStore(const StorePtr &store)
{
    SharedSettingController &settings = SharedSettingController::sharedSettings();
    if (settings.isDropboxEnabled())
        settings.cleanupFileAttachmentsFileWithFilesToLoad({});
    const auto defaults = UserDefaults::standardUserDefaults();
    // Goes to 1 now and to 2 at the end, so a 1 found later means a run was cut short.
    defaults->setInteger(1, PersonImageMigrationStartedKey);
    settings.setPictureMoveRunning(true);
    // Clears the running state on every way out of the method, exceptions included, and only after
    // the closing defaults write.
    const auto moveOver = qScopeGuard([&settings] { settings.setPictureMoveRunning(false); });
    const ContextPtr context = managedObjectContext();
    if (context) {
        context->performAndWait([&] {
            // Identities only: each record reads its values when its turn comes.
            FetchRequest request = PersonImage::fetchRequest();
            request.setReturnsObjectsAsFaults(true);
            QDError error;
            const QList<ManagedObject *> records = context->executeFetchRequest(request, &error);
            bool touch = true;
            if (iCloudEnabledInApp()) {
                const QString folder = settings.urlForCloudPersonImageReferenceWithName(QString()).toLocalFile();
                // Must be read before mkpath, which would otherwise make the folder seem to have
                // been there and skip the move. An empty path counts as not existing, so the
                // records are still moved.
                const bool existed = !folder.isEmpty() && QFileInfo::exists(folder);
                if (!existed && !folder.isEmpty())
                    QDir().mkpath(folder);
                // The shared store's pictures are there already when its folder was.
                touch = !existed;
            }
            if (touch) {
                for (ManagedObject *record : records) {
                    if (auto *image = dynamic_cast<PersonImage *>(record))
                        image->migratePersonImage();
                    // Merging keeps the record's unsaved changes, which the save below has to
                    // write.
                    context->refreshObject(record, true);
                }
            }
            // One error slot serves the fetch and the save: the store is marked and the count grows only when
            // both went well, so pictures left in their records are moved again at the next load.
            if (error.isNull() && context->hasChanges())
                context->save(&error);
            if (error.isNull()) {
                // Also reached when the move was skipped because the folder existed, so that store
                // is not gone through again on account of its flag.
                markStoreDone(loadedPersistentStoreCoordinator(), store, MigratePrivateImagesKey,
                              QStringLiteral("oneTimeMigrationForPrivateImagesForStore"));
                DataPlistValues &plist = dataPlistValues();
                // Adds the number of records fetched, moved or not: 3 unsaved changes and 12
                // records give 15.
                plist.setValue(CountDropboxUnsavedChangesKey,
                               plist.integerValue(CountDropboxUnsavedChangesKey) + qint64(records.size()));
            }
        });
    }
    // Set even without a context or after a failed fetch or save, so 2 means the run ended;
    // success shows only in the store's own flag.
    defaults->setInteger(2, PersonImageMigrationStartedKey);
}
