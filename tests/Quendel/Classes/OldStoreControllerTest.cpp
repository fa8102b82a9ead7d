// The store controller's older shared store: the switch-on into an empty container folder, every way it can
// fail or be stopped, and the configuration file the machines share.
#include "StoreControllerFixture.h"

#include "support/FullDisk.h"
#include "support/SilentShareFile.h"
#include "support/SlowDisk.h"
#include "support/StoreBeforeLaunch.h"
#include "support/WindowStillness.h"
#include "Classes/CloudConfigurationFileManager.h"
#include "Classes/CloudSyncMoveNote.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QuendelModel.h"
#include "QuendelKit/Settings/SettingsServices.h"

#include "platform/core/Clock.h"
#include "platform/core/PropertyList.h"
#include "platform/kvstore/KeyValueStore.h"
#include "platform/store/UbiquitousStore.h"
#include "platform/store/UbiquityOptions.h"
#include "platform/core/NotificationCenter.h"

#include "platform/core/DispatchQueue.h"
#include "platform/core/KeyedArchive.h"

#include <sqlite3.h>

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <thread>

using namespace store_controller_test;
using platform::store::ContextPtr;
using platform::store::ManagedObjectContext;
using Step = CoreDataControllerShared::SwitchStep;
using Action = CoreDataControllerShared::SwitchStepAction;

namespace {

// Every record of every entity in the store file, as text, sorted: two dumps are equal when the journals are.
QStringList dumpStore(const QString &path)
{
    const ContextPtr context = readOnlyStore(path);
    if (!context)
        return {QStringLiteral("<unreadable>")};
    QStringList rows;
    context->performAndWait([&] {
        for (const auto &entity : context->persistentStoreCoordinator()->managedObjectModel()->entities()) {
            for (platform::store::ManagedObject *object :
                 context->executeFetchRequest(platform::store::FetchRequest(entity->name()))) {
                QStringList values;
                for (const auto &attribute : entity->attributes())
                    values << attribute.name + QLatin1Char('=') + object->value(attribute.name).toString();
                rows << entity->name() + QLatin1Char(' ') + values.join(QLatin1Char(','));
            }
        }
    });
    rows.sort();
    return rows;
}

// Answers the controller's questions as a user who says "Yes" to moving the journal into the folder.
class AgreeingWindow : public CoreDataControllerViewDelegate
{
public:
    explicit AgreeingWindow(CoreDataControllerShared *controller) : m_controller(controller) {}
    void askSyncWithNoData() override
    {
        ++askedNoData;
        m_controller->syncToiCloudFirstTime();
    }
    void askSyncWithExistingData() override
    {
        ++askedExisting;
        m_controller->fetchExistingDataFromiCloud();
    }
    int askedNoData = 0;
    int askedExisting = 0;

private:
    CoreDataControllerShared *m_controller;
};

class OldStoreControllerTest : public StoreControllerTest
{
protected:
    // The older store switched on as a user who agrees to every question does it, until "Done syncing with
    // iCloud"; the window that answered, or null when the switch-on did not end so.
    std::shared_ptr<AgreeingWindow> switchOnAgreeing(CoreDataControllerShared &controller)
    {
        auto window = std::make_shared<AgreeingWindow>(&controller);
        controller.setViewDelegate(window);
        controller.turnOnCloudInAppForEventChange(false);
        if (!QTest::qWaitFor([&] { return alertShown(CoreDataControllerShared::CloudSyncTitle); }, 20000))
            return nullptr;
        return window;
    }

    // Another computer's journal in the folder, under the given content name: one contact, "Hedy".
    void putAnotherComputersJournal(const QString &contentName)
    {
        QTemporaryDir other;
        auto coordinator = std::make_shared<platform::store::StoreCoordinator>(QuendelModel::create());
        platform::store::StoreOptions options;
        options.ubiquity.contentName = contentName;
        options.ubiquity.containerPath = container.path();
        options.ubiquity.deviceID = QStringLiteral("OTHER-COMPUTER");
        ASSERT_TRUE(coordinator->addPersistentStore(platform::store::StoreType::SQLite, other.filePath(QStringLiteral("s.sqlite")),
                                                    options));
        const ContextPtr context = ManagedObjectContext::create(ManagedObjectContext::ConcurrencyType::PrivateQueue);
        context->setPersistentStoreCoordinator(coordinator);
        context->performAndWait([&] {
            context->insertNewObject(QStringLiteral("Person"))->setValue(QStringLiteral("firstName"), QStringLiteral("Hedy"));
            ASSERT_TRUE(context->save());
        });
    }

    void SetUp() override
    {
        StoreControllerTest::SetUp();
        ASSERT_TRUE(container.isValid());
        const QDir folder(dataFolder());
        for (const QString &name : folder.entryList(QDir::Files)) {
            if (name.startsWith(QStringLiteral("BackupBeforeCloud")) || name.startsWith(QStringLiteral("iCloudDatabase")))
                QFile::remove(folder.filePath(name));
        }
        for (const QString &key : {CoreDataControllerShared::StartedUbiquityKey,
                                   CoreDataControllerShared::BackupBeforeCloudSwitchIDKey,
                                   CoreDataControllerShared::CloudContentNameKeyToUseKey,
                                   CoreDataControllerShared::CloudStoreFilepathKey,
                                   CoreDataControllerShared::CloudStorageURLKey})
            dataPlistValues().remove(key);
        QDir(container.path()).removeRecursively();
        QDir().mkpath(container.path());
        SettingsEnvironment::setUbiquityContainerFolder(container.path());
        ASSERT_TRUE(platform::store::UbiquitousStore::createIdentityFile(container.path()));
    }
    void TearDown() override
    {
        SettingsEnvironment::setUbiquityContainerFolder(QString());
        dataPlistValues().remove(QStringLiteral("use_icloud"));
        StoreControllerTest::TearDown();
    }

    // A journal with two people in "Quendel.sqlite"; the controller keeps it open.
    template <typename Controller = TestController> std::unique_ptr<Controller> launchWithJournal()
    {
        auto controller = std::make_unique<Controller>([] {});
        const ContextPtr context = controller->managedObjectContext();
        context->performAndWait([&] {
            for (const char *name : {"Ada", "Grace"}) {
                platform::store::ManagedObject *person = context->insertNewObject(QStringLiteral("Person"));
                person->setValue(QStringLiteral("firstName"), QString::fromLatin1(name));
            }
            ASSERT_TRUE(context->save());
        });
        return controller;
    }

    std::string shown() const
    {
        QStringList texts;
        for (const auto &[title, message] : alert->alerts)
            texts << title + QStringLiteral(": ") + message;
        for (const auto &[text, error] : alert->coreDataErrors)
            texts << text + QStringLiteral(": ") + error.toString();
        return texts.join(QStringLiteral(" | ")).toStdString();
    }

    bool alertShown(const QString &title) const
    {
        for (const auto &[shownTitle, message] : alert->alerts) {
            if (shownTitle == title)
                return true;
        }
        return false;
    }

    int logFileCount() const
    {
        int count = 0;
        QDirIterator it(QDir(container.path()).filePath(QStringLiteral("QuendelLogs")), QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            ++count;
        }
        return count;
    }

    QTemporaryDir container;
};

} // namespace

TEST_F(OldStoreControllerTest, WithoutAChosenFolderThereIsNoAccountAndNothingIsSwitched)
{
    SettingsEnvironment::setUbiquityContainerFolder(QString());
    auto controller = launchWithJournal();
    const QStringList before = dumpStore(storePath());
    auto window = std::make_shared<AgreeingWindow>(controller.get());
    controller->setViewDelegate(window);
    EXPECT_FALSE(controller->iCloudAvailableOnDevice());
    controller->turnOnCloudInAppForEventChange(false);
    ASSERT_EQ(alert->alerts.size(), 1u);
    EXPECT_EQ(alert->alerts[0].first, QStringLiteral("Error"));
    EXPECT_EQ(alert->alerts[0].second, CoreDataControllerShared::CloudNotAvailableMessage);
    EXPECT_EQ(window->askedNoData + window->askedExisting, 0);
    EXPECT_FALSE(iCloudEnabledInApp());
    EXPECT_EQ(dumpStore(storePath()), before);

    // A chosen folder whose account identity was removed is no account either.
    SettingsEnvironment::setUbiquityContainerFolder(container.path());
    QFile::remove(QDir(container.path()).filePath(platform::store::UbiquityIdentityFileName));
    EXPECT_FALSE(controller->iCloudAvailableOnDevice());
}

TEST_F(OldStoreControllerTest, SwitchingOnIntoAnEmptyFolderMovesTheWholeJournalIntoLoggedSharedStore)
{
    auto controller = launchWithJournal();
    const QStringList before = dumpStore(storePath());
    auto window = switchOnAgreeing(*controller);
    ASSERT_TRUE(window) << shown();
    EXPECT_EQ(window->askedNoData, 1) << "an empty folder asks the first-time question";
    EXPECT_TRUE(iCloudEnabledInApp());
    EXPECT_FALSE(dataPlistValues().contains(CoreDataControllerShared::StartedUbiquityKey));
    const auto stores = controller->loadedPersistentStoreCoordinator()->persistentStores();
    ASSERT_EQ(stores.size(), 1);
    EXPECT_EQ(QFileInfo(stores.first()->path()).fileName(), CoreDataControllerShared::UbiquitousStoreFileName);
    EXPECT_GT(logFileCount(), 0) << "the copied records went into the folder as logs";
    // The local store is untouched, and the shared store holds the same people.
    EXPECT_EQ(dumpStore(storePath()), before);
    QStringList people;
    for (const QString &row : dumpStore(stores.first()->path())) {
        if (row.startsWith(QStringLiteral("Person ")))
            people << row.section(QStringLiteral("firstName="), 1).section(QLatin1Char(','), 0, 0);
    }
    people.sort();
    EXPECT_EQ(people, (QStringList{QStringLiteral("Ada"), QStringLiteral("Grace")}));
    // This computer is listed in the shared configuration, and the first-time flag is gone.
    CloudConfigurationFileManager configuration(container.path());
    EXPECT_EQ(configuration.checkIfConfigFileShowsCurrentSync(), 0);
    EXPECT_EQ(configuration.readConfiguration().value(CloudConfigurationFileManager::DevicesListKey).toList().size(), 1);
}

// Joining a journal another computer shares completes once; the account going later in the same session is
// then taken for what it is, not for the join's completion once more.
TEST_F(OldStoreControllerTest, AfterJoiningTheNextStoreChangeIsNotTakenForTheJoin)
{
    putAnotherComputersJournal(CloudConfigurationFileManager::NewContentName);
    ASSERT_FALSE(HasFatalFailure());
    auto controller = launchWithJournal();
    auto window = switchOnAgreeing(*controller);
    ASSERT_TRUE(window) << shown();
    EXPECT_EQ(window->askedExisting, 1);
    ASSERT_TRUE(iCloudEnabledInApp());
    alert->alerts.clear();

    QFile::remove(QDir(container.path()).filePath(platform::store::UbiquityIdentityFileName));
    ASSERT_TRUE(QTest::qWaitFor([&] { return alertShown(CoreDataControllerShared::CloudDisabledTitle); }, 30000))
        << shown();
    EXPECT_FALSE(alertShown(CoreDataControllerShared::CloudSyncTitle)) << shown();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !iCloudEnabledInApp(); }, 20000));
    // Turned off, this computer leaves the shared configuration's list.
    EXPECT_TRUE(CloudConfigurationFileManager(container.path())
                    .readConfiguration()
                    .value(CloudConfigurationFileManager::DevicesListKey)
                    .toList()
                    .isEmpty());
}

// A conflicted copy in the shared folder holds changes that never arrive: the user is told, with the file.
TEST_F(OldStoreControllerTest, AConflictedCopyInTheSharedFolderIsToldToTheUser)
{
    auto controller = launchWithJournal();
    auto window = switchOnAgreeing(*controller);
    ASSERT_TRUE(window) << shown();
    alert->alerts.clear();
    const auto coordinator = controller->loadedPersistentStoreCoordinator();
    ASSERT_NE(coordinator->ubiquitousStore(), nullptr);
    const QString other = QDir(coordinator->ubiquitousStore()->contentPath()).filePath(QStringLiteral("OTHER"));
    ASSERT_TRUE(QDir().mkpath(other));
    QFile copy(QDir(other).filePath(QStringLiteral("0000000001 (conflicted copy 2026-12-12).qdlog")));
    ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
    copy.write("changes");
    copy.close();
    coordinator->ubiquitousStore()->importAsync();
    ASSERT_TRUE(QTest::qWaitFor([&] { return alertShown(CoreDataControllerShared::CloudSyncProblemTitle); }, 20000)) << shown();
    QString message;
    for (const auto &[title, text] : alert->alerts)
        if (title == CoreDataControllerShared::CloudSyncProblemTitle)
            message = text;
    EXPECT_TRUE(message.contains(QStringLiteral("0000000001 (conflicted copy 2026-12-12).qdlog"))) << message.toStdString();
    EXPECT_TRUE(iCloudEnabledInApp());
}

TEST_F(OldStoreControllerTest, ABurstOfImportsRecordsTheTimeOfItsFirstImportOnce)
{
    auto controller = launchWithJournal();
    auto window = switchOnAgreeing(*controller);
    ASSERT_TRUE(window) << shown();
    QTest::qWait(100);

    auto clock = std::make_shared<platform::core::ManualClock>();
    platform::core::Clock::setCurrent(clock);
    const auto coordinator = controller->loadedPersistentStoreCoordinator();
    auto importOnce = [&] {
        platform::core::NotificationCenter::defaultCenter().post(
            platform::store::StoreDidImportUbiquitousContentChangesNotification, coordinator.get(), {});
        QCoreApplication::processEvents();
    };
    const QDateTime first = clock->utcNow();
    for (int i = 0; i < 10; ++i) {
        importOnce();
        clock->advance(150);
    }
    EXPECT_EQ(dataPlistValues().dateValue(CoreDataControllerShared::CloudLastUpdateKey), first);
    // Two seconds after the first import the plist is written; the next import starts a new burst.
    clock->advance(CoreDataControllerShared::PlistWriteDelayMs);
    QCoreApplication::processEvents();
    const QDateTime later = clock->utcNow();
    importOnce();
    EXPECT_EQ(dataPlistValues().dateValue(CoreDataControllerShared::CloudLastUpdateKey), later);
    platform::core::Clock::setCurrent(nullptr);
}

// Each step of the switch-on fails (as a full disk would) or the program dies there: the local journal is
// exactly as it was, also when an older switch-on left its own copy of an older journal behind.
TEST_F(OldStoreControllerTest, AFailureOrAStopAtAnyStepLeavesTheLocalJournalExactlyAsBefore)
{
    struct Case
    {
        Step step;
        Action action;
        bool markerLeft; // the next launch finds the marker and says so
    };
    const Case cases[] = {
        {Step::ConfigurationChecked, Action::Fail, false}, {Step::ConfigurationChecked, Action::Stop, false},
        {Step::MarkerWritten, Action::Fail, false},        {Step::MarkerWritten, Action::Stop, true},
        {Step::BackupTaken, Action::Fail, false},          {Step::BackupTaken, Action::Stop, true},
        {Step::LocalStoreRemoved, Action::Fail, false},    {Step::LocalStoreRemoved, Action::Stop, true},
        {Step::SharedStoreAdded, Action::Fail, false},     {Step::SharedStoreAdded, Action::Stop, true},
        {Step::Completing, Action::Fail, false},           {Step::Completing, Action::Stop, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "step " << int(c.step) << (c.action == Action::Fail ? " fails" : " stops"));
        SetUp();
        // An earlier switch-on's copy of an older journal (one person only), kept with its own identifier.
        {
            auto earlier = std::make_unique<TestController>([] {});
            const ContextPtr context = earlier->managedObjectContext();
            context->performAndWait([&] {
                context->insertNewObject(QStringLiteral("Person"))->setValue(QStringLiteral("firstName"), QStringLiteral("Old"));
                ASSERT_TRUE(context->save());
            });
            earlier->loadedPersistentStoreCoordinator()->copyPersistentStore(
                QDir(dataFolder()).filePath(CoreDataControllerShared::BackupBeforeCloudFileName));
        }
        QFile mark(QDir(dataFolder()).filePath(CoreDataControllerShared::BackupBeforeCloudSwitchFileName));
        ASSERT_TRUE(mark.open(QIODevice::WriteOnly));
        mark.write("earlier-switch");
        mark.close();
        dataPlistValues().setValue(CoreDataControllerShared::BackupBeforeCloudSwitchIDKey, QStringLiteral("earlier-switch"));
        QFile::remove(storePath());
        QFile::remove(storePath() + QStringLiteral("-wal"));
        QFile::remove(storePath() + QStringLiteral("-shm"));

        QStringList before;
        {
            auto controller = launchWithJournal();
            before = dumpStore(storePath());
            ASSERT_EQ(before.filter(QStringLiteral("firstName=Old")).size(), 0);
            bool reached = false;
            controller->switchStepHook = [&](Step step) {
                if (step != c.step)
                    return Action::Continue;
                reached = true;
                return c.action;
            };
            auto window = std::make_shared<AgreeingWindow>(controller.get());
            controller->setViewDelegate(window);
            controller->turnOnCloudInAppForEventChange(false);
            ASSERT_TRUE(QTest::qWaitFor([&] { return reached; }, 20000)) << shown();
            if (c.action == Action::Fail) {
                ASSERT_TRUE(QTest::qWaitFor(
                    [&] { return alertShown(CoreDataControllerShared::CloudSyncProblemFallbackTitle); }, 20000));
                EXPECT_TRUE(alertShown(CoreDataControllerShared::CloudTurnedOffAlertTitle));
                EXPECT_FALSE(iCloudEnabledInApp());
                const auto stores = controller->loadedPersistentStoreCoordinator()->persistentStores();
                ASSERT_EQ(stores.size(), 1);
                EXPECT_EQ(stores.first()->path(), storePath()) << "back on the local store";
                EXPECT_EQ(countOf(controller->managedObjectContext(), QStringLiteral("Person")), 2);
            } else {
                QTest::qWait(200);
            }
            EXPECT_FALSE(alertShown(CoreDataControllerShared::CloudSyncTitle));
        }
        // The next launch.
        alert->alerts.clear();
        auto next = std::make_unique<TestController>([] {});
        EXPECT_EQ(alertShown(CoreDataControllerShared::CloudSyncProblemTitle), c.markerLeft);
        EXPECT_FALSE(iCloudEnabledInApp());
        EXPECT_FALSE(dataPlistValues().contains(CoreDataControllerShared::StartedUbiquityKey));
        ASSERT_NE(next->managedObjectContext(), nullptr);
        EXPECT_EQ(next->loadedPersistentStoreCoordinator()->persistentStores().value(0)->path(), storePath());
        next.reset();
        EXPECT_EQ(dumpStore(storePath()), before) << "the local journal is exactly as before the switch-on";
    }
}

TEST_F(OldStoreControllerTest, TheFirstSyncStateOfTheSharedConfigurationFile)
{
    auto clock = std::make_shared<platform::core::ManualClock>();
    platform::core::Clock::setCurrent(clock);
    CloudConfigurationFileManager configuration(container.path());
    const QString file = configuration.configFileItemURL();
    struct Case
    {
        const char *device;
        int ageSeconds;
        int state;
    };
    const Case cases[] = {{"Mac", 119, 3}, {"Mac", 120, 2}, {"Mac", 5000, 2}, {"iPhone", 1, 1}, {"iPhone", 5000, 1}};
    EXPECT_EQ(configuration.checkIfConfigFileShowsCurrentSync(), 0) << "no file";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        SCOPED_TRACE(c.ageSeconds);
        const QVariantMap values{{CloudConfigurationFileManager::FirstTimeUbiquityFlagKey, true},
                                 {CloudConfigurationFileManager::TimestampKey, clock->utcNow().addSecs(-c.ageSeconds)},
                                 {CloudConfigurationFileManager::DeviceNameKey, QString::fromLatin1(c.device)},
                                 {CloudConfigurationFileManager::DevicesListKey, QVariantList{QStringLiteral("A")}}};
        ASSERT_TRUE(platform::core::PropertyList::writeFile(values, file));
        EXPECT_EQ(configuration.checkIfConfigFileShowsCurrentSync(), c.state);
    }
    // Clearing keeps the devices; registering twice lists two identifiers, leaving takes out only this one.
    ASSERT_TRUE(configuration.clearFirstTimeFlags());
    EXPECT_EQ(configuration.checkIfConfigFileShowsCurrentSync(), 0);
    ASSERT_TRUE(configuration.updateConfigFileWithThisDevice());
    ASSERT_TRUE(configuration.updateConfigFileWithThisDevice());
    EXPECT_EQ(configuration.readConfiguration().value(CloudConfigurationFileManager::DevicesListKey).toList().size(), 3);
    ASSERT_TRUE(configuration.removeConfigFileWithThisDevice());
    const QVariantList left = configuration.readConfiguration().value(CloudConfigurationFileManager::DevicesListKey).toList();
    EXPECT_EQ(left.size(), 2);
    EXPECT_EQ(left.value(0).toString(), QStringLiteral("A"));

    // A damaged file reads as no state, and is kept aside (never overwritten) when the state is written.
    QFile damaged(file);
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
    damaged.write("<?xml version=\"1.0\"?><plist><dict><key>Fir");
    damaged.close();
    EXPECT_EQ(configuration.checkIfConfigFileShowsCurrentSync(), 0);
    ASSERT_TRUE(configuration.createNewConfigFileAndSetFlag());
    EXPECT_EQ(configuration.checkIfConfigFileShowsCurrentSync(), 3);
    EXPECT_EQ(QDir(container.path()).entryList({QStringLiteral("Configuration.plist.damaged-*")}).size(), 1);
    platform::core::Clock::setCurrent(nullptr);
}

TEST_F(OldStoreControllerTest, TheContentNameFollowsTheLogsInTheFolder)
{
    CloudConfigurationFileManager configuration(container.path());
    EXPECT_EQ(configuration.checkConfigFileMetaDataQuery(), 0);
    EXPECT_EQ(configuration.checkContentNameKeyOldOrNew(), 0u) << "no logs: the newer name";
    auto write = [&](const QString &relative) {
        const QString path = QDir(container.path()).filePath(QStringLiteral("QuendelLogs/") + relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("log");
    };
    write(QStringLiteral("iCloudStore.sqlite/dev1/1.log"));
    write(QStringLiteral("iCloudStore.sqlite/dev1/.2.log.tmp"));
    EXPECT_EQ(configuration.checkConfigFileMetaDataQuery(), 1) << "a log being written is not counted";
    EXPECT_EQ(configuration.checkContentNameKeyOldOrNew(), 1u);
    write(QStringLiteral("iCloudData/dev2/1.log"));
    EXPECT_EQ(configuration.checkContentNameKeyOldOrNew(), 0u) << "the newer name wins when both are there";
}

namespace {

// Keeps every error line logged from the moment it is added (loggers stay for the life of the process).
class KeptErrorLines : public QDLogger
{
public:
    static KeptErrorLines &shared()
    {
        static std::shared_ptr<KeptErrorLines> logger = [] {
            auto made = std::make_shared<KeptErrorLines>();
            QDLog::addLogger(made, QDLogFlagError);
            return made;
        }();
        return *logger;
    }
    QStringList lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

protected:
    void writeLine(const QDLogMessage &message, const QString &, bool) override
    {
        std::lock_guard lock(m_mutex);
        m_lines << message.message;
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_lines;
};

} // namespace

// The account goes while the journal holds changes that could not be saved (the disk under the store is full):
// the store changes under them, so they cannot stay, but the user is told and the log keeps every one of
// them, values and related records included, to be put back by hand.
TEST_F(OldStoreControllerTest, ChangesThatCannotBeSavedBeforeTheStoreChangesAreToldAndKeptInTheLog)
{
    KeptErrorLines &log = KeptErrorLines::shared();
    quendel::test::FullDisk::instance(); // under every store opened from now on
    auto controller = launchWithJournal();
    auto window = switchOnAgreeing(*controller);
    ASSERT_TRUE(window) << shown();
    alert->alerts.clear();

    // The next saves cannot be written: the disk under the store is full.
    const auto coordinator = controller->loadedPersistentStoreCoordinator();
    ASSERT_NE(coordinator->ubiquitousStore(), nullptr);
    ASSERT_FALSE(coordinator->persistentStores().isEmpty());
    quendel::test::FullDisk::instance().fill(coordinator->persistentStores().first()->path(), 0);
    auto roomAgain = qScopeGuard([] { quendel::test::FullDisk::instance().free(); });

    const ContextPtr context = controller->managedObjectContext();
    QString adaID;
    context->performAndWait([&] {
        platform::store::FetchRequest request(QStringLiteral("Person"));
        request.setPredicate(platform::store::Predicate::equal(QStringLiteral("firstName"), QStringLiteral("Ada")));
        const auto found = context->executeFetchRequest(request);
        ASSERT_EQ(found.size(), 1);
        found.first()->setValue(QStringLiteral("lastName"), QStringLiteral("Byron"));
        adaID = found.first()->value(QStringLiteral("cloudKitID")).toString();
        platform::store::ManagedObject *person = context->insertNewObject(QStringLiteral("Person"));
        person->setValue(QStringLiteral("firstName"), QStringLiteral("Charles"));
        platform::store::ManagedObject *email = context->insertNewObject(QStringLiteral("Emails"));
        email->setValue(QStringLiteral("emailAddress"), QStringLiteral("charles@example.com"));
        email->setRelatedObject(QStringLiteral("person"), found.first());
        platform::core::QDError error;
        EXPECT_FALSE(context->save(&error)) << "the disk is full";
        EXPECT_TRUE(context->hasChanges());
    });
    ASSERT_FALSE(adaID.isEmpty());

    // The account is taken away.
    QFile::remove(QDir(container.path()).filePath(platform::store::UbiquityIdentityFileName));
    ASSERT_TRUE(QTest::qWaitFor([&] { return alertShown(CoreDataControllerShared::ChangesNotSavedTitle); }, 30000))
        << shown();
    ASSERT_TRUE(QTest::qWaitFor([&] { return alertShown(CoreDataControllerShared::CloudDisabledTitle); }, 30000))
        << shown();
    QDLog::flushLog();
    QString copy;
    for (const QString &line : log.lines()) {
        if (line.contains(QStringLiteral("unsaved changes could not be saved")))
            copy = line;
    }
    ASSERT_FALSE(copy.isEmpty());
    const QString json = copy.mid(copy.indexOf(QStringLiteral(": [")) + 2).section(QStringLiteral(" 🚨"), 0, 0);
    const QJsonArray records = QJsonDocument::fromJson(json.toUtf8()).array();
    ASSERT_EQ(records.size(), 3) << copy.toStdString();
    QStringList seen;
    for (const QJsonValue &value : records) {
        const QJsonObject record = value.toObject();
        const QJsonObject values = record.value(QStringLiteral("values")).toObject();
        if (record.value(QStringLiteral("change")) == QStringLiteral("updated")) {
            EXPECT_EQ(record.value(QStringLiteral("cloudKitID")).toString(), adaID);
            EXPECT_EQ(values.value(QStringLiteral("lastName")).toString(), QStringLiteral("Byron"));
            seen << QStringLiteral("Ada");
        } else if (record.value(QStringLiteral("entity")) == QStringLiteral("Person")) {
            EXPECT_EQ(values.value(QStringLiteral("firstName")).toString(), QStringLiteral("Charles"));
            seen << QStringLiteral("Charles");
        } else {
            EXPECT_EQ(record.value(QStringLiteral("entity")).toString(), QStringLiteral("Emails"));
            EXPECT_EQ(values.value(QStringLiteral("emailAddress")).toString(), QStringLiteral("charles@example.com"));
            EXPECT_EQ(values.value(QStringLiteral("person")).toString(), adaID) << "the related record by its cloudKitID";
            seen << QStringLiteral("email");
        }
    }
    seen.sort();
    EXPECT_EQ(seen, (QStringList{QStringLiteral("Ada"), QStringLiteral("Charles"), QStringLiteral("email")}));
}

namespace {

QStringList firstNames(const ContextPtr &context)
{
    QStringList names;
    context->performAndWait([&] {
        for (platform::store::ManagedObject *person : context->executeFetchRequest(platform::store::FetchRequest(QStringLiteral("Person"))))
            names << person->value(QStringLiteral("firstName")).toString();
    });
    names.sort();
    return names;
}

bool addPerson(const ContextPtr &context, const QString &name)
{
    bool saved = false;
    context->performAndWait([&] {
        context->insertNewObject(QStringLiteral("Person"))->setValue(QStringLiteral("firstName"), name);
        platform::core::QDError error;
        saved = context->save(&error);
        EXPECT_TRUE(saved) << error.toString().toStdString();
    });
    return saved;
}

// What another computer that imports every log of the folder has.
QStringList firstNamesAnotherComputerGets(const QString &containerPath)
{
    QTemporaryDir other;
    auto coordinator = std::make_shared<platform::store::StoreCoordinator>(QuendelModel::create());
    platform::store::StoreOptions options;
    options.ubiquity.contentName = CloudConfigurationFileManager::NewContentName;
    options.ubiquity.containerPath = containerPath;
    options.ubiquity.deviceID = QStringLiteral("ANOTHER-COMPUTER");
    if (!coordinator->addPersistentStore(platform::store::StoreType::SQLite, other.filePath(QStringLiteral("s.sqlite")), options))
        return {QStringLiteral("<unopenable>")};
    coordinator->ubiquitousStore()->importNow();
    const ContextPtr context = ManagedObjectContext::create(ManagedObjectContext::ConcurrencyType::PrivateQueue);
    context->setPersistentStoreCoordinator(coordinator);
    return firstNames(context);
}

} // namespace

// The shared store on, and its folder not there at launch (a disk not mounted yet, a sync client bringing it
// back) or gone for a moment while the program runs: the user is told, the shared journal stays in use (never
// the one from before the switch-on), a change made meanwhile is saved without making the folder anew, and
// reaches the other computers once the folder is back. The identity file gone for less than the second look
// turns nothing off.
TEST_F(OldStoreControllerTest, WithoutItsFolderTheSharedJournalStaysInUseAndEveryChangeReachesTheFolderOnceBack)
{
    {
        auto controller = launchWithJournal();
        auto window = switchOnAgreeing(*controller);
        ASSERT_TRUE(window) << shown();
        ASSERT_TRUE(addPerson(controller->managedObjectContext(), QStringLiteral("Charles")));
    }
    alert->alerts.clear();
    const QString aside = container.path() + QStringLiteral("-away");
    ASSERT_TRUE(QDir().rename(container.path(), aside));
    auto renameBack = qScopeGuard([&] {
        if (!QFileInfo::exists(container.path()))
            QDir().rename(aside, container.path());
    });

    auto controller = std::make_unique<TestController>([] {});
    const ContextPtr context = controller->managedObjectContext();
    const auto folderMissing = [&] {
        int count = 0;
        for (const auto &[title, message] : alert->alerts)
            count += title == CoreDataControllerShared::CloudSyncProblemTitle &&
                     message == CoreDataControllerShared::CloudFolderMissingMessage.arg(QDir::toNativeSeparators(container.path()));
        return count;
    };
    EXPECT_EQ(folderMissing(), 1) << shown();
    EXPECT_TRUE(iCloudEnabledInApp());
    const auto coordinator = controller->loadedPersistentStoreCoordinator();
    ASSERT_EQ(coordinator->persistentStores().size(), 1);
    EXPECT_EQ(QFileInfo(coordinator->persistentStores().first()->path()).fileName(), CoreDataControllerShared::UbiquitousStoreFileName);
    EXPECT_EQ(firstNames(context), (QStringList{QStringLiteral("Ada"), QStringLiteral("Charles"), QStringLiteral("Grace")}));
    ASSERT_NE(coordinator->ubiquitousStore(), nullptr);
    EXPECT_TRUE(addPerson(context, QStringLiteral("Dora")));
    EXPECT_FALSE(QFileInfo::exists(container.path())) << "a save made the folder anew";

    // Back: the same account, so nothing changes but the waiting log going out.
    ASSERT_TRUE(QDir().rename(aside, container.path()));
    coordinator->ubiquitousStore()->checkContainer();
    coordinator->ubiquitousStore()->importAsync();
    coordinator->ubiquitousStore()->waitForImports();
    EXPECT_TRUE(firstNamesAnotherComputerGets(container.path()).contains(QStringLiteral("Dora")));

    // Gone for a moment while it runs: said once more, and a change then is kept too.
    ASSERT_TRUE(QDir().rename(container.path(), aside));
    coordinator->ubiquitousStore()->checkContainer();
    ASSERT_TRUE(QTest::qWaitFor([&] { return folderMissing() == 2; }, 10000)) << shown();
    EXPECT_TRUE(addPerson(context, QStringLiteral("Emmy")));
    ASSERT_TRUE(QDir().rename(aside, container.path()));
    coordinator->ubiquitousStore()->checkContainer();
    // The identity file gone and back before the second look.
    const QString identity = QDir(container.path()).filePath(platform::store::UbiquityIdentityFileName);
    ASSERT_TRUE(QFile::rename(identity, identity + QStringLiteral("-away")));
    coordinator->ubiquitousStore()->checkContainer();
    QTest::qWait(200);
    ASSERT_TRUE(QFile::rename(identity + QStringLiteral("-away"), identity));
    coordinator->ubiquitousStore()->checkContainer();
    QTest::qWait(int(CoreDataControllerShared::AccountRemovalSecondLookMs) + 500);
    EXPECT_FALSE(alertShown(CoreDataControllerShared::CloudDisabledTitle)) << shown();
    EXPECT_TRUE(iCloudEnabledInApp());
    ASSERT_EQ(controller->loadedPersistentStoreCoordinator()->persistentStores().size(), 1);
    EXPECT_EQ(QFileInfo(controller->loadedPersistentStoreCoordinator()->persistentStores().first()->path()).fileName(),
              CoreDataControllerShared::UbiquitousStoreFileName);
    coordinator->ubiquitousStore()->importAsync();
    coordinator->ubiquitousStore()->waitForImports();
    EXPECT_EQ(firstNamesAnotherComputerGets(container.path()),
              (QStringList{QStringLiteral("Ada"), QStringLiteral("Charles"), QStringLiteral("Dora"), QStringLiteral("Emmy"),
                           QStringLiteral("Grace")}));
    EXPECT_EQ(firstNames(controller->managedObjectContext()),
              (QStringList{QStringLiteral("Ada"), QStringLiteral("Charles"), QStringLiteral("Dora"), QStringLiteral("Emmy"),
                           QStringLiteral("Grace")}));
}

// Another computer reset the shared data while this one was closed: its content is of a new generation. At
// the next start this computer sees it, is made again from the new content (its own journal from before is
// never mixed into it, and none of its old logs go there), and is told as after a join.
TEST_F(OldStoreControllerTest, AComputerClosedDuringAResetByAnotherFollowsItAtItsNextStart)
{
    {
        auto controller = launchWithJournal();
        auto window = switchOnAgreeing(*controller);
        ASSERT_TRUE(window) << shown();
        ASSERT_TRUE(addPerson(controller->managedObjectContext(), QStringLiteral("Charles")));
    }
    const QString content = QDir(container.path()).filePath(QStringLiteral("QuendelLogs/") + CloudConfigurationFileManager::NewContentName);
    const QString before = platform::store::UbiquitousStore::readGeneration(content);
    ASSERT_FALSE(before.isEmpty());
    // The other computer's reset: every log goes, and its journal starts the content anew.
    ASSERT_TRUE(QDir(content).removeRecursively());
    {
        QTemporaryDir other;
        auto coordinator = std::make_shared<platform::store::StoreCoordinator>(QuendelModel::create());
        platform::store::StoreOptions options;
        options.ubiquity.contentName = CloudConfigurationFileManager::NewContentName;
        options.ubiquity.containerPath = container.path();
        options.ubiquity.deviceID = QStringLiteral("OTHER-COMPUTER");
        ASSERT_TRUE(coordinator->addPersistentStore(platform::store::StoreType::SQLite, other.filePath(QStringLiteral("s.sqlite")), options));
        const ContextPtr context = ManagedObjectContext::create(ManagedObjectContext::ConcurrencyType::PrivateQueue);
        context->setPersistentStoreCoordinator(coordinator);
        ASSERT_TRUE(addPerson(context, QStringLiteral("Hedy")));
    }
    const QString after = platform::store::UbiquitousStore::readGeneration(content);
    ASSERT_FALSE(after.isEmpty());
    ASSERT_NE(after, before);
    alert->alerts.clear();

    auto controller = std::make_unique<TestController>([] {});
    controller->managedObjectContext();
    ASSERT_TRUE(QTest::qWaitFor([&] { return alertShown(CoreDataControllerShared::CloudSyncTitle); }, 20000)) << shown();
    EXPECT_TRUE(iCloudEnabledInApp());
    const auto coordinator = controller->loadedPersistentStoreCoordinator();
    ASSERT_NE(coordinator->ubiquitousStore(), nullptr);
    EXPECT_EQ(coordinator->ubiquitousStore()->generation(), after);
    EXPECT_FALSE(coordinator->ubiquitousStore()->contentWasReset());
    EXPECT_EQ(firstNames(controller->managedObjectContext()), QStringList{QStringLiteral("Hedy")});
    // A change now goes into the new content.
    ASSERT_TRUE(addPerson(controller->managedObjectContext(), QStringLiteral("Ida")));
    EXPECT_EQ(firstNamesAnotherComputerGets(container.path()), (QStringList{QStringLiteral("Hedy"), QStringLiteral("Ida")}));
}

// A first switch-on killed midway leaves its partial logs in the folder and its first-sync mark in the shared
// configuration. The next start puts the journal back and takes away what the dead attempt left in the folder,
// so that this computer's next switch-on is no "another device is syncing" and starts the shared data from its
// whole journal, never joining the dead attempt's part of it.
TEST_F(OldStoreControllerTest, ASecondSwitchOnAfterAKilledOneStartsFromTheWholeJournal)
{
    QStringList before;
    {
        auto controller = launchWithJournal();
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(addPerson(controller->managedObjectContext(), QStringLiteral("P%1").arg(i)));
        before = firstNames(controller->managedObjectContext());
        bool reached = false;
        controller->switchStepHook = [&](Step step) {
            if (step != Step::SharedStoreAdded)
                return Action::Continue;
            reached = true;
            return Action::Stop;
        };
        auto window = std::make_shared<AgreeingWindow>(controller.get());
        controller->setViewDelegate(window);
        controller->turnOnCloudInAppForEventChange(false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return reached; }, 20000)) << shown();
        controller->loadedPersistentStoreCoordinator()->ubiquitousStore()->waitForImports();
    }
    // Killed while its logs were still being written: part of them reached the folder.
    const QString content = QDir(container.path()).filePath(QStringLiteral("QuendelLogs/") + CloudConfigurationFileManager::NewContentName);
    ASSERT_GT(logFileCount(), 0);
    QDirIterator logs(content, {QStringLiteral("*.qdlog")}, QDir::Files, QDirIterator::Subdirectories);
    bool first = true;
    while (logs.hasNext()) {
        const QString path = logs.next();
        if (!first)
            QFile::remove(path);
        first = false;
    }
    EXPECT_EQ(CloudConfigurationFileManager(container.path()).checkIfConfigFileShowsCurrentSync(), 3);

    alert->alerts.clear();
    auto controller = std::make_unique<TestController>([] {});
    EXPECT_TRUE(alertShown(CoreDataControllerShared::CloudSyncProblemTitle)) << shown();
    EXPECT_EQ(firstNames(controller->managedObjectContext()), before);
    EXPECT_EQ(CloudConfigurationFileManager(container.path()).checkIfConfigFileShowsCurrentSync(), 0)
        << "this computer's own dead attempt is still taken for another device's first sync";
    EXPECT_EQ(CloudConfigurationFileManager(container.path()).checkConfigFileMetaDataQuery(), 0)
        << "the dead attempt's logs are still in the folder";

    // The retry, at once: an empty folder, the first-time question, and the whole journal shared.
    alert->alerts.clear();
    auto window = switchOnAgreeing(*controller);
    ASSERT_TRUE(window) << shown();
    EXPECT_EQ(window->askedNoData, 1);
    EXPECT_EQ(window->askedExisting, 0);
    EXPECT_TRUE(iCloudEnabledInApp());
    EXPECT_EQ(firstNames(controller->managedObjectContext()), before);
    EXPECT_EQ(firstNamesAnotherComputerGets(container.path()), before);
}

// Loading the shared store copies its file once, with its companions, to "iCloudDatabaseBackup_38.sqlite"
// beside it (what deep recovery's first option searches): a later load keeps that copy as it is, and a data
// folder that has shown the 3.9 notes makes none.
TEST_F(OldStoreControllerTest, LoadingTheSharedStoreCopiesItOnceForDeepRecovery)
{
    const QString copy = QDir(dataFolder()).filePath(CoreDataControllerShared::OneTimeCloudBackupFileName);
    const QString shared = QDir(dataFolder()).filePath(CoreDataControllerShared::UbiquitousStoreFileName);
    {
        auto controller = launchWithJournal();
        auto window = switchOnAgreeing(*controller);
        ASSERT_TRUE(window) << shown();
    }
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(copy + QLatin1String(suffix));
    dataPlistValues().setValue(QStringLiteral("has_shown_whats_new:3.9_VERSION"), true);
    std::make_unique<TestController>([] {})->managedObjectContext();
    EXPECT_FALSE(QFileInfo::exists(copy)) << "copied though the 3.9 notes were shown";

    dataPlistValues().remove(QStringLiteral("has_shown_whats_new:3.9_VERSION"));
    const QByteArray before = fileDigest(shared);
    {
        auto controller = std::make_unique<TestController>([] {});
        controller->managedObjectContext();
        ASSERT_TRUE(QFileInfo::exists(copy));
        EXPECT_EQ(fileDigest(copy), before);
        ASSERT_TRUE(addPerson(controller->managedObjectContext(), QStringLiteral("Later")));
    }
    const QByteArray first = fileDigest(copy);
    std::make_unique<TestController>([] {})->managedObjectContext();
    EXPECT_EQ(fileDigest(copy), first) << "the one-time copy was made again";
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(copy + QLatin1String(suffix));
}

// Two computers that list themselves at once leave the configuration and a file-sync client's conflicted copies
// of it: the lists are merged, not written over, and the copies, once merged, go.
TEST_F(OldStoreControllerTest, TheSharedConfigurationMergesTheCopiesASyncClientLeft)
{
    CloudConfigurationFileManager configuration(container.path());
    const auto write = [&](const QString &name, const QStringList &devices) {
        ASSERT_TRUE(platform::core::PropertyList::writeFile(
            QVariantMap{{CloudConfigurationFileManager::DevicesListKey, QVariant(devices).toList()}},
            QDir(container.path()).filePath(name)));
    };
    write(CloudConfigurationFileManager::ConfigurationFileName, {QStringLiteral("A")});
    write(QStringLiteral("Configuration (conflicted copy 2026-12-12).plist"), {QStringLiteral("B"), QStringLiteral("A")});
    write(QStringLiteral("Configuration.sync-conflict-20261212-120000-XYZ.plist"), {QStringLiteral("C")});
    ASSERT_TRUE(configuration.updateConfigFileWithThisDevice());
    const QString mine = dataPlistValues().stringValue(CloudConfigurationFileManager::CachedUUIDKey);
    QStringList listed;
    for (const QVariant &device : configuration.readConfiguration().value(CloudConfigurationFileManager::DevicesListKey).toList())
        listed << device.toString();
    listed.sort();
    QStringList expected{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"), mine};
    expected.sort();
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(QDir(container.path()).entryList({QStringLiteral("Configuration*")}, QDir::Files),
              QStringList{CloudConfigurationFileManager::ConfigurationFileName});
    ASSERT_TRUE(configuration.removeConfigFileWithThisDevice());
    listed.clear();
    for (const QVariant &device : configuration.readConfiguration().value(CloudConfigurationFileManager::DevicesListKey).toList())
        listed << device.toString();
    listed.sort();
    EXPECT_EQ(listed, (QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}));
}

// The switch-on looks through the folder's logs off the window's thread: the call returns at once, and the
// question comes after, on the window's thread.
TEST_F(OldStoreControllerTest, TheSwitchOnCountsTheFolderLogsOffTheWindowsThread)
{
    auto controller = launchWithJournal();
    auto window = std::make_shared<AgreeingWindow>(controller.get());
    controller->setViewDelegate(window);
    controller->switchStepHook = [](Step) { return Action::Stop; };
    controller->turnOnCloudInAppForEventChange(false);
    EXPECT_EQ(window->askedNoData + window->askedExisting, 0) << "the folder was looked through on the window's thread";
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->askedNoData == 1; }, 20000));
}

// The controller's end waits for the switch's work already running on its queue: that work reads the
// controller's members to its end, and the program's end (or a test's) must not take them away meanwhile.
TEST_F(OldStoreControllerTest, ItsEndWaitsForTheSwitchWorkAlreadyRunning)
{
    auto controller = launchWithJournal();
    auto window = std::make_shared<AgreeingWindow>(controller.get());
    controller->setViewDelegate(window);
    std::atomic<bool> inStep{false};
    std::atomic<bool> stepReturned{false};
    std::atomic<bool> membersKept{false};
    auto release = std::make_shared<QSemaphore>();
    CoreDataControllerShared *raw = controller.get();
    controller->switchStepHook = [&, raw, release](Step step) {
        if (step == Step::ConfigurationChecked) {
            // A member the work goes on using after this step.
            const std::weak_ptr<CloudConfigurationFileManager> used = raw->configManager();
            inStep = true;
            release->tryAcquire(1, 20000);
            membersKept = !used.expired();
            stepReturned = true;
        }
        return Action::Stop;
    };
    controller->turnOnCloudInAppForEventChange(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return inStep.load(); }, 20000));
    // The controller goes while the switch's work runs; that work goes on a moment later.
    std::thread later([release] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        release->release();
    });
    controller.reset();
    later.join();
    EXPECT_TRUE(stepReturned.load()) << "the controller was gone while its queue's work still ran";
    EXPECT_TRUE(membersKept.load()) << "the controller's members went while its queue's work still used them";
}

namespace {

// Joins as a user who says "Yes" to the folder's journal, and notes whether the content's name was already
// chosen when the join's first call came back to the window.
class JoiningWindow : public CoreDataControllerViewDelegate
{
public:
    explicit JoiningWindow(CoreDataControllerShared *controller) : m_controller(controller) {}
    void askSyncWithNoData() override {}
    void askSyncWithExistingData() override
    {
        // The controller's own queue is held until the look is taken, so a walk done there cannot have ended
        // before it, however fast it is; only a walk done here, during the call, has chosen the name.
        auto held = std::make_shared<QSemaphore>();
        m_controller->filterMainQueue()->async([held] { held->tryAcquire(1, 20000); });
        m_controller->fetchExistingDataFromiCloud();
        nameChosenOnTheWindowsThread = dataPlistValues().contains(CoreDataControllerShared::CloudContentNameKeyToUseKey);
        held->release();
        ++asked;
    }
    int asked = 0;
    bool nameChosenOnTheWindowsThread = false;

private:
    CoreDataControllerShared *m_controller;
};

} // namespace

// Joining looks through every log of the folder to tell which content name the other computers use: that walk
// happens off the window's thread, and the join still takes the name the folder's logs use.
TEST_F(OldStoreControllerTest, JoiningLooksThroughTheFoldersLogsOffTheWindowsThread)
{
    putAnotherComputersJournal(CloudConfigurationFileManager::OldContentName);
    ASSERT_FALSE(HasFatalFailure());
    auto controller = launchWithJournal();
    dataPlistValues().remove(CoreDataControllerShared::CloudContentNameKeyToUseKey);
    auto window = std::make_shared<JoiningWindow>(controller.get());
    controller->setViewDelegate(window);
    controller->turnOnCloudInAppForEventChange(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return alertShown(CoreDataControllerShared::CloudSyncTitle); }, 20000)) << shown();
    EXPECT_EQ(window->asked, 1);
    EXPECT_FALSE(window->nameChosenOnTheWindowsThread) << "the folder's logs were looked through on the window's thread";
    EXPECT_EQ(dataPlistValues().stringValue(CoreDataControllerShared::CloudContentNameKeyToUseKey), CloudConfigurationFileManager::OldContentName);
}

// A launch after the data model changed finds the shared store file of the older version and makes it again
// from every computer's logs: that replay happens off the window's thread (the controller's own queue, held
// here until the launch call has returned, cannot have run it before), and the journal is whole afterwards.
TEST_F(OldStoreControllerTest, ALaunchAfterAModelChangeRebuildsFromTheLogsOffTheWindowsThread)
{
    {
        auto controller = launchWithJournal();
        auto window = switchOnAgreeing(*controller);
        ASSERT_TRUE(window) << shown();
        ASSERT_TRUE(addPerson(controller->managedObjectContext(), QStringLiteral("Charles")));
    }
    const QString shared = QDir(dataFolder()).filePath(CoreDataControllerShared::UbiquitousStoreFileName);
    // The file as the version before this one left it.
    ASSERT_TRUE(quendel::test::markStoreAsOfThePreviousModel(shared));
    ASSERT_EQ(platform::store::StoreCoordinator::metadataForPersistentStoreOfType(platform::store::StoreType::SQLite, shared)
                  .value(platform::store::StoreModelVersionKey)
                  .toInt(),
              QuendelModel::ModelVersion - 1);
    alert->alerts.clear();

    auto controller = std::make_unique<TestController>([] {});
    auto held = std::make_shared<QSemaphore>();
    controller->filterMainQueue()->async([held] { held->tryAcquire(1, 20000); });
    const ContextPtr atLaunch = controller->managedObjectContext();
    const auto coordinator = controller->loadedPersistentStoreCoordinator();
    const bool rebuiltDuringTheCall = coordinator && !coordinator->persistentStores().isEmpty();
    held->release();
    EXPECT_FALSE(rebuiltDuringTheCall) << "every log was replayed on the window's thread";

    // Once rebuilt, the views get a new main context over the whole journal.
    if (!rebuiltDuringTheCall) {
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return controller->hasManagedObjectContext() && controller->managedObjectContext() != atLaunch; }, 20000))
            << shown();
    }
    EXPECT_TRUE(iCloudEnabledInApp());
    EXPECT_EQ(firstNames(controller->managedObjectContext()),
              (QStringList{QStringLiteral("Ada"), QStringLiteral("Charles"), QStringLiteral("Grace")}));
    EXPECT_TRUE(QuendelModel::create()->isConfigurationCompatibleWithStoreMetadata(
        platform::store::StoreCoordinator::metadataForPersistentStoreOfType(platform::store::StoreType::SQLite, shared)));
    // The journal goes on being shared.
    ASSERT_TRUE(addPerson(controller->managedObjectContext(), QStringLiteral("Dora")));
    EXPECT_TRUE(firstNamesAnotherComputerGets(container.path()).contains(QStringLiteral("Dora")));
}

// A note that the computers of this folder moved to CloudSync belongs to the shared journal they left: a new
// shared journal started in the folder ends it, so no computer of the new one is asked to move; joining the
// journal still there keeps it, so the joining computer is asked.
TEST_F(OldStoreControllerTest, ANewSharedJournalInTheFolderEndsTheNoteOfAnEarlierMoveToCloudSync)
{
    CloudSyncMoveNote note;
    note.serviceURL = QStringLiteral("sqlite:/srv/shared/cloud.sqlite");
    ASSERT_TRUE(CloudSyncMoveNote::write(container.path(), note, nullptr));
    {
        auto controller = launchWithJournal();
        auto window = switchOnAgreeing(*controller);
        ASSERT_TRUE(window) << shown();
        ASSERT_EQ(window->askedNoData, 1);
    }
    EXPECT_TRUE(CloudSyncMoveNote::read(container.path()).isNull()) << "the new shared journal kept the note of the old one";

    ASSERT_TRUE(CloudSyncMoveNote::write(container.path(), note, nullptr));
    dataPlistValues().setValue(QStringLiteral("use_icloud"), false);
    dataPlistValues().remove(CoreDataControllerShared::CloudContentNameKeyToUseKey);
    alert->alerts.clear();
    auto controller = std::make_unique<TestController>([] {});
    controller->managedObjectContext();
    auto window = switchOnAgreeing(*controller);
    ASSERT_TRUE(window) << shown();
    ASSERT_EQ(window->askedExisting, 1);
    EXPECT_EQ(CloudSyncMoveNote::read(container.path()).serviceURL, note.serviceURL);
}

// A save of the journal while the older store is on stamps when this computer last saved to it, in the data
// plist and in the key-value store the other computers read ("You last saved data to this iCloud account on …");
// a save while it is off stamps nothing.
TEST_F(OldStoreControllerTest, ASaveToTheSharedJournalStampsItsDate)
{
    const QString kvsKey = QStringLiteral("iCloudLastSaveDateKey_KVS");
    auto kvs = platform::kvstore::KeyValueStore::defaultStore();
    ASSERT_NE(kvs, nullptr);
    kvs->removeObject(kvsKey);
    auto controller = launchWithJournal();
    ASSERT_TRUE(addPerson(controller->managedObjectContext(), QStringLiteral("Local")));
    QTest::qWait(50);
    EXPECT_FALSE(kvs->date(kvsKey).isValid()) << "stamped while the older store is off";

    auto window = switchOnAgreeing(*controller);
    ASSERT_TRUE(window) << shown();
    const QDateTime before = platform::core::Clock::now().addSecs(-1);
    dataPlistValues().remove(QStringLiteral("iCloudLastSaveDateKey"));
    kvs->removeObject(kvsKey);
    ASSERT_TRUE(addPerson(controller->managedObjectContext(), QStringLiteral("Shared")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return kvs->date(kvsKey).isValid(); }, 5000));
    EXPECT_GE(kvs->date(kvsKey), before);
    EXPECT_GE(dataPlistValues().dateValue(QStringLiteral("iCloudLastSaveDateKey")), before);
}

// The stamp of each save goes to the shared settings file, whose lock another computer may hold and whose write
// may wait for a busy disk: the window must not wait for it.
TEST_F(OldStoreControllerTest, ASavesStampNeverMakesTheWindowWaitForTheSharedSettingsFile)
{
    const QString kvsKey = QStringLiteral("iCloudLastSaveDateKey_KVS");
    auto kvs = platform::kvstore::KeyValueStore::defaultStore();
    ASSERT_NE(kvs, nullptr);
    auto controller = launchWithJournal();
    auto window = switchOnAgreeing(*controller);
    ASSERT_TRUE(window) << shown();
    ASSERT_TRUE(kvs->synchronize());
    kvs->removeObject(kvsKey);
    ASSERT_TRUE(kvs->synchronize());

    quendel::test::SlowDisk disk;
    kvs->setBeforeWriteHookForTesting(disk.hook());
    const QDateTime before = platform::core::Clock::now().addSecs(-1);
    quendel::test::WindowStillness stillness;
    ASSERT_TRUE(addPerson(controller->managedObjectContext(), QStringLiteral("Shared")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return kvs->date(kvsKey).isValid(); }, 5000));
    QTest::qWait(100);
    const qint64 longest = stillness.stop();
    disk.released = true;
    kvs->setBeforeWriteHookForTesting({});
    EXPECT_LT(longest, 1000) << "the window stood still while the shared settings went to the disk";

    // The stamp reaches the file, as the other computers read it.
    ASSERT_TRUE(kvs->synchronize());
    platform::kvstore::KeyValueStore reread(kvs->filePath());
    EXPECT_GE(reread.date(kvsKey), before);
}

namespace {

// Counts how often the views are told to let go of the journal.
class CountingController : public TestController
{
public:
    using TestController::TestController;
    void cleanUpViewsBeforeRestoreWithDebugKey(const QString &debugKey) override
    {
        ++cleanUps;
        TestController::cleanUpViewsBeforeRestoreWithDebugKey(debugKey);
    }
    int cleanUps = 0;
};

} // namespace

// The content's folder going while the program runs (a sync client bringing it back in pieces) changes nothing
// for the window: the views keep the journal, a change is saved, and its log goes out once the content is back.
TEST_F(OldStoreControllerTest, TheContentAwayForAWhileLeavesTheViewsAndKeepsChanges)
{
    {
        auto first = launchWithJournal();
        auto window = switchOnAgreeing(*first);
        ASSERT_TRUE(window) << shown();
    }
    auto controller = std::make_unique<CountingController>([] {});
    const ContextPtr context = controller->managedObjectContext();
    const auto coordinator = controller->loadedPersistentStoreCoordinator();
    ASSERT_NE(coordinator->ubiquitousStore(), nullptr);
    QTest::qWait(100);
    const int cleanUpsBefore = controller->cleanUps;
    const QString content = coordinator->ubiquitousStore()->contentPath();
    const QString aside = container.path() + QStringLiteral("/content-away");
    ASSERT_TRUE(QDir().rename(content, aside));
    coordinator->ubiquitousStore()->checkContainer();
    QTest::qWait(200);
    EXPECT_EQ(controller->cleanUps, cleanUpsBefore) << "the views let go of the journal for content away";
    EXPECT_TRUE(addPerson(context, QStringLiteral("Kept")));
    EXPECT_FALSE(QFileInfo::exists(content)) << "a save made the content anew";
    ASSERT_TRUE(QDir().rename(aside, content));
    coordinator->ubiquitousStore()->checkContainer();
    coordinator->ubiquitousStore()->importAsync();
    coordinator->ubiquitousStore()->waitForImports();
    EXPECT_TRUE(firstNamesAnotherComputerGets(container.path()).contains(QStringLiteral("Kept")));
    EXPECT_TRUE(iCloudEnabledInApp());
}

namespace {

// The shared store switched on, and the account's identity file in its folder, for the looks at the account.
class AccountLookTest : public OldStoreControllerTest
{
protected:
    void SetUp() override
    {
        OldStoreControllerTest::SetUp();
        auto counting = launchWithJournal<CountingController>();
        views = counting.get();
        controller = std::move(counting);
        window = switchOnAgreeing(*controller);
        ASSERT_TRUE(window) << shown();
        store = controller->loadedPersistentStoreCoordinator()->ubiquitousStore();
        ASSERT_NE(store, nullptr);
        alert->alerts.clear();
        identity = QDir(container.path()).filePath(platform::store::UbiquityIdentityFileName);
    }

    void TearDown() override
    {
        // The controller goes as it would at the end of a test of its own, before the fixture's clean-up.
        controller.reset();
        window.reset();
        OldStoreControllerTest::TearDown();
    }

    // A look as the watcher makes it, off the window's thread: what it tells reaches the window afterwards.
    void lookOffTheWindowsThread()
    {
        platform::store::UbiquitousStore *looked = store;
        std::thread([looked] { looked->checkContainer(); }).join();
    }

    // The identity file taken away and seen gone: the account seems gone, and a second look is due.
    void takeTheIdentityAway()
    {
        ASSERT_TRUE(QFile::rename(identity, identity + QStringLiteral("-away")));
        lookOffTheWindowsThread();
        QTest::qWait(100);
    }

    void expectTheSharedJournalOn()
    {
        EXPECT_FALSE(alertShown(CoreDataControllerShared::CloudDisabledTitle)) << shown();
        EXPECT_TRUE(iCloudEnabledInApp());
        const auto stores = controller->loadedPersistentStoreCoordinator()->persistentStores();
        ASSERT_EQ(stores.size(), 1);
        EXPECT_EQ(QFileInfo(stores.first()->path()).fileName(), CoreDataControllerShared::UbiquitousStoreFileName);
    }

    std::unique_ptr<TestController> controller;
    CountingController *views = nullptr; // the controller, counting how often the views let go of the journal
    std::shared_ptr<AgreeingWindow> window;
    platform::store::UbiquitousStore *store = nullptr;
    QString identity;
};

} // namespace

// The account's identity file gone for a moment and back (a sync client bringing the folder back in pieces), and
// the share stops answering just as the program looks at it again: the window keeps turning while the program
// waits for the share, and once it answers with the same account nothing is turned off.
TEST_F(AccountLookTest, NeverMakesTheWindowWaitForAShareThatDoesNotAnswer)
{
    takeTheIdentityAway();
    ASSERT_TRUE(QFile::rename(identity + QStringLiteral("-away"), identity));
    lookOffTheWindowsThread(); // the same account back

    quendel::test::WindowStillness stillness;
    {
        quendel::test::SilentShareFile silent(identity, 3000);
        ASSERT_TRUE(silent.made());
        QTest::qWait(int(CoreDataControllerShared::AccountRemovalSecondLookMs) + 500);
    }
    QTest::qWait(300);
    const qint64 longest = stillness.stop();
    EXPECT_LT(longest, 1000) << "the window waited for the shared folder's identity file";
    expectTheSharedJournalOn();
    EXPECT_TRUE(addPerson(controller->managedObjectContext(), QStringLiteral("After")));
}

// The identity file gone, and back empty by the second look (a sync client writing it in place): the account is
// there, and nothing is turned off or replaced.
TEST_F(AccountLookTest, AnIdentityFileBeingWrittenAtTheSecondLookTurnsNothingOff)
{
    takeTheIdentityAway();
    QFile empty(identity);
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly)); // begun, nothing in it yet
    empty.close();
    QTest::qWait(int(CoreDataControllerShared::AccountRemovalSecondLookMs) + 500);
    expectTheSharedJournalOn();
    ASSERT_TRUE(QFile::remove(identity));
    ASSERT_TRUE(QFile::rename(identity + QStringLiteral("-away"), identity));
}

// The folder coming back a few files at a time, its identity file caught half-written by a look: the same
// account is coming back, not another one, so the views keep the journal and the account stays the one it was.
TEST_F(AccountLookTest, AnIdentityFileCaughtHalfWrittenIsNoOtherAccount)
{
    const QString account = controller->currentUbiquityToken();
    ASSERT_FALSE(account.isEmpty());
    QFile whole(identity);
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    const QByteArray bytes = whole.readAll();
    whole.close();
    const int cleanUpsBefore = views->cleanUps;

    takeTheIdentityAway();
    QFile half(identity);
    ASSERT_TRUE(half.open(QIODevice::WriteOnly));
    ASSERT_EQ(half.write(bytes.left(bytes.size() / 2)), bytes.size() / 2);
    half.close();
    lookOffTheWindowsThread();
    QTest::qWait(300);
    EXPECT_EQ(controller->currentUbiquityToken(), account) << "a half-written identity was taken for another account";
    EXPECT_EQ(views->cleanUps, cleanUpsBefore) << "the views let go of the journal for a half-written identity";

    ASSERT_TRUE(QFile::remove(identity + QStringLiteral("-away")));
    ASSERT_TRUE(half.open(QIODevice::WriteOnly));
    ASSERT_EQ(half.write(bytes), bytes.size());
    half.close();
    lookOffTheWindowsThread();
    QTest::qWait(int(CoreDataControllerShared::AccountRemovalSecondLookMs) + 500);
    expectTheSharedJournalOn();
    EXPECT_EQ(controller->currentUbiquityToken(), account);
    EXPECT_EQ(dataPlistValues().stringValue(CoreDataControllerShared::CloudIdentityTokenKey), account);
    EXPECT_EQ(views->cleanUps, cleanUpsBefore);
    EXPECT_TRUE(addPerson(controller->managedObjectContext(), QStringLiteral("After")));
}
