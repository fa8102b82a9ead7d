#pragma once

#include <QString>
#include <QStringList>

namespace platform::store {

// The shared ("ubiquitous") mode of a store: every save also goes into a transaction log inside a container
// folder that a file-sync client keeps in step between the user's machines, and the logs other machines put
// there are imported into the store. Off while contentName is empty.
struct UbiquityOptions
{
    // Names this journal's logs inside the container; devices that share it use the same name.
    QString contentName;
    // The folder that stands for the user's cloud container.
    QString containerPath;
    // This machine; names its own logs folder and breaks ties between equal clocks.
    QString deviceID;
    // The store file is thrown away and made again from every log of every device when it is added.
    bool rebuildFromContent = false;

    bool isEnabled() const { return !contentName.isEmpty(); }
};

// Folder of the transaction logs inside the container.
inline const QString UbiquitousContentFolderName = QStringLiteral("QuendelLogs");
// The container's file that stands for the signed-in account: it holds a random account identity.
inline const QString UbiquityIdentityFileName = QStringLiteral(".quendel-identity");
// A file in the content's folder naming its generation: a random text written by the computer that makes the
// content (a first switch-on, a reset). A store keeps the generation it belongs to: content of another
// generation was reset by another computer, and no log of this store may go there.
inline const QString UbiquitousGenerationFileName = QStringLiteral("Generation");
// Every record that is shared carries this attribute; records without one stay on this device.
inline const QString UbiquitousIdentityAttribute = QStringLiteral("cloudKitID");

// Posted (object: the StoreCoordinator) after the logs of other devices were applied. User info: the
// inserted, updated and deleted identifiers as QList<ManagedObjectID> under InsertedObjectsKey,
// UpdatedObjectsKey and DeletedObjectsKey, and the SaveChanges under ChangesKey, so a context can take it
// with mergeChangesFromContextDidSaveNotification.
inline const QString StoreDidImportUbiquitousContentChangesNotification =
    QStringLiteral("QuendelStoreDidImportUbiquitousContentChangesNotification");
// Posted (object: the StoreCoordinator) after an import found what the user must hear of: changes that will
// not arrive unless someone acts. User info: UbiquitousProblemsKey, a QStringList of "<file>: <why>", each
// said once per store.
inline const QString StoreUbiquitousContentNeedsAttentionNotification =
    QStringLiteral("QuendelStoreUbiquitousContentNeedsAttentionNotification");
inline const QString UbiquitousProblemsKey = QStringLiteral("problems");
// Posted (object: the StoreCoordinator) when the shared folder itself went or came back. It is no change of
// account: saves go on, and their logs wait for the folder. User info: UbiquitousContainerMissingKey (bool, true
// when it went) and UbiquitousContainerPathKey.
inline const QString StoreUbiquitousContainerAvailabilityNotification =
    QStringLiteral("QuendelStoreUbiquitousContainerAvailabilityNotification");
inline const QString UbiquitousContainerMissingKey = QStringLiteral("missing");
inline const QString UbiquitousContainerPathKey = QStringLiteral("container");
// Posted (object: the StoreCoordinator) around a change of the shared store's account or content. User
// info: "added" and "removed" (QVariantList of the store's path) and the transition type.
inline const QString StoreCoordinatorStoresWillChangeNotification =
    QStringLiteral("QuendelStoreCoordinatorStoresWillChangeNotification");
inline const QString StoreCoordinatorStoresDidChangeNotification =
    QStringLiteral("QuendelStoreCoordinatorStoresDidChangeNotification");
inline const QString AddedPersistentStoresKey = QStringLiteral("added");
inline const QString RemovedPersistentStoresKey = QStringLiteral("removed");
inline const QString UbiquitousTransitionTypeKey = QStringLiteral("NSPersistentStoreUbiquitousTransitionTypeKey");

enum UbiquitousTransitionType : int {
    UbiquitousTransitionAccountAdded = 1,
    UbiquitousTransitionAccountRemoved = 2,
    UbiquitousTransitionContentRemoved = 3,
    UbiquitousTransitionInitialImportCompleted = 4,
};

} // namespace platform::store
