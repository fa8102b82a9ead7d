/*
 * Sets up and holds the program's shared settings: data folder, data plist, file folders, Dropbox
 * change list and the services other code asks for. The constructor finds the data folder and
 * loads the plist; initialize() then makes files private, starts the log and fills in the rest, in
 * an order its steps rely on. Problems go through reportFailure, which holds alerts until
 * construction is nearly over and log lines until initialize() has started the log. m_mutex guards
 * paths and service pointers, m_failureMutex the failure records, m_dropboxListMutex the change
 * list.
 */
#include "Settings/SharedSettingController.h"

#include "Infra/QDLog.h"
#include "Settings/SettingsLog.h"

#include "platform/core/Dispatch.h"
#include "platform/core/FileModes.h"
#include "platform/core/PropertyList.h"
#include "platform/core/StandardPaths.h"
#include "platform/core/UserDefaults.h"
#include "platform/keychain/Keychain.h"
#include "platform/kvstore/KeyValueStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using platform::core::PropertyList;
using platform::core::QDError;
using platform::core::StandardPaths;
using platform::core::UserDefaults;
namespace K = QDSettingsKeys;

namespace {

// The services live at file level, so the environment can be read without constructing the
// controller, as getDefaultNameDisplayOrdering does. One mutex guards both pointers.
std::mutex g_servicesMutex;
std::shared_ptr<SettingsEnvironment> g_environment;
std::shared_ptr<SettingsContactsBridge> g_contactsBridge;

QString joinPath(const QString &folder, const QString &name)
{
    // A null folder must stay null: QDir would treat it as the current directory, and files would
    // land wherever the program was started.
    if (folder.isNull())
        return QString();
    return QDir(folder).filePath(name);
}

} // namespace

SharedSettingController &SharedSettingController::sharedSettings()
{
    // Made once, whoever asks first and from whatever thread; never released.
    static SharedSettingController *const instance = new SharedSettingController();
    return *instance;
}

void SharedSettingController::setEnvironment(std::shared_ptr<SettingsEnvironment> environment)
{
    std::lock_guard lock(g_servicesMutex);
    g_environment = std::move(environment);
}

std::shared_ptr<SettingsEnvironment> SharedSettingController::environment()
{
    std::lock_guard lock(g_servicesMutex);
    // Installing null therefore means going back to the default at the next call. The caller's
    // copy keeps the old environment alive if another is installed meanwhile.
    if (!g_environment)
        g_environment = std::make_shared<SettingsEnvironment>();
    return g_environment;
}

void SharedSettingController::setContactsBridge(std::shared_ptr<SettingsContactsBridge> bridge)
{
    std::lock_guard lock(g_servicesMutex);
    g_contactsBridge = std::move(bridge);
}

std::shared_ptr<SettingsContactsBridge> SharedSettingController::contactsBridge()
{
    std::lock_guard lock(g_servicesMutex);
    if (!g_contactsBridge)
        g_contactsBridge = std::make_shared<SettingsContactsBridge>();
    return g_contactsBridge;
}

SharedSettingController::SharedSettingController()
    : m_dictionaryQueue(platform::core::DispatchQueue::concurrent(QStringLiteral("com.quendel.dictionaryQueue"))),
      m_imageCacheQueue(platform::core::DispatchQueue::concurrent(QStringLiteral("com.quendel.imageQueue"))),
      m_referenceFileQueue(platform::core::DispatchQueue::serial(QStringLiteral("com.quendel.contactsFileQueue")))
{
    // This system has no shared application-group container; the data folder is the only home.
    settingsLog(QStringLiteral("containerURL = nil"));

    // The user may keep the store shared with the other computers in a folder that a sync service mirrors.
    const QString sharedFolder = UserDefaults::standardUserDefaults()->stringForKey(K::SharedStoreFolderDefaultsKey);
    if (!sharedFolder.isEmpty())
        platform::kvstore::KeyValueStore::setDefaultFolder(sharedFolder);

    // Fetched before m_mutex is taken, because a missing folder goes through reportFailure and so
    // into alert code, which should not run under that lock.
    const QUrl folder = applicationSupportDirectoryURL();
    {
        std::lock_guard lock(m_mutex);
        m_applicationSupportPath = folder.isEmpty() ? QString() : folder.toLocalFile();
    }
    // Needs m_applicationSupportPath, since dataFilePath builds on it. Without a data folder the
    // path is null and the plist values start empty.
    loadDataPlist();
    setPlistFilePath(dataFilePath(K::DataPlistFileName));

    // An alert shown from inside the constructor could lead to code that calls sharedSettings()
    // while its static is still being initialised. Alerts raised so far were therefore only
    // collected; from here on reportFailure shows them directly, and the collected ones are posted
    // to the main thread.
    bool held = false;
    {
        std::lock_guard lock(m_failureMutex);
        m_alertsHeld = false;
        held = !m_heldAlerts.isEmpty();
    }
    if (held)
        platform::core::dispatchAsyncMain([this] { showHeldAlerts(); });
}

// The link-file queue is serial, so an empty job passed to sync runs only after the writes queued
// before it; when it returns, none of those still uses this object.
SharedSettingController::~SharedSettingController()
{
    // A queued write of the link files reads this controller.
    m_referenceFileQueue->sync([] {});
    m_storeObservers.clear();
    m_observers.clear();
}

// Ends in one of three ways: the values that were read, an empty set with the first-run flag when
// there is no file, or an empty set after a file that exists could not be used. The flag is not
// set in the last case, because a damaged file is no sign of a new installation.
void SharedSettingController::loadDataPlist()
{
    // A bundled default is copied into place first, so a file still not found below means that
    // there was none to copy or that copying failed.
    const QString path = dataFilePathWithTransfer(K::DataPlistFileName);
    if (path.isNull()) {
        dataPlistValues().replace({});
        return;
    }
    QDError error;
    const std::optional<QVariantMap> values = PropertyList::readDictionaryFile(path, &error);
    if (values) {
        dataPlistValues().replace(*values);
        return;
    }
    dataPlistValues().replace({});
    if (error.code() == PropertyList::FileNotFoundError) {
        // No settings yet: this is the first run of an installation. The launch clears what an earlier
        // installation may have left outside the data folder, then turns the flag off.
        dataPlistValues().setValue(K::FirstTimeDownloadKey, true);
        return;
    }
    keepUnreadableFile(path, error, QStringLiteral("data-plist-read"), QStringLiteral("Settings Could Not Be Read"),
                       QStringLiteral("data-plist-blocked"), QStringLiteral("the default settings are used"));
}

// Returns true only when the unusable file was moved out of the way, so that a new one may be
// written at the path. On false, blockedKind has been recorded and isBlocked answers true for it;
// code that saves the file has to ask first, or it would overwrite settings that may still be
// intact.
bool SharedSettingController::keepUnreadableFile(const QString &path, const QDError &error, const QString &kind,
                                                 const QString &title, const QString &blockedKind,
                                                 const QString &consequence)
{
    // Puts the mark straight into the set reportFailure uses for its kinds, so it causes no log
    // line or alert of its own. Calling clearFailure with blockedKind would lift the block.
    auto block = [&] {
        std::lock_guard lock(m_failureMutex);
        m_reportedFailures.insert(blockedKind);
    };
    // A file we may not open is intact as far as we know: moving it would take the user's settings away for
    // a fault of its permissions. It stays, and nothing is written over it until it can be read again.
    if (error.code() == PropertyList::FileReadError) {
        // Recorded before the report, so isBlocked already answers true while the alert is on
        // screen.
        block();
        reportFailure(kind, title, path,
                      QDError::withDescription(
                          error.domain(), error.code(),
                          QStringLiteral("%1 The file was left where it is; until it can be read, %2 and changes "
                                         "are not saved to it.")
                              .arg(error.localizedDescription(), consequence)));
        return false;
    }
    // Never write over a file we could not understand: keep it aside and start from the defaults.
    const QString aside = path + QStringLiteral(".damaged-") +
                          QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    // Copy and remove count only together: if the copy works but the original cannot be removed,
    // the path is still occupied and the code below blocks writing.
    if (QFile::rename(path, aside) || (QFile::copy(path, aside) && QFile::remove(path))) {
        QDError reported = QDError::withDescription(
            error.domain(), error.code(),
            QStringLiteral("%1 The file was kept as %2 and %3.").arg(error.localizedDescription(), aside, consequence));
        // reportFailure looks for this key and then leaves out the sentence saying that settings
        // cannot be kept.
        reported.setUserInfoValue(QStringLiteral("KeptAsidePath"), aside);
        reportFailure(kind, title, path, reported);
        return true;
    }
    block();
    reportFailure(kind, title, path,
                  QDError::withDescription(error.domain(), error.code(),
                                           QStringLiteral("%1 The file could not be kept aside either, so it is left "
                                                          "where it is and changes are not saved to it in this "
                                                          "session.")
                                               .arg(error.localizedDescription())));
    return false;
}

bool SharedSettingController::isBlocked(const QString &blockedKind) const
{
    std::lock_guard lock(m_failureMutex);
    return m_reportedFailures.contains(blockedKind);
}

// Runs its steps once; later calls return at once. An environment or contacts bridge meant to be
// used here has to be installed beforehand, as the contact store is made a single time below.
void SharedSettingController::initialize()
{
    if (m_initialized)
        return;
    m_initialized = true;

    // Comes before the logger so that files the logger creates are already owner-only. Its own
    // messages go to m_unloggedFailures, which is written out just below and only once, so moving
    // this call after that block would lose them.
    makeFilesPrivate();
    initDDLogger();
    {
        // What went wrong before the log existed (reading the data plist) is written now.
        QStringList lines;
        {
            // The flag and the list change under one lock. A failure reported at the same moment
            // either gets into the list before it is taken or sees the flag and logs itself; none
            // falls between. The lines are written after the lock is released.
            std::lock_guard lock(m_failureMutex);
            m_failuresReachLog = true;
            lines = std::exchange(m_unloggedFailures, {});
        }
        for (const QString &line : std::as_const(lines))
            QDLogError(line);
    }
    // The constructor may also have posted this call. Whichever runs first empties the list, so no
    // alert appears twice.
    showHeldAlerts();
    initializeCaches();
    initAttachmentsDirectory();
    if (!platform::core::StandardPaths::isUITest())
        observeSharedStoreFile();
    addValuesToPlist();
    if (!platform::core::StandardPaths::isUITest())
        initKVStore();
    // Taken after the steps above, so whatever they put into the data plist is in the registered
    // defaults too. Registered defaults are a snapshot: later plist changes do not reach them by
    // themselves.
    UserDefaults::standardUserDefaults()->registerDefaults(dataPlistValues().snapshot());
    initReachability();
    contactsBridge()->initDeDupeMatchingIDs();
    {
        // Made before m_mutex is taken, so bridge code that calls this object's getters cannot
        // block on the lock.
        std::shared_ptr<QObject> store = contactsBridge()->makeContactStore();
        std::lock_guard lock(m_mutex);
        m_globalContactStore = std::move(store);
    }
    initializeDevicesList();
    setContactsHashValuesCache({});
}

void SharedSettingController::makeFilesPrivate()
{
    // The journal, the settings and the secrets are the user's alone: whatever made them readable to others
    // (an older version, a copy, a restore), they are owner-only from this launch on, and so is all this
    // process creates.
    platform::core::FileModes::createPrivateFiles();
    // An empty keychain goes aside before anything reads it, so this computer's identity can be kept in a
    // new one; the passcode check at launch tells the user.
    if (const QString aside = platform::keychain::Keychain().setAsideIfEmpty(); !aside.isNull()) {
        // Kept for takeKeychainKeptAside, and the line is appended directly instead of through
        // reportFailure, which would raise an alert here as well.
        std::lock_guard lock(m_failureMutex);
        m_keychainKeptAside = aside;
        m_unloggedFailures.append(QStringLiteral("🚨🚨 SharedSettings: the keychain was empty and was kept as %1 🚨🚨")
                                      .arg(aside));
    }
    const QString settingsFolder = QFileInfo(platform::keychain::Keychain::defaultFilePath()).absolutePath();
    const QString userDefaultsFolder = QFileInfo(UserDefaults::standardFilePath()).absolutePath();
    QStringList folders{applicationSupportPath(), settingsFolder};
    // When both files share a folder, walking its tree once is enough.
    if (userDefaultsFolder != settingsFolder)
        folders << userDefaultsFolder;
    for (const QString &folder : std::as_const(folders)) {
        QDError error;
        // A failure is noted and the loop goes on, so one folder that cannot be changed does not
        // leave the others readable.
        if (!platform::core::FileModes::makeTreePrivate(folder, &error)) {
            std::lock_guard lock(m_failureMutex);
            m_unloggedFailures.append(QStringLiteral("🚨🚨 SharedSettings: %1 🚨🚨").arg(error.localizedDescription()));
        }
    }
}

// Hands the path over once: the exchange clears it, so a second call gets null and the user is not
// told again.
QString SharedSettingController::takeKeychainKeptAside()
{
    std::lock_guard lock(m_failureMutex);
    return std::exchange(m_keychainKeptAside, QString());
}

bool SharedSettingController::isUITestingEnabled() const
{
    return platform::core::StandardPaths::isUITest();
}

// Although const, this updates the failure records: a missing folder is reported once, and a later
// success clears that, so a new failure is reported again.
QUrl SharedSettingController::applicationSupportDirectoryURL() const
{
    QDError error;
    const QString folder = StandardPaths::dataFolder(&error);
    if (folder.isNull()) {
        reportFailure(QStringLiteral("data-folder"), QStringLiteral("Data Folder Unavailable"),
                      StandardPaths::dataFolderPath(), error);
        return QUrl();
    }
    clearFailure(QStringLiteral("data-folder"));
    return QUrl::fromLocalFile(folder);
}

QString SharedSettingController::applicationSupportPath() const
{
    std::lock_guard lock(m_mutex);
    return m_applicationSupportPath;
}

QString SharedSettingController::dataFilePath(const QString &fileName) const
{
    return joinPath(applicationSupportPath(), fileName);
}

// Returns the path whether or not a file is there afterwards, so callers must handle a missing
// file. An existing file is left untouched; otherwise the kit's resource is tried first, then the
// application's, and the first copy that works ends the search.
QString SharedSettingController::dataFilePathWithTransfer(const QString &fileName) const
{
    const QString path = dataFilePath(fileName);
    if (path.isNull() || QFileInfo::exists(path))
        return path;
    // Default files ship as resources of the kit, else of the application.
    QString copyError;
    bool copied = false;
    for (const QString &source :
         {QStringLiteral(":/QuendelKit/Resources/") + fileName, QStringLiteral(":/Resources/") + fileName}) {
        if (!QFileInfo::exists(source))
            continue;
        QFile file(source);
        if (file.copy(path)) {
            // Resources are read-only; the copy is the user's own file.
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            copied = true;
            break;
        }
        copyError = file.errorString();
    }
    if (!copied) {
        settingsLog(QStringLiteral("SharedSettings dataFilePathWithTransfer: failed to COPY file - %1").arg(fileName));
        // Empty when neither resource exists, so the log tells a file without a default from a
        // copy that failed.
        if (!copyError.isEmpty())
            settingsLog(QStringLiteral("SharedSettings dataFilePathWithTransfer: error - %1").arg(copyError));
    }
    return path;
}

QString SharedSettingController::temporaryFilePath(const QString &fileName) const
{
    return joinPath(StandardPaths::cachesPath(), fileName);
}

QString SharedSettingController::pathForAttachmentWithName(const QString &name) const
{
    const QUrl folder = localFileAttachmentsDirectoryURL();
    return folder.isEmpty() ? QString() : joinPath(folder.toLocalFile(), name);
}

QString SharedSettingController::pathForPersonReferenceWithName(const QString &name) const
{
    // An empty name would otherwise give the path of the folder itself, and the caller would take
    // a directory for a picture.
    if (name.isEmpty())
        return QString();
    const QUrl folder = localPersonImagesDirectoryURL();
    return folder.isEmpty() ? QString() : joinPath(folder.toLocalFile(), name);
}

QString SharedSettingController::cloudBasePath() const
{
    const QVariant stored = dataPlistValues().value(QStringLiteral("iCloudStorageURL"));
    QString text = stored.typeId() == QMetaType::QUrl ? stored.toUrl().toString() : stored.toString();
    if (!text.isEmpty()) {
        const QUrl url(text);
        return url.isLocalFile() ? url.toLocalFile() : text;
    }
    return environment()->ubiquityContainerPath(K::UbiquityContainerIdentifier);
}

QUrl SharedSettingController::urlForCloudAttachmentWithName(const QString &name) const
{
    const QString base = cloudBasePath();
    if (base.isEmpty())
        return QUrl();
    return QUrl::fromLocalFile(QDir(joinPath(base, K::FileAttachmentsCloudFolder)).filePath(name));
}

QUrl SharedSettingController::urlForCloudPersonImageReferenceWithName(const QString &name) const
{
    const QString base = cloudBasePath();
    if (base.isEmpty())
        return QUrl();
    const QString folder = joinPath(base, K::PersonImageReferencesCloudFolder);
    // Unlike pathForPersonReferenceWithName, an empty name is allowed here and asks for the folder
    // of all the pictures.
    return QUrl::fromLocalFile(name.isEmpty() ? folder : QDir(folder).filePath(name));
}

// Index 0 is the attachments folder and index 1 the pictures folder. UI tests get folders of their
// own, which keeps their files apart from the user's. Without a data folder both URLs stay empty,
// and the path functions then return null. A folder that cannot be created is logged, but its URL
// is stored all the same.
void SharedSettingController::initAttachmentsDirectory()
{
    const bool testing = isUITestingEnabled();
    const QString base = applicationSupportPath();
    QUrl urls[2];
    const QString names[2] = {testing ? K::FileAttachmentsTestingFolder : K::FileAttachmentsFolder,
                              testing ? K::PersonImageReferencesTestingFolder : K::PersonImageReferencesFolder};
    for (int i = 0; i < 2; ++i) {
        if (base.isNull())
            continue;
        const QString path = joinPath(base, names[i]);
        if (!QFileInfo(path).isDir()) {
            settingsLog(QStringLiteral("Local Attachments directory Does not exist"));
            QDError error;
            if (!StandardPaths::createFolder(path, &error))
                settingsLog(error.localizedDescription());
        }
        urls[i] = QUrl::fromLocalFile(path);
    }
    std::lock_guard lock(m_mutex);
    m_localFileAttachmentsDirectoryURL = urls[0];
    m_localPersonImagesDirectoryURL = urls[1];
}

// Replaces both folders at once, so an empty argument does not mean unchanged: it clears that URL,
// and paths asked for in that folder become null. Folders are created before the lock is taken,
// which keeps disk work out of it.
void SharedSettingController::useFileFolders(const QString &attachments, const QString &pictures)
{
    for (const QString &folder : {attachments, pictures}) {
        QDError error;
        if (!folder.isEmpty() && !QFileInfo(folder).isDir() && !StandardPaths::createFolder(folder, &error))
            settingsLog(error.localizedDescription());
    }
    std::lock_guard lock(m_mutex);
    m_localFileAttachmentsDirectoryURL = attachments.isEmpty() ? QUrl() : QUrl::fromLocalFile(attachments);
    m_localPersonImagesDirectoryURL = pictures.isEmpty() ? QUrl() : QUrl::fromLocalFile(pictures);
}

void SharedSettingController::createDirectoryAtURL(const QUrl &url) const
{
    const QString path = url.toLocalFile();
    // A URL that is not a local file gives an empty path and is ignored.
    if (path.isEmpty() || QFileInfo::exists(path))
        return;
    settingsLog(QStringLiteral("DIRECTORY DOESN'T EXIST  ... CREATE IT = %1").arg(path));
    QDError error;
    if (!StandardPaths::createFolder(path, &error))
        settingsLog(QStringLiteral("error creating directory ... %1").arg(error.toString()));
}

// The path is settled at the first call and a null one stays null for the life of the object. A
// missing file is created as an empty dictionary, because changeDropboxList refuses to work
// without one. call_once finishes before any caller returns, so the path is read without a lock.
QString SharedSettingController::dropboxFile()
{
    std::call_once(m_dropboxOnce, [this] {
        m_dropboxFile = dataFilePath(K::DropboxFileName);
        if (!m_dropboxFile.isNull() && !QFileInfo::exists(m_dropboxFile)) {
            QDError error;
            if (!PropertyList::writeFile(QVariantMap(), m_dropboxFile, &error))
                settingsLog(error.toString());
        }
    });
    return m_dropboxFile;
}

// Makes the given files the only pending change: they become the new files, while the deleted and
// renamed lists are emptied. A picture move running in this process keeps its own changes, so the
// call then does nothing.
void SharedSettingController::cleanupFileAttachmentsFileWithFilesToLoad(const QStringList &files)
{
    settingsLog(QStringLiteral("calling cleanupFileAttachmentsFileWithLoadFiles"));
    if (UserDefaults::standardUserDefaults()->integerForKey(QStringLiteral("PersonImageMigrationStarted")) == 1) {
        if (m_pictureMoveRunning) {
            settingsLog(QStringLiteral("** IGNORE - migrating to new PersonImages ***"));
            return;
        }
        // Left by a move that a stopped program never finished: kept, the pending changes of a journal a fetch
        // replaced would reach Dropbox at the next save, deleting files other computers' data names.
        settingsLog(QStringLiteral("a picture move was cut short earlier: the Dropbox change list is reset all the same"));
    }
    const QString path = dropboxFile();
    if (path.isNull())
        return;
    std::lock_guard lock(m_dropboxListMutex);
    // Other keys of a readable list are kept. A missing or unreadable one starts as an empty map,
    // since the three lists are replaced anyway.
    QVariantMap list = PropertyList::readDictionaryFile(path).value_or(QVariantMap());
    list.insert(QStringLiteral("NewFilesKey"), QVariantList(files.cbegin(), files.cend()));
    list.insert(QStringLiteral("DeletedFilesKey"), QVariantList());
    list.insert(QStringLiteral("RenamedFilesKey"), QVariantList());
    QDError error;
    if (!PropertyList::writeFile(list, path, &error))
        settingsLog(error.toString());
    settingsLog(QStringLiteral("finished calling cleanupFileAttachmentsFileWithLoadFiles"));
}

// Reads the list, lets the callback edit it and writes it back, all under one lock, so two changes
// cannot overwrite each other. The callback returns false to leave the file alone, and must not
// call this function or the cleanup itself, as the lock is held. True means the change was saved;
// an unreadable list is never replaced here.
bool SharedSettingController::changeDropboxList(const std::function<bool(QVariantMap &)> &change)
{
    const QString path = dropboxFile();
    if (path.isNull() || !QFileInfo::exists(path))
        return false;
    std::lock_guard lock(m_dropboxListMutex);
    QDError error;
    std::optional<QVariantMap> list = PropertyList::readDictionaryFile(path, &error);
    if (!list) {
        settingsLog(QStringLiteral("Dropbox change list cannot be read, left as it is: %1").arg(error.toString()));
        return false;
    }
    if (!change(*list))
        return false;
    if (!PropertyList::writeFile(*list, path, &error)) {
        settingsLog(error.toString());
        return false;
    }
    return true;
}

QUrl SharedSettingController::localFileAttachmentsDirectoryURL() const
{
    std::lock_guard lock(m_mutex);
    return m_localFileAttachmentsDirectoryURL;
}

QUrl SharedSettingController::localPersonImagesDirectoryURL() const
{
    std::lock_guard lock(m_mutex);
    return m_localPersonImagesDirectoryURL;
}

// The shared_ptr getters from here on return a copy made under the lock, so the object outlives a
// replacement for as long as the caller holds it.
std::shared_ptr<SharedSettingsDelegate> SharedSettingController::sharedSettingsDelegate() const
{
    std::lock_guard lock(m_mutex);
    return m_delegate;
}

void SharedSettingController::setSharedSettingsDelegate(std::shared_ptr<SharedSettingsDelegate> delegate)
{
    std::lock_guard lock(m_mutex);
    m_delegate = std::move(delegate);
}

std::shared_ptr<QDReachability> SharedSettingController::reachabilityStatus() const
{
    std::lock_guard lock(m_mutex);
    return m_reachabilityStatus;
}

void SharedSettingController::setReachabilityStatus(std::shared_ptr<QDReachability> reachability)
{
    std::lock_guard lock(m_mutex);
    m_reachabilityStatus = std::move(reachability);
}

std::shared_ptr<QObject> SharedSettingController::globalContactStore() const
{
    std::lock_guard lock(m_mutex);
    return m_globalContactStore;
}

std::shared_ptr<QDFileLogger> SharedSettingController::qdFileLogger() const
{
    std::lock_guard lock(m_mutex);
    return m_qdFileLogger;
}

std::shared_ptr<QDFileLogger> SharedSettingController::incomingLogger() const
{
    std::lock_guard lock(m_mutex);
    return m_incomingLogger;
}

std::shared_ptr<platform::kvstore::KeyValueStore> SharedSettingController::keyValueStore() const
{
    return platform::kvstore::KeyValueStore::defaultStore();
}

// Each kind is reported once until clearFailure removes it, so a fault met on every save does not
// bring an alert each time. The log line waits if the log is not up yet, and the alert waits while
// the constructor runs. May be called from other threads.
void SharedSettingController::reportFailure(const QString &kind, const QString &title, const QString &path,
                                            const QDError &error) const
{
    {
        std::lock_guard lock(m_failureMutex);
        if (m_reportedFailures.contains(kind))
            return;
        m_reportedFailures.insert(kind);
    }
    const QString reason = error.isNull() ? QStringLiteral("unknown reason") : error.localizedDescription();
    const QString logLine = QStringLiteral("🚨🚨 SharedSettings: %1: %2: %3 🚨🚨").arg(title, path, reason);
    bool logNow = false;
    {
        // Testing the flag and appending under the same lock matches initialize(), which sets the
        // flag and takes the list together.
        std::lock_guard lock(m_failureMutex);
        logNow = m_failuresReachLog;
        if (!logNow)
            m_unloggedFailures.append(logLine);
    }
    if (logNow)
        QDLogError(logLine);
    // A file kept aside leaves the way clear for new settings; only then is there nothing left to fix.
    const bool keptAside = error.userInfo().contains(QStringLiteral("KeptAsidePath"));
    const QString message =
        QStringLiteral("%1\n\n%2").arg(path.isEmpty() ? QStringLiteral("(no path)") : path, reason) +
        (keptAside ? QString() : QStringLiteral("\n\nQuendel cannot keep your settings until this is fixed."));
    auto alert = QDAlertDisplay::sharedAlert();
    alert->showCoreDataError(title + QStringLiteral(": ") + path, error);
    {
        // The lock is let go before the alert is shown, because code running during a modal alert
        // may report another failure and need it.
        std::lock_guard lock(m_failureMutex);
        if (m_alertsHeld) {
            m_heldAlerts.append({title, message});
            return;
        }
    }
    // Alerts belong to the main thread. Elsewhere the call is posted without waiting, and the
    // lambda holds its own copies of the service and texts, which outlive this function.
    if (platform::core::isMainThread())
        alert->showAlertWithTitle(title, message);
    else
        platform::core::dispatchAsyncMain([alert, title, message] { alert->showAlertWithTitle(title, message); });
}

void SharedSettingController::showHeldAlerts() const
{
    QList<std::pair<QString, QString>> held;
    {
        std::lock_guard lock(m_failureMutex);
        // Taking the whole list at once leaves it empty for the next caller and lets the alerts be
        // shown without the lock.
        held = std::exchange(m_heldAlerts, {});
    }
    auto alert = QDAlertDisplay::sharedAlert();
    for (const auto &[title, message] : std::as_const(held)) {
        if (platform::core::isMainThread())
            alert->showAlertWithTitle(title, message);
        else
            platform::core::dispatchAsyncMain([alert, title, message] { alert->showAlertWithTitle(title, message); });
    }
}

// Lets the kind be reported again; called when the operation has succeeded, as in
// applicationSupportDirectoryURL.
void SharedSettingController::clearFailure(const QString &kind) const
{
    std::lock_guard lock(m_failureMutex);
    m_reportedFailures.remove(kind);
}
