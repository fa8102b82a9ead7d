/*
 * Tests of how the settings controller keeps its caches in memory and on disk. A test gets a
 * controller from start(), which loads the caches. It then links object IDs to contact identifiers
 * of two kinds through the setters, has the links written, and reads the two property list files
 * back with fileMap, apart from the controller. Restarts, blocked or damaged files, parallel
 * threads and queued writes are played against that path, with the fixture's alert recorder
 * showing what the user was told. The contact hash cache and the list of last checked identifiers
 * are tested through the fixture's contacts and defaults instead.
 */
#include "SettingsFixture.h"

#include "platform/store/Model.h"

#include <latch>
#include <thread>

using namespace settings_test;
using platform::store::EntityDescription;
using platform::store::ManagedObjectID;

namespace {

// The IDs made below hold a pointer to this entity, so it has to be one object that outlives them.
// A function-local static gives that, and C++ makes its first use thread-safe, which counts
// because one test builds IDs from four threads.
const EntityDescription &personEntity()
{
    static const EntityDescription entity(QStringLiteral("Person"));
    return entity;
}

// Entity and store name are fixed, so two calls with the same pk describe the same object. The
// tests rely on this when they build person(1) afresh to look up a link set earlier or by a former
// controller.
ManagedObjectID person(qint64 pk)
{
    return ManagedObjectID::makePermanent(&personEntity(), pk, QStringLiteral("3F1C0D2E-STORE"));
}

} // namespace

class CachesTest : public SettingsTest
{
protected:
    // A second call in a test plays the restart of the program: the new controller has to find its
    // links in the files the former one left.
    std::unique_ptr<SharedSettingController> start()
    {
        auto settings = std::make_unique<SharedSettingController>();
        settings->initializeCaches();
        return settings;
    }
    QVariantMap fileMap(const QString &name) const
    {
        return platform::core::PropertyList::readDictionaryFile(dataFile(name)).value_or(QVariantMap{{"missing", 1}});
    }
};

TEST_F(CachesTest, BothIdentifierFilesSurviveARestart)
{
    {
        // The inner block destroys this controller before the next one starts, so the two never
        // work on the files at the same time.
        auto settings = start();
        settings->setContactReferenceID("AB-1:ABPerson", person(1));
        settings->setContactUniqueIdentifer("CN-1", person(1));
        settings->setContactUniqueIdentifer("CN-2", person(2));
        ASSERT_TRUE(settings->writeToContactsReferenceFile());
    }
    EXPECT_EQ(fileMap("ContactsReferenceIdentifiers.plist"), (QVariantMap{{person(1).toString(), "AB-1:ABPerson"}}));
    EXPECT_EQ(fileMap("ContactsUniqueIdentifiers.plist").size(), 2);

    auto next = start();
    // The reverse lookup is filled only by asking for the forward entry.
    EXPECT_TRUE(next->objectIDForContactReferenceID("AB-1:ABPerson").isNull());
    EXPECT_EQ(next->contactReferenceIDForObjectID(person(1)), "AB-1:ABPerson");
    EXPECT_EQ(next->objectIDForContactReferenceID("AB-1:ABPerson"), person(1));
    EXPECT_EQ(next->contactUniqueIdentiferForObjectID(person(2)), "CN-2");
    // One reverse lookup serves both kinds of identifier: CN-2 was set as a unique identifier, yet
    // it is found through the call named for reference IDs.
    EXPECT_EQ(next->objectIDForContactReferenceID("CN-2"), person(2));
    EXPECT_TRUE(next->contactReferenceIDForObjectID(person(3)).isNull());
}

// The two files are written side by side: a file that cannot be written is named to the user once, the call
// says so, and the other file still takes the links.
TEST_F(CachesTest, ALinkFileThatCannotBeWrittenIsReportedAndTheOtherIsStillWritten)
{
    const char *files[] = {"ContactsReferenceIdentifiers.plist", "ContactsUniqueIdentifiers.plist"};
    for (int failing = 0; failing < 2; ++failing) {
        SCOPED_TRACE(files[failing]);
        // The former round leaves a folder where a file belongs, so the data folder is rebuilt;
        // the recorded alerts go too, or the count of one below would include old ones.
        QDir(dataFolder()).removeRecursively();
        QDir().mkpath(dataFolder());
        alert->alerts.clear();
        auto settings = start();
        settings->setContactReferenceID("AB-1:ABPerson", person(1));
        settings->setContactUniqueIdentifer("CN-1", person(1));
        // This first write has to succeed: it creates the file that is removed below and puts
        // person(1) into the other one.
        ASSERT_TRUE(settings->writeToContactsReferenceFile());
        ASSERT_TRUE(alert->all().empty());

        // A folder that is not empty in the file's place: the finished file cannot be renamed over it.
        const QString blocked = dataFile(files[failing]);
        ASSERT_TRUE(QFile::remove(blocked));
        ASSERT_TRUE(QDir().mkpath(blocked + "/inside"));
        settings->setContactReferenceID("AB-2:ABPerson", person(2));
        settings->setContactUniqueIdentifer("CN-2", person(2));
        EXPECT_FALSE(settings->writeToContactsReferenceFile());

        const auto alerts = alert->all();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].title, "Contact Links Could Not Be Saved");
        EXPECT_TRUE(alerts[0].message.contains(blocked)) << qPrintable(alerts[0].message);
        const QString other = QString::fromLatin1(files[1 - failing]);
        EXPECT_FALSE(alerts[0].message.contains(other)) << qPrintable(alerts[0].message);
        // Two links prove that the second write reached this file: person(1) was there from the
        // first write, and person(2) can only have come with the failing call. Running the loop
        // with either file blocked shows that neither failure stops the other write.
        EXPECT_EQ(fileMap(other).size(), 2) << qPrintable(other);
        EXPECT_TRUE(QFileInfo(blocked).isDir());
    }
}

TEST_F(CachesTest, LookupsRemovalAndEmptying)
{
    auto settings = start();
    settings->setContactReferenceID("AB-1", person(1));
    settings->setContactUniqueIdentifer("CN-1", person(1));
    settings->setContactUniqueIdentifer("CN-9", person(9));
    EXPECT_TRUE(settings->contactReferenceIDExists("AB-1"));
    EXPECT_TRUE(settings->contactReferenceIDExists("CN-9"));
    EXPECT_FALSE(settings->contactReferenceIDExists("AB-2"));

    // One call drops both kinds of link for the object, in both directions, and leaves those of
    // person(9) alone.
    settings->cleanupContactReferenceIDWithObjectID(person(1));
    EXPECT_TRUE(settings->contactReferenceIDForObjectID(person(1)).isNull());
    EXPECT_TRUE(settings->contactUniqueIdentiferForObjectID(person(1)).isNull());
    EXPECT_TRUE(settings->objectIDForContactReferenceID("AB-1").isNull());
    EXPECT_TRUE(settings->objectIDForContactReferenceID("CN-1").isNull());
    EXPECT_EQ(settings->objectIDForContactReferenceID("CN-9"), person(9));

    imageCacheApp().insert(person(9).toString(), QImage(1, 1, QImage::Format_RGB32));
    settings->cleanUpCaches();
    EXPECT_TRUE(imageCacheApp().isEmpty());
    EXPECT_TRUE(settings->objectIDForContactReferenceID("CN-9").isNull());
    // Nothing in this test asks for a write, yet both files must be there and hold an empty
    // dictionary; an absent file would show up as the "missing" entry.
    EXPECT_EQ(fileMap("ContactsReferenceIdentifiers.plist"), QVariantMap());
    EXPECT_EQ(fileMap("ContactsUniqueIdentifiers.plist"), QVariantMap());
}

// A contact linked to another card, or given another identifier, is no longer found by the one it had: a
// change that names the old card (its deletion by another program, say) must never reach the contact through
// it and take its new link away.
TEST_F(CachesTest, AnIdentifierAContactNoLongerHasNoLongerFindsIt)
{
    auto settings = start();
    settings->setContactReferenceID("AB-1", person(1));
    settings->setContactUniqueIdentifer("CN-1", person(1));
    // Both old identifiers are first shown to be found; without that, the null results after the
    // change would prove nothing.
    ASSERT_EQ(settings->objectIDForContactReferenceID("AB-1"), person(1));
    ASSERT_EQ(settings->objectIDForContactReferenceID("CN-1"), person(1));

    settings->setContactReferenceID("AB-2", person(1));
    settings->setContactUniqueIdentifer("CN-2", person(1));
    EXPECT_TRUE(settings->objectIDForContactReferenceID("AB-1").isNull());
    EXPECT_TRUE(settings->objectIDForContactReferenceID("CN-1").isNull());
    EXPECT_EQ(settings->objectIDForContactReferenceID("AB-2"), person(1));
    EXPECT_EQ(settings->objectIDForContactReferenceID("CN-2"), person(1));
    EXPECT_EQ(settings->contactReferenceIDForObjectID(person(1)), "AB-2");
}

TEST_F(CachesTest, ManyThreadsLinkingAndLookingUpAtOnceLoseNothing)
{
    auto settings = start();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                // The threads get ranges that do not overlap: t = 0 links 1 to 100, t = 3 links
                // 3001 to 3100. That makes 4 * 100 = 400 different objects, the number expected in
                // the file.
                const qint64 pk = t * 1000 + i + 1;
                settings->setContactReferenceID(QStringLiteral("AB-%1").arg(pk), person(pk));
                // The answers of the two lookups are ignored; they only make reads run against the
                // writes of the other threads.
                settings->contactReferenceIDExists(QStringLiteral("AB-%1").arg(pk - 1));
                settings->contactReferenceIDForObjectID(person(pk));
            }
        });
    }
    for (auto &t : threads)
        t.join();
    ASSERT_TRUE(settings->writeToContactsReferenceFile());
    EXPECT_EQ(fileMap("ContactsReferenceIdentifiers.plist").size(), 400);
    EXPECT_EQ(settings->objectIDForContactReferenceID("AB-3100"), person(3100));
}

TEST_F(CachesTest, WritesInTheBackgroundLeaveTheLatestLinksOnTheDiskAndAWriteNowComesAfterThem)
{
    {
        auto settings = start();
        for (qint64 pk = 1; pk <= 50; ++pk) {
            settings->setContactReferenceID(QStringLiteral("AB-%1").arg(pk), person(pk));
            settings->writeToContactsReferenceFileInBackground();
        }
        // Going away waits for the queued writes.
    }
    // The queued writes were asked for with 1, 2 and so on up to 50 links in memory. An older
    // state landing last would leave fewer than 50 in the file.
    EXPECT_EQ(fileMap("ContactsReferenceIdentifiers.plist").size(), 50);

    auto settings = start();
    settings->setContactReferenceID("AB-51", person(51));
    settings->writeToContactsReferenceFileInBackground();
    // The link to person(51) is taken away while its background write may still be queued. If that
    // write landed after the immediate one below, AB-51 would come back to the file. The other
    // fifty were loaded from disk by start() and have to go as well.
    settings->cleanupContactReferenceIDWithObjectID(person(51));
    for (qint64 pk = 1; pk <= 50; ++pk)
        settings->cleanupContactReferenceIDWithObjectID(person(pk));
    // What is written at once is what the file says afterwards, whatever was still queued.
    ASSERT_TRUE(settings->writeToContactsReferenceFile());
    EXPECT_EQ(fileMap("ContactsReferenceIdentifiers.plist"), QVariantMap());
}

TEST_F(CachesTest, HashScansReplaceTheCacheWhole)
{
    auto settings = start();
    settings->initialize();
    // Four pairs leave two entries: the hash 0 is skipped, and of the two pairs for 11 the later
    // one stays.
    contacts->hashes = {{11, "first"}, {0, "no-hash"}, {11, "later-wins"}, {12, "other"}};
    settings->loadAllContactHashes();
    EXPECT_EQ(settings->contactsHashValuesCache(), (QHash<quint64, QString>{{11, "later-wins"}, {12, "other"}}));
    EXPECT_EQ(settings->contactFromAllHashesListWithPersonHash(11).toString(), "contact:later-wins");
    EXPECT_FALSE(settings->contactFromAllHashesListWithPersonHash(99).isValid());

    // The names are in capitals here and in small letters in the hashes above, and hash 11 must
    // still lead to its record. The name for 12 has two records, so no single one can be chosen.
    contacts->people = {{"LATER-WINS", {QVariant("one")}}, {"OTHER", {QVariant("a"), QVariant("b")}}};
    settings->loadAllContactHashesForAddressBook();
    EXPECT_EQ(settings->abRecordFromAllHashesListWithPersonHash(11).toString(), "one");
    EXPECT_FALSE(settings->abRecordFromAllHashesListWithPersonHash(12).isValid()) << "two hits give none";

    // While a scan runs, lookups see the previous complete cache, never a partial one.
    std::latch scanning(1), release(1);
    // The hook signals that the scan has begun and then holds it there until released. It serves
    // one scan only, as counting a std::latch below zero is undefined.
    contacts->scanHook = [&] {
        scanning.count_down();
        release.wait();
    };
    contacts->hashes = {{21, "new"}};
    std::thread scan([&] { settings->loadAllContactHashes(); });
    scanning.wait();
    // The scan is certainly still held at this point. A lookup that waited for the scan to end
    // would hang here, because the release comes only afterwards.
    EXPECT_EQ(settings->contactsHashValuesCache().value(11), "later-wins");
    release.count_down();
    scan.join();
    EXPECT_EQ(settings->contactsHashValuesCache(), (QHash<quint64, QString>{{21, "new"}}));
}

TEST_F(CachesTest, LastCheckedIdentifiersAreAppended)
{
    auto settings = start();
    settings->addContactIdentifiersToLastChecked({"a", "b"});
    settings->addContactIdentifiersToLastChecked({"c"});
    EXPECT_EQ(defaults()->arrayForKey("ContactsIdentifierList"), (QVariantList{"a", "b", "c"}));
}

// A contact-link file that cannot be read is never replaced by an empty one without a word: a damaged one
// is kept aside and the user told; one that cannot be opened stays in place and is not written over.
TEST_F(CachesTest, DamagedOrUnreadableLinkFilesAreKeptAndReported)
{
    // The text breaks off inside a key, so it is not well-formed XML and cannot be parsed as a
    // property list.
    const QByteArray garbage("<?xml version=\"1.0\"?><plist><dict><key>x-coredata://");
    const struct {
        const char *file;
        bool unreadable; // a folder in the file's place; otherwise damaged text
    } rows[] = {
        {"ContactsReferenceIdentifiers.plist", false},
        {"ContactsUniqueIdentifiers.plist", false},
        {"ContactsReferenceIdentifiers.plist", true},
        {"ContactsUniqueIdentifiers.plist", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.file) + (row.unreadable ? " unreadable" : " damaged"));
        QDir(dataFolder()).removeRecursively();
        QDir().mkpath(dataFolder());
        alert->alerts.clear();
        const QString path = dataFile(row.file);
        if (row.unreadable) {
            QDir().mkpath(path + "/inside");
        } else {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(garbage);
        }

        auto settings = start();
        auto alerts = alert->all();
        // Only the file of this row exists, in whatever state; the other one is absent, and that
        // alone must not raise an alert.
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].title, "Contact Links Could Not Be Read");
        EXPECT_TRUE(alerts[0].message.contains(path)) << qPrintable(alerts[0].message);
        // Listed before the write below, so a file found here was set aside while loading, not
        // while saving.
        const QStringList aside = QDir(dataFolder()).entryList({QString(row.file) + ".damaged-*"}, QDir::Files);

        settings->setContactReferenceID("AB-1:ABPerson", person(1));
        settings->setContactUniqueIdentifer("CN-1", person(1));
        settings->writeToContactsReferenceFile();
        if (row.unreadable) {
            EXPECT_TRUE(aside.isEmpty());
            EXPECT_TRUE(QFileInfo(path + "/inside").isDir()) << "left in place, never written over";
        } else {
            ASSERT_EQ(aside.size(), 1);
            QFile kept(dataFile(aside.first()));
            ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
            // The kept file must have the very bytes of the damaged one, so that whatever links
            // are left in it can still be recovered by hand.
            EXPECT_EQ(kept.readAll(), garbage);
            EXPECT_TRUE(alerts[0].message.contains(aside.first())) << qPrintable(alerts[0].message);
            EXPECT_FALSE(fileMap(row.file).contains("missing")) << "a new file is written beside the kept one";
        }
    }
}
