// The files of attachments and contact pictures between two devices, each with its own store, settings, sync
// manager and file folders, over one cloud: the bytes one device gives a record are the bytes on the other's
// disk, and a file whose record is gone does not stay behind.

#include "CloudSyncFixture.h"

#include "QuendelKit/Entities/AllEntities.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"
#include "QuendelKit/QDCloudKit/QDNSManagedObjectContextListener.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include <QDir>
#include <QFile>

using platform::core::UserDefaults;

namespace {

class SyncedFilesTest : public quendel::test::CloudSyncFixture
{
protected:
    struct Device
    {
        QString name;
        std::shared_ptr<UserDefaults> defaults;
        platform::store::ContextPtr context;
        std::shared_ptr<QDNSManagedObjectContextListener> listener;
        std::shared_ptr<QDCloudKitSyncManager> manager;
        QString attachments;
        QString pictures;
    };

    void SetUp() override
    {
        CloudSyncFixture::SetUp();
        a = makeDevice(QStringLiteral("A"), context);
        b = makeDevice(QStringLiteral("B"), other);
    }

    void TearDown() override
    {
        stopDevices(std::vector<Device *>{&a, &b}, [](const Device &device) { activate(device); });
        SharedSettingController::sharedSettings().initAttachmentsDirectory();
        UserDefaults::setStandardUserDefaults(
            std::make_shared<UserDefaults>(dir.filePath(QStringLiteral("defaults.ini"))));
        CloudSyncFixture::TearDown();
    }

    Device makeDevice(const QString &name, const platform::store::ContextPtr &main)
    {
        Device device;
        device.name = name;
        device.attachments = dir.filePath(QStringLiteral("files-%1/attachments").arg(name));
        device.pictures = dir.filePath(QStringLiteral("files-%1/pictures").arg(name));
        device.defaults = std::make_shared<UserDefaults>(dir.filePath(QStringLiteral("defaults-%1.ini").arg(name)));
        device.defaults->setInteger(1, QDCloudKitSyncManager::CloudKitUserStateKey);
        device.context = main;
        main->setMergePolicy(platform::store::MergePolicy::ObjectTrump);
        activate(device);
        device.listener = QDNSManagedObjectContextListener::initWithContext(main);
        device.manager = QDCloudKitSyncManager::initWithMainContext(main, 1);
        device.listener->setModificationsDelegate(device.manager);
        device.manager->setHasLaunchOperationsBeenCalled(true);
        settleEngine(*device.manager);
        return device;
    }

    static void activate(const Device &device)
    {
        UserDefaults::setStandardUserDefaults(device.defaults);
        SharedSettingController::sharedSettings().useFileFolders(device.attachments, device.pictures);
    }

    void saveOn(Device &device)
    {
        activate(device);
        platform::core::QDError error;
        ASSERT_TRUE(device.context->save(&error)) << error.toString().toStdString();
        settleEngine(*device.manager);
    }

    void sync(Device &device)
    {
        activate(device);
        device.manager->setupOperationsForManualSyncTriggerWithCompletionHandler([] {});
        settleEngine(*device.manager);
    }

    void syncBoth()
    {
        for (int round = 0; round < 2; ++round) {
            sync(a);
            sync(b);
        }
    }

    // From now on fetched records come without their files, and the fetch of the missing files fails.
    void filesDoNotCome()
    {
        platform::cloud::FaultRule lose;
        lose.operation = platform::cloud::CloudOperationKind::FetchZoneChanges;
        lose.count = -1;
        lose.filesMissing = true;
        container->addRule(lose);
        platform::cloud::FaultRule fail;
        fail.operation = platform::cloud::CloudOperationKind::FetchRecords;
        fail.count = -1;
        fail.code = platform::cloud::NetworkFailure;
        container->addRule(fail);
    }

    // Every file in the device's two folders with its bytes.
    static QMap<QString, QByteArray> filesOn(const Device &device)
    {
        QMap<QString, QByteArray> files;
        for (const QString &folder : {device.attachments, device.pictures}) {
            for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)) {
                QFile file(QDir(folder).filePath(name));
                if (file.open(QIODevice::ReadOnly))
                    files.insert(QDir(folder).dirName() + QLatin1Char('/') + name, file.readAll());
            }
        }
        return files;
    }

    // A contact made on A with an attachment and a picture, each of its own bytes, known to both devices.
    struct Journal
    {
        Person *person = nullptr;
        FileAttachments *attachment = nullptr;
        PersonImage *picture = nullptr;
    };

    Journal contactWithFiles()
    {
        activate(a);
        Journal made;
        made.person = insert<Person>(a.context);
        made.person->setFirstName(QStringLiteral("Ada"));
        made.person->setGuid(Person::makePersonGUID());
        made.attachment = FileAttachments::setupFileAttachmentObjectWithName(QStringLiteral("plan.bin"), made.person,
                                                                             a.context.get());
        QFile file(made.attachment->fullFileURL().toLocalFile());
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArrayLiteral("the plan's bytes"));
        file.close();
        made.picture = a.context->insertNewObject<PersonImage>(PersonImage::EntityName);
        made.picture->setPerson(made.person);
        made.person->setFullimage(made.picture);
        EXPECT_TRUE(made.picture->saveImageReferenceForData(QByteArrayLiteral("the picture's bytes")));
        saveOn(a);
        syncBoth();
        return made;
    }

    Device a;
    Device b;
};

} // namespace

TEST_F(SyncedFilesTest, TheBytesOfAnAttachmentAndAPictureReachTheOtherDevice)
{
    contactWithFiles();
    const QMap<QString, QByteArray> onB = filesOn(b);
    EXPECT_EQ(onB.keys().join(QStringLiteral(", ")).toStdString(), filesOn(a).keys().join(QStringLiteral(", ")).toStdString());
    EXPECT_TRUE(onB == filesOn(a));
    EXPECT_EQ(onB.size(), 2);
}

// A record deleted on one device, or the contact it belongs to, takes its file off the other device's disk too.
TEST_F(SyncedFilesTest, AFileWhoseRecordWasDeletedOnAnotherDeviceLeavesThisDevicesDisk)
{
    struct Case
    {
        const char *what;
        std::function<void(const Journal &)> deleteOnA;
        int filesLeft;
    };
    const Case cases[] = {
        {"the attachment", [&](const Journal &made) { a.context->deleteObject(made.attachment); }, 1},
        {"the picture", [&](const Journal &made) { a.context->deleteObject(made.picture); }, 1},
        {"the contact", [&](const Journal &made) { a.context->deleteObject(made.person); }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Journal made = contactWithFiles();
        const qsizetype before = filesOn(a).size();
        activate(a);
        c.deleteOnA(made);
        saveOn(a);
        syncBoth();
        const QMap<QString, QByteArray> onA = filesOn(a);
        EXPECT_EQ(onA.size(), before - 2 + c.filesLeft);
        const QMap<QString, QByteArray> onB = filesOn(b);
        EXPECT_EQ(onB.keys().join(QStringLiteral(", ")).toStdString(), onA.keys().join(QStringLiteral(", ")).toStdString());
        EXPECT_TRUE(onB == onA);
    }
}

// Files that arrive for a contact this device has deleted meanwhile: their records go with the contact before
// they are ever saved, and the files their arrival wrote go too.
TEST_F(SyncedFilesTest, FilesThatArriveForAContactDeletedHereMeanwhileDoNotStayBehind)
{
    activate(a);
    auto *person = insert<Person>(a.context);
    person->setFirstName(QStringLiteral("Ada"));
    person->setGuid(Person::makePersonGUID());
    saveOn(a);
    syncBoth();
    const QString personID = person->cloudKitID();

    activate(a);
    auto *attachment = FileAttachments::setupFileAttachmentObjectWithName(QStringLiteral("plan.bin"), person,
                                                                          a.context.get());
    QFile file(attachment->fullFileURL().toLocalFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArrayLiteral("the plan's bytes"));
    file.close();
    auto *picture = a.context->insertNewObject<PersonImage>(PersonImage::EntityName);
    picture->setPerson(person);
    person->setFullimage(picture);
    ASSERT_TRUE(picture->saveImageReferenceForData(QByteArrayLiteral("the picture's bytes")));
    saveOn(a);

    activate(b);
    drainMainQueue();
    auto *copy = ManagedObjectContextCloudKit::objectWithCloudID(b.context.get(), personID);
    ASSERT_NE(copy, nullptr);
    b.context->deleteObject(copy);
    saveOn(b);
    // B hears of the files before A hears of the deletion.
    sync(b);
    EXPECT_TRUE(filesOn(b).isEmpty()) << filesOn(b).keys().join(QStringLiteral(", ")).toStdString();
    syncBoth();

    for (const Device *device : {&a, &b})
        EXPECT_TRUE(filesOn(*device).isEmpty())
            << device->name.toStdString() << ": " << filesOn(*device).keys().join(QStringLiteral(", ")).toStdString();
}

// A rename moves the attachment's file to a new stored name: the other device holds the same bytes under the
// new name, and nothing under the old one.
TEST_F(SyncedFilesTest, AnAttachmentRenamedOnOneDeviceKeepsItsBytesUnderTheNewNameOnlyOnTheOther)
{
    const Journal made = contactWithFiles();
    activate(a);
    platform::core::QDError error;
    ASSERT_TRUE(made.attachment->renameFileToNewName(QStringLiteral("renamed plan"), &error))
        << error.toString().toStdString();
    settleEngine(*a.manager);
    syncBoth();
    const QMap<QString, QByteArray> onA = filesOn(a);
    const QMap<QString, QByteArray> onB = filesOn(b);
    EXPECT_EQ(onB.keys().join(QStringLiteral(", ")).toStdString(), onA.keys().join(QStringLiteral(", ")).toStdString());
    EXPECT_TRUE(onB == onA);
    EXPECT_EQ(onB.size(), 2) << onB.keys().join(QStringLiteral(", ")).toStdString();
    EXPECT_TRUE(onB.contains(QStringLiteral("attachments/") + made.attachment->fileName()));
}

// A new picture under the same name, or any file, whose bytes do not come with the fetch that brings its record:
// the copy here is no longer the record's, and the next sync fetches the record's bytes.
TEST_F(SyncedFilesTest, AReplacedPictureWhoseBytesDidNotComeIsFetchedByTheNextSync)
{
    const Journal made = contactWithFiles();
    activate(a);
    ASSERT_TRUE(made.picture->saveImageReferenceForData(QByteArrayLiteral("the new picture's bytes")));
    saveOn(a);

    filesDoNotCome();
    sync(b);
    container->clearRules();
    syncBoth();

    const QMap<QString, QByteArray> onA = filesOn(a);
    const QMap<QString, QByteArray> onB = filesOn(b);
    EXPECT_EQ(onB.keys().join(QStringLiteral(", ")).toStdString(), onA.keys().join(QStringLiteral(", ")).toStdString());
    EXPECT_EQ(onB.value(QStringLiteral("pictures/") + made.picture->fullImageFileName()).toStdString(),
              "the new picture's bytes");
}

// A picture whose file had not come yet when the user here gave the contact another one: the new picture is the
// user's latest word, and it reaches the other device (no older file here decides whether it was a change).
TEST_F(SyncedFilesTest, APictureReplacedBeforeItsFileCameReachesTheOtherDevice)
{
    activate(a);
    auto *person = insert<Person>(a.context);
    person->setFirstName(QStringLiteral("Ada"));
    person->setGuid(Person::makePersonGUID());
    auto *picture = a.context->insertNewObject<PersonImage>(PersonImage::EntityName);
    picture->setPerson(person);
    person->setFullimage(picture);
    ASSERT_TRUE(picture->saveImageReferenceForData(QByteArrayLiteral("A's picture")));
    saveOn(a);
    const QString pictureID = picture->cloudKitID();

    filesDoNotCome();
    sync(b);
    ASSERT_TRUE(filesOn(b).isEmpty()) << "the picture's file was not to come";

    // B replaces it while its uploads fail; a sync meanwhile fetches the files still due from the cloud.
    container->clearRules();
    platform::cloud::FaultRule offline;
    offline.operation = platform::cloud::CloudOperationKind::ModifyRecords;
    offline.count = -1;
    offline.code = platform::cloud::NetworkFailure;
    container->addRule(offline);
    activate(b);
    drainMainQueue();
    auto *copy = dynamic_cast<PersonImage *>(ManagedObjectContextCloudKit::objectWithCloudID(b.context.get(), pictureID));
    ASSERT_NE(copy, nullptr);
    ASSERT_TRUE(copy->saveImageReferenceForData(QByteArrayLiteral("B's later picture")));
    saveOn(b);
    sync(b);
    EXPECT_EQ(filesOn(b).value(QStringLiteral("pictures/") + picture->fullImageFileName()).toStdString(),
              "B's later picture")
        << "the fetch of the files due wrote the older picture over the user's";
    container->clearRules();
    syncBoth();

    const QString name = QStringLiteral("pictures/") + picture->fullImageFileName();
    EXPECT_EQ(filesOn(b).value(name).toStdString(), "B's later picture");
    EXPECT_EQ(filesOn(a).value(name).toStdString(), "B's later picture") << "B's new picture never left B";
}
