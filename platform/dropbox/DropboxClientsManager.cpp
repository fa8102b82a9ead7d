/*
 * Signs in to Dropbox by letting the user choose a local folder and remembering that folder in the
 * keychain under the app key. authorizeFromControllerDesktop passes the choice as a URL to the
 * caller's callback; such a URL given to handleRedirectURL is checked and stored, and
 * authorizedClient later reads the folder back and hands out a client for it.
 * setupWithAppKeyDesktop has to come first, since no folder is stored or looked up before it. The
 * app key, the test answer and the cached clients share one static SignIn.
 */
#include "platform/dropbox/DropboxClient.h"

#include "platform/keychain/Keychain.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMetaObject>
#include <QStandardPaths>

#include <map>

#include <unistd.h>

namespace platform::dropbox {

namespace {

const QString KeychainService = QStringLiteral("Quendel Dropbox");

QString tr(const char *text)
{
    return QCoreApplication::translate("DropboxClientsManager", text);
}

// Sign-in happens on the main thread; these belong to it.
struct SignIn
{
    // Also the account name of the keychain item, so each app key has its own remembered folder.
    QString appKey;
    bool setUp = false;
    std::optional<QString> chooserAnswer; // set by a test; empty = Cancel
    // Keyed by folder path, so repeated calls for one folder share a client.
    std::map<QString, std::shared_ptr<DropboxClient>> clients;
};

SignIn &signIn()
{
    static SignIn state;
    return state;
}

// Runs fn later on the calling thread (through an object that lives there until fn has run).
void later(std::function<void()> fn)
{
    auto *receiver = new QObject;
    QMetaObject::invokeMethod(
        receiver,
        [receiver, fn = std::move(fn)] {
            // Deletion waits for the event loop, so the receiver is still alive while fn runs.
            receiver->deleteLater();
            fn();
        },
        Qt::QueuedConnection);
}

// Gives nothing when not set up, when the keychain lookup fails for whatever reason, and when the
// stored path is empty; callers cannot tell these apart.
std::optional<QString> storedFolder()
{
    const SignIn &state = signIn();
    if (!state.setUp)
        return std::nullopt;
    platform::keychain::Keychain keychain;
    platform::keychain::Item item;
    if (keychain.find(KeychainService, state.appKey, &item) != platform::keychain::Success)
        return std::nullopt;
    const QString folder = QString::fromUtf8(item.data);
    if (folder.isEmpty())
        return std::nullopt;
    return folder;
}

DropboxClientsManager::AuthResult authError(const QString &description)
{
    DropboxClientsManager::AuthResult result;
    result.state = DropboxClientsManager::AuthResult::State::Error;
    result.errorDescription = description;
    return result;
}

} // namespace

void DropboxClientsManager::setupWithAppKeyDesktop(const QString &appKey)
{
    SignIn &state = signIn();
    // Clients made under another key are dropped; setting the same key again keeps them.
    if (state.appKey != appKey)
        state.clients.clear();
    state.appKey = appKey;
    state.setUp = true;
}

bool DropboxClientsManager::isSetUp()
{
    return signIn().setUp;
}

void DropboxClientsManager::authorizeFromControllerDesktop(QWidget *controller,
                                                           const std::function<void(const QUrl &)> &openURL)
{
    const SignIn &state = signIn();
    if (state.chooserAnswer) {
        const QString answer = *state.chooserAnswer;
        // Posted rather than called, so openURL runs after this method has returned, as it does
        // with the real dialog. An empty answer becomes an empty URL, which handleRedirectURL
        // reads as Cancel.
        later([openURL, answer] { openURL(answer.isEmpty() ? QUrl() : QUrl::fromLocalFile(answer)); });
        return;
    }
    QString start = QDir::homePath() + QStringLiteral("/Dropbox");
    if (!QFileInfo(start).isDir())
        start = QDir::homePath();
    auto *dialog = new QFileDialog(controller ? controller->window() : nullptr, tr("Choose the Dropbox folder"), start);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // finished comes for accepting and for closing alike, so the caller hears back in both cases,
    // with an empty URL when nothing was chosen.
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, openURL](int result) {
        const QStringList chosen = dialog->selectedFiles();
        if (result == QDialog::Accepted && !chosen.isEmpty() && !chosen.first().isEmpty())
            openURL(QUrl::fromLocalFile(chosen.first()));
        else
            openURL(QUrl());
    });
    dialog->open();
}

// Returns nullopt for a URL that is not a local file, meaning it is no sign-in answer; otherwise
// Cancel, Error or Success. Success is given only once the folder is in the keychain.
std::optional<DropboxClientsManager::AuthResult> DropboxClientsManager::handleRedirectURL(const QUrl &url)
{
    if (url.isEmpty()) {
        AuthResult result;
        result.state = AuthResult::State::Cancel;
        return result;
    }
    if (!url.isLocalFile())
        return std::nullopt;
    const SignIn &state = signIn();
    if (!state.setUp)
        return authError(tr("Dropbox is not set up."));
    // The path is the key of the client cache too, so it is normalized first:
    // "/home/a/Dropbox/../Box/" is stored as "/home/a/Box".
    const QString folder = QDir::cleanPath(QFileInfo(url.toLocalFile()).absoluteFilePath());
    const QFileInfo info(folder);
    // A directory needs the execute permission as well, or the files in it cannot be reached.
    if (!info.isDir() || ::access(QFile::encodeName(folder).constData(), R_OK | W_OK | X_OK) != 0)
        return authError(tr("The folder \"%1\" does not exist or cannot be written.").arg(folder));
    platform::keychain::Item item;
    item.service = KeychainService;
    item.account = state.appKey;
    item.data = folder.toUtf8();
    platform::keychain::Keychain keychain;
    const auto status = keychain.save(item);
    if (status != platform::keychain::Success) {
        const QString message = platform::keychain::statusMessage(status);
        return authError(message.isEmpty() ? tr("The Dropbox folder could not be remembered.") : message);
    }
    AuthResult result;
    result.state = AuthResult::State::Success;
    return result;
}

std::shared_ptr<DropboxClient> DropboxClientsManager::authorizedClient()
{
    const auto folder = storedFolder();
    if (!folder)
        return nullptr;
    auto &clients = signIn().clients;
    // For a new folder operator[] inserts an empty pointer, which is filled through the reference.
    auto &client = clients[*folder];
    if (!client)
        client = std::make_shared<DropboxClient>(*folder);
    return client;
}

// Forgets the cached clients and the stored folder. A client someone still holds lives on through
// its shared_ptr.
void DropboxClientsManager::unlinkAndResetClients()
{
    SignIn &state = signIn();
    state.clients.clear();
    if (!state.setUp)
        return;
    platform::keychain::Keychain keychain;
    keychain.remove(KeychainService, state.appKey);
}

// Nothing is migrated: the completion is told, on a later turn of the event loop, that there is no
// retry and no invalid key.
void DropboxClientsManager::checkAndPerformV1TokenMigration(
    const std::function<void(bool shouldRetry, bool invalidAppKeyOrSecret)> &completion, const QString &appKey,
    const QString &appSecret)
{
    Q_UNUSED(appKey)
    Q_UNUSED(appSecret)
    later([completion] {
        if (completion)
            completion(false, false);
    });
}

// nullopt brings the real dialog back; an empty string still counts as an answer.
void DropboxClientsManager::setChooserAnswerForTesting(std::optional<QString> folder)
{
    signIn().chooserAnswer = std::move(folder);
}

} // namespace platform::dropbox
