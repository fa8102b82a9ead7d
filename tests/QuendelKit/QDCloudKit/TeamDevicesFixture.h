#pragma once

// Computers of a shared team on a PostgreSQL server, each with its own store, user defaults, listener and
// sync manager over the account's own connection; the devices of one test take turns, as the user defaults
// are one per process.

#include "CloudSyncFixture.h"

#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"
#include "QuendelKit/QDCloudKit/QDNSManagedObjectContextListener.h"

#include "platform/cloud/FaultInjector.h"

#include "tests/platform/cloud/PostgresTestCluster.h"

#include <QElapsedTimer>

#include <atomic>

namespace quendel::test {

class TeamDevicesFixture : public CloudSyncFixture
{
protected:
    struct Device
    {
        QString account;
        std::shared_ptr<platform::cloud::CloudService> service;
        std::shared_ptr<platform::core::UserDefaults> defaults;
        platform::store::ContextPtr context;
        std::shared_ptr<QDNSManagedObjectContextListener> listener;
        std::shared_ptr<QDCloudKitSyncManager> manager;
        // The service's pushes to this device, when they are counted.
        std::shared_ptr<std::atomic<int>> pushes = std::make_shared<std::atomic<int>>(0);
    };

    // Lets every device's engine finish and go, then the fixture's own.
    void tearDownDevices(const std::vector<Device *> &devices)
    {
        stopDevices(devices, [](const Device &device) { activate(device); });
        platform::core::UserDefaults::setStandardUserDefaults(
            std::make_shared<platform::core::UserDefaults>(dir.filePath(QStringLiteral("defaults.ini"))));
    }

    // A device with CloudSync off (state 0), or syncing its own journal (state 1); with `faults`, its calls go
    // through a fault injector in front of the account's connection.
    Device makeDevice(PostgresTestCluster *cluster, const QString &account, const platform::store::ContextPtr &main,
                      bool countPushes = false, quint64 state = 0,
                      std::shared_ptr<platform::cloud::FaultInjectingCloudService> *faults = nullptr)
    {
        Device device;
        device.account = account;
        platform::core::QDError error;
        device.service = platform::cloud::CloudServiceFactory::open(cluster->accountURL(account), {}, &error);
        EXPECT_TRUE(device.service) << error.toString().toStdString();
        if (faults && device.service) {
            *faults = std::make_shared<platform::cloud::FaultInjectingCloudService>(device.service);
            device.service = *faults;
        }
        device.defaults =
            std::make_shared<platform::core::UserDefaults>(dir.filePath(QStringLiteral("defaults-%1.ini").arg(account)));
        device.defaults->setInteger(qint64(state), QDCloudKitSyncManager::CloudKitUserStateKey);
        device.context = main;
        main->setMergePolicy(platform::store::MergePolicy::ObjectTrump);
        activate(device);
        device.listener = QDNSManagedObjectContextListener::initWithContext(main);
        device.manager = QDCloudKitSyncManager::initWithMainContext(main, state);
        device.listener->setModificationsDelegate(device.manager);
        if (state != 0)
            device.manager->setHasLaunchOperationsBeenCalled(true);
        // The program hands the pushes of the service to the manager; here they are counted, and the test
        // lets the manager act on them.
        if (countPushes && device.service) {
            auto pushes = device.pushes;
            QObject::connect(device.service.get(), &platform::cloud::CloudService::notificationReceived,
                             [pushes](const platform::cloud::CloudNotification &) { ++*pushes; });
            device.service->setPushesEnabled(true);
        }
        return device;
    }

    static void activate(const Device &device)
    {
        platform::core::UserDefaults::setStandardUserDefaults(device.defaults);
        QDCloudKitDatabaseInformation::setDefaultContainer(device.service);
    }

    static void settle(const Device &device) { settleEngine(*device.manager); }

    static bool waitFor(const std::function<bool()> &done, int ms = 60000)
    {
        QElapsedTimer patience;
        patience.start();
        while (!done()) {
            if (patience.elapsed() > ms)
                return false;
            platform::core::waitForBackgroundWork(50);
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        return true;
    }

    void saveOn(Device &device)
    {
        activate(device);
        platform::core::QDError error;
        ASSERT_TRUE(device.context->save(&error)) << error.toString().toStdString();
        settle(device);
    }

    void manualSync(Device &device)
    {
        activate(device);
        device.manager->setupOperationsForManualSyncTriggerWithCompletionHandler([] {});
        settle(device);
    }
};

} // namespace quendel::test
