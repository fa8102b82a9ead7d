#pragma once

#include "QuendelKit/QDCloudKit/QDCloudKitOperationsBase.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManagerDelegate.h"

#include <functional>
#include <memory>

class QDCloudKitFetchDataOperation;

// Fetches the files of attachments and contact pictures whose records are in the store but whose files are
// not on disk. It does no work when run: it builds the fetch that does it, and reports the progress to the
// application (its delegate, or the progress callback). A file the cloud could not give stays missing and
// is not counted; the list is made afresh from the store each time, so the next run asks for it again.
class QDCloudKitDownloadPendingFilesOperation : public QDCloudKitOperationsBase
{
public:
    using FilesUpdateHandler = std::function<void(quint64 total, quint64 downloaded, const platform::core::QDError &error)>;

    QDCloudKitDownloadPendingFilesOperation(platform::store::ContextPtr mainContext,
                                            platform::store::ContextPtr privateContext,
                                            std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo);

    // The application, when set; it is told the progress instead of the callback. Asked for at each report:
    // the program may have ended since the fetch began (then it answers null and nobody is told).
    std::function<QDCloudKitSyncManagerDelegate *()> delegate;
    FilesUpdateHandler downloadFilesUpdateHandler;
    // A long-lived operation to take off "LongLivedOperationID" once done.
    QString operationIDRemove;

    // The fetch to queue, or null when no file is missing.
    std::shared_ptr<QDCloudKitFetchDataOperation> operationToDownloadAnyPendingFileAttachments();
    void removeOperationFromPlist();

private:
    void report(quint64 total, quint64 downloaded, const platform::core::QDError &error, bool isEnd);
};
