#pragma once

#include "QuendelKit/StoreTestBase.h"

#include "QuendelKit/CloudRecord/ManagedObjectCloudKit.h"
#include "QuendelKit/CloudRecord/NSManagedObjectQDBase+CloudRecord.h"
#include "QuendelKit/Entities/FileAttachments.h"
#include "QuendelKit/Entities/ManagedObjectContextCloudKit.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/cloud/FaultInjector.h"
#include "platform/core/Dispatch.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/UserDefaults.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/StoreCoordinator.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>

#include <vector>
#include <QFile>

#include <sqlite3.h>

#include <functional>

namespace quendel::test {

// One device with its store and user defaults, the cloud service it syncs through (an embedded file behind
// the fault injector, with the private zone made), and a second store standing for another device that
// writes to the same service as a plain client.
class CloudSyncFixture : public StoreTestBase
{
public:
    static platform::cloud::RecordZoneID privateZone()
    {
        return platform::cloud::RecordZoneID(QDCloudKitDatabaseInformation::PrivateZoneName);
    }

protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        platform::core::UserDefaults::setStandardUserDefaults(
            std::make_shared<platform::core::UserDefaults>(dir.filePath(QStringLiteral("defaults.ini"))));
        SharedSettingController::sharedSettings().initAttachmentsDirectory();
        model = QuendelModel::create();
        context = openDevice(QStringLiteral("A.sqlite"), coordinator);
        other = openDevice(QStringLiteral("B.sqlite"), otherCoordinator);

        platform::core::QDError error;
        container = platform::cloud::CloudServiceFactory::open(QStringLiteral("sqlite:") + dir.filePath("cloud.sqlite"),
                                                               {}, &error);
        ASSERT_TRUE(container) << error.toString().toStdString();
        ASSERT_TRUE(container->saveZones(platform::cloud::DatabaseScope::Private, {privateZone()}).error.isNull());
        QDCloudKitDatabaseInformation::setDefaultContainer(container);
        databaseInfo = QDCloudKitDatabaseInformation::initWithPrivateCloudDatabase();
    }

    void TearDown() override
    {
        drainMainQueue();
        QDCloudKitDatabaseInformation::setDefaultContainer(nullptr);
        other.reset();
        otherCoordinator.reset();
        StoreTestBase::TearDown();
        platform::core::UserDefaults::setStandardUserDefaults(nullptr);
    }

    platform::store::ContextPtr openDevice(const QString &file,
                                           std::shared_ptr<platform::store::StoreCoordinator> &into)
    {
        into = std::make_shared<platform::store::StoreCoordinator>(model);
        platform::core::QDError error;
        EXPECT_TRUE(into->addPersistentStore(platform::store::StoreType::SQLite, dir.filePath(file), {}, &error))
            << error.toString().toStdString();
        return mainQueueContext(into);
    }

    platform::store::ContextPtr
    privateContextOn(const platform::store::ContextPtr &main,
                     platform::store::MergePolicy policy = platform::store::MergePolicy::StoreTrump)
    {
        auto created = platform::store::ManagedObjectContext::create(
            platform::store::ManagedObjectContext::ConcurrencyType::PrivateQueue);
        created->setPersistentStoreCoordinator(main->persistentStoreCoordinator());
        created->setMergePolicy(policy);
        return created;
    }

    // The other device uploads its records as they are in its store: the complete records of an insert,
    // written straight to the service.
    void uploadFromOtherDevice(const QList<NSManagedObjectQDBase *> &objects)
    {
        platform::cloud::ModifyRecordsRequest request;
        for (NSManagedObjectQDBase *object : objects)
            request.recordsToSave.append(NSManagedObjectQDBaseCloudRecord::recordToInsert(object, privateZone()));
        request.savePolicy = platform::cloud::SavePolicy::AllKeys;
        const auto result = container->modifyRecords(request);
        ASSERT_TRUE(result.error.isNull()) << result.error.toString().toStdString();
    }

    // An attachment the other device made, with its file in the attachments folder (the fixture's two devices
    // share it), saved there and uploaded: its record and its file are in the cloud.
    FileAttachments *uploadAttachmentFromOtherDevice(const QString &name, const QByteArray &bytes)
    {
        auto *attachment = insert<FileAttachments>(other);
        attachment->setFileName(name);
        QFile file(SharedSettingController::sharedSettings().pathForAttachmentWithName(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        save(other);
        uploadFromOtherDevice({attachment});
        return attachment;
    }

    void deleteFromOtherDevice(const QStringList &cloudKitIDs)
    {
        platform::cloud::ModifyRecordsRequest request;
        for (const QString &name : cloudKitIDs)
            request.recordIDsToDelete.append(platform::cloud::RecordID(name, privateZone()));
        const auto result = container->modifyRecords(request);
        ASSERT_TRUE(result.error.isNull()) << result.error.toString().toStdString();
    }

    // Lets the main thread run what background work queued on it (merges, notifications), until `done`
    // holds or the queued work is exhausted.
    static void drainMainQueue(const std::function<bool()> &done = {})
    {
        for (int round = 0; round < 200 && !(done && done()); ++round) {
            platform::core::waitForBackgroundWork(1000);
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            if (!done && round > 3)
                break;
        }
    }

    // Waits until a device's sync manager has nothing queued and the work it set off has run (at most a
    // minute).
    template <typename Manager> static void settleEngine(Manager &manager)
    {
        QElapsedTimer patience;
        patience.start();
        for (int round = 0; patience.elapsed() < 60000; ++round) {
            manager.operationQueue().waitUntilAllOperationsAreFinished();
            const bool idle = platform::core::waitForBackgroundWork(100);
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            if (manager.operationQueue().operationCount() == 0 && (idle || round >= 3))
                return;
        }
    }

    // Lets each device's engine finish and go, each made the current device by `activate` first.
    template <typename Device, typename Activate>
    static void stopDevices(const std::vector<Device *> &devices, Activate activate)
    {
        for (Device *device : devices) {
            if (!device->manager)
                continue;
            activate(*device);
            device->manager->managerReplaced();
            device->manager->operationQueue().waitUntilAllOperationsAreFinished();
            drainMainQueue();
            device->listener.reset();
            device->manager.reset();
        }
    }

    template <typename T> QList<T *> all(const platform::store::ContextPtr &in)
    {
        QList<T *> objects;
        for (platform::store::ManagedObject *object :
             in->executeFetchRequest(platform::store::FetchRequest(T::EntityName)))
            if (auto *typed = dynamic_cast<T *>(object))
                objects.append(typed);
        return objects;
    }

    // Makes every later write to an entity's table fail inside the store file, as a failing disk would.
    void refuseWritesTo(const QString &entityName, bool undo = false)
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(dir.filePath(QStringLiteral("A.sqlite"))).constData(), &db,
                                  SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        for (const char *event : {"INSERT", "UPDATE", "DELETE"}) {
            const QString trigger = QStringLiteral("\"refuse_%1_%2\"").arg(entityName, QLatin1String(event));
            const QString sql = undo ? QStringLiteral("DROP TRIGGER %1;").arg(trigger)
                                     : QStringLiteral("CREATE TRIGGER %1 BEFORE %2 ON \"%3\" BEGIN SELECT "
                                                      "RAISE(ABORT, 'the disk refuses the write'); END;")
                                           .arg(trigger, QLatin1String(event), entityName);
            char *message = nullptr;
            EXPECT_EQ(sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &message), SQLITE_OK)
                << (message ? message : "");
            sqlite3_free(message);
        }
        sqlite3_close(db);
    }

    std::shared_ptr<platform::store::StoreCoordinator> otherCoordinator;
    platform::store::ContextPtr other;
    std::shared_ptr<platform::cloud::FaultInjectingCloudService> container;
    std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo;
};

// Records the notifications of the given names while it lives.
class NotificationRecorder
{
public:
    explicit NotificationRecorder(const QStringList &names)
    {
        for (const QString &name : names)
            m_observers.emplace_back(name, nullptr, [this](const platform::core::Notification &n) {
                std::lock_guard lock(m_mutex);
                m_seen.append(n);
            });
    }
    QList<platform::core::Notification> named(const QString &name) const
    {
        std::lock_guard lock(m_mutex);
        QList<platform::core::Notification> found;
        for (const auto &n : m_seen)
            if (n.name == name)
                found.append(n);
        return found;
    }

private:
    mutable std::mutex m_mutex;
    QList<platform::core::Notification> m_seen;
    std::vector<platform::core::ScopedObserver> m_observers;
};

} // namespace quendel::test
