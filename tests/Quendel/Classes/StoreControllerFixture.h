#pragma once

#include "Classes/CoreDataControllerShared.h"
#include "Classes/DefaultTitles.h"
#include "Mac/Shell/CoreDataControllerMac.h"

#include "QuendelKit/Entities/LogTitle.h"
#include "QuendelKit/Entities/ToDoTitle.h"
#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Settings/QDAlertDisplay.h"
#include "QuendelKit/Settings/SharedSettingController.h"
#include "QuendelKit/QuendelModel.h"

#include "platform/core/StandardPaths.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/SortDescriptor.h"
#include "platform/store/StoreCoordinator.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace store_controller_test {

// Keeps what the program would have shown the user.
class RecordingAlert : public QDAlertDisplay
{
public:
    void showCoreDataError(const QString &errorString, const platform::core::QDError &error) override
    {
        coreDataErrors.emplace_back(errorString, error);
    }
    void showAlertWithTitle(const QString &title, const QString &message) override
    {
        alerts.emplace_back(title, message);
    }

    std::vector<std::pair<QString, platform::core::QDError>> coreDataErrors;
    std::vector<std::pair<QString, QString>> alerts;
};

// The desktop controller with the program's exit replaced by a count, so a test process survives it.
class TestController : public CoreDataControllerMac
{
public:
    using CoreDataControllerMac::CoreDataControllerMac;

    int quitRequests = 0;

protected:
    // Returns to its caller, so the controller's code after this call still runs under test; a
    // test reads the count afterwards.
    void quitAfterUnopenableStore() override { ++quitRequests; }
};

inline QString dataFolder()
{
    return platform::core::StandardPaths::dataFolder();
}

inline QString storePath()
{
    return QDir(dataFolder()).filePath(CoreDataControllerShared::LocalStoreFileName);
}

// A private-queue context over the store file, opened read-only and as it is; null when it cannot be opened.
inline platform::store::ContextPtr readOnlyStore(const QString &path)
{
    auto coordinator = std::make_shared<platform::store::StoreCoordinator>(QuendelModel::create());
    platform::store::StoreOptions options;
    // Read-only and without migration, so that inspecting a store neither writes to it nor brings
    // an older one up to the current model.
    options.readOnly = true;
    options.migrateAutomatically = false;
    if (!coordinator->addPersistentStore(platform::store::StoreType::SQLite, path, options))
        return nullptr;
    auto context = platform::store::ManagedObjectContext::create(
        platform::store::ManagedObjectContext::ConcurrencyType::PrivateQueue);
    context->setPersistentStoreCoordinator(coordinator);
    return context;
}

// An unreadable file gives an empty array, while an empty file still gives a 32-byte digest, so
// the two can be told apart. Two digests taken around an action show whether it changed the file.
inline QByteArray fileDigest(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// How many records of an entity the context's store and unsaved changes hold.
inline qint64 countOf(const platform::store::ContextPtr &context, const QString &entityName)
{
    // Stays -1 if the block never runs, which no real count can be mistaken for. Capturing it by
    // reference works because performAndWait returns after the block has finished.
    qint64 count = -1;
    context->performAndWait([&] { count = context->countForFetchRequest(platform::store::FetchRequest(entityName)); });
    return count;
}

// Returns the titles sorted by displayOrder and checks on the way that the orders run 0, 1, 2
// without gap or repeat. With stored orders 0 and 2, the second title is compared with 1 and the
// test fails, though both titles are still returned.
template <typename Title> QStringList titlesInOrder(const platform::store::ContextPtr &context)
{
    QStringList titles;
    context->performAndWait([&] {
        platform::store::FetchRequest request = Title::fetchRequest();
        request.setSortDescriptors({platform::store::SortDescriptor(QStringLiteral("displayOrder"))});
        qint64 expectedOrder = 0;
        for (platform::store::ManagedObject *object : context->executeFetchRequest(request)) {
            auto *title = dynamic_cast<Title *>(object);
            EXPECT_NE(title, nullptr);
            // A record of the wrong class has already failed the test; skipping it avoids a null
            // dereference and leaves expectedOrder where it was.
            if (!title)
                continue;
            EXPECT_EQ(title->displayOrder(), expectedOrder++);
            titles << title->title();
        }
    });
    return titles;
}

// Every test starts as a first launch: no store file, no one-time flags, no test environment, and an alert
// service that records.
class StoreControllerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qunsetenv("isUITest");
        SharedSettingController::sharedSettings();
        const QDir folder(dataFolder());
        for (const QString &name : folder.entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
            // Matching by prefix also catches the files SQLite keeps beside the store, such as its
            // -wal and -shm, which would otherwise be left for the next store of that name.
            if (name.startsWith(CoreDataControllerShared::LocalStoreFileName) ||
                name.startsWith(QStringLiteral("SetAside-"))) {
                const QString path = folder.filePath(name);
                if (QFileInfo(path).isDir())
                    QDir(path).removeRecursively();
                else
                    QFile::remove(path);
            }
        }
        dataPlistValues().remove(CoreDataControllerShared::OneTimeAddToTitlesKey);
        dataPlistValues().remove(QStringLiteral("use_icloud"));
        // A new recorder for each test, so that alerts from an earlier one cannot be counted here.
        alert = std::make_shared<RecordingAlert>();
        QDAlertDisplay::setSharedAlert(alert);
    }

    void TearDown() override
    {
        QDAlertDisplay::setSharedAlert(nullptr);
        qunsetenv("isUITest");
    }

    std::shared_ptr<RecordingAlert> alert;
};

} // namespace store_controller_test
