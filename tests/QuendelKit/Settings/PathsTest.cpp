/*
 * Checks where the settings controller puts things: attachment and picture folders, their cloud
 * counterparts, the Dropbox list file, the shared store's file and the owner-only modes set at
 * launch. Expected paths are built from the fixture's private home and compared with what the
 * controller returns or creates on disk. What steers the paths, such as isUITest, the container or
 * a defaults key, is set before the call that depends on it. Two tests call in from several
 * threads at once to check that the first use happens just once.
 */
#include "SettingsFixture.h"

#include "platform/core/FileModes.h"

#include <QFile>
#include <thread>

#include <sys/stat.h>

using namespace settings_test;
using platform::core::PropertyList;

TEST_F(SettingsTest, FoldersAndPathHelpers)
{
    for (bool uiTest : {false, true}) {
        SCOPED_TRACE(uiTest ? "under UI test" : "normal");
        // The first pass must leave no folders behind, or the isDir() checks of the second could
        // pass on old ones.
        TearDown();
        SetUp();
        if (uiTest)
            qputenv("isUITest", "anything");
        SharedSettingController settings;
        EXPECT_EQ(settings.isUITestingEnabled(), uiTest);
        settings.initAttachmentsDirectory();
        // Under a UI test only the two subfolders change name, so test pictures and attachments
        // stay apart from the normal ones inside the same data folder.
        const QString attachments = dataFolder() + (uiTest ? "/FileAttachmentsTesting" : "/FileAttachments");
        const QString pictures = dataFolder() + (uiTest ? "/PersonImageReferencesTesting" : "/PersonImageReferences");
        EXPECT_EQ(settings.applicationSupportPath(), dataFolder()) << "the data folder is the same under UI test";
        EXPECT_TRUE(QFileInfo(attachments).isDir());
        EXPECT_TRUE(QFileInfo(pictures).isDir());
        EXPECT_EQ(settings.localFileAttachmentsDirectoryURL(), QUrl::fromLocalFile(attachments));
        EXPECT_EQ(settings.localPersonImagesDirectoryURL(), QUrl::fromLocalFile(pictures));
        EXPECT_EQ(settings.pathForAttachmentWithName("a.pdf"), attachments + "/a.pdf");
        EXPECT_EQ(settings.pathForPersonReferenceWithName("p.jpg"), pictures + "/p.jpg");
        // An empty or null name gives a null string and not the bare folder path, so a caller can
        // tell that there is no picture file.
        EXPECT_TRUE(settings.pathForPersonReferenceWithName("").isNull());
        EXPECT_TRUE(settings.pathForPersonReferenceWithName(QString()).isNull());
        EXPECT_EQ(settings.dataFilePath("Quendel.sqlite"), dataFolder() + "/Quendel.sqlite");
        EXPECT_EQ(settings.temporaryFilePath("Quendel"), home->cacheHome() + "/Quendel");
    }
}

TEST_F(SettingsTest, CloudFoldersComeFromTheStoredURLElseTheContainer)
{
    SharedSettingController settings;
    // The three sources are tried in turn: first with nothing set, which gives an empty URL, then
    // with a container, then with a stored folder as well.
    EXPECT_TRUE(settings.urlForCloudAttachmentWithName("a").isEmpty()) << "neither a stored folder nor a container";
    EXPECT_TRUE(settings.urlForCloudPersonImageReferenceWithName("").isEmpty());

    env->container = home->path() + "/Container";
    // Here an empty name gives the folder itself, unlike pathForPersonReferenceWithName(), which
    // returns null for it.
    EXPECT_EQ(settings.urlForCloudPersonImageReferenceWithName(""),
              QUrl::fromLocalFile(env->container + "/PersonImageReferencesCloud"));
    // The container is still set at this point, so the /mnt/cloud results show that the stored URL
    // takes precedence.
    dataPlistValues().setValue("iCloudStorageURL", QUrl::fromLocalFile("/mnt/cloud").toString());
    EXPECT_EQ(settings.urlForCloudAttachmentWithName("a.pdf"),
              QUrl::fromLocalFile("/mnt/cloud/FileAttachmentsCloud/a.pdf"));
    EXPECT_EQ(settings.urlForCloudPersonImageReferenceWithName("g.jpg"),
              QUrl::fromLocalFile("/mnt/cloud/PersonImageReferencesCloud/g.jpg"));
}

TEST_F(SettingsTest, DropboxListIsMadeOnceAndResetOnRequest)
{
    SharedSettingController settings;
    const QString expected = dataFolder() + "/FileAttachmentsDropBox.plist";
    std::vector<std::thread> callers;
    QStringList seen[4];
    // Each thread writes only to its own slot of seen, so the test needs no lock; the slots are
    // read after the joins.
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&, i] { seen[i] << settings.dropboxFile(); });
    for (auto &t : callers)
        t.join();
    for (const QStringList &s : seen)
        EXPECT_EQ(s, QStringList{expected});
    EXPECT_EQ(PropertyList::readDictionaryFile(expected), std::optional<QVariantMap>(QVariantMap()));

    // RenamedFilesKey is left out on purpose: the cleanup must add it as an empty list, replace
    // the new files, empty the deleted ones and leave the errors {"z": 2} as they were.
    PropertyList::writeFile(QVariantMap{{"NewFilesKey", QVariantList{"x"}},
                                        {"DeletedFilesKey", QVariantList{"y"}},
                                        {"FilesWithErrorKey", QVariantMap{{"z", 2}}}},
                            expected);
    settings.cleanupFileAttachmentsFileWithFilesToLoad({"/a/b.pdf", "c.jpg"});
    QVariantMap list = PropertyList::readDictionaryFile(expected).value_or(QVariantMap());
    EXPECT_EQ(list.value("NewFilesKey").toList(), (QVariantList{"/a/b.pdf", "c.jpg"}));
    EXPECT_EQ(list.value("DeletedFilesKey").toList(), QVariantList());
    EXPECT_EQ(list.value("RenamedFilesKey").toList(), QVariantList());
    EXPECT_EQ(list.value("FilesWithErrorKey").toMap(), (QVariantMap{{"z", 2}}));

    // While this process moves the pictures the list stays as it is.
    defaults()->setInteger(1, "PersonImageMigrationStarted");
    // The list still names two files, so a cleanup with an empty argument would visibly clear it
    // if the running move did not hold it back.
    settings.setPictureMoveRunning(true);
    settings.cleanupFileAttachmentsFileWithFilesToLoad({});
    EXPECT_EQ(PropertyList::readDictionaryFile(expected).value_or(QVariantMap()), list);
    // The setting left at 1 by a program stopped in the middle of a move holds nothing back.
    settings.setPictureMoveRunning(false);
    settings.cleanupFileAttachmentsFileWithFilesToLoad({});
    EXPECT_EQ(PropertyList::readDictionaryFile(expected)->value("NewFilesKey").toList(), QVariantList());
    defaults()->removeObjectForKey("PersonImageMigrationStarted");
    // Puts an entry in first, so that the empty list after the next call proves a replacement and
    // not merely that nothing was there.
    settings.cleanupFileAttachmentsFileWithFilesToLoad({"d.pdf"});
    settings.cleanupFileAttachmentsFileWithFilesToLoad({});
    EXPECT_EQ(PropertyList::readDictionaryFile(expected)->value("NewFilesKey").toList(), QVariantList());

    // The same controller has already made the file once, so it now returns the path without
    // creating it again. Code that needs the file later cannot rely on dropboxFile() to restore
    // it.
    QFile::remove(expected);
    EXPECT_EQ(settings.dropboxFile(), expected);
    EXPECT_FALSE(QFileInfo::exists(expected)) << "only the first call makes the file";
}

TEST_F(SettingsTest, SharedSettingsIsOneObject)
{
    SharedSettingController *seen[4] = {};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&, i] { seen[i] = &SharedSettingController::sharedSettings(); });
    // Addresses are compared only after every thread has finished, when each slot has been filled.
    for (auto &t : callers)
        t.join();
    for (auto *s : seen)
        EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(&SharedSettingController::sharedSettings(), seen[0]);
}

TEST_F(SettingsTest, TheSharedStoreFolderCanBePointedIntoASyncedFolder)
{
    const QString synced = home->path() + "/Dropbox/Quendel";
    // Must be stored before the store is first asked for, because its file path is settled when it
    // is opened. The synced folder then wins over the default folder given in SetUp().
    defaults()->setObject(synced, QDSettingsKeys::SharedStoreFolderDefaultsKey);
    SharedSettingController settings;
    EXPECT_EQ(kvs()->filePath(), synced + "/" + platform::kvstore::KeyValueStore::FileName);
}

// Whatever made them readable to others, the journal, the settings and the keychain are the user's alone
// once the program has started: folders 0700, files 0600, and so is what it makes afterwards.
TEST_F(SettingsTest, LaunchMakesTheDataSettingsAndKeychainOwnerOnly)
{
    const QString settingsFolder = home->configHome() + "/Quendel";
    QDir().mkpath(dataFolder() + "/FileAttachments");
    QDir().mkpath(settingsFolder);
    // after is the mode expected once initialize() has run, in octal: 0700 for folders and 0600
    // for files.
    const struct {
        QString path;
        bool folder;
        int after;
    } rows[] = {
        {dataFolder(), true, 0700},
        {dataFolder() + "/FileAttachments", true, 0700},
        {dataFile("data.plist"), false, 0600},
        {dataFile("FileAttachments/letter-1.pdf"), false, 0600},
        {dataFile("Quendel.sqlite"), false, 0600},
        {settingsFolder, true, 0700},
        {settingsFolder + "/keychain", false, 0600},
        {settingsFolder + "/Quendel.ini", false, 0600},
    };
    for (const auto &row : rows) {
        if (!row.folder) {
            QFile f(row.path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            // The plist gets a minimal well-formed dictionary because the settings load it; for
            // the other files only their existence and mode matter.
            f.write(row.path.endsWith(".plist") ? "<plist><dict/></plist>" : "x");
        }
        // The starting modes are set explicitly, so the umask of whoever runs the tests cannot
        // make a row pass before initialize() has done anything.
        ASSERT_EQ(::chmod(QFile::encodeName(row.path).constData(), row.folder ? 0755 : 0644), 0);
    }
    SharedSettingController settings;
    settings.initialize();
    for (const auto &row : rows)
        EXPECT_EQ(platform::core::FileModes::mode(row.path), row.after) << row.path.toStdString();

    // Created without asking for any mode, so the result depends on what the launch left in force
    // for the process. A umask of 077, for instance, turns the usual 0666 into 0600 and 0777 into
    // 0700.
    QFile later(dataFile("made-later.txt"));
    ASSERT_TRUE(later.open(QIODevice::WriteOnly));
    later.close();
    EXPECT_EQ(platform::core::FileModes::mode(dataFile("made-later.txt")), 0600);
    QDir().mkpath(dataFolder() + "/MadeLater");
    EXPECT_EQ(platform::core::FileModes::mode(dataFolder() + "/MadeLater"), 0700);
}
