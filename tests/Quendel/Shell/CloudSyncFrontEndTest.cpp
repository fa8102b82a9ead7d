#include "ShellFixture.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"

#include "platform/cloud/CloudError.h"
#include "platform/ui/AlertPresenter.h"

using namespace shell_test;
using platform::core::QDError;

namespace {

class CloudSyncFrontEndTest : public ShellTest
{
protected:
    void launch(AppDelegate &delegate)
    {
        markDataModelUpdateDone();
        delegate.applicationWillFinishLaunching();
        delegate.applicationDidFinishLaunching();
        ASSERT_TRUE(waitForStep(delegate, QStringLiteral("cloudStep:setupOperationsForAppLaunch")));
    }

    // The informative texts of the alerts shown with that title.
    static QStringList shownTexts(const QString &title)
    {
        QStringList texts;
        for (const platform::ui::ShownAlert &shown : platform::ui::AlertPresenter::shared().shownAlerts()) {
            if (shown.spec.messageText == title)
                texts << shown.spec.informativeText;
        }
        return texts;
    }
};

} // namespace

TEST_F(CloudSyncFrontEndTest, ADisplayableSyncErrorIsShownAsACloudSyncIssue)
{
    AppDelegate delegate(factory());
    launch(delegate);
    auto *manager = dynamic_cast<QDCloudKitSyncManager *>(delegate.cloudKitSyncManager().get());
    ASSERT_NE(manager, nullptr);
    auto &alerts = platform::ui::AlertPresenter::shared();

    struct Case
    {
        const char *what;
        QDError error;
        QString text;
    };
    // A full cloud account: the engine's 2003 with the service's code as its real code.
    const QDError quota = QDCloudKitErrors::processCloudKitError(
        platform::cloud::CloudErrors::make(platform::cloud::QuotaExceeded, QStringLiteral("Your storage is full")));
    QDError bare(QuendelCloudKitErrorDomain, 2011, {{QDCloudKitErrors::ShouldShowErrorKey, true}});
    const QList<Case> cases = {
        {"with a description", quota,
         QStringLiteral("%1 - code = 2003, 25").arg(quota.localizedDescription())},
        {"without one", bare,
         QStringLiteral("Unexpected error with iCloud - please report to developer at %1 with a screenshot - code = 2011, "
                        "(null)")
             .arg(AppDelegate::ProblemReportAddress)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.error.isNull());
        alerts.clearShownAlerts();
        manager->handleQDOperationsError(c.error);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shownTexts(QStringLiteral("iCloud Sync Issue")).isEmpty(); }, 5000));
        EXPECT_EQ(shownTexts(QStringLiteral("iCloud Sync Issue")), QStringList{c.text});
        EXPECT_TRUE(delegate.activityText().isEmpty());
    }
}

TEST_F(CloudSyncFrontEndTest, AnAccountErrorWithCloudSyncOffChangesNothing)
{
    AppDelegate delegate(factory());
    launch(delegate);
    auto *manager = dynamic_cast<QDCloudKitSyncManager *>(delegate.cloudKitSyncManager().get());
    ASSERT_NE(manager, nullptr);
    platform::ui::AlertPresenter::shared().clearShownAlerts();
    manager->handleQDOperationsError(QDCloudKitErrors::makeQDErrorWithError(QDError(), 2001));
    QTest::qWait(50);
    EXPECT_TRUE(shownTexts(QStringLiteral("Turned Off iCloud Sync")).isEmpty());
    EXPECT_EQ(manager->cloudKitUserState(), 0u);
}
