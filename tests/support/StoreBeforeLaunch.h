#pragma once

// For tests that link the application: the data folder's store opened as another device or an earlier run left
// it, to be filled before the program starts. Drop the context before the program opens the store.

#include "Classes/CoreDataControllerShared.h"
#include "QuendelKit/QuendelModel.h"

#include "platform/core/KeyedArchive.h"
#include "platform/core/StandardPaths.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/StoreCoordinator.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <memory>

#include <sqlite3.h>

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

// Marks a closed store file as the version of the data model before this one left it; false (with a test
// failure) when the file cannot be changed so.
inline bool markStoreAsOfThePreviousModel(const QString &path)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        ADD_FAILURE() << "cannot open " << path.toStdString();
        return false;
    }
    sqlite3_stmt *update = nullptr;
    bool changed = false;
    if (sqlite3_prepare_v2(db, "UPDATE quendel_metadata SET value = ? WHERE key = ?", -1, &update, nullptr) == SQLITE_OK) {
        const QByteArray older = platform::core::KeyedArchive::archive(QVariant(QuendelModel::ModelVersion - 1));
        sqlite3_bind_blob(update, 1, older.constData(), int(older.size()), SQLITE_TRANSIENT);
        const QByteArray key = platform::store::StoreModelVersionKey.toUtf8();
        sqlite3_bind_text(update, 2, key.constData(), int(key.size()), SQLITE_TRANSIENT);
        changed = sqlite3_step(update) == SQLITE_DONE && sqlite3_changes(db) == 1;
    }
    sqlite3_finalize(update);
    sqlite3_close_v2(db);
    if (!changed)
        ADD_FAILURE() << "the model version of " << path.toStdString() << " was not changed";
    return changed;
}

} // namespace quendel::test
