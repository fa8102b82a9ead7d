#pragma once

// For tests that link the application: the data folder's store opened as another device or an earlier run left
// it, to be filled before the program starts. Drop the context before the program opens the store.

#include "Classes/CoreDataControllerShared.h"
#include "QuendelKit/QuendelModel.h"

#include "platform/core/StandardPaths.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/StoreCoordinator.h"

#include <QDir>

#include <gtest/gtest.h>

#include <memory>

namespace quendel::test {

inline std::shared_ptr<platform::store::ManagedObjectContext> openStoreBeforeLaunch()
{
    const QString path =
        QDir(platform::core::StandardPaths::dataFolderPath()).filePath(CoreDataControllerShared::LocalStoreFileName);
    auto coordinator = std::make_shared<platform::store::StoreCoordinator>(QuendelModel::create());
    platform::core::QDError error;
    if (!coordinator->addPersistentStore(platform::store::StoreType::SQLite, path, {}, &error)) {
        ADD_FAILURE() << "the store cannot be opened: " << error.toString().toStdString();
        return nullptr;
    }
    auto context =
        platform::store::ManagedObjectContext::create(platform::store::ManagedObjectContext::ConcurrencyType::MainQueue);
    context->setPersistentStoreCoordinator(coordinator);
    return context;
}

} // namespace quendel::test
