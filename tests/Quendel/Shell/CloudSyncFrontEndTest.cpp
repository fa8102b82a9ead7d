/*
 * Launches the whole application object, feeds cloud sync failures into it and checks what the
 * user is shown or what the event log records. Errors enter either through the sync manager's
 * handleQDOperationsError or as a posted notification. The outcome is read back from the shared
 * AlertPresenter, the delegate and an EventLog. The presenter is one object for all tests, so its
 * alerts are cleared before an error is provoked.
 */
#include "ShellFixture.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"
#include "QuendelKit/QDCloudKit/QDCloudKitOperationsBase.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"

#include "platform/cloud/CloudError.h"
#include "platform/ui/AlertPresenter.h"

using namespace shell_test;
using platform::core::QDError;

namespace {

class CloudSyncFrontEndTest : public ShellTest
{
protected:
    // The two launch calls come in this order, and the wait ends once the cloud setup step has
    // been recorded; the tests ask for the sync manager only after that. A failed ASSERT in here
    // ends this helper alone, not the calling test.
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
    // Flagged to be shown but without a description, so the alert falls back to the text that asks
    // for a report. It has no real code either, which is why its text ends in "(null)" where the
    // quota case ends in 25.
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
        // The alerts of both cases have the same title, so without this the wait below would end
        // at once on the text of the previous case.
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
    // The underlying error is null and 2001 is the code of the engine's own error. The user state
    // is 0 in this test, so there is nothing to turn off and no alert is due.
    manager->handleQDOperationsError(QDCloudKitErrors::makeQDErrorWithError(QDError(), 2001));
    // An alert that must not come cannot be waited for, so queued work gets 50 ms in which it
    // could still show one.
    QTest::qWait(50);
    EXPECT_TRUE(shownTexts(QStringLiteral("Turned Off iCloud Sync")).isEmpty());
    EXPECT_EQ(manager->cloudKitUserState(), 0u);
}

TEST_F(CloudSyncFrontEndTest, AnInternalDatabaseErrorIsRecordedWithItsCodeAndTextAndNothingIsShown)
{
    AppDelegate delegate(factory());
    launch(delegate);
    auto &alerts = platform::ui::AlertPresenter::shared();
    struct Case
    {
        const char *what;
        QVariantMap details; // as the engine posts them
        QString event;
    };
    // When both are posted, the description is recorded and not the error text: "constraint
    // failed" rather than "store(19): constraint failed". Without a description the error text
    // takes its place, and code 0 is written as "none".
    const QList<Case> cases = {
        {"a code and a description",
         {{QDCloudKitOperationsBase::InternalErrorCodeKey, 19},
          {QDError::LocalizedDescriptionKey, QStringLiteral("constraint failed")},
          {QDCloudKitOperationsBase::InternalErrorTextKey, QStringLiteral("store(19): constraint failed")}},
         QStringLiteral("CloudKitInternalSaveError[ErrorCode-19][ErrorString-constraint failed]")},
        {"code 0 and no description",
         {{QDCloudKitOperationsBase::InternalErrorCodeKey, 0},
          {QDCloudKitOperationsBase::InternalErrorTextKey, QStringLiteral("store(0): disk I/O")}},
         QStringLiteral("CloudKitInternalSaveError[ErrorCode-none][ErrorString-store(0): disk I/O]")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EventLog log;
        alerts.clearShownAlerts();
        platform::core::NotificationCenter::defaultCenter().post(AppDelegate::CloudKitInternalDatabaseErrorNotification,
                                                                 nullptr, c.details);
        // Read straight after the post, without a wait, so the event has to be recorded before
        // post returns.
        EXPECT_TRUE(log.events().contains(c.event)) << log.events().join(QLatin1String(" | ")).toStdString();
        EXPECT_TRUE(alerts.shownAlerts().isEmpty());
    }
}
