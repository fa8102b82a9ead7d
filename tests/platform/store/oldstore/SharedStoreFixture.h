#pragma once

#include "platform/core/Clock.h"
#include "platform/core/NotificationCenter.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/StoreCoordinator.h"
#include "platform/store/UbiquitousStore.h"

#include "tests/support/SilentShareFile.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace sharedtest {

using namespace platform::store;
using platform::core::QDError;

using quendel::test::SilentShareFile;

inline const QString kContentName = QStringLiteral("iCloudData");

// Person --phones (cascade)-->> Phone --person--> Person
// Person <<--groups-->> Group --members-->> Person (many-to-many)
// Draft: no cloudKitID, never shared.
std::shared_ptr<ManagedObjectModel> makeSharedModel();

// One machine: its own data folder and device id, the shared container.
struct Device
{
    QString id;
    QString storePath;
    std::shared_ptr<StoreCoordinator> coordinator;
    ContextPtr main;

    UbiquitousStore &ubiquity() const { return *coordinator->ubiquitousStore(); }
    // Imports the other devices' logs (on the calling thread) and merges them into the main context.
    // Every log must apply, unless the store is known to refuse writes now (`mayFail`).
    UbiquitousImportReport importLogs(bool mayFail = false);
    bool save();
    // Every shared record's values, relationships by the other side's cloudKitID:
    // "<Entity>/<cloudKitID>/<property>" -> text. Read from the file through a fresh context.
    std::map<QString, QString> contents() const;
};

class SharedStoreTest : public ::testing::Test
{
protected:
    // Tests that move time by hand put the system clock back even when they stop early.
    void TearDown() override { platform::core::Clock::setCurrent(nullptr); }
    QString container() const { return m_container.path(); }
    QString logsFolder(const QString &device) const;
    // Opens a device (a new store file in its own folder unless path is given).
    std::unique_ptr<Device> openDevice(const QString &id, QString path = {}, bool rebuild = false, QDError *error = nullptr);

    QTemporaryDir m_container;
    QTemporaryDir m_data;
};

ManagedObject *insertPerson(const ContextPtr &context, const QString &identity, const QString &name);

// A file's bytes; empty when it cannot be read.
QByteArray readBytes(const QString &path);
// Writes a file whole, with its folder; false when that fails.
bool writeBytes(const QString &path, const QByteArray &bytes);
// The record of an entity with that cloudKitID in the context, or null.
ManagedObject *recordWithIdentity(const ContextPtr &context, const QString &entity, const QString &identity);

} // namespace sharedtest
