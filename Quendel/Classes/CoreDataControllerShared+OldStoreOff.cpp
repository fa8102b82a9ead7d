// Leaving the older shared store ("iCloud (old)") and repairing it: the turn-off with the data and files moved
// back to this computer, the reset, the rebuild, the recoveries, the copy of the container and the deletion of
// its content.
#include "CoreDataControllerShared.h"

#include "platform/core/Dispatch.h"

using platform::core::dispatchAsyncMain;
using platform::core::QDError;

namespace {

QDError notAvailable()
{
    return QDError::withDescription(QuendelErrorDomain, 1, QStringLiteral("This operation is not available yet."));
}

} // namespace

void CoreDataControllerShared::turnOffCloudSyncAndMoveDataToLocalForCloudKitTransfer(bool, OldStoreCompletion completion)
{
    dispatchAsyncMain([completion] {
        if (completion)
            completion(notAvailable());
    });
}

void CoreDataControllerShared::turnOffCloudSyncWithLaunch(bool, bool, bool) {}

void CoreDataControllerShared::resetCloudDatabaseFromCloudOptionsWithBlock(OldStoreCompletion completion)
{
    dispatchAsyncMain([completion] {
        if (completion)
            completion(notAvailable());
    });
}

void CoreDataControllerShared::rebuildDatabaseFromCloudWithBlock(OldStoreCompletion completion)
{
    dispatchAsyncMain([completion] {
        if (completion)
            completion(notAvailable());
    });
}

void CoreDataControllerShared::recoverCloudDataWithBlock(OldStoreCompletion completion)
{
    dispatchAsyncMain([completion] {
        if (completion)
            completion(notAvailable());
    });
}

void CoreDataControllerShared::copyContainerToSandboxWithBlock(ContainerCopyCompletion completion)
{
    dispatchAsyncMain([completion] {
        if (completion)
            completion(QString(), notAvailable());
    });
}

void CoreDataControllerShared::attemptDeepRecoveryWithOption(int, OldStoreCompletion completion)
{
    dispatchAsyncMain([completion] {
        if (completion)
            completion(notAvailable());
    });
}

void CoreDataControllerShared::nukeCloudContainerWithBlock(OldStoreCompletion completion)
{
    dispatchAsyncMain([completion] {
        if (completion)
            completion(notAvailable());
    });
}
