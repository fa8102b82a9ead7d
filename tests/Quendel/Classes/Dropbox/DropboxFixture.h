#pragma once

#include "Quendel/Classes/Backups/BackupFixture.h"

#include "Classes/Backups/DBFileRestore.h"
#include "Classes/Dropbox/DropboxNewManager.h"

#include "QuendelKit/Infra/QDSSKeychain.h"
#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/PropertyList.h"
#include "platform/dropbox/DropboxClient.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace dropbox_test {

using backup_test::readFile;
using backup_test::writeFile;

// Every slot the manager sends, as one line each, in order.
class RecordingDelegate : public DropBoxManagerDelegate
{
public:
    void dropboxUnlinkFinished() override { calls << QStringLiteral("unlinkFinished"); }
    void dropboxDownloadRequiresPassword(DBFileRestore *restore) override
    {
        calls << QStringLiteral("requiresPassword");
        if (onPassword)
            onPassword(restore);
    }
    void dropboxMainDatabaseFileRestored(unsigned code, bool withPassword) override
    {
        calls << QStringLiteral("restored:%1:%2").arg(code).arg(withPassword ? "pin" : "plain");
        if (onRestored)
            onRestored(code);
    }
    void dropboxActivityStartDownload() override { calls << QStringLiteral("startDownload"); }
    void dropboxActivityStartUpload() override { calls << QStringLiteral("startUpload"); }
    void dropboxDownloadSuccess() override { calls << QStringLiteral("downloadSuccess"); }
    void dropboxUploadSuccessWithMessage(const QString &message) override
    {
        calls << QStringLiteral("uploadSuccess:") + (message.isNull() ? QStringLiteral("<nil>") : message);
    }
    void dropboxActivityFailedWithTitle(const QString &title, const QString &message) override
    {
        calls << QStringLiteral("failed:%1|%2").arg(title, message);
    }
    void dropboxUpdateUIAttachmentsUploadCount(quint64 left, const QString &message) override
    {
        calls << QStringLiteral("uploadCount:%1:%2").arg(left).arg(message.isNull() ? QStringLiteral("<nil>") : message);
    }
    void dropboxUpdateUIAttachmentsDownloadCount(quint64 left, const QString &message) override
    {
        calls << QStringLiteral("downloadCount:%1:%2").arg(left).arg(message.isNull() ? QStringLiteral("<nil>") : message);
    }
    void dropBoxNewDataIsAvailableWithRev(const QString &rev, bool fromBackground) override
    {
        calls << QStringLiteral("newData:%1:%2").arg(rev.isNull() ? QStringLiteral("<nil>") : rev).arg(fromBackground);
    }
    void dropboxWarnAboutConflict() override { calls << QStringLiteral("warnAboutConflict"); }
    void dropboxEnabledAfterTokenUpdate() override { calls << QStringLiteral("enabledAfterTokenUpdate"); }

    QStringList matching(const QString &prefix) const
    {
        QStringList found;
        for (const QString &call : calls)
            if (call.startsWith(prefix))
                found << call;
        return found;
    }

    QStringList calls;
    std::function<void(DBFileRestore *)> onPassword;
    std::function<void(unsigned code)> onRestored;
};

// Asked off the window's thread: whether the window's event loop takes a turn within three seconds, running
// `onTurn` there.
inline bool theWindowTurns(std::function<void()> onTurn = {})
{
    auto turned = std::make_shared<std::atomic<bool>>(false);
    platform::core::dispatchAsyncMain([turned, onTurn = std::move(onTurn)] {
        if (onTurn)
            onTurn();
        *turned = true;
    });
    QDeadlineTimer deadline(3000);
    while (!*turned && !deadline.hasExpired())
        QThread::msleep(5);
    return turned->load();
}

inline QString sha256Of(const QString &path)
{
    return QString::fromLatin1(QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha256).toHex());
}

inline QVariantMap pendingChanges()
{
    return platform::core::PropertyList::readDictionaryFile(SharedSettingController::sharedSettings().dropboxFile())
        .value_or(QVariantMap());
}

inline void writePendingChanges(const QVariantMap &changes)
{
    ASSERT_TRUE(platform::core::PropertyList::writeFile(changes, SharedSettingController::sharedSettings().dropboxFile()));
}

inline QStringList filesIn(const QString &folder)
{
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

// A home with a store, a folder standing for the Dropbox account, the real client over it, a manager that
// believes it is linked, and a manual clock for the revision timer.
class DropboxTest : public backup_test::BackupTest
{
protected:
    void SetUp() override
    {
        BackupTest::SetUp();
        // A linked account has its list of attachment changes (linking writes it). The settings make it at their
        // first use, once per process: a home emptied for an earlier test of the same process lost it.
        const QString changeList = SharedSettingController::sharedSettings().dropboxFile();
        if (!QFileInfo::exists(changeList)) {
            ASSERT_TRUE(platform::core::PropertyList::writeFile(QVariantMap(), changeList));
        }
        clock = std::make_shared<platform::core::ManualClock>(QDateTime::currentDateTimeUtc());
        scopedClock = std::make_unique<platform::core::ScopedClock>(clock);
        globalDontFetchFromDropBox = false;
        remoteRoot = quendel::test::processHome().path() + QStringLiteral("/Dropbox");
        QDir(remoteRoot).removeRecursively();
        QDir().mkpath(remoteRoot);
        client = std::make_shared<platform::dropbox::DropboxClient>(remoteRoot);
        dataPlistValues().setValue(DropboxNewManager::MigrateTokensDoneKey, true);
        dataPlistValues().setValue(DropBoxListener::CountingEnabledKey, true);
        owner = std::make_unique<backup_test::StoreOwner>();
    }

    void TearDown() override
    {
        manager.reset();
        owner.reset();
        client.reset();
        scopedClock.reset();
        QDSSKeychain::deletePasswordForService(QDSSKeychain::PasscodeService, QDSSKeychain::ItemAccount);
    }

    // The manager as the launch makes it; `linked` decides whether a signed-in client is found.
    void makeManager(bool withStore = true)
    {
        DropboxNewManager::Options options;
        options.clientProvider = [this] { return linked ? client : nullptr; };
        if (withStore)
            options.storeController = owner->controller;
        manager = DropboxNewManager::create(withStore ? owner->context : nullptr, options);
        manager->setDelegate(&delegate);
        manager->setSaveMenuTitleHandler([this](const QString &title) { titles << title; });
    }

    // Until the manager's transfer is over (every answer of the client has come).
    void waitUntilIdle()
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !manager->dropboxUploadDownloadInProgress(); }, 60000));
        QCoreApplication::processEvents();
    }

    void waitForCall(const QString &prefix)
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !delegate.matching(prefix).isEmpty(); }, 60000)) << prefix.toStdString();
    }

    // Waits until `folder` holds no hidden temporary file: copies made ahead of a transfer that failed or
    // ended are removed once their copying stops.
    static bool noHiddenCopiesIn(const QString &folder)
    {
        return QTest::qWaitFor([&] {
            return QDir(folder).entryList({QStringLiteral(".*.part")}, QDir::Files | QDir::Hidden).isEmpty();
        }, 30000);
    }

    QString remote(const QString &path) const { return remoteRoot + path; }
    QString remoteArchive() const { return remote(DropboxNewManager::ArchivePath); }
    QString remoteAttachment(const QString &name) const { return remote(DropboxNewManager::AttachmentsFolder + name); }

    void saveAndWait()
    {
        manager->saveChangesToDropBox();
        waitUntilIdle();
    }

    std::shared_ptr<platform::core::ManualClock> clock;
    std::unique_ptr<platform::core::ScopedClock> scopedClock;
    QString remoteRoot;
    std::shared_ptr<platform::dropbox::DropboxClient> client;
    std::unique_ptr<backup_test::StoreOwner> owner;
    bool linked = true;
    RecordingDelegate delegate;
    QStringList titles;
    std::shared_ptr<DropboxNewManager> manager;
};

} // namespace dropbox_test
