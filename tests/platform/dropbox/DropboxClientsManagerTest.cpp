/*
 * Runs the sign-in of DropboxClientsManager from start to end, with a local folder as the account.
 * A chooser answers with a URL, handleRedirectURL turns that URL into a result and stores the
 * folder path in the keychain, and authorizedClient then returns a client on the folder. The
 * manager's state is static and outlasts a test, so the fixture unlinks before and after each one.
 * Two tests skip the dialog with a prepared answer, two work a real QFileDialog, and the last
 * checks the migration callback.
 */
#include "platform/dropbox/DropboxClient.h"
#include "platform/keychain/Keychain.h"

#include "support/TempHome.h"

#include <QCoreApplication>
#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QThread>
#include <QWidget>

#include <gtest/gtest.h>

using namespace platform::dropbox;
using platform::keychain::Keychain;

namespace {

const QString AppKey = QStringLiteral("q1w2e3r4t5y6u7i");
// Service and AppKey together name the keychain entry that storedToken() reads. If they differed
// from what the manager uses, the checks for an empty token would pass without proving anything.
const QString Service = QStringLiteral("Quendel Dropbox");

// Presses the dialog's button of that role, as the user would.
void press(QFileDialog *dialog, QDialogButtonBox::ButtonRole role)
{
    // ASSERT_NE and FAIL leave only this helper, so the calling test goes on after a failure here.
    auto *box = dialog->findChild<QDialogButtonBox *>();
    ASSERT_NE(box, nullptr);
    for (QAbstractButton *button : box->buttons()) {
        if (box->buttonRole(button) == role) {
            button->click();
            return;
        }
    }
    FAIL() << "no button of that role";
}

template <typename Done>
bool waitUntil(Done done)
{
    QElapsedTimer timer;
    timer.start();
    // The manager answers through the event loop, so a plain sleep would never see the answer. The
    // condition is asked once more after the loop, so one that comes true in the last pass still
    // counts.
    while (!done() && timer.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (!done())
            QThread::msleep(1);
    }
    return done();
}

class DropboxSignInTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        DropboxClientsManager::setupWithAppKeyDesktop(AppKey);
        DropboxClientsManager::unlinkAndResetClients();
    }
    void TearDown() override
    {
        // nullopt takes the prepared answer away. An empty QString would itself be an answer,
        // namely the cancel used below.
        DropboxClientsManager::setChooserAnswerForTesting(std::nullopt);
        DropboxClientsManager::unlinkAndResetClients();
    }

    // The URL the chooser hands to openURL, and that it came once and not from inside the call.
    QUrl choose(QWidget *controller = nullptr)
    {
        bool returned = false;
        bool seenReturned = false;
        int calls = 0;
        QUrl chosen;
        DropboxClientsManager::authorizeFromControllerDesktop(controller, [&](const QUrl &url) {
            ++calls;
            // returned turns true only after the authorize call has come back, so a callback run
            // from inside the call records false.
            seenReturned = returned;
            chosen = url;
        });
        returned = true;
        EXPECT_TRUE(waitUntil([&] { return calls > 0; }));
        // One more pass gives an unwanted second callback the chance to arrive before the count is
        // checked.
        QCoreApplication::processEvents();
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(seenReturned);
        return chosen;
    }

    static QByteArray storedToken()
    {
        // Any status but Success gives an empty array, so a caller that must tell a missing item
        // from an unreadable one has to ask the keychain itself.
        platform::keychain::Item item;
        if (Keychain().find(Service, AppKey, &item) != platform::keychain::Success)
            return {};
        return item.data;
    }

    // As a member it is built before SetUp and destroyed after TearDown, so both unlink calls run
    // while the temporary home exists.
    quendel::test::TempHome home;
};

TEST_F(DropboxSignInTest, LinkingStoresTheChosenFolderAndUnlinkingForgetsIt)
{
    EXPECT_TRUE(DropboxClientsManager::isSetUp());
    EXPECT_EQ(DropboxClientsManager::authorizedClient(), nullptr);

    const QString folder = home.path() + QStringLiteral("/Sync/Dropbox");
    ASSERT_TRUE(QDir().mkpath(folder));
    DropboxClientsManager::setChooserAnswerForTesting(folder);
    const QUrl url = choose();
    EXPECT_EQ(url, QUrl::fromLocalFile(folder));

    const auto result = DropboxClientsManager::handleRedirectURL(url);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->isSuccess());
    // The stored token is simply the folder's path in UTF-8.
    EXPECT_EQ(storedToken(), folder.toUtf8());

    const auto client = DropboxClientsManager::authorizedClient();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->rootFolder(), folder);
    EXPECT_TRUE(client->isReachable());
    // Asking again while nothing changed must give the same client object, not an equal new one.
    EXPECT_EQ(DropboxClientsManager::authorizedClient(), client);

    // A folder that went away (an unmounted disk) is offline, not unlinked.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    const auto offline = DropboxClientsManager::authorizedClient();
    ASSERT_NE(offline, nullptr);
    EXPECT_FALSE(offline->isReachable());

    DropboxClientsManager::unlinkAndResetClients();
    EXPECT_EQ(DropboxClientsManager::authorizedClient(), nullptr);
    EXPECT_TRUE(storedToken().isEmpty());
    platform::keychain::Item item;
    EXPECT_EQ(Keychain().find(Service, AppKey, &item), platform::keychain::ItemNotFound);
}

TEST_F(DropboxSignInTest, CancelOtherUrlsAndFoldersThatCannotBeUsed)
{
    DropboxClientsManager::setChooserAnswerForTesting(QString());
    const QUrl cancelled = choose();
    EXPECT_TRUE(cancelled.isEmpty());
    const auto cancel = DropboxClientsManager::handleRedirectURL(cancelled);
    ASSERT_TRUE(cancel);
    EXPECT_TRUE(cancel->isCancel());

    // An empty return means the URL is not one for this manager. Cancelling or picking an unusable
    // folder does come back as a result.
    EXPECT_FALSE(DropboxClientsManager::handleRedirectURL(QUrl(QStringLiteral("https://example.com/oauth?code=1"))));
    EXPECT_FALSE(DropboxClientsManager::handleRedirectURL(QUrl(QStringLiteral("quendel://open"))));

    QFile file(home.path() + QStringLiteral("/not-a-folder"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // One path does not exist and the other exists but is a plain file; both must give an error
    // that names the path.
    for (const QString &path : {home.path() + QStringLiteral("/missing"), file.fileName()}) {
        SCOPED_TRACE(path.toStdString());
        const auto result = DropboxClientsManager::handleRedirectURL(QUrl::fromLocalFile(path));
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->isError());
        EXPECT_TRUE(result->errorDescription.contains(path));
    }
    EXPECT_TRUE(storedToken().isEmpty());
    EXPECT_EQ(DropboxClientsManager::authorizedClient(), nullptr);
}

TEST_F(DropboxSignInTest, TheChooserIsAWindowModalFolderDialogStartingAtTheDropboxFolder)
{
    const QString dropbox = home.path() + QStringLiteral("/Dropbox");
    ASSERT_TRUE(QDir().mkpath(dropbox));
    QWidget window;
    // findChild searches the whole tree below the window, so the dialog is found whether its
    // parent is this inner widget or the window.
    auto *controller = new QWidget(&window);
    window.show();

    QList<QUrl> answers;
    auto open = [&] {
        DropboxClientsManager::authorizeFromControllerDesktop(controller, [&](const QUrl &url) { answers << url; });
        auto *dialog = window.findChild<QFileDialog *>();
        // An ASSERT cannot be used in a lambda that returns a value, so the caller repeats the
        // check before using the pointer.
        EXPECT_NE(dialog, nullptr);
        return dialog;
    };
    QFileDialog *dialog = open();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    EXPECT_TRUE(dialog->testOption(QFileDialog::ShowDirsOnly));
    // Canonical paths are compared because the temporary home may be reached through a symbolic
    // link.
    EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(dropbox).canonicalPath());
    EXPECT_TRUE(answers.isEmpty()); // it does not block, and nothing is answered before the user is
    press(dialog, QDialogButtonBox::RejectRole);
    // The rejected dialog must be gone before open() runs again, or findChild could return the old
    // one.
    ASSERT_TRUE(waitUntil([&] { return window.findChild<QFileDialog *>() == nullptr; }));
    ASSERT_EQ(answers.size(), 1);
    EXPECT_TRUE(answers[0].isEmpty());

    const QString other = home.path() + QStringLiteral("/Nextcloud");
    ASSERT_TRUE(QDir().mkpath(other));
    dialog = open();
    ASSERT_NE(dialog, nullptr);
    // Nothing is selected in the list, so accepting takes the folder the dialog currently shows.
    dialog->setDirectory(other);
    press(dialog, QDialogButtonBox::AcceptRole);
    ASSERT_TRUE(waitUntil([&] { return answers.size() == 2; }));
    EXPECT_EQ(QDir(answers[1].toLocalFile()).canonicalPath(), QDir(other).canonicalPath());
    EXPECT_TRUE(DropboxClientsManager::handleRedirectURL(answers[1])->isSuccess());
    ASSERT_NE(DropboxClientsManager::authorizedClient(), nullptr);
}

TEST_F(DropboxSignInTest, WithoutADropboxFolderTheChooserStartsAtHome)
{
    QWidget window;
    window.show();
    DropboxClientsManager::authorizeFromControllerDesktop(&window, [](const QUrl &) {});
    auto *dialog = window.findChild<QFileDialog *>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(home.path()).canonicalPath());
    dialog->reject();
}

TEST_F(DropboxSignInTest, TokenMigrationAnswersDoNotRetryLater)
{
    bool returned = false;
    int calls = 0;
    bool seenReturned = false;
    // Both flags start as true, so a callback that failed to pass false would be noticed.
    bool retry = true;
    bool invalid = true;
    DropboxClientsManager::checkAndPerformV1TokenMigration(
        [&](bool shouldRetry, bool invalidAppKeyOrSecret) {
            ++calls;
            seenReturned = returned;
            retry = shouldRetry;
            invalid = invalidAppKeyOrSecret;
        },
        AppKey, QStringLiteral("a1s2d3f4g5h6j7k"));
    returned = true;
    ASSERT_TRUE(waitUntil([&] { return calls > 0; }));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(seenReturned);
    EXPECT_FALSE(retry);
    EXPECT_FALSE(invalid);
}

} // namespace
