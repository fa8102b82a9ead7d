#include "platform/contacts/AddressBook.h"

#include "platform/core/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include <sys/stat.h>

using namespace platform::contacts;
using platform::core::QDError;

namespace {

QByteArray fixture(const QString &name)
{
    QFile file(qEnvironmentVariable("QUENDEL_TEST_DATA") + QStringLiteral("/contacts/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool waitFor(const std::function<bool()> &done, int ms = 5000)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return done();
}

QStringList uids(const QList<ContactRecord> &records)
{
    QStringList out;
    for (const ContactRecord &r : records)
        out << r.uniqueId();
    return out;
}

struct Book
{
    QTemporaryDir dir;
    std::unique_ptr<AddressBook> book;
    QString collection() const { return dir.path() + QStringLiteral("/contacts/local/default"); }
    Book()
    {
        book = std::make_unique<AddressBook>(dir.path() + QStringLiteral("/contacts"));
    }
};

} // namespace

TEST(AddressBook, EmptyRootGetsOneAccountWithOneCollection)
{
    Book b;
    QDError error;
    ASSERT_TRUE(b.book->load(&error));
    EXPECT_EQ(b.book->collectionPaths(), QStringList{b.collection()});
    EXPECT_EQ(b.book->accountPaths(), QStringList{b.dir.path() + QStringLiteral("/contacts/local")});
    EXPECT_EQ(b.book->defaultCollectionPath(), b.collection());
    EXPECT_TRUE(b.book->people().isEmpty());
}

TEST(AddressBook, SavesOneFilePerContactAtomicallyAndReadsItBack)
{
    Book b;
    ASSERT_TRUE(b.book->load());
    QSignalSpy internal(b.book.get(), &AddressBook::changedInternally);
    ContactRecord r;
    r.setStringValue(property::FirstName, QStringLiteral("Grace"));
    r.setStringValue(property::LastName, QStringLiteral("Hopper"));
    MultiValue phones;
    phones.add(QStringLiteral("+1 (555) 010-2000"), QStringLiteral("mobile"));
    r.setMultiValue(property::Phone, phones);
    b.book->setRecord(r);
    EXPECT_TRUE(b.book->hasUnsavedChanges());
    ASSERT_TRUE(b.book->save());
    EXPECT_FALSE(b.book->hasUnsavedChanges());
    const QString path = b.collection() + QLatin1Char('/') + r.uniqueId() + QStringLiteral(".vcf");
    ASSERT_TRUE(QFile::exists(path));
    EXPECT_EQ(QDir(b.collection()).entryList(QDir::Files), QStringList{r.uniqueId() + QStringLiteral(".vcf")});
    ASSERT_EQ(internal.size(), 1);
    EXPECT_EQ(internal.at(0).at(0).toStringList(), QStringList{r.uniqueId()});

    AddressBook other(b.dir.path() + QStringLiteral("/contacts"));
    ASSERT_TRUE(other.load());
    const auto back = other.recordForUniqueId(r.uniqueId());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->stringValue(property::LastName), QStringLiteral("Hopper"));
    EXPECT_EQ(back->multiValue(property::Phone).entries.value(0).label, QStringLiteral("mobile"));
    EXPECT_EQ(other.collectionPathForRecord(r.uniqueId()), b.collection());
    EXPECT_EQ(other.accountPathForRecord(r.uniqueId()), b.dir.path() + QStringLiteral("/contacts/local"));

    // Our own write is not someone else's change.
    QSignalSpy external(b.book.get(), &AddressBook::changedExternally);
    b.book->rescan();
    EXPECT_EQ(external.size(), 0);

    ASSERT_TRUE(b.book->removeRecord(r.uniqueId()));
    ASSERT_TRUE(b.book->save());
    EXPECT_FALSE(QFile::exists(path));
}

TEST(AddressBook, AnEditRightAfterOursWithTheSameSizeAndTimeIsStillSeen)
{
    // A file system keeps times in steps of milliseconds or more: another program that rewrites a card within
    // one step of our write leaves its size and time as they were.
    Book b;
    ASSERT_TRUE(b.book->load());
    ContactRecord r;
    r.setStringValue(property::FirstName, QStringLiteral("Grace"));
    b.book->setRecord(r);
    ASSERT_TRUE(b.book->save());
    const QString path = b.collection() + QLatin1Char('/') + r.uniqueId() + QStringLiteral(".vcf");
    const QDateTime written = QFileInfo(path).lastModified();
    QByteArray data = readFile(path);
    ASSERT_TRUE(data.contains("Grace"));
    data.replace("Grace", "Gracy");
    writeFile(path, data);
    {
        QFile stamped(path);
        ASSERT_TRUE(stamped.open(QIODevice::ReadWrite));
        ASSERT_TRUE(stamped.setFileTime(written, QFileDevice::FileModificationTime));
    }

    QSignalSpy external(b.book.get(), &AddressBook::changedExternally);
    b.book->rescan();
    ASSERT_EQ(external.size(), 1);
    EXPECT_EQ(external.at(0).at(1).toStringList(), QStringList{r.uniqueId()});
    EXPECT_EQ(b.book->recordForUniqueId(r.uniqueId())->stringValue(property::FirstName), QStringLiteral("Gracy"));
    // Read again and found as it was: no second report.
    b.book->rescan();
    EXPECT_EQ(external.size(), 1);
}

TEST(AddressBook, RevertDropsUnsavedChanges)
{
    Book b;
    ASSERT_TRUE(b.book->load());
    ContactRecord r;
    r.setStringValue(property::FirstName, QStringLiteral("Kept"));
    b.book->setRecord(r);
    ASSERT_TRUE(b.book->save());
    ContactRecord changed = *b.book->recordForUniqueId(r.uniqueId());
    changed.setStringValue(property::FirstName, QStringLiteral("Changed"));
    b.book->setRecord(changed);
    ContactRecord fresh;
    b.book->setRecord(fresh);
    b.book->revert();
    EXPECT_FALSE(b.book->hasUnsavedChanges());
    EXPECT_EQ(b.book->recordForUniqueId(r.uniqueId())->stringValue(property::FirstName), QStringLiteral("Kept"));
    EXPECT_FALSE(b.book->recordForUniqueId(fresh.uniqueId()).has_value());
}

TEST(AddressBook, SearchElementsTable)
{
    Book b;
    for (const char *name : {"grouped-labels-v3.vcf", "company-v4.vcf", "quoted-printable-v21.vcf", "group-v4.vcf"})
        writeFile(b.collection() + QLatin1Char('/') + QString::fromLatin1(name), fixture(QString::fromLatin1(name)));
    ASSERT_TRUE(b.book->load());
    EXPECT_EQ(b.book->people().size(), 3);
    EXPECT_EQ(b.book->groups().size(), 1);

    struct Case
    {
        QList<SearchElement> elements;
        QStringList expected;
    };
    const QString ada = QStringLiteral("ada-lovelace-0001");
    const QString northwind = QStringLiteral("7f0c7a2e-1111-4c5d-9e11-0123456789ab");
    const QList<Case> cases = {
        {{{property::LastName, QStringLiteral("LOVELACE")}}, {ada}},
        {{{property::LastName, QStringLiteral("Lovelace")}, {property::FirstName, QStringLiteral("Grace")}}, {}},
        {{{property::Phone, QStringLiteral("07700 900123")}}, {ada}},
        {{{property::Phone, QStringLiteral("15550100")}}, {northwind}},            // digits alone
        {{{property::Email, QStringLiteral("ADA@engines.example")}}, {ada}},       // any value, any case
        {{{property::Flags, 1, SearchElement::BitsSet}}, {northwind}},
        {{{property::Suffix, QString()}, {property::LastName, QStringLiteral("Lovelace")}}, {ada}}, // absent = ""
    };
    for (const Case &c : cases)
        EXPECT_EQ(uids(b.book->search(c.elements)), c.expected);
    EXPECT_EQ(uids(b.book->peopleMatchingName(QStringLiteral(" ada lovelace"))), QStringList{});
    EXPECT_EQ(uids(b.book->peopleMatchingName(QStringLiteral(" Lovelace"))), QStringList{ada});
    EXPECT_EQ(uids(b.book->peopleMatchingName(QStringLiteral("northwind"))), QStringList{northwind});
    EXPECT_EQ(uids(b.book->parentGroups(ada)), QStringList{QStringLiteral("group-friends")});
}

TEST(AddressBook, DamagedFilesAreListedAndLeftUntouched)
{
    Book b;
    const QString bad = b.collection() + QStringLiteral("/broken.vcf");
    const QByteArray badData = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Half";
    writeFile(bad, badData);
    writeFile(b.collection() + QStringLiteral("/ok.vcf"), fixture(QStringLiteral("no-uid-v3.vcf")));
    ASSERT_TRUE(b.book->load());
    EXPECT_EQ(uids(b.book->people()), QStringList{QStringLiteral("ok")}); // the file name stands in for a UID
    EXPECT_EQ(b.book->damagedFiles().keys(), QStringList{bad});
    EXPECT_FALSE(b.book->damagedFiles().value(bad).isEmpty());
    ContactRecord r = b.book->people().first();
    r.setStringValue(property::Note, QStringLiteral("edited"));
    b.book->setRecord(r);
    ASSERT_TRUE(b.book->save());
    EXPECT_EQ(readFile(bad), badData);
    // A card without UID keeps its file name when written back.
    EXPECT_TRUE(readFile(b.collection() + QStringLiteral("/ok.vcf")).contains("NOTE:edited"));
}

// Another program writes, rewrites and deletes cards; the watcher reports inserted, updated, deleted.
TEST(AddressBook, WatchingReportsOtherProgramsChanges)
{
    Book b;
    ASSERT_TRUE(b.book->load());
    b.book->startWatching();
    QList<QList<QStringList>> notices;
    QObject::connect(b.book.get(), &AddressBook::changedExternally,
                     [&](const QStringList &i, const QStringList &u, const QStringList &d) { notices << QList{i, u, d}; });
    const QString path = b.collection() + QStringLiteral("/ada-lovelace-0001.vcf");
    writeFile(path + QStringLiteral(".tmp"), fixture(QStringLiteral("grouped-labels-v3.vcf")));
    QFile::rename(path + QStringLiteral(".tmp"), path);
    ASSERT_TRUE(waitFor([&] { return !notices.isEmpty(); }));
    EXPECT_EQ(notices.last().at(0), QStringList{QStringLiteral("ada-lovelace-0001")});

    QByteArray changed = fixture(QStringLiteral("grouped-labels-v3.vcf"));
    changed.replace("ada@engines.example", "ada@new.example");
    QThread::msleep(20);
    writeFile(path, changed);
    ASSERT_TRUE(waitFor([&] { return notices.size() >= 2; }));
    EXPECT_EQ(notices.last().at(1), QStringList{QStringLiteral("ada-lovelace-0001")});
    EXPECT_EQ(b.book->recordForUniqueId(QStringLiteral("ada-lovelace-0001"))
                  ->multiValue(property::Email)
                  .entries.value(0)
                  .value.toString(),
              QStringLiteral("ada@new.example"));

    QFile::remove(path);
    ASSERT_TRUE(waitFor([&] { return notices.size() >= 3; }));
    EXPECT_EQ(notices.last().at(2), QStringList{QStringLiteral("ada-lovelace-0001")});
    EXPECT_FALSE(b.book->recordForUniqueId(QStringLiteral("ada-lovelace-0001")).has_value());
}

// A watcher's rescan reads the folders on a worker. When this program saves while the rescan is under way,
// what the rescan read is older than the save: a card written meanwhile is not taken for removed, an edit is
// not undone, and a removed card does not come back; nothing of that is reported as another program's change.
TEST(AddressBook, ASaveDuringARescanIsNotUndoneByWhatTheRescanReadBefore)
{
    Book b;
    ASSERT_TRUE(b.book->load());
    ContactRecord edited, removed;
    edited.setStringValue(property::FirstName, QStringLiteral("Edited"));
    removed.setStringValue(property::FirstName, QStringLiteral("Removed"));
    b.book->setRecord(edited);
    b.book->setRecord(removed);
    ASSERT_TRUE(b.book->save());
    b.book->startWatching();
    QList<QStringList> reported;
    QObject::connect(b.book.get(), &AddressBook::changedExternally,
                     [&](const QStringList &i, const QStringList &u, const QStringList &d) { reported << i + u + d; });

    // Another program's card sets off a rescan, which stops once it has read the folders.
    std::atomic<bool> read{false};
    auto release = std::make_shared<QSemaphore>();
    b.book->setScanReadHookForTesting([&read, release] {
        if (!read.exchange(true))
            release->tryAcquire(1, 30000);
    });
    writeFile(b.collection() + QStringLiteral("/other.vcf"),
              "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:other\r\nFN:Other\r\nN:;Other;;;\r\nEND:VCARD\r\n");
    ASSERT_TRUE(waitFor([&] { return read.load(); }, 10000));

    // This program saves meanwhile.
    ContactRecord added;
    added.setStringValue(property::FirstName, QStringLiteral("Added"));
    edited.setStringValue(property::Note, QStringLiteral("after the rescan read"));
    b.book->setRecord(added);
    b.book->setRecord(edited);
    ASSERT_TRUE(b.book->removeRecord(removed.uniqueId()));
    ASSERT_TRUE(b.book->save());
    release->release();
    ASSERT_TRUE(waitFor([&] { return !reported.isEmpty(); }, 10000));
    b.book->setScanReadHookForTesting({});

    const auto check = [&](const char *when) {
        SCOPED_TRACE(when);
        EXPECT_TRUE(b.book->recordForUniqueId(added.uniqueId()).has_value());
        const auto now = b.book->recordForUniqueId(edited.uniqueId());
        ASSERT_TRUE(now.has_value());
        EXPECT_EQ(now->stringValue(property::Note), QStringLiteral("after the rescan read"));
        EXPECT_FALSE(b.book->recordForUniqueId(removed.uniqueId()).has_value());
        EXPECT_TRUE(b.book->recordForUniqueId(QStringLiteral("other")).has_value());
    };
    check("after the rescan");
    for (const QStringList &uids : std::as_const(reported))
        EXPECT_EQ(uids, QStringList{QStringLiteral("other")});
    // A rescan from now on reads the files as this program left them.
    b.book->rescan();
    check("after a later rescan");
}

TEST(AddressBook, UnsafeUidsGetSafeFileNamesAndRemovingAContactLeavesItsGroups)
{
    Book b;
    ASSERT_TRUE(b.book->load());
    ContactRecord r = ContactRecord::fromVCard(
        VCardCodec::read("BEGIN:VCARD\r\nVERSION:4.0\r\nUID:../../etc/passwd\r\nFN:X\r\nEND:VCARD\r\n").value(0));
    b.book->setRecord(r);
    ContactRecord group = ContactRecord::newGroup(QStringLiteral("G"));
    group.addMember(r.uniqueId());
    b.book->setRecord(group);
    ASSERT_TRUE(b.book->save());
    for (const QString &name : QDir(b.collection()).entryList(QDir::Files))
        EXPECT_FALSE(name.contains(QLatin1String("..")));
    EXPECT_EQ(QDir(b.collection()).entryList(QDir::Files).size(), 2);
    ASSERT_TRUE(b.book->removeRecord(r.uniqueId()));
    ASSERT_TRUE(b.book->save());
    EXPECT_TRUE(b.book->recordForUniqueId(group.uniqueId())->memberIds().isEmpty());
}

namespace {

QByteArray crlf(const char *lines)
{
    QByteArray data(lines);
    data.replace("\n", "\r\n");
    return data;
}

QString emailOf(const ContactRecord &record)
{
    return record.multiValue(property::Email).entries.value(0).value.toString();
}

void setFileTime(const QString &path, const QDateTime &time)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(time, QFileDevice::FileModificationTime));
}

} // namespace

// A file of several cards (an export dropped into a collection) gives every card, and writing one of them
// keeps the others in the file as they were.
TEST(AddressBook, EveryCardOfAFileIsReadAndKeptWhenOneIsWritten)
{
    Book b;
    const QString path = b.collection() + QStringLiteral("/export.vcf");
    const QByteArray first = crlf("BEGIN:VCARD\nVERSION:3.0\nUID:m1\nN:One;Mia;;;\nFN:Mia One\nEND:VCARD\n");
    const QByteArray second = crlf("BEGIN:VCARD\nVERSION:4.0\nUID:m2\nFN:Max Two\nNOTE:kept as is\nEND:VCARD\n");
    const QByteArray third = crlf("BEGIN:VCARD\nVERSION:3.0\nN:Three;Tia;;;\nFN:Tia Three\nEND:VCARD\n");
    writeFile(path, first + second + third);
    ASSERT_TRUE(b.book->load());
    EXPECT_EQ(uids(b.book->people()), (QStringList{"export-3", "m1", "m2"}));
    EXPECT_EQ(b.book->recordForUniqueId(QStringLiteral("m2"))->fullName(), QStringLiteral("Max Two"));

    struct Case
    {
        const char *what;
        QString uid;
        bool remove;
        QList<QByteArray> keptWhole; // cards still in the file byte for byte
        QStringList people;
    };
    const QList<Case> cases = {
        {"edit the first", QStringLiteral("m1"), false, {second, third}, {"export-3", "m1", "m2"}},
        {"edit the card without UID", QStringLiteral("export-3"), false, {second}, {"export-3", "m1", "m2"}},
        {"remove the middle", QStringLiteral("m2"), true, {}, {"export-3", "m1"}},
    };
    for (const Case &c : cases) {
        if (c.remove) {
            ASSERT_TRUE(b.book->removeRecord(c.uid)) << c.what;
        } else {
            ContactRecord r = *b.book->recordForUniqueId(c.uid);
            r.setStringValue(property::Note, QStringLiteral("edited ") + c.uid);
            b.book->setRecord(r);
        }
        ASSERT_TRUE(b.book->save()) << c.what;
        const QByteArray now = readFile(path);
        for (const QByteArray &card : c.keptWhole)
            EXPECT_TRUE(now.contains(card)) << c.what << "\n" << now.constData();
        if (!c.remove)
            EXPECT_TRUE(now.contains("NOTE:edited " + c.uid.toUtf8())) << c.what;
        else
            EXPECT_FALSE(now.contains("UID:" + c.uid.toUtf8())) << c.what;
        // Our own write is not someone else's change, and another reader finds the same cards.
        QSignalSpy external(b.book.get(), &AddressBook::changedExternally);
        b.book->rescan();
        EXPECT_EQ(external.size(), 0) << c.what;
        AddressBook other(b.dir.path() + QStringLiteral("/contacts"));
        ASSERT_TRUE(other.load());
        EXPECT_EQ(uids(other.people()), c.people) << c.what;
        EXPECT_TRUE(other.damagedFiles().isEmpty()) << c.what;
    }
    EXPECT_EQ(QDir(b.collection()).entryList(QDir::Files), QStringList{QStringLiteral("export.vcf")});
}

// Another program's file may hold two cards with one UID. Only the first is a record; the second is listed as
// set aside, and no write of the first (an edit, a removal) takes it out of the file.
TEST(AddressBook, ASecondCardWithTheSameUidIsListedAsSetAsideAndNeverDropped)
{
    Book b;
    const QString path = b.collection() + QStringLiteral("/export.vcf");
    const QByteArray first = crlf("BEGIN:VCARD\nVERSION:3.0\nUID:m1\nFN:Mia One\nEND:VCARD\n");
    const QByteArray twin = crlf("BEGIN:VCARD\nVERSION:3.0\nUID:m1\nFN:Mia Twin\nNOTE:only here\nEND:VCARD\n");
    const QByteArray other = crlf("BEGIN:VCARD\nVERSION:3.0\nUID:m2\nFN:Max Two\nEND:VCARD\n");
    writeFile(path, first + twin + other);
    ASSERT_TRUE(b.book->load());
    EXPECT_EQ(uids(b.book->people()), (QStringList{"m1", "m2"}));
    EXPECT_EQ(b.book->recordForUniqueId(QStringLiteral("m1"))->fullName(), QStringLiteral("Mia One"));
    const auto listedAsSetAside = [&](AddressBook &book) {
        const QString reason = book.damagedFiles().value(path);
        return reason.contains(QStringLiteral("m1")) && reason.contains(QStringLiteral("set aside"));
    };
    EXPECT_TRUE(listedAsSetAside(*b.book)) << b.book->damagedFiles().value(path).toStdString();

    // An edit of the first card keeps the twin byte for byte, and the twin stays listed.
    ContactRecord r = *b.book->recordForUniqueId(QStringLiteral("m1"));
    r.setStringValue(property::Note, QStringLiteral("edited"));
    b.book->setRecord(r);
    ASSERT_TRUE(b.book->save());
    QByteArray now = readFile(path);
    EXPECT_TRUE(now.contains("NOTE:edited")) << now.constData();
    EXPECT_TRUE(now.contains(twin)) << now.constData();
    EXPECT_TRUE(now.contains(other)) << now.constData();
    b.book->rescan();
    b.book->rescan();
    EXPECT_TRUE(listedAsSetAside(*b.book));
    {
        AddressBook reader(b.dir.path() + QStringLiteral("/contacts"));
        ASSERT_TRUE(reader.load());
        EXPECT_TRUE(listedAsSetAside(reader));
    }

    // Removing the contact takes out the card that was shown, not the twin, which is then the record.
    ASSERT_TRUE(b.book->removeRecord(QStringLiteral("m1")));
    ASSERT_TRUE(b.book->save());
    now = readFile(path);
    EXPECT_TRUE(now.contains(twin)) << now.constData();
    EXPECT_FALSE(now.contains("NOTE:edited")) << now.constData();
    b.book->rescan();
    ASSERT_TRUE(b.book->recordForUniqueId(QStringLiteral("m1")));
    EXPECT_EQ(b.book->recordForUniqueId(QStringLiteral("m1"))->fullName(), QStringLiteral("Mia Twin"));
    EXPECT_FALSE(b.book->damagedFiles().contains(path));
}

// Another program's edit is seen whether or not it moves REV forward: the record's modification date moves
// forward with it, so whoever compares dates takes the change.
TEST(AddressBook, AnEditIsTakenWithTheModificationDateMovedWhateverItsRev)
{
    struct Case
    {
        const char *what;
        QByteArray card;
        QByteArray edited; // what the other program writes
    };
    const QByteArray withRev = crlf("BEGIN:VCARD\nVERSION:3.0\nUID:r1\nN:Roe;Ria;;;\nFN:Ria Roe\n"
                                    "EMAIL:old@example.com\nREV:20240301T102030Z\nEND:VCARD\n");
    const QByteArray noRev = crlf("BEGIN:VCARD\nVERSION:3.0\nUID:r1\nN:Roe;Ria;;;\nFN:Ria Roe\n"
                                  "EMAIL:old@example.com\nEND:VCARD\n");
    QByteArray revBack = withRev;
    revBack.replace("REV:20240301T102030Z", "REV:20200101T000000Z");
    const QList<Case> cases = {
        {"REV left as it was", withRev, withRev},
        {"no REV at all", noRev, noRev},
        {"REV set back", withRev, revBack},
    };
    for (const Case &c : cases) {
        Book b;
        const QString path = b.collection() + QStringLiteral("/r1.vcf");
        const QDateTime stamp = QDateTime::currentDateTimeUtc().addSecs(-3600);
        writeFile(path, c.card);
        setFileTime(path, stamp);
        ASSERT_TRUE(b.book->load()) << c.what;
        const QDateTime before = b.book->recordForUniqueId(QStringLiteral("r1"))->modificationDate();
        EXPECT_TRUE(before.isValid()) << c.what;

        QByteArray edited = c.edited;
        edited.replace("old@example.com", "new@example.com");
        writeFile(path, edited);
        // A time only just after the first (the same size, too): no clock says the edit is newer than REV.
        setFileTime(path, stamp.addMSecs(10));
        QSignalSpy external(b.book.get(), &AddressBook::changedExternally);
        b.book->rescan();
        ASSERT_EQ(external.size(), 1) << c.what;
        EXPECT_EQ(external.at(0).at(1).toStringList(), QStringList{QStringLiteral("r1")}) << c.what;
        const ContactRecord after = *b.book->recordForUniqueId(QStringLiteral("r1"));
        EXPECT_EQ(emailOf(after), QStringLiteral("new@example.com")) << c.what;
        EXPECT_GT(after.modificationDate().toSecsSinceEpoch(), before.toSecsSinceEpoch()) << c.what;
        // The file itself is left alone.
        EXPECT_EQ(readFile(path), edited) << c.what;
    }
}

// A card moved to another collection or renamed keeps its record: it is followed by its UID, not taken
// for a duplicate with the original reported deleted. A real copy is set aside until the original goes.
TEST(AddressBook, AMovedOrRenamedCardIsFollowedByItsUid)
{
    const QByteArray ann = crlf("BEGIN:VCARD\nVERSION:3.0\nUID:ann-1\nN:Ash;Ann;;;\nFN:Ann Ash\nEND:VCARD\n");
    struct Case
    {
        const char *what;
        QString to; // relative to the root
        bool copy;
    };
    const QList<Case> cases = {
        {"moved to another collection", QStringLiteral("local/work/ann.vcf"), false},
        {"moved to another account", QStringLiteral("server/shared/ann.vcf"), false},
        {"renamed", QStringLiteral("local/default/renamed.vcf"), false},
        {"copied", QStringLiteral("local/work/ann-copy.vcf"), true},
    };
    for (const Case &c : cases) {
        Book b;
        const QString root = b.dir.path() + QStringLiteral("/contacts/");
        const QString from = b.collection() + QStringLiteral("/ann.vcf");
        writeFile(from, ann);
        QDir().mkpath(QFileInfo(root + c.to).absolutePath());
        ASSERT_TRUE(b.book->load()) << c.what;
        QSignalSpy external(b.book.get(), &AddressBook::changedExternally);
        if (c.copy)
            ASSERT_TRUE(QFile::copy(from, root + c.to)) << c.what;
        else
            ASSERT_TRUE(QFile::rename(from, root + c.to)) << c.what;
        b.book->rescan();
        b.book->rescan();
        ASSERT_TRUE(b.book->recordForUniqueId(QStringLiteral("ann-1")).has_value()) << c.what;
        for (const QList<QVariant> &notice : external)
            EXPECT_TRUE(notice.at(2).toStringList().isEmpty()) << c.what;
        const QString holder = c.copy ? b.collection() : QFileInfo(root + c.to).absolutePath();
        EXPECT_EQ(b.book->collectionPathForRecord(QStringLiteral("ann-1")), QDir::cleanPath(holder)) << c.what;
        if (c.copy) {
            EXPECT_TRUE(b.book->damagedFiles().contains(QDir::cleanPath(root + c.to))) << c.what;
            ASSERT_TRUE(QFile::remove(from));
            b.book->rescan();
            EXPECT_EQ(b.book->collectionPathForRecord(QStringLiteral("ann-1")),
                      QDir::cleanPath(QFileInfo(root + c.to).absolutePath()))
                << c.what;
            EXPECT_TRUE(b.book->damagedFiles().isEmpty()) << c.what;
        }
        // An edit goes to where the card is now, and leaves no second file.
        ContactRecord r = *b.book->recordForUniqueId(QStringLiteral("ann-1"));
        r.setStringValue(property::Note, QStringLiteral("followed"));
        b.book->setRecord(r);
        ASSERT_TRUE(b.book->save()) << c.what;
        EXPECT_TRUE(readFile(root + c.to).contains("NOTE:followed")) << c.what;
        EXPECT_FALSE(QFile::exists(from)) << c.what;
    }
}

// A *.vcf that is a device, a FIFO or huge is set aside without being read, so loading never hangs or
// fills the memory; the other cards are read.
TEST(AddressBook, OnlyRegularFilesOfBoundedSizeAreRead)
{
    struct Case
    {
        const char *what;
        std::function<bool(const QString &path)> make;
    };
    const QList<Case> cases = {
        {"symlink to /dev/zero", [](const QString &p) { return QFile::link(QStringLiteral("/dev/zero"), p); }},
        {"FIFO", [](const QString &p) { return ::mkfifo(QFile::encodeName(p).constData(), 0600) == 0; }},
        {"symlink to a FIFO",
         [](const QString &p) {
             const QString fifo = QFileInfo(p).absolutePath() + QStringLiteral("/../fifo");
             return ::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0 && QFile::link(fifo, p);
         }},
        {"larger than a card can be",
         [](const QString &p) {
             QFile file(p);
             if (!file.open(QIODevice::WriteOnly))
                 return false;
             file.write("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Huge\r\nNOTE:");
             return file.resize(VCardCodec::MaximumFileSize + 1); // sparse: no disk is used
         }},
    };
    for (const Case &c : cases) {
        Book b;
        writeFile(b.collection() + QStringLiteral("/ok.vcf"), fixture(QStringLiteral("no-uid-v3.vcf")));
        const QString odd = b.collection() + QStringLiteral("/odd.vcf");
        ASSERT_TRUE(c.make(odd)) << c.what;
        ASSERT_TRUE(b.book->load()) << c.what;
        EXPECT_EQ(uids(b.book->people()), QStringList{QStringLiteral("ok")}) << c.what;
        const bool listed = b.book->damagedFiles().contains(odd);
        // A plain FIFO is not even listed as a file; everything else is named with its reason.
        if (QFileInfo(odd).isSymLink() || QFileInfo(odd).isFile()) {
            EXPECT_TRUE(listed) << c.what;
        }
        b.book->rescan(); // and again, with nothing read twice
        EXPECT_EQ(uids(b.book->people()), QStringList{QStringLiteral("ok")}) << c.what;
    }
}

// One stray byte after END:VCARD: the card is shown as far as it can be read, and never written back,
// since writing it would lose what the damaged part held.
TEST(AddressBook, ACardNotReadWholeIsShownButNeverWrittenBack)
{
    Book b;
    const QString path = b.collection() + QStringLiteral("/x1.vcf");
    const QByteArray data = crlf("BEGIN:VCARD\nVERSION:3.0\nUID:x1\nN:Doe;Jane;;;\nFN:Jane Doe\nEND:VCARD\xe4\n"
                                 "NOTE:after\nEND:VCARD\n");
    writeFile(path, data);
    ASSERT_TRUE(b.book->load());
    const auto read = b.book->recordForUniqueId(QStringLiteral("x1"));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->fullName(), QStringLiteral("Jane Doe"));
    EXPECT_EQ(read->stringValue(property::Note), QStringLiteral("after"));
    EXPECT_FALSE(read->isReadWhole());

    ContactRecord edited = *read;
    edited.setStringValue(property::Organization, QStringLiteral("Acme"));
    b.book->setRecord(edited);
    QDError error;
    EXPECT_FALSE(b.book->save(&error));
    EXPECT_EQ(error.code(), AddressBook::WriteError);
    EXPECT_EQ(readFile(path), data);
    // The refused change is not kept waiting to fail every later save.
    EXPECT_FALSE(b.book->hasUnsavedChanges());
    EXPECT_EQ(b.book->recordForUniqueId(QStringLiteral("x1"))->stringValue(property::Organization), QString());
    ContactRecord other;
    other.setStringValue(property::FirstName, QStringLiteral("Other"));
    b.book->setRecord(other);
    EXPECT_TRUE(b.book->save());
}

// Cards other programs wrote are shown as far as they can be, and each file stays byte for byte as it
// was until the user changes that contact.
TEST(AddressBook, ForeignCardsAreShownAndLeftUntouchedUntilChanged)
{
    const QByteArray png = QByteArray::fromBase64(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==");
    const QByteArray b64 = png.toBase64();
    struct Case
    {
        QString file;
        QByteArray data;
        QString shownName;
        bool photo;
    };
    const QList<Case> cases = {
        {QStringLiteral("photo-v3.vcf"),
         "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:p3\r\nFN:with photo v3\r\nPHOTO;ENCODING=b;TYPE=PNG:" + b64.left(40) +
             "\r\n " + b64.mid(40) + "\r\nEND:VCARD\r\n",
         QStringLiteral("with photo v3"), true},
        {QStringLiteral("photo-v4.vcf"),
         "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:p4\r\nFN:with photo v4\r\nPHOTO;MEDIATYPE=image/png:data:image/png;base64," +
             b64 + "\r\nEND:VCARD\r\n",
         QStringLiteral("with photo v4"), true},
        // A non-Latin name folded in the middle of a character by its writer.
        {QStringLiteral("korean.vcf"),
         QByteArray("BEGIN:VCARD\r\nVERSION:4.0\r\nUID:ko\r\nFN:\xed\x99\x8d\xea\xb8\r\n \xb8\xeb\x8f\x99\r\n"
                    "LABEL;TYPE=HOME:Seoul\r\nEND:VCARD\r\n"),
         QString::fromUtf8("\xed\x99\x8d\xea\xb8\xb8\xeb\x8f\x99"), false},
        {QStringLiteral("text-birthday.vcf"),
         "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:tb\r\nN:Bee;Bo;;;\r\nFN:Bo Bee\r\nBDAY;VALUE=text:circa 1800\r\n"
         "ADR;TYPE=home;LABEL=\"1 Main St\\nTown\":;;1 Main St;Town;;;\r\nEND:VCARD\r\n",
         QStringLiteral("Bo Bee"), false},
        {QStringLiteral("group-v3.vcf"),
         "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:g3\r\nFN:Team\r\nN:Team;;;;\r\nX-ADDRESSBOOKSERVER-KIND:group\r\n"
         "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:p3\r\nEND:VCARD\r\n",
         QStringLiteral("Team"), false},
    };
    Book b;
    for (const Case &c : cases)
        writeFile(b.collection() + QLatin1Char('/') + c.file, c.data);
    const QString broken = b.collection() + QStringLiteral("/cut.vcf");
    writeFile(broken, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Cut sh");
    ASSERT_TRUE(b.book->load());
    EXPECT_TRUE(b.book->damagedFiles().contains(broken));
    for (const QList<ContactRecord> &list : {b.book->people(), b.book->groups()}) {
        for (const ContactRecord &r : list) {
            const auto it = std::find_if(cases.cbegin(), cases.cend(),
                                         [&](const Case &c) { return c.shownName == r.fullName(); });
            ASSERT_NE(it, cases.cend()) << r.fullName().toStdString();
            EXPECT_EQ(!r.imageData().isEmpty(), it->photo) << it->file.toStdString();
            if (it->photo) {
                EXPECT_EQ(r.imageData(), png) << it->file.toStdString();
            }
        }
    }
    EXPECT_EQ(b.book->people().size() + b.book->groups().size(), cases.size());
    EXPECT_EQ(b.book->recordForUniqueId(QStringLiteral("g3"))->memberIds(), QStringList{QStringLiteral("p3")});

    // Handing back every record unchanged, as a linking pass does, writes nothing.
    for (const ContactRecord &r : b.book->people() + b.book->groups())
        b.book->setRecord(r);
    ASSERT_TRUE(b.book->save());
    for (const Case &c : cases)
        EXPECT_EQ(readFile(b.collection() + QLatin1Char('/') + c.file), c.data) << c.file.toStdString();

    // A change to one contact rewrites that card only.
    ContactRecord bo = *b.book->recordForUniqueId(QStringLiteral("tb"));
    bo.setStringValue(property::Note, QStringLiteral("changed"));
    b.book->setRecord(bo);
    ASSERT_TRUE(b.book->save());
    for (const Case &c : cases) {
        const QByteArray now = readFile(b.collection() + QLatin1Char('/') + c.file);
        if (c.file == QLatin1String("text-birthday.vcf")) {
            EXPECT_TRUE(now.contains("NOTE:changed"));
            EXPECT_TRUE(now.contains("BDAY;VALUE=text:circa 1800")); // what we do not change stays
        } else {
            EXPECT_EQ(now, c.data) << c.file.toStdString();
        }
    }
    EXPECT_EQ(readFile(broken), QByteArray("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Cut sh"));
}

// A change made to a card as it was read is not written over another program's edit of that card, or over
// its removal, made since: the card is left as that program left it, the other cards of its file too, and
// the error says so. Written again once the book has read the newer card, the change goes through.
TEST(AddressBook, AChangeIsNotWrittenOverACardAnotherProgramChangedSinceItWasRead)
{
    const QByteArray mia = crlf("BEGIN:VCARD\nVERSION:3.0\nUID:m1\nN:One;Mia;;;\nFN:Mia One\nEND:VCARD\n");
    const QByteArray max = crlf("BEGIN:VCARD\nVERSION:3.0\nUID:m2\nFN:Max Two\nEND:VCARD\n");
    const QByteArray theirs = crlf("BEGIN:VCARD\nVERSION:3.0\nUID:m1\nN:One;Mia;;;\nFN:Mia One\nNOTE:theirs\nEND:VCARD\n");
    struct Case
    {
        const char *what;
        QByteArray afterTheirs; // the file once the other program is done; empty: the file removed
    };
    const QList<Case> cases = {
        {"edited", theirs + max},
        {"removed from its file", max},
        {"file removed", {}},
    };
    for (const Case &c : cases) {
        Book b;
        const QString path = b.collection() + QStringLiteral("/people.vcf");
        writeFile(path, mia + max);
        ASSERT_TRUE(b.book->load()) << c.what;
        ContactRecord record = *b.book->recordForUniqueId(QStringLiteral("m1"));

        if (c.afterTheirs.isEmpty())
            ASSERT_TRUE(QFile::remove(path));
        else
            writeFile(path, c.afterTheirs);
        record.setStringValue(property::Note, QStringLiteral("ours"));
        b.book->setRecord(record);
        QDError error;
        EXPECT_FALSE(b.book->save(&error)) << c.what;
        EXPECT_EQ(error.code(), AddressBook::ChangedElsewhereError) << c.what;
        EXPECT_FALSE(b.book->hasUnsavedChanges()) << c.what;
        EXPECT_EQ(readFile(path), c.afterTheirs) << c.what;
        EXPECT_EQ(QFile::exists(path), !c.afterTheirs.isEmpty()) << c.what;

        // Once read again, the card as it now is can be changed.
        b.book->rescan();
        if (c.afterTheirs.contains("NOTE:theirs")) {
            ContactRecord again = *b.book->recordForUniqueId(QStringLiteral("m1"));
            EXPECT_EQ(again.stringValue(property::Note), QStringLiteral("theirs"));
            again.setStringValue(property::Note, QStringLiteral("ours after theirs"));
            b.book->setRecord(again);
            EXPECT_TRUE(b.book->save(&error)) << c.what << error.toString().toStdString();
            EXPECT_TRUE(readFile(path).contains("NOTE:ours after theirs")) << c.what;
            EXPECT_TRUE(readFile(path).contains(max)) << c.what;
        } else {
            EXPECT_FALSE(b.book->recordForUniqueId(QStringLiteral("m1"))) << c.what;
        }
    }
}

// A large book (thousands of cards with pictures, and cards of tens of megabytes) is read on a worker: the
// shared book is there at once, its cards come in while the caller's thread goes on, a card over the size
// bound is set aside and listed, and a book dropped while it reads ends without reading on.
TEST(AddressBook, TheSharedBookIsReadOnAWorkerAndBoundsTheSizeOfOneCard)
{
    QTemporaryDir dir;
    const QString root = dir.path() + QStringLiteral("/contacts");
    const QString collection = root + QStringLiteral("/local/default");
    constexpr int Cards = 2000;
    const QByteArray picture = QByteArray(6000, 'A');
    for (int i = 0; i < Cards; ++i) {
        const QByteArray uid = "big-" + QByteArray::number(i);
        QByteArray card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nN:Last" + QByteArray::number(i) +
                          ";First;;;\r\nFN:First Last" + QByteArray::number(i) + "\r\nPHOTO;ENCODING=b;TYPE=JPEG:";
        for (qsizetype at = 0; at < picture.size(); at += 72)
            card += (at ? "\r\n " : "") + picture.mid(at, 72);
        card += "\r\nEND:VCARD\r\n";
        writeFile(collection + QLatin1Char('/') + QString::fromLatin1(uid) + QStringLiteral(".vcf"), card);
    }
    // One card of about 20 MB, most of it a picture.
    const QString huge = collection + QStringLiteral("/huge.vcf");
    {
        QByteArray card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:huge\r\nFN:Huge Card\r\nPHOTO;ENCODING=b;TYPE=JPEG:";
        const QByteArray line = "\r\n " + QByteArray(72, 'B');
        while (card.size() < 20 * 1024 * 1024)
            card += line;
        card += "\r\nEND:VCARD\r\n";
        writeFile(huge, card);
    }

    const auto defaults = platform::core::UserDefaults::standardUserDefaults();
    defaults->setObject(root, AddressBook::RootFolderKey);
    AddressBook::setShared(nullptr);
    std::shared_ptr<AddressBook> book = AddressBook::shared();
    ASSERT_NE(book, nullptr);
    // The cards come in afterwards, read on a worker. (How soon the call returns is the benchmarks' to
    // measure: a count taken here would depend on how the threads were scheduled.)
    ASSERT_TRUE(waitFor([&] { return book->people().size() == Cards; }, 60000)) << book->people().size();
    EXPECT_TRUE(book->recordForUniqueId(QStringLiteral("big-1999")));
    // The card over the bound is left in its file, untouched, and said to be set aside.
    ASSERT_TRUE(waitFor([&] { return book->damagedFiles().contains(huge); }, 10000)) << book->damagedFiles().size();
    EXPECT_TRUE(book->damagedFiles().value(huge).contains(QStringLiteral("set aside")))
        << book->damagedFiles().value(huge).toStdString();
    EXPECT_FALSE(book->recordForUniqueId(QStringLiteral("huge")));
    EXPECT_GT(QFileInfo(huge).size(), 20 * 1024 * 1024);

    // A book dropped in the middle of its first read stops reading: ending the program does not wait for it.
    AddressBook::setShared(nullptr);
    book.reset();
    book = AddressBook::shared();
    AddressBook::setShared(nullptr);
    book.reset();
    defaults->removeObjectForKey(AddressBook::RootFolderKey);
}
