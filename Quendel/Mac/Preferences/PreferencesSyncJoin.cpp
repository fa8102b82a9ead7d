// "Sync with Existing Data?" answered "Yes": the application backs up and replaces the local data by the
// cloud's; it gives the sync button back when the download has ended, whichever way.
#include "Mac/Preferences/PreferencesControllerWindowController.h"

#include "AppDelegate.h"

#include "QuendelKit/Infra/QDLog.h"

void PreferencesControllerWindowController::startJoiningExistingCloudKit()
{
    AppDelegate *app = appdelegate();
    if (!app) {
        setSwitchInProgress(false);
        return;
    }
    QDLogInfo(QStringLiteral("Preferences - joining the existing CloudSync data"));
    m_syncButton->setEnabled(false);
    close();
    app->handleSyncWithExistingCloudKitWithBackupType(1);
}
