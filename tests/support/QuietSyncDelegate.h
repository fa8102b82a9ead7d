#pragma once

// A sync manager's window that shows nothing: for tests that watch the engine, not what it tells the user.

#include "QuendelKit/QDCloudKit/QDCloudKitSyncManagerDelegate.h"

namespace quendel::test {

class QuietSyncDelegate : public QDCloudKitSyncManagerDelegate
{
public:
    void dataSyncIssueWithSwitchOffCloudKitError(const platform::core::QDError &) override {}
    void dataSyncIssueWithDisplayError(const platform::core::QDError &) override {}
    void updateUIWithStartSyncForUpload() override {}
    void updateUIWithTotalFilesUploadCount(quint64, quint64, double) override {}
    void updateUIWithStartSyncForDownload() override {}
    void updateUIWithTotalFilesDownloadCount(quint64, quint64) override {}
    void updateUIWithQDFailure(qint64) override {}
    void updateUIForDataSyncStartWithFilesCount(quint64) override {}
    void updateUIForDataSyncComplete() override {}
    void updateUIForDataDownloadCompleteWithFilesToDownload(quint64) override {}
    void updateUIForIncompleteUploadOperationWithMessage(const QString &) override {}
};

} // namespace quendel::test
