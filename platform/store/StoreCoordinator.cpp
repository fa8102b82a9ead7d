/*
 * Attaches one store to a coordinator and passes store-wide requests on to its SQLite engine:
 * metadata, copies, checkpoints, read snapshots and object URIs. addPersistentStore builds the
 * engine and, when asked for, the shared mode on top of it, then publishes both together with the
 * handle callers hold. Those three members are set together and cleared together under m_mutex, so
 * a request checks that a store is attached and then uses it within one lock. The mutex is not
 * recursive: code that runs while it is held must not call back into a locking method. Paths are
 * compared in canonical form wherever a file could be the attached one.
 */
#include "platform/store/StoreCoordinator.h"

#include "platform/store/SqliteStore.h"
#include "platform/store/UbiquitousStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace platform::store {

using platform::core::QDError;
using platform::core::setError;

namespace {
QDError noStoreError()
{
    return QDError::withDescription(StoreErrorDomain, StoreErrorNoStore, QStringLiteral("The coordinator holds no store"));
}

// Brings two spellings of one file, such as a relative path or a symbolic link, to the same string
// for comparison. Qt returns an empty canonical path for a file that does not exist, so such a
// path falls back to its absolute form, with links left unresolved.
QString canonicalPath(const QString &path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}
} // namespace

StoreCoordinator::StoreCoordinator(std::shared_ptr<const ManagedObjectModel> model) : m_model(std::move(model)) {}

StoreCoordinator::~StoreCoordinator()
{
    m_ubiquitous.reset(); // before the store it writes through
}

QString StoreCoordinator::name() const
{
    std::lock_guard lock(m_mutex);
    return m_name;
}

void StoreCoordinator::setName(const QString &name)
{
    std::lock_guard lock(m_mutex);
    m_name = name;
}

std::shared_ptr<PersistentStore> StoreCoordinator::addPersistentStore(StoreType type, const QString &path,
                                                                      const StoreOptions &options, QDError *error)
{
    // True only when the shared mode is enabled, which guarantees that m_ubiquitous is set when
    // the import below uses it.
    const bool rebuild = options.ubiquity.isEnabled() && options.ubiquity.rebuildFromContent;
    std::shared_ptr<PersistentStore> persistent;
    {
        // The lock ends with this block, before the import of a rebuild. The shared mode is given
        // a reference to this coordinator, and a call from the import to a locking method would
        // otherwise deadlock.
        std::lock_guard lock(m_mutex);
        if (m_persistentStore) {
            setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorOpen,
                                                     QStringLiteral("The coordinator already holds a store")));
            return {};
        }
        QString problem;
        // The null check comes first, so the dereference of m_model further down holds for every
        // path that reaches it. Without a model the problem text stays empty.
        if (!m_model || !m_model->validate(&problem)) {
            setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorOpen,
                                                     QStringLiteral("The model is not valid: %1").arg(problem)));
            return {};
        }
        if (rebuild && type == StoreType::SQLite) {
            // A rebuild starts from an empty file: everything it will hold comes from the logs, so the logs of
            // the last saves, which a crash of the machine may have left only in the file, go out first.
            if (!UbiquitousStore::writeOutKeptLogs(path, options.ubiquity, error))
                return {};
            // The empty suffix stands for the store file itself: for "a.db" the loop visits
            // "a.db", "a.db-wal" and "a.db-shm". A leftover log must not meet the new, empty file.
            // Missing files are skipped; a failed removal stops the open, and files removed before
            // it stay removed.
            for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
                if (QFileInfo::exists(path + suffix) && !QFile::remove(path + suffix)) {
                    setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorFile,
                                                             QStringLiteral("Cannot remove a store file"),
                                                             {{QDError::FilePathKey, path + suffix}}));
                    return {};
                }
            }
        }
        // The engine and the shared mode stay in locals until both are open, so a failure on the
        // way leaves the coordinator without a store. The shared mode is declared after the engine
        // it refers to and is therefore destroyed first on an early return.
        auto store = std::make_unique<SqliteStore>(*m_model);
        if (!store->open(type, path, options, error))
            return {};
        std::unique_ptr<UbiquitousStore> ubiquitous;
        if (options.ubiquity.isEnabled()) {
            // Asks the opened store rather than the options, so the engine's own finding decides.
            if (store->isReadOnly()) {
                setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorReadOnly,
                                                         QStringLiteral("A shared store cannot be read-only")));
                return {};
            }
            ubiquitous = std::make_unique<UbiquitousStore>(*this, *store, options.ubiquity);
            if (!ubiquitous->open(error))
                return {};
        }
        persistent = std::shared_ptr<PersistentStore>(new PersistentStore);
        persistent->m_type = type;
        persistent->m_path = path;
        // The handle keeps a copy of the UUID, which has to be refreshed when the store's content
        // is replaced in place.
        persistent->m_identifier = store->uuid();
        persistent->m_readOnly = store->isReadOnly();
        persistent->m_options = options;
        m_store = std::move(store);
        m_ubiquitous = std::move(ubiquitous);
        m_persistentStore = persistent;
    }
    if (rebuild) {
        QDError rebuildError;
        const UbiquitousImportReport report = m_ubiquitous->importNow(true, &rebuildError);
        // The number of failed logs decides whether the rebuild counts. A single failure detaches
        // the store again, and the caller gets the import's error and a null handle; the file
        // created at the path is not removed here.
        if (report.failedLogs > 0) {
            setError(error, rebuildError);
            std::lock_guard lock(m_mutex);
            m_ubiquitous.reset();
            m_store.reset();
            m_persistentStore.reset();
            return {};
        }
    }
    return persistent;
}

bool StoreCoordinator::removePersistentStore(const std::shared_ptr<PersistentStore> &store, QDError *error)
{
    std::lock_guard lock(m_mutex);
    // The handle is compared by identity. Null is refused separately, because on a coordinator
    // without a store it would equal the empty m_persistentStore and pass as a match.
    if (!store || store != m_persistentStore)
        return setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorNoStore,
                                                        QStringLiteral("The store is not held by this coordinator")));
    // The shared mode goes before the engine it refers to. The caller's handle outlives both, as
    // it is shared and holds only copied values.
    m_ubiquitous.reset();
    m_store.reset();
    m_persistentStore.reset();
    return true;
}

QList<std::shared_ptr<PersistentStore>> StoreCoordinator::persistentStores() const
{
    std::lock_guard lock(m_mutex);
    if (!m_persistentStore)
        return {};
    return {m_persistentStore};
}

std::shared_ptr<PersistentStore> StoreCoordinator::persistentStoreForURL(const QUrl &url) const
{
    std::lock_guard lock(m_mutex);
    if (m_persistentStore && canonicalPath(m_persistentStore->path()) == canonicalPath(url.toLocalFile()))
        return m_persistentStore;
    return {};
}

QVariantMap StoreCoordinator::metadataForPersistentStore(const std::shared_ptr<PersistentStore> &store) const
{
    std::lock_guard lock(m_mutex);
    // A handle that is not attached here gives an empty map, with no error to tell it from empty
    // metadata.
    if (!store || store != m_persistentStore || !m_store)
        return {};
    return m_store->metadata();
}

bool StoreCoordinator::setMetadata(const QVariantMap &metadata, const std::shared_ptr<PersistentStore> &store,
                                   QDError *error)
{
    std::lock_guard lock(m_mutex);
    if (!store || store != m_persistentStore || !m_store)
        return setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorNoStore,
                                                        QStringLiteral("The store is not held by this coordinator")));
    return m_store->setFreeMetadata(metadata, error);
}

bool StoreCoordinator::setMetadataValue(const QString &key, const QVariant &value,
                                        const std::shared_ptr<PersistentStore> &store, QDError *error)
{
    std::lock_guard lock(m_mutex);
    if (!store || store != m_persistentStore || !m_store)
        return setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorNoStore,
                                                        QStringLiteral("The store is not held by this coordinator")));
    QDError readError;
    QVariantMap metadata = m_store->metadata(&readError);
    // Stops before the write: setFreeMetadata replaces the free keys as a whole, so going on with
    // the empty map of a failed read would wipe every other key.
    if (!readError.isNull())
        return setError(error, readError);
    if (value.isValid())
        metadata.insert(key, value);
    else
        metadata.remove(key);
    return m_store->setFreeMetadata(metadata, error);
}

QVariantMap StoreCoordinator::metadataForPersistentStoreOfType(StoreType type, const QString &path, QDError *error)
{
    if (type != StoreType::SQLite) {
        setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorFile,
                                                 QStringLiteral("An in-memory store has no file")));
        return {};
    }
    return SqliteStore::readMetadataOfFile(path, error);
}

bool StoreCoordinator::setMetadataForPersistentStoreOfType(const QVariantMap &metadata, StoreType type,
                                                           const QString &path, QDError *error)
{
    if (type != StoreType::SQLite)
        return setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorFile,
                                                        QStringLiteral("An in-memory store has no file")));
    return SqliteStore::writeMetadataOfFile(path, metadata, error);
}

bool StoreCoordinator::destroyPersistentStore(const QString &path, StoreType type, QDError *error)
{
    if (type != StoreType::SQLite)
        return true;
    {
        std::lock_guard lock(m_mutex);
        // Detaches the coordinator's own store first, so its connections are gone before the files
        // are removed. The lock is not needed for the removal itself.
        if (m_persistentStore && canonicalPath(m_persistentStore->path()) == canonicalPath(path)) {
            m_ubiquitous.reset();
            m_store.reset();
            m_persistentStore.reset();
        }
    }
    // The main file goes first, then its companions, including a rollback journal. The first
    // failure ends the loop with the later files still in place and the store already detached.
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal")}) {
        const QString file = path + suffix;
        if (QFileInfo::exists(file) && !QFile::remove(file))
            return setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorFile,
                                                            QStringLiteral("Cannot remove a store file"),
                                                            {{QDError::FilePathKey, file}}));
    }
    return true;
}

bool StoreCoordinator::replacePersistentStore(const QString &destinationPath, const QString &sourcePath,
                                              QDError *error, bool durable)
{
    std::lock_guard lock(m_mutex);
    if (canonicalPath(destinationPath) == canonicalPath(sourcePath))
        return setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorFile,
                                                        QStringLiteral("A store cannot replace itself")));
    // The attached store takes the content through its open engine, so handles to it stay valid;
    // `durable` has no effect on this branch.
    if (m_persistentStore && m_store && canonicalPath(m_persistentStore->path()) == canonicalPath(destinationPath)) {
        if (!m_store->restoreFrom(sourcePath, error))
            return false;
        // The content may have brought another UUID. URIs are matched against this identifier, so
        // those made with a different earlier one no longer resolve.
        m_persistentStore->m_identifier = m_store->uuid();
        return true;
    }
    // SQLite creates a missing database file but not the folders above it.
    QDir().mkpath(QFileInfo(destinationPath).absolutePath());
    return SqliteStore::copyDatabaseFile(sourcePath, destinationPath, error, durable);
}

bool StoreCoordinator::copyPersistentStore(const QString &destinationPath, QDError *error)
{
    std::lock_guard lock(m_mutex);
    if (!m_store)
        return setError(error, noStoreError());
    // Only a SQLite store has a file at its path. An in-memory store may be copied to the very
    // path it was added with.
    if (m_persistentStore->type() == StoreType::SQLite
        && canonicalPath(destinationPath) == canonicalPath(m_persistentStore->path()))
        return setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorFile,
                                                        QStringLiteral("A store cannot be copied onto itself")));
    return m_store->backupTo(destinationPath, error);
}

bool StoreCoordinator::checkpoint(QDError *error)
{
    std::lock_guard lock(m_mutex);
    if (!m_store)
        return setError(error, noStoreError());
    return m_store->checkpoint(error);
}

bool StoreCoordinator::keepLogAtClose(QDError *error)
{
    std::lock_guard lock(m_mutex);
    if (!m_store)
        return setError(error, noStoreError());
    return m_store->keepLogAtClose(error);
}

void StoreCoordinator::holdCheckpoints()
{
    std::lock_guard lock(m_mutex);
    // Holds are counted in the engine, so one requested without a store is not remembered, and
    // removing the store drops its count.
    if (m_store)
        m_store->holdCheckpoints();
}

bool StoreCoordinator::releaseCheckpoints(QDError *error)
{
    std::lock_guard lock(m_mutex);
    if (!m_store)
        return setError(error, noStoreError());
    return m_store->releaseCheckpoints(error);
}

bool StoreCoordinator::flushHeldSaves(QDError *error)
{
    std::lock_guard lock(m_mutex);
    if (!m_store)
        return setError(error, noStoreError());
    return m_store->flushHeldSaves(error);
}

bool StoreCoordinator::beginReadSnapshot(QDError *error)
{
    std::lock_guard lock(m_mutex);
    if (!m_store)
        return setError(error, noStoreError());
    // The lock covers only the start of the snapshot, so other calls go on while it lasts.
    return m_store->beginReadSnapshot(error);
}

void StoreCoordinator::endReadSnapshot()
{
    std::lock_guard lock(m_mutex);
    if (m_store)
        m_store->endReadSnapshot();
}

ManagedObjectID StoreCoordinator::managedObjectIDForURIRepresentation(const QUrl &uri) const
{
    std::lock_guard lock(m_mutex);
    if (!m_persistentStore || uri.scheme() != ManagedObjectID::UriScheme)
        return {};
    // QUrl lowercases the host, so the UUID is compared without regard to case.
    if (uri.host().compare(m_persistentStore->identifier(), Qt::CaseInsensitive) != 0)
        return {};
    // Expects an entity name and a key prefixed with "p": the path "/Note/p12" splits into "Note"
    // and "p12" and gives key 12. More or fewer parts give a null identifier.
    const QStringList parts = uri.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() != 2 || !parts[1].startsWith(QLatin1Char('p')))
        return {};
    const EntityDescription *entity = m_model->entity(parts[0]);
    bool ok = false;
    const qint64 pk = parts[1].mid(1).toLongLong(&ok);
    // "p" alone fails the number conversion, and "p0" or "p-3" fails the range check, since row
    // keys start above 0 and 0 stands for no row.
    if (!entity || !ok || pk <= 0)
        return {};
    return ManagedObjectID::makePermanent(entity, pk, m_persistentStore->identifier());
}

} // namespace platform::store
