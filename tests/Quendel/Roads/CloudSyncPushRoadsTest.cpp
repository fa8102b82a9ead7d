// CloudSync keeps a window in step without a click: once the Sync tab has turned CloudSync on, a log that
// another device writes into the cloud shows in the Logs section by itself, carried by the service's push;
// turning CloudSync off stops the pushes.
#include "RoadsFixture.h"

#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/ui/Sheet.h"

#include <QAbstractItemView>
#include <QPushButton>
#include <QTemporaryDir>
#include <QUuid>

using namespace roads;

namespace {

QPushButton *buttonTitled(platform::ui::AlertDialog *dialog, const QString &title)
{
    for (int i = 0; dialog && i < dialog->buttonCount(); ++i) {
        if (dialog->button(i)->text() == title)
            return dialog->button(i);
    }
    return nullptr;
}

platform::ui::AlertDialog *openAlert(const QString &message, int limitMs = 5000)
{
    platform::ui::AlertDialog *found = nullptr;
    QTest::qWaitFor(
        [&] {
            for (platform::ui::AlertDialog *dialog : platform::ui::AlertPresenter::shared().openAlerts()) {
                if (dialog->spec().messageText == message && dialog->isVisible())
                    found = dialog;
            }
            return found != nullptr;
        },
        limitMs);
    return found;
}

class CloudSyncPushRoadTest : public RoadTest
{
protected:
    void TearDown() override
    {
        for (platform::ui::AlertDialog *dialog : platform::ui::AlertPresenter::shared().openAlerts())
            dialog->reject();
        settle();
        RoadTest::TearDown();
        QDCloudKitDatabaseInformation::setDefaultContainer(nullptr);
        QDCloudKitDatabaseInformation::forgetOpenedContainer();
        qunsetenv(platform::cloud::CloudServiceFactory::UrlEnvironmentVariable);
    }

    QString useCloudFile()
    {
        const QString url = QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("cloud.sqlite"));
        qputenv(platform::cloud::CloudServiceFactory::UrlEnvironmentVariable, url.toUtf8());
        return url;
    }

    // Preferences → Sync → "CloudSync (new)" → Yes to the first upload, up to its closing alert.
    void turnCloudSyncOn()
    {
        QWidget *preferences = openPreferencesPane(QStringLiteral("Sync"));
        ASSERT_NE(preferences, nullptr);
        click(widgetNamed<QPushButton>(QStringLiteral("Sync"), preferences));
        platform::ui::AlertDialog *choice = openAlert(QStringLiteral("Do you want to sync with CloudSync, iCloud or Dropbox?"));
        ASSERT_NE(choice, nullptr) << windowsOnShow();
        click(buttonTitled(choice, QStringLiteral("CloudSync (new)")));
        platform::ui::AlertDialog *question = openAlert(QStringLiteral("First Time CloudSync Upload"));
        ASSERT_NE(question, nullptr) << windowsOnShow();
        click(buttonTitled(question, QStringLiteral("Yes")));
        platform::ui::AlertDialog *done = openAlert(QStringLiteral("Finished Uploading Data to CloudSync"), 30000);
        ASSERT_NE(done, nullptr) << windowsOnShow();
        click(done->button(0));
        preferences->close();
        settle();
    }

    // The other device: a client of its own on the same service, writing straight into the private zone.
    static platform::cloud::ModifyRecordsResult writeLogFromAnotherDevice(
        platform::cloud::CloudService &other, const QString &note)
    {
        using namespace platform::cloud;
        const RecordZoneID zone(QDCloudKitDatabaseInformation::PrivateZoneName);
        QString person;
        const ZoneChangesResult changes = other.fetchZoneChanges(DatabaseScope::Private, zone, ChangeToken());
        for (const Record &record : changes.changedRecords)
            if (record.recordType() == QStringLiteral("Person"))
                person = record.recordID().recordName();
        Record log(QStringLiteral("Log"),
                   RecordID(QStringLiteral("Log.") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(), zone));
        log.setValue(QStringLiteral("logNote"), note);
        log.setValue(QStringLiteral("logDate"), QDateTime::currentDateTimeUtc());
        if (!person.isEmpty())
            log.setValue(QStringLiteral("person"), Reference(RecordID(person), Reference::Action::None));
        ModifyRecordsRequest request;
        request.recordsToSave = {log};
        return other.modifyRecords(request);
    }

    // The Logs section's list appears with its first log: until then there is none to look in.
    static bool logsShow(const QString &text)
    {
        for (QWidget *widget : widgetsNamed(QStringLiteral("All Logs"))) {
            auto *logs = qobject_cast<QAbstractItemView *>(widget);
            if (logs && rowWithText(logs, text).isValid())
                return true;
        }
        return false;
    }

    QTemporaryDir dir;
};

} // namespace

TEST_F(CloudSyncPushRoadTest, ALogWrittenOnAnotherDeviceShowsInTheLogsSectionWithoutAClick)
{
    ASSERT_TRUE(dir.isValid());
    const QString url = useCloudFile();
    start();
    addContactThroughTheSheet(QStringLiteral("Ada"), QStringLiteral("Lovelace"));
    turnCloudSyncOn();
    ASSERT_FALSE(HasFatalFailure());
    chooseMenuItem(window(), QStringLiteral("View"), QStringLiteral("Logs"));
    settle();

    platform::core::QDError error;
    auto other = platform::cloud::CloudServiceFactory::open(url, {}, &error);
    ASSERT_TRUE(other) << error.toString().toStdString();
    const auto written = writeLogFromAnotherDevice(*other, QStringLiteral("Called from the other laptop"));
    ASSERT_TRUE(written.error.isNull()) << written.error.toString().toStdString();

    // No click, no activation: the push alone brings it (a generous limit, not a measure of speed).
    EXPECT_TRUE(QTest::qWaitFor([&] { return logsShow(QStringLiteral("Called from the other laptop")); }, 30000))
        << namesStartingWith(QString()).join(QLatin1Char('|')).toStdString();

    // Switched off from the Sync tab, the window no longer listens for pushes.
    QWidget *preferences = openPreferencesPane(QStringLiteral("Sync"));
    ASSERT_NE(preferences, nullptr);
    auto *sync = widgetNamed<QPushButton>(QStringLiteral("Sync"), preferences);
    ASSERT_NE(sync, nullptr);
    click(sync);
    platform::ui::AlertDialog *question = openAlert(QStringLiteral("Do you want to stop syncing with CloudSync?"));
    ASSERT_NE(question, nullptr) << windowsOnShow();
    click(buttonTitled(question, QStringLiteral("Yes")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sync->text() == QStringLiteral("None"); }, 10000)) << sync->text().toStdString();
    platform::ui::AlertDialog *off = openAlert(QStringLiteral("Turned Off iCloud Sync"));
    if (off)
        click(off->button(0));
    preferences->close();
    settle();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !app->services().userNotifications->isRegisteredForRemoteNotifications(); },
                                5000));
}
