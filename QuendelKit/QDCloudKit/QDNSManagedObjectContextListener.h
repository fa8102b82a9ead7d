#pragma once

#include "platform/core/NotificationCenter.h"
#include "platform/core/QDError.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/SaveCompanion.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>

class QDCloudItemsProcessor;

namespace platform::core {
class Timer;
}
namespace platform::store {
class ManagedObject;
}

// What the save listener asks of the application (the application delegate answers).
class QDNSManagedObjectContextListenerDelegate
{
public:
    virtual ~QDNSManagedObjectContextListenerDelegate() = default;
    virtual void showAlertWithTitle(const QString &title, const QString &message) = 0;
    virtual void logEventWithString(const QString &name, const QVariantMap &parameters) = 0;
    virtual void showNetworkActivityIndicator() = 0;
    virtual void stopActivityIndicator() = 0;
    // Optional: false means not implemented.
    virtual bool updateWatchData() { return false; }
    virtual bool checkManagedObjectForSpotlightIndexing(platform::store::ManagedObject *object,
                                                        const QString &contextKey)
    {
        return false;
    }
};

// What the sync manager hears from the save listener.
class QDLocalModificationChangeDelegate
{
public:
    virtual ~QDLocalModificationChangeDelegate() = default;
    // A save of the main context changed something while the cloud sync is on; the rows are in `privateContext`.
    virtual void notifyOfLocalChangesToUploadWithPrivateMOC(const platform::store::ContextPtr &privateContext) = 0;
    // The outgoing queue could not be saved (error 2000).
    virtual void notifyOfLocalQDModificationErrors(const platform::core::QDError &error) = 0;
};

// The observer of the main context's saves that turns them into rows of the outgoing queue while the cloud
// sync is on: Update and Delete rows before the save (while the changed keys are known), Insert rows after it
// (once the new records have their permanent identifiers). Saves of other contexts reach the main context by
// merges only, so records received from the cloud are not queued again.
//
// Whether the sync is on or not, it also keeps derived state in step with the saves and with the changes
// merged in from the cloud or the older shared store ("RefreshAllViewsAfterCloudChanges"): to-do alerts of
// received records, duplicate field types, and the notices that tell the open views which records changed.
// Three other observers of the main context's will-save do the rest of that work for local saves (to-do
// alerts, calendar events, map notices), so it is not done here a second time.
class QDNSManagedObjectContextListener : public std::enable_shared_from_this<QDNSManagedObjectContextListener>
{
public:
    static inline const QString ProcessItemEntityName = QStringLiteral("QDCloudProcessItem");
    static inline const QString OperationsEntityName = QStringLiteral("QDCloudKitOperations");
    static inline const QString ImagesEntityName = QStringLiteral("Images");
    static inline const QString CloudKitFieldsKey = QStringLiteral("cloudKitFields");
    static inline const QString ModifiedAtKey = QStringLiteral("modifiedAt");
    static inline const QString LocalIdentifierKey = QStringLiteral("localIdentifier");
    static inline const QString RestoreDBNotification = QStringLiteral("RestoreDBNotification");
    static inline const QString RestoreDBPreparationNotification = QStringLiteral("RestoreDBPreparationNotification");
    static inline const QString RefreshAllViewsAfterCloudChangesNotification =
        QStringLiteral("RefreshAllViewsAfterCloudChanges");
    static inline const QString PersonContactInfoCloudChangeNotification =
        QStringLiteral("PersonContactInfoCloudChangeNotification");
    static inline const QString SourceKey = QStringLiteral("Source");
    static inline const QString RefreshedObjectsKey = QStringLiteral("refreshedObjects");
    static inline const QString RefreshedKey = QStringLiteral("refreshed");
    // The indicator stays on this long after the first refresh of a burst.
    static constexpr qint64 ActivityIndicatorMs = 2000;

    // Made with its writer on the context, already listening.
    static std::shared_ptr<QDNSManagedObjectContextListener> initWithContext(platform::store::ContextPtr moc);
    ~QDNSManagedObjectContextListener();

    void startListeners();
    void stopListeners();

    // The store is about to be replaced: the old context is let go; the observers stay.
    void prepareForDBRestore(const platform::core::Notification &notification);
    // The replacement context (the notification's object) is observed from now on, with the same writer.
    void restored_local_database(const platform::core::Notification &notification);

    void contextWillSave(const platform::core::Notification &notification);
    void contextDidSave(const platform::core::Notification &notification);
    // Changes merged into the main context from elsewhere.
    void reloadNotification(const platform::core::Notification &notification);
    void stopActivityIndicator();
    bool isActivityIndicatorTimerRunning() const { return m_timer != nullptr; }

    // Held as a plain pointer: the application delegate outlives the listener.
    void setDelegate(QDNSManagedObjectContextListenerDelegate *delegate) { m_delegate = delegate; }
    QDNSManagedObjectContextListenerDelegate *delegate() const { return m_delegate; }

    // The keys of an update that the cloud needs to hear of: the cloud bookkeeping keys and a stamp that
    // changed alone carry no user change (except for pictures, whose stamp is their version).
    static QStringList filteredChangedKeys(const QString &entityName, QStringList keys);

    const platform::store::ContextPtr &moc() const { return m_moc; }
    const std::shared_ptr<QDCloudItemsProcessor> &itemsProcessor() const { return m_itemsProcessor; }
    std::shared_ptr<QDLocalModificationChangeDelegate> modificationsDelegate() const
    {
        return m_modificationsDelegate.lock();
    }
    void setModificationsDelegate(std::weak_ptr<QDLocalModificationChangeDelegate> delegate)
    {
        m_modificationsDelegate = std::move(delegate);
    }

    explicit QDNSManagedObjectContextListener(platform::store::ContextPtr moc);

private:
    void saveQueue(const QString &failureLine);
    // The queue's rows go into the saves of the context itself when it writes to the store.
    void startCompanion();
    void stopCompanion();
    void rowsForSave(const platform::store::CompanionSave &save, platform::store::CompanionRows &rows);
    void willSaveEntityWork(platform::store::ManagedObjectContext *context);
    void didSaveEntityWork(const platform::core::Notification &notification);
    void reloadObject(platform::store::ManagedObject *object, const QString &group, QList<class FormFieldType *> &fieldTypes,
                      QList<platform::store::ManagedObject *> &added, QList<platform::store::ManagedObject *> &deleted,
                      QList<platform::store::ManagedObject *> &updated);

    platform::store::ContextPtr m_moc;
    // The context of another store whose replacement this listener let pass: its restored notice is that
    // store's too.
    const void *m_otherStoreRestoring = nullptr;
    bool m_rowsInSave = false;
    // Whether the sync was on when the save now running began: read once in its will-save, and taken by the
    // rows written in its transaction and by its did-save, so one save is queued whole or not at all.
    enum class SyncInSave { Unknown, On, Off };
    SyncInSave m_syncOnInSave = SyncInSave::Unknown;
    bool syncOnForThisSave() const;
    // The details the save now running deletes while an equal copy stays, with the copies kept: noted once it is
    // saved.
    QHash<QString, QStringList> m_keptInSave;
    std::shared_ptr<QDCloudItemsProcessor> m_itemsProcessor;
    std::weak_ptr<QDLocalModificationChangeDelegate> m_modificationsDelegate;
    platform::core::ScopedObserver m_willSaveObserver;
    platform::core::ScopedObserver m_restoredObserver;
    platform::core::ScopedObserver m_didSaveObserver;
    platform::core::ScopedObserver m_preparationObserver;
    platform::core::ScopedObserver m_reloadObserver;
    QDNSManagedObjectContextListenerDelegate *m_delegate = nullptr;
    std::shared_ptr<platform::core::Timer> m_timer;
};
