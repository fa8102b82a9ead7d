/*
 * Copies and removes store files, and makes a self-contained backup of an open store. A plain
 * backup takes one of two routes: a lone store file is copied as a file, while a store that may
 * have a log beside it is copied through a store coordinator. The backup of the shared store first
 * copies records and then links into a temporary work store, copies that to its final place, and
 * opens the result once as a check. Each route clears its destination before filling it and
 * removes a partial result on failure. The record copy keeps its migrator in a member while it
 * runs, so two such copies must not overlap on one controller.
 */
#include "CoreDataControllerShared.h"

#include "MCPersistentStoreMigrator.h"

#include "QuendelKit/Infra/QDLog.h"

#include "platform/core/Dispatch.h"
#include "platform/core/StandardPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using platform::core::QDError;
using platform::core::setError;
using platform::store::PersistentStore;
using platform::store::StoreCoordinator;
using platform::store::StoreOptions;
using platform::store::StoreType;

namespace {

// SQLite keeps committed changes in the "-wal" file until a checkpoint moves them into the main
// file; "-shm" is the index to that log. Both belong to the store and must go with it.
const QStringList CompanionSuffixes = {QStringLiteral("-wal"), QStringLiteral("-shm")};

// True as well when only a log is left and the main file is gone, since such a leftover would lie
// beside a new store made at the same path.
bool anyStoreFileExists(const QString &path)
{
    if (QFileInfo::exists(path))
        return true;
    for (const QString &suffix : CompanionSuffixes) {
        if (QFileInfo::exists(path + suffix))
            return true;
    }
    return false;
}

// The path goes into the error's details only when one is given.
QDError copyError(const QString &description, const QString &path = QString())
{
    QVariantMap info;
    if (!path.isEmpty())
        info.insert(QDError::FilePathKey, path);
    return QDError::withDescription(QuendelErrorDomain, 0, description, info);
}

// Where the progress after entity k of a seeding over n entities stands. The step is kept at single
// precision, as the progress bar shows it.
double seedProgress(qsizetype k, qsizetype n)
{
    // With a single entity the step below would divide by zero, so the bar goes straight to
    // practically full.
    if (n - 1 == 0)
        return 0.9999999761581421;
    // The first tenth is taken before any entity is copied, and the rest is spread over n - 1
    // steps. For n = 10 a step is 0.1, so k = 0 gives 0.1 and k = 5 gives about 0.6.
    return 0.1 + double(float(double(k) * (0.9 / double(n - 1))));
}

} // namespace

// A file that is not there counts as removed, so calling this on an empty place succeeds. One file
// that cannot be removed does not stop the others from being tried, and `error` is set anew at
// each failure.
bool CoreDataControllerShared::cleanUpDatabaseFileAtPath(const QString &path, QDError *error)
{
    bool ok = true;
    for (const QString &file : {path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm")}) {
        if (QFileInfo::exists(file) && !QFile::remove(file)) {
            QDLogError(QStringLiteral("🚨🚨 CDC: cleanUpDatabaseFileAtURL - cannot remove %1 🚨🚨").arg(file));
            ok = setError(error, QDError::withDescription(QuendelErrorDomain, 0,
                                                          QStringLiteral("The store file cannot be removed"),
                                                          {{QDError::FilePathKey, file}}));
        }
    }
    return ok;
}

// Destroys the store through a coordinator first and then removes whatever files remain. If the
// first step fails, the files are left alone. Without a given coordinator a temporary one with no
// model does the work.
bool CoreDataControllerShared::cleanUpDatabaseFileAtURL(const QString &path, const std::shared_ptr<StoreCoordinator> &coordinator,
                                                        QDError *error)
{
    QDError destroyError;
    const std::shared_ptr<StoreCoordinator> owner = coordinator ? coordinator : std::make_shared<StoreCoordinator>(nullptr);
    if (!owner->destroyPersistentStore(path, StoreType::SQLite, &destroyError)) {
        QDLogError(QStringLiteral("🚨🚨 CDC: cleanUpDatabaseFileAtURL - error in destroyPersistentStoreAtURL = %1 🚨🚨")
                       .arg(destroyError.toString()));
        return setError(error, destroyError);
    }
    return cleanUpDatabaseFileAtPath(path, error);
}

// Judges by the folder: it counts the files there whose names begin with LocalStoreFileName,
// hidden ones included. The source's own file name plays no part.
bool CoreDataControllerShared::isDatabaseWithWALOptions(const QString &source)
{
    const QString folder = QFileInfo(source).absolutePath();
    qsizetype count = 0;
    for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (name.startsWith(LocalStoreFileName))
            ++count;
    }
    // Exactly one match means a store file with nothing beside it. A store with "-wal" and "-shm"
    // counts 3 and gives true, and so does a folder with no match at all, which sends the backup
    // through the coordinator.
    return count != 1;
}

// Replaces the destination with a copy made by the coordinator. The steps share stepError, so the
// caller receives the error of the step that stopped the copy.
bool CoreDataControllerShared::backupWALDatabaseAtURL(const QString &source, const QString &destination,
                                                      const std::shared_ptr<StoreCoordinator> &coordinator, QDError *error,
                                                      bool durable)
{
    const std::shared_ptr<StoreCoordinator> owner = coordinator ? coordinator : std::make_shared<StoreCoordinator>(nullptr);
    QDError stepError;
    // A log left beside an old destination must never meet the new copy: the destination goes whole.
    if (anyStoreFileExists(destination) && !owner->destroyPersistentStore(destination, StoreType::SQLite, &stepError)) {
        QDLogError(QStringLiteral("🚨🚨 CDC: error in destroyPersistentStoreAtURL for copyStoreURL = %1 🚨🚨").arg(destination));
        QDLogError(QStringLiteral("🚨🚨 CDC: error in replacePersistentStoreAtURL = %1 🚨🚨").arg(stepError.toString()));
        return setError(error, stepError);
    }
    if (source.isEmpty()) {
        stepError = copyError(QStringLiteral("There is no store to copy"));
        QDLogError(QStringLiteral("🚨🚨 CDC: error in replacePersistentStoreAtURL = %1 🚨🚨").arg(stepError.toString()));
        return setError(error, stepError);
    }
    // The store's own copy reads the source as a reader would, so whatever still sits in its log is in the copy.
    if (!owner->replacePersistentStore(destination, source, &stepError, durable)) {
        QDLogError(QStringLiteral("🚨🚨 CDC: backupDatabaseAtURL: error when copying item %1, %2 🚨🚨")
                       .arg(stepError.localizedDescription(), stepError.toString()));
        QDLogError(QStringLiteral("🚨🚨 CDC: error in replacePersistentStoreAtURL = %1 🚨🚨").arg(stepError.toString()));
        // Removes what a broken copy may have left. No error argument is passed, so a failure here
        // cannot hide the reason the copy failed.
        cleanUpDatabaseFileAtPath(destination);
        return setError(error, stepError);
    }
    return true;
}

bool CoreDataControllerShared::backupDatabaseAtURL(const QString &source, const QString &destination, QDError *error,
                                                   bool durable)
{
    if (isDatabaseWithWALOptions(source))
        return backupWALDatabaseAtURL(source, destination, std::make_shared<StoreCoordinator>(nullptr), error, durable);
    // Without a log beside it, the store file alone is the whole store.
    if (!cleanUpDatabaseFileAtPath(destination, error))
        return false;
    QFile file(source);
    // QFile::copy does not overwrite, which is why the destination had to be cleared first.
    if (!file.copy(destination)) {
        QDLogError(QStringLiteral("🚨🚨 CDC: backupDatabaseAtURL: error when copying item %1, %2 🚨🚨")
                       .arg(source, file.errorString()));
        // This static call does not touch `file`, so the error text used below is still the one
        // from the copy.
        QFile::remove(destination);
        return setError(error, copyError(QStringLiteral("The store file could not be copied: %1").arg(file.errorString()),
                                         source));
    }
    return true;
}

// Fills the target store from the seed in two passes, all records first and all links after. The
// target coordinator's model decides which entities are copied. Both stores must be SQLite files,
// because the migrator is given their locations rather than the open stores.
bool CoreDataControllerShared::seedStoreWithMCPersistenStore(const std::shared_ptr<StoreCoordinator> &targetCoordinator,
                                                             const std::shared_ptr<PersistentStore> &target,
                                                             const std::shared_ptr<PersistentStore> &seed, QDError *error)
{
    if (!targetCoordinator || !target || !seed || !targetCoordinator->managedObjectModel())
        return setError(error, copyError(QStringLiteral("There is no store to copy")));
    if (seed->type() != StoreType::SQLite || target->type() != StoreType::SQLite)
        return setError(error, copyError(QStringLiteral("Only store files can be copied record by record")));
    const std::shared_ptr<const platform::store::ManagedObjectModel> model = targetCoordinator->managedObjectModel();
    m_migrator = std::make_shared<MCPersistentStoreMigrator>(model, seed->URL(), target->URL());
    StoreOptions sourceOptions = seed->options();
    // Set on a copy of the options, so the seed store's own options do not change. The migrator
    // only has to read from the seed.
    sourceOptions.readOnly = true;
    m_migrator->setSourceStoreOptions(sourceOptions);
    m_migrator->setDestinationStoreOptions(target->options());

    QDError stepError;
    // Every way out from here on must reset the member, or the controller would hold on to a
    // finished migrator.
    if (!m_migrator->beginMigration(&stepError)) {
        m_migrator.reset();
        return setError(error, stepError);
    }
    QDLogInfo(QStringLiteral("CDC: seedStoreWithMCPersistenStore begin - seedStore = %1, target = %2")
                  .arg(seed->path(), target->path()));

    // Held weakly, so a long copy does not keep the window alive.
    const std::weak_ptr<CoreDataControllerViewDelegate> delegate = m_viewDelegate;
    auto report = [delegate](double value) {
        const auto shown = delegate.lock();
        if (!shown || !shown->implementsUpdateProgressBarWithValue())
            return;
        // The bar is updated on the main thread without the copy waiting for it. The window may
        // close before the update runs, hence the second lock inside.
        platform::core::dispatchAsyncMain([delegate, value] {
            if (const auto window = delegate.lock())
                window->updateProgressBarWithValue(value);
        });
    };

    QStringList entities;
    for (const auto &entity : model->entities()) {
        // Left out of the list, this entity is skipped by both passes, so neither its records nor
        // its links are copied from here.
        if (entity->name() != CloudProcessItemEntityName)
            entities << entity->name();
    }
    const qsizetype n = qsizetype(model->entities().size());
    report(0.1);

    bool ok = true;
    QDError firstError;
    // Remembers the first failure and lets the copy go on. It reads stepError by reference, which
    // works because the step passed as its first argument has finished before the body runs. A
    // step that fails without giving an error gets one made from the entity and the pass.
    auto note = [&](bool stepOk, const QString &entity, const QString &pass) {
        if (stepOk)
            return;
        ok = false;
        if (firstError.isNull())
            firstError = stepError.isNull() ? copyError(QStringLiteral("The %1 of \"%2\" could not be copied").arg(pass, entity))
                                            : stepError;
    };
    for (qsizetype k = 0; k < entities.size(); ++k) {
        // Cleared before each step, so that an error from an earlier entity is not blamed on this
        // one.
        stepError = QDError();
        note(m_migrator->migrateEntityWithName(entities[k], SeedBatchSize, true, &stepError), entities[k],
             QStringLiteral("records"));
        report(seedProgress(k, n));
    }
    QDLogInfo(QStringLiteral("CDC: seedStoreWithMCPersistenStore - now adding relationships"));
    // A link can point to a record of an entity that comes later in the list, so links wait until
    // the record pass is through. Progress is reported only in the first pass.
    for (const QString &entity : std::as_const(entities)) {
        stepError = QDError();
        note(m_migrator->migrateRelationshipWithName(entity, SeedBatchSize, true, &stepError), entity,
             QStringLiteral("links"));
    }
    QDLogInfo(QStringLiteral("CDC: seedStoreWithMCPersistenStore - migrateRelationshipWithName finished"));
    // The migration is ended and the migrator released before the outcome is looked at, so both
    // happen after a failed step too.
    m_migrator->endMigration();
    m_migrator.reset();
    if (!ok) {
        QDLogInfo(QStringLiteral("CDC: seedStoreWithMCPersistenStore done"));
        // A copy that lacks records or links is not a copy of the store: whoever asked must know.
        QDLogError(QStringLiteral("🚨🚨 CDC: seedStoreWithMCPersistenStore - the copy is incomplete = %1 🚨🚨")
                       .arg(firstError.toString()));
        return setError(error, firstError);
    }
    return true;
}

// Returns the path of the finished copy, or a null string with `error` set by the step that
// failed. Only the coordinator's first store is copied.
QString CoreDataControllerShared::makeiCloudBackupWithObjectCopyWithPSC(const std::shared_ptr<StoreCoordinator> &coordinator,
                                                                     QDError *error)
{
    const QList<std::shared_ptr<PersistentStore>> stores =
        coordinator ? coordinator->persistentStores() : QList<std::shared_ptr<PersistentStore>>();
    if (stores.isEmpty()) {
        setError(error, copyError(QStringLiteral("There is no store to copy")));
        return QString();
    }
    const std::shared_ptr<PersistentStore> source = stores.first();
    const QString folder = platform::core::StandardPaths::dataFolder(error);
    if (folder.isNull())
        return QString();
    // Both names are fixed, so a run that was cut short can leave files that the next run meets.
    // The old work store is cleared just below, the old copy when the new one is written.
    const QString work = QDir(folder).filePath(BackupWorkStoreFileName);
    const QString copy = QDir(folder).filePath(BackupStoreCopyFileName);

    // The work store gets a coordinator of its own: the given one keeps holding the store being copied.
    const auto workCoordinator = std::make_shared<StoreCoordinator>(coordinator->managedObjectModel());
    if (anyStoreFileExists(work) && !cleanUpDatabaseFileAtURL(work, workCoordinator, error))
        return QString();
    StoreOptions options;
    options.migrateAutomatically = true;
    // The work store is removed once its copy is made, so nothing of it needs to reach the disk.
    options.durable = false;
    QDError stepError;
    const std::shared_ptr<PersistentStore> workStore =
        workCoordinator->addPersistentStore(StoreType::SQLite, work, options, &stepError);
    if (!workStore) {
        QDLogError(QStringLiteral("🚨🚨 CDC: makeiCloudBackup store error = %1 🚨🚨").arg(stepError.toString()));
        cleanUpDatabaseFileAtURL(work, workCoordinator);
        setError(error, stepError);
        return QString();
    }
    QDLogInfo(QStringLiteral("CDC: seed this Store = %1 fromStore = %2").arg(workStore->path(), source->path()));
    // The second copy runs only if the seeding succeeded. Both report into stepError, which
    // therefore holds the reason whichever of them failed.
    bool copied = seedStoreWithMCPersistenStore(workCoordinator, workStore, source, &stepError);
    if (!copied)
        QDLogError(QStringLiteral("🚨🚨 CDC: seed store error = %1 🚨🚨").arg(stepError.toString()));
    else
        copied = backupWALDatabaseAtURL(work, copy, workCoordinator, &stepError);
    // The work store goes in either case, and only after the copy was taken from it. The call is
    // given no error argument, so stepError keeps its reason for the lines below.
    cleanUpDatabaseFileAtURL(work, workCoordinator);
    if (!copied) {
        cleanUpDatabaseFileAtPath(copy);
        setError(error, stepError);
        return QString();
    }

    // The copy must stand alone: it opens as a store of this model, and a log SQLite may have left beside it
    // is folded into it and removed.
    {
        StoreCoordinator check(coordinator->managedObjectModel());
        StoreOptions checkOptions;
        // With automatic migration off, opening the copy tests it as it stands instead of
        // converting it to fit the model.
        checkOptions.migrateAutomatically = false;
        QDError openError;
        const auto store = check.addPersistentStore(StoreType::SQLite, copy, checkOptions, &openError);
        // The checkpoint moves the log's content into the main file. It is tried only when the
        // store opened, and a failure of either one discards the copy.
        if (!store || !check.checkpoint(&openError)) {
            setError(error, openError);
            // The store may have opened with only the checkpoint failing, and it has to be let go
            // before its files are removed.
            if (store)
                check.removePersistentStore(store);
            cleanUpDatabaseFileAtPath(copy);
            return QString();
        }
        check.removePersistentStore(store);
    }
    // The order matters: removing "-wal" before the checkpoint would lose the changes still in it,
    // and by now the store that was using both files has been taken out of its coordinator. Files
    // that are not there are no failure, so the results are ignored.
    QFile::remove(copy + QStringLiteral("-wal"));
    QFile::remove(copy + QStringLiteral("-shm"));
    return copy;
}
