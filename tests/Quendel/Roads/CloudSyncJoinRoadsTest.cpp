// Joining CloudSync on a second device: the cloud already holds the journal of a first device; this device,
// with a journal of its own, turns CloudSync on, answers "Sync with Existing Data?" with Yes, and its lists
// then show the cloud's contacts and logs, the files following byte for byte. A download that fails
// half-way leaves this device's own journal in place and says so.
#include "RoadsFixture.h"

#include "QuendelKit/CloudRecord/NSManagedObjectQDBase+CloudRecord.h"
#include "QuendelKit/Entities/AllEntities.h"
#include "QuendelKit/QuendelModel.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/cloud/FaultInjector.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/StoreCoordinator.h"

#include <QTemporaryDir>

using namespace roads;

namespace {

platform::ui::AlertDialog *openAlert(const QString &message)
{
    platform::ui::AlertDialog *found = nullptr;
    // The caller checks what was found.
    (void)QTest::qWaitFor(
        [&] {
            for (platform::ui::AlertDialog *dialog : platform::ui::AlertPresenter::shared().openAlerts()) {
                if (dialog->spec().messageText == message && dialog->isVisible())
                    found = dialog;
            }
            return found != nullptr;
        },
        10000);
    return found;
}

QPushButton *buttonTitled(platform::ui::AlertDialog *dialog, const QString &title)
{
    for (int i = 0; dialog && i < dialog->buttonCount(); ++i) {
        if (dialog->button(i)->text() == title)
            return dialog->button(i);
    }
    return nullptr;
}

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
        QDCloudKitDatabaseInformation::setDefaultContainer(container);
    }

    void TearDown() override
    {
        for (platform::ui::AlertDialog *dialog : platform::ui::AlertPresenter::shared().openAlerts())
            dialog->reject();
        settle();
        RoadTest::TearDown();
        firstDevice.reset();
        firstCoordinator.reset();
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

        const QString path = SharedSettingController::sharedSettings().pathForAttachmentWithName(AttachmentName);
        writeAsAnotherProgram(path, AttachmentBytes);

        const platform::cloud::RecordZoneID zone(QDCloudKitDatabaseInformation::PrivateZoneName);
        ASSERT_TRUE(container->saveZones(platform::cloud::DatabaseScope::Private, {zone}).error.isNull());
        platform::cloud::ModifyRecordsRequest request;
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
        QWidget *preferences = openPreferencesPane(QStringLiteral("Sync"));
        ASSERT_NE(preferences, nullptr);
        click(widgetNamed<QPushButton>(QStringLiteral("Sync"), preferences));
        platform::ui::AlertDialog *choice = openAlert(QStringLiteral("Do you want to sync with CloudSync, iCloud or Dropbox?"));
        ASSERT_NE(choice, nullptr) << windowsOnShow();
        click(buttonTitled(choice, QStringLiteral("CloudSync (new)")));
        platform::ui::AlertDialog *question = openAlert(QStringLiteral("Sync with Existing Data?"));
        ASSERT_NE(question, nullptr) << windowsOnShow();
        QPushButton *yes = buttonTitled(question, QStringLiteral("Yes"));
        ASSERT_NE(yes, nullptr);
        EXPECT_TRUE(yes->isEnabled());
        EXPECT_TRUE(yes->toolTip().isEmpty());
        screenshot(question, QStringLiteral("sync-with-existing-data"));
        click(yes);
    }

    QString syncButtonTitle()
    {
        QWidget *preferences = openPreferencesPane(QStringLiteral("Sync"));
        const QString title = preferences ? widgetNamed<QPushButton>(QStringLiteral("Sync"), preferences)->text() : QString();
        if (preferences)
            preferences->close();
        settle();
        return title;
    }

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

    static inline const QString AttachmentName = QStringLiteral("engine-notes.txt");
    static inline const QByteArray AttachmentBytes = QByteArrayLiteral("Notes on the engine\n\x00\x01\x02 binary tail");

    QTemporaryDir dir;
    std::shared_ptr<platform::cloud::FaultInjectingCloudService> container;
    std::shared_ptr<platform::store::StoreCoordinator> firstCoordinator;
    platform::store::ContextPtr firstDevice;
};

} // namespace

TEST_F(CloudSyncJoinRoadTest, ASecondDeviceReplacesItsJournalByTheCloudsAndTheFilesFollow)
{
    start();
    addContactThroughTheSheet(QStringLiteral("Kept"), QStringLiteral("Locally"));
    firstDeviceUploads();
    auto &alerts = platform::ui::AlertPresenter::shared();
    alerts.clearShownAlerts();

    joinTheCloud();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownAlert(QStringLiteral("Finished downloading data from CloudSync")); }, 60000))
        << windowsOnShow();
    EXPECT_FALSE(shownAlert(QStringLiteral("Error in downloading from CloudSync")));
    for (platform::ui::AlertDialog *dialog : alerts.openAlerts())
        dialog->accept();
    settle();

    // The lists show the cloud's journal; this device's own contact was replaced.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(contactsList(), QStringLiteral("Ada Lovelace")).isValid(); }, 10000))
        << rowTexts(contactsList()).join(QLatin1String(" | ")).toStdString();
    EXPECT_TRUE(rowWithText(contactsList(), QStringLiteral("Grace Hopper")).isValid());
    EXPECT_FALSE(rowWithText(contactsList(), QStringLiteral("Kept Locally")).isValid());
    screenshot(window(), QStringLiteral("joined-cloudsync"));
    EXPECT_TRUE(logRows().join(QLatin1Char('\n')).contains(QStringLiteral("Talked about the analytical engine")));

    // The file arrives after the records, the same bytes the first device had.
    const QString path = SharedSettingController::sharedSettings().pathForAttachmentWithName(AttachmentName);
    ASSERT_TRUE(QTest::qWaitFor([&] { return readFile(path) == AttachmentBytes; }, 20000)) << path.toStdString();

    EXPECT_EQ(syncButtonTitle(), QStringLiteral("CloudSync"));
}

TEST_F(CloudSyncJoinRoadTest, ADownloadThatFailsHalfWayLeavesThePreviousJournalAndSaysSo)
{
    start();
    addContactThroughTheSheet(QStringLiteral("Kept"), QStringLiteral("Locally"));
    firstDeviceUploads();
    // The contacts come down, then the query of the logs fails for good.
    platform::cloud::FaultRule rule;
    rule.operation = platform::cloud::CloudOperationKind::Query;
    rule.recordType = QStringLiteral("Log");
    rule.code = platform::cloud::InternalError;
    rule.count = -1;
    container->addRule(rule);
    auto &alerts = platform::ui::AlertPresenter::shared();
    alerts.clearShownAlerts();

    joinTheCloud();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownAlert(QStringLiteral("Error in downloading from CloudSync")); }, 60000))
        << windowsOnShow();
    const platform::ui::ShownAlert *error = shownAlert(QStringLiteral("Error in downloading from CloudSync"));
    EXPECT_TRUE(error->spec.informativeText.contains(QStringLiteral("Your previous data was put back")))
        << error->spec.informativeText.toStdString();
    EXPECT_FALSE(shownAlert(QStringLiteral("Finished downloading data from CloudSync")));
    for (platform::ui::AlertDialog *dialog : alerts.openAlerts())
        dialog->accept();
    settle();

    ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(contactsList(), QStringLiteral("Kept Locally")).isValid(); }, 10000))
        << rowTexts(contactsList()).join(QLatin1String(" | ")).toStdString();
    EXPECT_FALSE(rowWithText(contactsList(), QStringLiteral("Ada Lovelace")).isValid());
    EXPECT_EQ(syncButtonTitle(), QStringLiteral("None"));
}
