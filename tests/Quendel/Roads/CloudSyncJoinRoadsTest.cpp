// Joining CloudSync on a second device: the cloud already holds the journal of a first device; this device,
// with a journal of its own, turns CloudSync on, answers "Sync with Existing Data?" with Yes, and its lists
// then show the cloud's contacts and logs, the files following byte for byte. A download that fails
// half-way leaves this device's own journal in place and says so.
#include "ComputersFixture.h"

#include "QuendelKit/CloudRecord/NSManagedObjectQDBase+CloudRecord.h"
#include "QuendelKit/Entities/AllEntities.h"
#include "QuendelKit/Infra/QDSSKeychain.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitMembershipPublicRecord.h"
#include "QuendelKit/QDCloudKit/QDCloudKitNotificationsManager.h"
#include "QuendelKit/QuendelModel.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/cloud/FaultInjector.h"
#include "platform/mail/MailHandoff.h"
#include "platform/ui/FilePanel.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/StoreCoordinator.h"

#include <QFileInfo>
#include <QMenu>
#include <QTemporaryDir>
#include <QUuid>

using namespace roads;

namespace {

// Searches the record of alerts already shown, so an alert that has since been answered is still
// found; tests therefore clear that record before the step they want to observe. The first match
// is copied into a static and its address returned, which keeps the pointer valid after the loop.
// The next successful lookup overwrites that copy, while one that finds nothing returns null and
// leaves it as it was.
const platform::ui::ShownAlert *shownAlert(const QString &message)
{
    static platform::ui::ShownAlert found;
    for (const platform::ui::ShownAlert &alert : platform::ui::AlertPresenter::shared().shownAlerts()) {
        if (alert.spec.messageText == message) {
            found = alert;
            return &found;
        }
    }
    return nullptr;
}

// Plays both devices in one process. The application under test is this device and uses
// `container`; the first device is a separate store and context, and later a separate cloud
// client. Both sides meet in `cloud.sqlite` inside `dir`. A helper that uses ASSERT only leaves
// itself on failure, so a test that depends on its result has to check HasFatalFailure()
// afterwards.
class CloudSyncJoinRoadTest : public RoadTest
{
protected:
    void SetUp() override
    {
        RoadTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        platform::core::QDError error;
        container = platform::cloud::CloudServiceFactory::open(QStringLiteral("sqlite:") + dir.filePath("cloud.sqlite"),
                                                               {}, &error);
        ASSERT_TRUE(container) << error.toString().toStdString();
        // Installed as the default before any test calls start(), so the application works against
        // this temporary cloud and the fault rules added to `container` reach its requests.
        QDCloudKitDatabaseInformation::setDefaultContainer(container);
    }

    void TearDown() override
    {
        // Alerts a failed test left open are dismissed first, and the events that follow are
        // processed while the cloud and the window still exist.
        for (platform::ui::AlertDialog *dialog : platform::ui::AlertPresenter::shared().openAlerts())
            dialog->reject();
        settle();
        RoadTest::TearDown();
        // The context goes before the coordinator it was given, so the store is not taken down
        // under a context that still refers to it.
        firstDevice.reset();
        firstCoordinator.reset();
        otherClient.reset();
        qputenv("PATH", savedPath);
        // The default container is process-wide state. Without these two calls the next test could
        // meet a container whose database file is deleted together with `dir`.
        QDCloudKitDatabaseInformation::setDefaultContainer(nullptr);
        QDCloudKitDatabaseInformation::forgetOpenedContainer();
    }

    // The first device: its own store, whose journal goes into the cloud as its first upload sends it (the
    // complete record of every object, references included, files as assets).
    void firstDeviceUploads()
    {
        firstCoordinator = std::make_shared<platform::store::StoreCoordinator>(QuendelModel::create());
        platform::core::QDError error;
        ASSERT_TRUE(firstCoordinator->addPersistentStore(platform::store::StoreType::SQLite,
                                                         dir.filePath(QStringLiteral("first-device.sqlite")), {}, &error))
            << error.toString().toStdString();
        // This context has its own coordinator and database file, so nothing saved through it
        // appears in the window's lists. The objects can reach this device only by way of the
        // cloud.
        firstDevice = platform::store::ManagedObjectContext::create(
            platform::store::ManagedObjectContext::ConcurrencyType::MainQueue);
        firstDevice->setPersistentStoreCoordinator(firstCoordinator);

        QList<NSManagedObjectQDBase *> objects;
        auto *ada = dynamic_cast<Person *>(firstDevice->insertNewObject(Person::EntityName));
        ada->setFirstName(QStringLiteral("Ada"));
        ada->setLastName(QStringLiteral("Lovelace"));
        auto *grace = dynamic_cast<Person *>(firstDevice->insertNewObject(Person::EntityName));
        grace->setFirstName(QStringLiteral("Grace"));
        grace->setLastName(QStringLiteral("Hopper"));
        auto *log = dynamic_cast<Log *>(firstDevice->insertNewObject(Log::EntityName));
        log->setPerson(ada);
        log->setLogDate(QDateTime::currentDateTime());
        log->setLogNote(QStringLiteral("Talked about the analytical engine"));
        auto *attachment = dynamic_cast<FileAttachments *>(firstDevice->insertNewObject(FileAttachments::EntityName));
        attachment->setFileName(AttachmentName);
        attachment->setPerson(ada);
        objects << ada << grace << log << attachment;
        ASSERT_TRUE(firstDevice->save(&error)) << error.toString().toStdString();

        // The attachment folder comes from the shared settings of this process, so the first
        // device has none of its own. The file is put where this device would keep it, just long
        // enough to be uploaded, and removed below once the upload has succeeded.
        const QString path = SharedSettingController::sharedSettings().pathForAttachmentWithName(AttachmentName);
        writeAsAnotherProgram(path, AttachmentBytes);

        const platform::cloud::RecordZoneID zone(QDCloudKitDatabaseInformation::PrivateZoneName);
        // The zone is saved before the subscription and the records, since both of them name it.
        ASSERT_TRUE(container->saveZones(platform::cloud::DatabaseScope::Private, {zone}).error.isNull());
        // The first upload's subscription: every client of the account hears of the zone's changes.
        platform::cloud::Subscription subscription;
        subscription.subscriptionID = QDCloudKitNotificationsManager::PrivateZoneSubscriptionID;
        subscription.kind = platform::cloud::Subscription::Kind::RecordZone;
        subscription.zoneID = zone;
        ASSERT_TRUE(
            container->modifySubscriptions(platform::cloud::DatabaseScope::Private, {subscription}, {}).error.isNull());
        platform::cloud::ModifyRecordsRequest request;
        // All four records travel in one request, so the log and the attachment arrive together
        // with the person they refer to. No database is set on the request, unlike the membership
        // request, which asks for Public; these records are read back from the private scope.
        for (NSManagedObjectQDBase *object : objects)
            request.recordsToSave.append(NSManagedObjectQDBaseCloudRecord::recordToInsert(object, zone));
        request.savePolicy = platform::cloud::SavePolicy::AllKeys;
        const auto result = container->modifyRecords(request);
        ASSERT_TRUE(result.error.isNull()) << result.error.toString().toStdString();
        // The file is in the cloud only: this device must fetch it.
        ASSERT_TRUE(QFile::remove(path));
    }

    // Sync → plain click → "CloudSync (new)" → "Sync with Existing Data?" → Yes.
    void joinTheCloud()
    {
        // Returns as soon as Yes is clicked, while the download is still to come. The caller waits
        // for whichever ending it expects, success or failure.
        QWidget *preferences = openPreferencesPane(QStringLiteral("Sync"));
        ASSERT_NE(preferences, nullptr);
        click(syncModeButton(preferences));
        platform::ui::AlertDialog *choice = alertOnShow(QStringLiteral("Do you want to sync with CloudSync, iCloud or Dropbox?"));
        ASSERT_NE(choice, nullptr) << windowsOnShow();
        click(alertButton(choice, QStringLiteral("CloudSync (new)")));
        platform::ui::AlertDialog *question = alertOnShow(QStringLiteral("Sync with Existing Data?"));
        ASSERT_NE(question, nullptr) << windowsOnShow();
        QPushButton *yes = alertButton(question, QStringLiteral("Yes"));
        ASSERT_NE(yes, nullptr);
        EXPECT_TRUE(yes->isEnabled());
        EXPECT_TRUE(yes->toolTip().isEmpty());
        screenshot(question, QStringLiteral("sync-with-existing-data"));
        click(yes);
    }

    // The join, until the alert of its end is answered.
    void joinTheCloudUntilItEnds()
    {
        joinTheCloud();
        // The wait looks at the record of shown alerts, so a success alert left from an earlier
        // join would end it at once. Callers clear the record first.
        ASSERT_TRUE(QTest::qWaitFor([&] { return shownAlert(QStringLiteral("Finished downloading data from CloudSync")); },
                                    LongWaitMs))
            << windowsOnShow();
        for (platform::ui::AlertDialog *dialog : platform::ui::AlertPresenter::shared().openAlerts())
            dialog->accept();
        settle();
    }

    // Reads the sync mode as the user sees it, on the button of the Sync pane, and closes the
    // window again so the next step starts from the main window. If the pane does not open the
    // result is an empty string, which fails the caller's comparison instead of crashing.
    QString syncButtonTitle()
    {
        QWidget *preferences = openPreferencesPane(QStringLiteral("Sync"));
        const QString title = preferences ? syncModeButton(preferences)->text() : QString();
        if (preferences)
            preferences->close();
        settle();
        return title;
    }

    // Switches the main window to the logs and back to the contacts, so checks on the contacts
    // list still work afterwards. The rows are copied before switching back; a missing list gives
    // no rows.
    QStringList logRows()
    {
        chooseMenuItem(window(), QStringLiteral("View"), QStringLiteral("Logs"));
        settle();
        auto *logs = widgetNamed<QAbstractItemView>(QStringLiteral("All Logs"));
        const QStringList rows = logs ? rowTexts(logs) : QStringList();
        chooseMenuItem(window(), QStringLiteral("View"), QStringLiteral("Contacts"));
        settle();
        return rows;
    }

    // The first device's membership record, as its own first upload left it.
    void firstDeviceHasAMembershipRecord()
    {
        platform::core::QDError error;
        const platform::cloud::RecordID user = container->currentUserRecordID(&error);
        ASSERT_TRUE(error.isNull()) << error.toString().toStdString();
        // The record name is derived from the account's user record, not from a device, so every
        // device of the account arrives at the same record. It is kept in `memberID` for the later
        // checks.
        memberID = platform::cloud::RecordID(QDCloudKitMembershipPublicRecord::memberRecordName(user.recordName()));
        platform::cloud::Record member(QDCloudKitMembershipPublicRecord::MembershipRecordType, memberID);
        // Both counts start at 1, for the first device alone. The test then expects the total to
        // become 2 at launch and the device count to become 2 after the join, while the random ID
        // has to stay as written here.
        member.setValue(QDCloudKitMembershipPublicRecord::TotalDeviceCountKey, qint64(1));
        member.setValue(QDCloudKitMembershipPublicRecord::DeviceCountKey, qint64(1));
        member.setValue(QDCloudKitMembershipPublicRecord::IsPrivateSyncKey, QStringLiteral("YES"));
        member.setValue(QDCloudKitMembershipPublicRecord::RandomIDKey, QStringLiteral("first-device-membership"));
        platform::cloud::ModifyRecordsRequest request;
        request.database = platform::cloud::DatabaseScope::Public;
        request.recordsToSave = {member};
        // Written through inner(), past the fault-injecting wrapper, so a rule meant for the
        // application cannot disturb the setup.
        ASSERT_TRUE(container->inner().modifyRecords(request).error.isNull());
    }

    // Fetches afresh on each call, which makes it fit for polling. A record that is not there yet
    // comes back as a default-constructed one, which callers can recognise with isNull().
    platform::cloud::Record publicRecord(const platform::cloud::RecordID &id)
    {
        const auto found = container->inner().fetchRecords(platform::cloud::DatabaseScope::Public, {id});
        return found.records.isEmpty() ? platform::cloud::Record() : found.records.first();
    }

    // The first device writes a log for Ada straight into the private zone, through a client of its own (a
    // client is never told of its own changes).
    void firstDeviceWritesALog(const QString &note)
    {
        using namespace platform::cloud;
        platform::core::QDError error;
        // A second client on the same database file. It is held in a member, so it stays open
        // until TearDown while the application picks up the change.
        otherClient = CloudServiceFactory::open(QStringLiteral("sqlite:") + dir.filePath("cloud.sqlite"), {}, &error);
        ASSERT_TRUE(otherClient) << error.toString().toStdString();
        const RecordZoneID zone(QDCloudKitDatabaseInformation::PrivateZoneName);
        // Ada's record name was made during the upload and is not known here, so it is looked up
        // by reading the zone from an empty change token, that is, from the beginning. Matching on
        // the first name is enough because the uploaded journal has one Ada.
        QString ada;
        for (const Record &record :
             otherClient->fetchZoneChanges(DatabaseScope::Private, zone, ChangeToken()).changedRecords)
            if (record.recordType() == QStringLiteral("Person") &&
                record.value(QStringLiteral("firstName")).toString() == "Ada")
                ada = record.recordID().recordName();
        ASSERT_FALSE(ada.isEmpty());
        // The name is the record type, a dot and an upper-case UUID with its hyphens but no
        // braces, in the form Log.1B4E28BA-2FA1-11D2-883F-0016D3CCA427.
        Record log(
            QStringLiteral("Log"),
            RecordID(QStringLiteral("Log.") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(), zone));
        log.setValue(QStringLiteral("logNote"), note);
        log.setValue(QStringLiteral("logDate"), QDateTime::currentDateTimeUtc());
        log.setValue(QStringLiteral("person"), Reference(RecordID(ada), Reference::Action::None));
        ModifyRecordsRequest request;
        request.recordsToSave = {log};
        const ModifyRecordsResult written = otherClient->modifyRecords(request);
        ASSERT_TRUE(written.error.isNull()) << written.error.toString().toStdString();
    }

    // Looks through every widget of that name and skips those that are not item views. It neither
    // clicks nor changes the view, so polling it cannot itself cause the refresh the test is
    // waiting for.
    static bool logsShow(const QString &text)
    {
        for (QWidget *widget : widgetsNamed(QStringLiteral("All Logs"))) {
            auto *logs = qobject_cast<QAbstractItemView *>(widget);
            if (logs && rowWithText(logs, text).isValid())
                return true;
        }
        return false;
    }

    // The desktop's e-mail command stands in as a script that writes its arguments, one a line.
    void recordMailHandOff()
    {
        // The script's folder goes in front of the old PATH, so its xdg-email is found before an
        // installed one, while `sh` is still found further along. TearDown puts `savedPath` back.
        qputenv("PATH", bin.path().toLocal8Bit() + ':' + savedPath);
        QFile script(bin.filePath(QStringLiteral("xdg-email")));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // arg() replaces only the numbered placeholder %1, so the shell's %s survives. The quoted
        // "$@" keeps an argument with spaces on one line: --attach and "/tmp/a b.zip" give two
        // lines, not three.
        script.write(QStringLiteral("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"%1\"\nexit 0\n")
                         .arg(bin.filePath(QStringLiteral("args.txt")))
                         .toUtf8());
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        platform::mail::MailHandoff::shared().setCommandName(platform::mail::MailHandoff::defaultCommandName());
    }
    // The files the mail was handed.
    QStringList mailedFiles()
    {
        const QString path = bin.filePath(QStringLiteral("args.txt"));
        // EXPECT is used because ASSERT cannot be used in a function that returns a value. The
        // shell creates args.txt before the loop has written to it, so existence alone does not
        // mean it is complete; the short pause that follows leaves time for the rest.
        EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(path); }, LongWaitMs));
        QTest::qWait(100);
        const QStringList args = QString::fromUtf8(readFile(path)).split(QLatin1Char('\n'));
        QStringList files;
        for (qsizetype i = 0; i + 1 < args.size(); ++i)
            if (args.at(i) == QStringLiteral("--attach"))
                files << (args.at(i + 1).startsWith(QLatin1String("file:")) ? QUrl(args.at(i + 1)).toLocalFile()
                                                                            : args.at(i + 1));
        return files;
    }

    static inline const QString AttachmentName = QStringLiteral("engine-notes.txt");
    // The zero byte in the middle would cut the content short wherever it was handled as a C
    // string. QByteArrayLiteral takes its length from the literal, so the bytes after the zero are
    // part of the comparison.
    static inline const QByteArray AttachmentBytes = QByteArrayLiteral("Notes on the engine\n\x00\x01\x02 binary tail");

    // Declared first and so destroyed last: the members below that use files in this directory are
    // gone before it is deleted.
    QTemporaryDir dir;
    std::shared_ptr<platform::cloud::FaultInjectingCloudService> container;
    std::shared_ptr<platform::store::StoreCoordinator> firstCoordinator;
    platform::store::ContextPtr firstDevice;
    std::shared_ptr<platform::cloud::CloudService> otherClient;
    platform::cloud::RecordID memberID;
    QTemporaryDir bin;
    // Read when the fixture object is created, which is before any test body can change PATH.
    // Restoring it is therefore harmless in tests that never touched it.
    QByteArray savedPath = qgetenv("PATH");
};

} // namespace

// The local contact is added first so that there is a journal to replace. Its absence afterwards
// shows that the join replaces the local data and does not merge the two.
TEST_F(CloudSyncJoinRoadTest, ASecondDeviceReplacesItsJournalByTheCloudsAndTheFilesFollow)
{
    start();
    addContactThroughTheSheet(QStringLiteral("Kept"), QStringLiteral("Locally"));
    firstDeviceUploads();
    auto &alerts = platform::ui::AlertPresenter::shared();
    alerts.clearShownAlerts();

    joinTheCloudUntilItEnds();
    EXPECT_FALSE(shownAlert(QStringLiteral("Error in downloading from CloudSync")));

    // The lists show the cloud's journal; this device's own contact was replaced.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(contactsList(), QStringLiteral("Ada Lovelace")).isValid(); }, LongWaitMs))
        << rowTexts(contactsList()).join(QLatin1String(" | ")).toStdString();
    EXPECT_TRUE(rowWithText(contactsList(), QStringLiteral("Grace Hopper")).isValid());
    EXPECT_FALSE(rowWithText(contactsList(), QStringLiteral("Kept Locally")).isValid());
    screenshot(window(), QStringLiteral("joined-cloudsync"));
    EXPECT_TRUE(logRows().join(QLatin1Char('\n')).contains(QStringLiteral("Talked about the analytical engine")));

    // The file arrives after the records, the same bytes the first device had.
    const QString path = SharedSettingController::sharedSettings().pathForAttachmentWithName(AttachmentName);
    // The whole content is compared on every poll, so a file that exists but is only partly
    // written does not end the wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return readFile(path) == AttachmentBytes; }, LongWaitMs)) << path.toStdString();

    EXPECT_EQ(syncButtonTitle(), QStringLiteral("CloudSync"));
}

// Starts like the successful join, so the injected fault is what makes the difference. Both sides
// of the outcome are checked: the local contact is back, and nothing of the partial download
// remains.
TEST_F(CloudSyncJoinRoadTest, ADownloadThatFailsHalfWayLeavesThePreviousJournalAndSaysSo)
{
    start();
    addContactThroughTheSheet(QStringLiteral("Kept"), QStringLiteral("Locally"));
    firstDeviceUploads();
    // The contacts come down, then the query of the logs fails for good.
    platform::cloud::FaultRule rule;
    // The rule matches only queries for logs. The query for contacts succeeds, so the failure
    // comes when part of the cloud's journal has already been downloaded.
    rule.operation = platform::cloud::CloudOperationKind::Query;
    rule.recordType = QStringLiteral("Log");
    rule.code = platform::cloud::InternalError;
    rule.count = -1;
    container->addRule(rule);
    auto &alerts = platform::ui::AlertPresenter::shared();
    alerts.clearShownAlerts();

    // The shorter helper is used here because joinTheCloudUntilItEnds() waits for the success
    // alert, which must not appear in this case.
    joinTheCloud();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownAlert(QStringLiteral("Error in downloading from CloudSync")); }, LongWaitMs))
        << windowsOnShow();
    // This points at the static copy inside shownAlert(). The lookup for the success alert below
    // is expected to find nothing, and so would not overwrite it.
    const platform::ui::ShownAlert *error = shownAlert(QStringLiteral("Error in downloading from CloudSync"));
    EXPECT_TRUE(error->spec.informativeText.contains(QStringLiteral("Your previous data was put back")))
        << error->spec.informativeText.toStdString();
    EXPECT_FALSE(shownAlert(QStringLiteral("Finished downloading data from CloudSync")));
    for (platform::ui::AlertDialog *dialog : alerts.openAlerts())
        dialog->accept();
    settle();

    ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(contactsList(), QStringLiteral("Kept Locally")).isValid(); }, LongWaitMs))
        << rowTexts(contactsList()).join(QLatin1String(" | ")).toStdString();
    EXPECT_FALSE(rowWithText(contactsList(), QStringLiteral("Ada Lovelace")).isValid());
    EXPECT_EQ(syncButtonTitle(), QStringLiteral("None"));
}

// Follows one device through launch, join, push and diagnostic mail. The public records are
// checked before and after the join, because some values change at launch and others only when
// CloudSync is turned on.
TEST_F(CloudSyncJoinRoadTest, OnceJoinedTheFirstDevicesLogShowsWithoutAClickAndThePublicRecordsCountThisDevice)
{
    // The membership record has to exist before start(), since the launch is expected to raise its
    // total from 1 to 2. The mail script is also in place before the application runs.
    firstDeviceHasAMembershipRecord();
    ASSERT_FALSE(HasFatalFailure());
    recordMailHandOff();
    start();
    firstDeviceUploads();
    ASSERT_FALSE(HasFatalFailure());
    // The launch records this computer as the user's second device.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return publicRecord(memberID).value(QDCloudKitMembershipPublicRecord::TotalDeviceCountKey).toInteger() == 2;
        },
        LongWaitMs));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return !QDSSKeychain::passwordForService(QDSSKeychain::DeviceIdentifierService, QDSSKeychain::ItemAccount)
                        .isEmpty();
        },
        LongWaitMs));
    // The identifier kept in the keychain is itself the name of this device's public record. It is
    // waited for first, because an empty identifier would name no record.
    const platform::cloud::RecordID deviceID(
        QDSSKeychain::passwordForService(QDSSKeychain::DeviceIdentifierService, QDSSKeychain::ItemAccount));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !publicRecord(deviceID).isNull(); }, LongWaitMs));
    EXPECT_EQ(publicRecord(deviceID).value(QDCloudKitMembershipPublicRecord::UserKey).toReference().recordID(),
              memberID);
    EXPECT_EQ(publicRecord(deviceID).value(QDCloudKitMembershipPublicRecord::SyncSettingKey).toString(),
              QStringLiteral("None"));

    auto &alerts = platform::ui::AlertPresenter::shared();
    alerts.clearShownAlerts();
    joinTheCloud();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return shownAlert(QStringLiteral("Finished downloading data from CloudSync")); }, LongWaitMs))
        << windowsOnShow();
    for (platform::ui::AlertDialog *dialog : alerts.openAlerts())
        dialog->accept();
    settle();

    // The join is on the membership record and on this device's own.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // Both fields are read from one fetched copy, so the condition holds only when the
            // count and the date are present in the record at the same time.
            const platform::cloud::Record member = publicRecord(memberID);
            return member.value(QDCloudKitMembershipPublicRecord::DeviceCountKey).toInteger() == 2 &&
                   member.hasField(QDCloudKitMembershipPublicRecord::DateLastDeviceSyncedToExistingKey);
        },
        LongWaitMs))
        << publicRecord(memberID).toDebugString().toStdString();
    // The total stays at 2 because the launch already counted this device and joining must not
    // count it again. The unchanged random ID shows that the existing membership record was
    // updated, not replaced by a new one.
    EXPECT_EQ(publicRecord(memberID).value(QDCloudKitMembershipPublicRecord::TotalDeviceCountKey).toInteger(), 2);
    EXPECT_EQ(publicRecord(memberID).value(QDCloudKitMembershipPublicRecord::RandomIDKey).toString(),
              QStringLiteral("first-device-membership"));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return publicRecord(deviceID).value(QDCloudKitMembershipPublicRecord::SyncSettingKey).toString() ==
                   QStringLiteral("CloudSync");
        },
        LongWaitMs));

    // The first device writes a log; this window shows it with no click, carried by the push.
    chooseMenuItem(window(), QStringLiteral("View"), QStringLiteral("Logs"));
    settle();
    firstDeviceWritesALog(QStringLiteral("Phoned from the first computer"));
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(QTest::qWaitFor([&] { return logsShow(QStringLiteral("Phoned from the first computer")); }, LongWaitMs))
        << namesStartingWith(QString()).join(QLatin1Char('|')).toStdString();
    screenshot(window(), QStringLiteral("joined-log-by-push"));

    // The diagnostic mail's activity log names the membership record and this device's record.
    QWidget *preferences = openPreferencesPane(QStringLiteral("Sync"));
    ASSERT_NE(preferences, nullptr);
    auto *sync = syncModeButton(preferences);
    ASSERT_EQ(sync->text(), QStringLiteral("CloudSync"));
    activateWindowOf(sync);
    // With Alt held the button opens a menu, whereas the plain click in joinTheCloud() leads to
    // the choice of services.
    QTest::mouseClick(sync, Qt::LeftButton, Qt::AltModifier);
    ASSERT_NE(poppedUpMenu(), nullptr) << windowsOnShow();
    choosePoppedUpItem(QStringLiteral("Email Diagnostic Data"));
    // The activity log is expected to identify the device by the random ID stored in its public
    // record, not by the keychain identifier that names the record.
    const QString randomID = publicRecord(deviceID).value(QDCloudKitMembershipPublicRecord::RandomIDKey).toString();
    ASSERT_FALSE(randomID.isEmpty());
    const QString expected = QStringLiteral("User: %1,Device: %2").arg(memberID.recordName(), randomID);
    bool named = false;
    const QStringList files = mailedFiles();
    // Each file gets up to five seconds to contain the text, and `named ||` stops further waiting
    // after a match. If the second of three files matches, the third is not read. With no files at
    // all `named` stays false and the check fails.
    for (const QString &file : files)
        named = named || QTest::qWaitFor([&] { return readFile(file).contains(expected.toUtf8()); }, 5000);
    EXPECT_TRUE(named) << expected.toStdString() << " in " << files.join(QLatin1Char(' ')).toStdString();
    preferences->close();
    settle();
}

// A backup restored on a device with CloudSync on gives it a journal that is not the one in CloudSync. Left on,
// CloudSync would go on from the change token of the journal just replaced: what changed in the cloud since the
// backup would never come, what the backup still held would stay here alone, and the two would differ for good.
// So the restore turns CloudSync off on this device and says so; the cloud keeps what it holds.
TEST_F(CloudSyncJoinRoadTest, RestoringABackupTurnsCloudSyncOffHereAndLeavesTheCloudAsItWas)
{
    start();
    firstDeviceUploads();
    auto &alerts = platform::ui::AlertPresenter::shared();
    alerts.clearShownAlerts();
    joinTheCloudUntilItEnds();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(contactsList(), QStringLiteral("Ada Lovelace")).isValid(); }, LongWaitMs));

    // Back Up Now, into a file of the user's choice.
    QWidget *preferences = openPreferencesPane(QStringLiteral("Manage Data"));
    ASSERT_NE(preferences, nullptr);
    const QString saved = dir.filePath(QStringLiteral("Before.zip"));
    platform::ui::FilePanelPresenter::shared().setNextAnswer(platform::ui::FilePanelAnswer::choose(saved));
    auto *lastBackup = widgetNamed<QPushButton>(QStringLiteral("Last backup"), preferences);
    ASSERT_NE(lastBackup, nullptr);
    click(widgetNamed<QPushButton>(QStringLiteral("Back Up Now"), preferences));
    // Two conditions are needed: the archive exists, and the label has left "None". The file's
    // existence alone would not show that the backup had finished.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(saved) && lastBackup->text() != QLatin1String("None"); },
                                LongWaitMs));
    preferences->close();
    settle();

    // A contact added since goes into the cloud.
    window()->activateWindow();
    addContactThroughTheSheet(QStringLiteral("After"), QStringLiteral("Backup"));
    // Reads the zone from the beginning on every call and sorts the names, so the result does not
    // depend on the order of the records. Ada comes before After because "d" sorts before "f".
    const auto cloudPeople = [this] {
        QStringList names;
        const platform::cloud::RecordZoneID zone(QDCloudKitDatabaseInformation::PrivateZoneName);
        for (const platform::cloud::Record &record :
             container->inner()
                 .fetchZoneChanges(platform::cloud::DatabaseScope::Private, zone, platform::cloud::ChangeToken())
                 .changedRecords)
            if (record.recordType() == QStringLiteral("Person"))
                names << record.value(QStringLiteral("firstName")).toString();
        names.sort();
        return names.join(QStringLiteral(", ")).toStdString();
    };
    const std::string expected = "Ada, After, Grace";
    // The new contact must have reached the cloud before the restore. Otherwise its presence there
    // at the end would say nothing about whether the restore left the cloud alone.
    ASSERT_TRUE(QTest::qWaitFor([&] { return cloudPeople() == expected; }, LongWaitMs)) << cloudPeople();

    // Restore from Backup with the archive made before.
    alerts.clearShownAlerts();
    preferences = openPreferencesPane(QStringLiteral("Manage Data"));
    ASSERT_NE(preferences, nullptr);
    platform::ui::FilePanelPresenter::shared().setNextAnswer(platform::ui::FilePanelAnswer::choose(saved));
    click(widgetNamed<QPushButton>(QStringLiteral("Restore from Backup\u2026"), preferences));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownAlert(QStringLiteral("Restore Successful")); }, LongWaitMs)) << windowsOnShow();
    const platform::ui::ShownAlert *restored = shownAlert(QStringLiteral("Restore Successful"));
    EXPECT_TRUE(restored->spec.informativeText.contains(QStringLiteral("CloudSync is turned off on this computer")))
        << restored->spec.informativeText.toStdString();
    for (platform::ui::AlertDialog *dialog : alerts.openAlerts())
        dialog->accept();
    preferences->close();
    settle();

    // The list empties and then fills with the restored contacts: the wait is for both.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return !rowWithText(contactsList(), QStringLiteral("After Backup")).isValid()
                && rowWithText(contactsList(), QStringLiteral("Ada Lovelace")).isValid();
        },
        LongWaitMs));
    ASSERT_FALSE(rowWithText(contactsList(), QStringLiteral("After Backup")).isValid());
    EXPECT_EQ(syncButtonTitle().toStdString(), "None");
    // A change here now stays here; the cloud keeps what it held.
    addContactThroughTheSheet(QStringLiteral("Only"), QStringLiteral("Here"));
    settle();
    // That something does not happen cannot be polled for, so a fixed half second gives a stray
    // upload time to arrive. It would show as "Ada, After, Grace, Only", and a restore that
    // reached the cloud would have removed After.
    QTest::qWait(500);
    EXPECT_EQ(cloudPeople(), expected);
}
