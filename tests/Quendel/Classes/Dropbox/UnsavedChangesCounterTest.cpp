#include "DropboxFixture.h"

#include "platform/core/Dispatch.h"

using namespace dropbox_test;

namespace {

void saveAContact(const platform::store::ContextPtr &context, const QString &name)
{
    context->performAndWait([&] {
        platform::store::ManagedObject *person = context->insertNewObject(QStringLiteral("Person"));
        person->setValue(QStringLiteral("firstName"), name);
        person->setValue(QStringLiteral("displayName"), name);
        platform::core::QDError error;
        EXPECT_TRUE(context->save(&error)) << error.toString().toStdString();
    });
}

} // namespace

class CounterTest : public DropboxTest
{
protected:
    QString lastTitle()
    {
        QCoreApplication::processEvents();
        return titles.isEmpty() ? QString() : titles.last();
    }
};

TEST_F(CounterTest, SavesAreCountedInTheTitleUntilTheNextDropboxSaveOrFetch)
{
    makeManager();
    for (const char *name : {"One", "Two", "Three"})
        saveAContact(owner->context, QLatin1String(name));
    EXPECT_EQ(lastTitle(), QStringLiteral("Save to Dropbox  (3 unsaved)"));
    EXPECT_EQ(DropBoxListener::unsavedCount(), 3);

    saveAndWait();
    EXPECT_EQ(lastTitle(), QStringLiteral("Save to Dropbox"));
    EXPECT_EQ(DropBoxListener::unsavedCount(), 0);

    // A fetch that fails to restore leaves the changes unsaved, and the count with them.
    saveAContact(owner->context, QStringLiteral("Four"));
    saveAContact(owner->context, QStringLiteral("Five"));
    const QByteArray good = readFile(remoteArchive());
    writeFile(remoteArchive(), "no archive at all");
    manager->fetchChangesFromDropBox();
    waitForCall("restored");
    waitUntilIdle();
    EXPECT_NE(delegate.matching("restored").last(), QStringLiteral("restored:0:plain"));
    EXPECT_EQ(DropBoxListener::unsavedCount(), 2);
    EXPECT_EQ(lastTitle(), QStringLiteral("Save to Dropbox  (2 unsaved)"));

    // A fetch that restores resets it, and the saves of the restored store are counted from there.
    writeFile(remoteArchive(), good);
    delegate.calls.clear();
    manager->fetchChangesFromDropBox();
    waitForCall("restored");
    waitUntilIdle();
    EXPECT_EQ(delegate.matching("restored").last(), QStringLiteral("restored:0:plain"));
    EXPECT_EQ(DropBoxListener::unsavedCount(), 0);
    EXPECT_EQ(lastTitle(), QStringLiteral("Save to Dropbox"));
    saveAContact(owner->controller->managedObjectContext(), QStringLiteral("Six"));
    EXPECT_EQ(lastTitle(), QStringLiteral("Save to Dropbox  (1 unsaved)"));
}

TEST_F(CounterTest, TheCountSurvivesARestartAndNeedsTheFlagAndTheSync)
{
    makeManager();
    saveAContact(owner->context, QStringLiteral("One"));
    saveAContact(owner->context, QStringLiteral("Two"));
    manager.reset();
    quendel::test::forgetSettingsInMemory();
    EXPECT_EQ(DropBoxListener::unsavedCount(), 2) << "quitting is no Dropbox save";

    titles.clear();
    makeManager();
    EXPECT_EQ(titles, QStringList{QStringLiteral("Save to Dropbox  (2 unsaved)")}) << "shown at start";

    dataPlistValues().setValue(DropBoxListener::CountingEnabledKey, false);
    saveAContact(owner->context, QStringLiteral("Three"));
    EXPECT_EQ(DropBoxListener::unsavedCount(), 2);

    dataPlistValues().setValue(DropBoxListener::CountingEnabledKey, true);
    manager->unlinkDropBoxAccount();
    EXPECT_EQ(DropBoxListener::unsavedCount(), 0);
    saveAContact(owner->context, QStringLiteral("Four"));
    EXPECT_EQ(DropBoxListener::unsavedCount(), 0);
}

// A change saved while a Save to Dropbox runs, after the journal was copied into its archive, is not in what went
// to Dropbox: it stays counted, so that a Fetch from Dropbox still warns about it and backs it up first.
TEST_F(CounterTest, AChangeSavedAfterTheArchiveWasTakenStaysUnsaved)
{
    makeManager();
    saveAContact(owner->context, QStringLiteral("In The Archive"));
    BackupFile::setStepHook([this](const QString &step) {
        // The archive is made off the window's thread; the contact is saved on it, as the window would.
        if (step == QLatin1String("membersAdded"))
            platform::core::dispatchSyncMain([this] { saveAContact(owner->context, QStringLiteral("After The Copy")); });
    });
    saveAndWait();
    BackupFile::setStepHook(nullptr);

    EXPECT_EQ(DropBoxListener::unsavedCount(), 1);
    EXPECT_EQ(lastTitle(), QStringLiteral("Save to Dropbox  (1 unsaved)"));
    saveAndWait();
    EXPECT_EQ(DropBoxListener::unsavedCount(), 0);
}
