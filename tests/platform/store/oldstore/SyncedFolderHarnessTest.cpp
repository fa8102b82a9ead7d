// Three computers share the store through a folder that a file-sync client keeps in step. Each computer has a
// real store file and its own copy of the folder; a simulated sync client copies files between the copies the
// way real ones do: late, out of order, twice, half-written before whole, as conflicted copies, and after a
// computer's whole folder went away it brings the folder back a few files at a time (the account's identity file
// among them, maybe half-written first). Computers restart between any two steps and their clocks may be a year
// off. Random edits run meanwhile, to-many relationships changed on two computers at once among them. At every
// quiet moment (everything delivered, everyone imported) every computer holds the same records, and those are
// what a reference model of every save says they must be; at every look at the folder, a store says the account
// went only while its identity file is gone, and came only once the file is whole.
//
// QUENDEL_SYNCED_FOLDER_SEED replays one seed, QUENDEL_SYNCED_FOLDER_ROUNDS sets the rounds per seed, and
// QUENDEL_SYNCED_FOLDER_FAULTS names the fault families to turn on ("all", or a comma list of the names in
// kFamilies); without it, the fixed seeds run with the families the store is known to stand.
// QUENDEL_SYNCED_FOLDER_VERBOSE prints every save and what it changed.

#include "SharedStoreFixture.h"

#include "platform/store/FetchRequest.h"
#include "platform/store/SortDescriptor.h"
#include "platform/store/TransactionLog.h"

#include "tests/support/FullDisk.h"
#include "tests/support/KilledChild.h"
#include "tests/support/SyncClientScan.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <set>

using namespace sharedtest;

namespace {

enum Family : unsigned {
    Late = 1u << 0,        // files arrive late and out of order
    Twice = 1u << 1,       // a file arrives again after it arrived
    HalfWritten = 1u << 2, // a file is seen half-written before it is whole
    Conflicted = 1u << 3,  // the client leaves a conflicted copy of a file beside it
    Restart = 1u << 4,     // a computer stops and starts again between two steps
    Skew = 1u << 5,        // a computer's clock is a year ahead or behind
    Vanish = 1u << 6,      // a computer's whole folder goes and comes back in pieces
    TimePasses = 1u << 7,  // minutes go by between steps
    SharedSets = 1u << 8,  // group memberships changed on several computers before they meet
    Reset = 1u << 9,       // a computer resets the shared data; the others follow when they see it
    Compact = 1u << 10,    // computers compact their logs at quiet points, and new computers join after that
    KillSave = 1u << 11,   // a computer's program is killed in the middle of a save or an import, then started again
    DiskFull = 1u << 12,   // the disk under a computer's store fills up during a save or an import, then has room again
};

struct FamilyName
{
    const char *name;
    unsigned bit;
};
const FamilyName kFamilies[] = {{"late", Late},         {"twice", Twice},   {"half", HalfWritten},
                                {"conflicted", Conflicted}, {"restart", Restart}, {"skew", Skew},
                                {"vanish", Vanish},     {"time", TimePasses}, {"sets", SharedSets},
                                {"reset", Reset},       {"compact", Compact},   {"killsave", KillSave},
                                {"diskfull", DiskFull}};

QString familiesText(unsigned families)
{
    QStringList names;
    for (const FamilyName &family : kFamilies)
        if (families & family.bit)
            names << QLatin1String(family.name);
    return names.join(QLatin1Char(','));
}

unsigned familiesFromText(const QString &text)
{
    if (text == QLatin1String("all"))
        return ~0u;
    unsigned out = 0;
    for (const QString &name : text.split(QLatin1Char(','), Qt::SkipEmptyParts))
        for (const FamilyName &family : kFamilies)
            if (name.trimmed() == QLatin1String(family.name))
                out |= family.bit;
    return out;
}

// Every family runs by default: the store stands them all.
constexpr unsigned kDefaultFamilies = Late | Twice | HalfWritten | Conflicted | Restart | Skew | Vanish | TimePasses
    | SharedSets | Reset | Compact | KillSave | DiskFull;

// The one account every computer's folder names.
const QByteArray kAccount = QByteArrayLiteral("one account\n");

// Text of a value as Device::contents() writes it.
QString valueText(const AttributeDescription &attribute, const QVariant &value)
{
    if (!value.isValid())
        return QStringLiteral("<nil>");
    if (attribute.type == AttributeType::Binary)
        return QString::fromLatin1(value.toByteArray().toHex());
    if (attribute.type == AttributeType::Date)
        return value.toDateTime().toUTC().toString(Qt::ISODateWithMs);
    return value.toString();
}

struct Stamp
{
    qint64 clock = 0;
    QString device;
    bool operator<(const Stamp &other) const
    {
        return clock != other.clock ? clock < other.clock : device < other.device;
    }
};

// What every save said, with the clock it was stamped with: per property the greatest stamp wins, a deleted
// record stays deleted, and a membership of a person in a group is there when its last addition came after
// its last removal.
class ReferenceModel
{
public:
    void write(const QString &entity, const QString &identity, const QString &property, const QString &text,
               const Stamp &stamp)
    {
        auto &slot = m_values[{entity, identity}][property];
        if (slot.first < stamp)
            slot = {stamp, text};
    }
    void remove(const QString &entity, const QString &identity) { m_deleted.insert({entity, identity}); }
    void membership(const QString &group, const QString &person, bool member, const Stamp &stamp)
    {
        auto &slot = m_members[{group, person}];
        if (slot.first < stamp)
            slot = {stamp, member};
    }

    // What Device::contents() must hold of the persons and groups.
    std::map<QString, QString> expected() const
    {
        std::map<QString, QString> out;
        auto alive = [&](const QString &entity, const QString &identity) {
            return m_values.count({entity, identity}) && !m_deleted.count({entity, identity});
        };
        std::map<QString, QStringList> groupsOf, membersOf;
        for (const auto &[pair, slot] : m_members)
            if (slot.second && alive(QStringLiteral("Group"), pair.first) && alive(QStringLiteral("Person"), pair.second)) {
                membersOf[pair.first] << pair.second;
                groupsOf[pair.second] << pair.first;
            }
        for (const auto &[key, properties] : m_values) {
            if (m_deleted.count(key))
                continue;
            const QString prefix = key.first + QLatin1Char('/') + key.second + QLatin1Char('/');
            for (const auto &[property, slot] : properties)
                out[prefix + property] = slot.second;
            QStringList related = key.first == QLatin1String("Group") ? membersOf[key.second] : groupsOf[key.second];
            related.sort();
            out[prefix + (key.first == QLatin1String("Group") ? QStringLiteral("members") : QStringLiteral("groups"))] =
                related.join(QLatin1Char(','));
        }
        return out;
    }

private:
    std::map<std::pair<QString, QString>, std::map<QString, std::pair<Stamp, QString>>> m_values;
    std::set<std::pair<QString, QString>> m_deleted;
    std::map<std::pair<QString, QString>, std::pair<Stamp, bool>> m_members;
};

// The part of a computer's contents that the reference model speaks of: persons and groups, without phones.
std::map<QString, QString> personsAndGroups(const std::map<QString, QString> &contents)
{
    std::map<QString, QString> out;
    for (const auto &[key, value] : contents)
        if ((key.startsWith(QLatin1String("Person/")) || key.startsWith(QLatin1String("Group/")))
            && !key.endsWith(QLatin1String("/phones")))
            out[key] = value;
    return out;
}

class SyncedFolderHarness : public ::testing::Test
{
protected:
    struct Computer
    {
        QString name;
        QString deviceID;
        QString storePath;
        QString container; // this computer's copy of the synced folder
        qint64 skewMs = 0;
        std::unique_ptr<Device> device;
        // Relative path -> the bytes the sync client last saw or wrote there.
        std::map<QString, QByteArray> known;
        // Files the client is still writing (half there): its own, never uploaded nor taken for a conflict.
        std::set<QString> writing;
        // Where the account's identity file is, after the folder went: there, or still to come back.
        enum class Account { There, HalfNext, WholeNext } account = Account::There;
    };
    using Account = Computer::Account;
    struct Delivery
    {
        size_t to;
        QString path; // relative to the container
        QByteArray bytes;
        bool halfFirst = false;
        QByteArray base;     // the version this one replaces (a file written again by its computer), or none
        bool remove = false; // the file was removed where it was made
    };

    void SetUp() override
    {
        // Under every store the computers open, full or not.
        quendel::test::FullDisk::instance();
        m_clock = std::make_shared<platform::core::ManualClock>(QDateTime::currentDateTimeUtc());
        platform::core::Clock::setCurrent(m_clock);
        m_wall = m_clock->utcNow();
    }
    void TearDown() override
    {
        quendel::test::FullDisk::instance().free();
        m_computers.clear();
        platform::core::Clock::setCurrent(nullptr);
    }

    bool open(Computer &computer, bool rebuild = false)
    {
        computer.device.reset();
        auto device = std::make_unique<Device>();
        device->id = computer.deviceID;
        device->storePath = computer.storePath;
        device->coordinator = std::make_shared<StoreCoordinator>(makeSharedModel());
        StoreOptions options;
        options.durable = false;
        options.ubiquity.contentName = kContentName;
        options.ubiquity.containerPath = computer.container;
        options.ubiquity.deviceID = computer.deviceID;
        options.ubiquity.rebuildFromContent = rebuild;
        QDError error;
        if (!device->coordinator->addPersistentStore(StoreType::SQLite, computer.storePath, options, &error)) {
            ADD_FAILURE() << computer.name.toStdString() << " does not open: " << error.localizedDescription().toStdString();
            return false;
        }
        device->main = ManagedObjectContext::create(ManagedObjectContext::ConcurrencyType::MainQueue);
        device->main->setPersistentStoreCoordinator(device->coordinator);
        computer.device = std::move(device);
        return true;
    }

    void addComputer(const QString &name)
    {
        Computer computer;
        computer.name = name;
        computer.deviceID = QStringLiteral("dev") + name;
        QDir(m_root.path()).mkpath(name + QStringLiteral("/data"));
        computer.storePath = m_root.path() + QLatin1Char('/') + name + QStringLiteral("/data/iCloudDatabase.sqlite");
        computer.container = m_root.path() + QLatin1Char('/') + name + QStringLiteral("/Synced");
        QDir().mkpath(computer.container);
        writeBytes(computer.container + QLatin1Char('/') + UbiquityIdentityFileName, kAccount);
        // The content as the first computer's switch-on made it, which the others joined.
        const QString generation = QStringLiteral("%1/%2/%3").arg(UbiquitousContentFolderName, kContentName, UbiquitousGenerationFileName);
        const QByteArray marker = "5d7c2f3e-0000-4000-8000-000000000001\n";
        writeBytes(computer.container + QLatin1Char('/') + generation, marker);
        computer.known[generation] = marker;
        m_server[generation] = marker;
        m_computers.push_back(std::move(computer));
        open(m_computers.back());
    }

    // A computer that joins now: its sync client brings the whole folder first, then a new store takes it.
    void join()
    {
        Computer computer;
        computer.name = QString(QChar(char16_t(u'A' + m_computers.size())));
        computer.deviceID = QStringLiteral("dev") + computer.name;
        QDir(m_root.path()).mkpath(computer.name + QStringLiteral("/data"));
        computer.storePath = m_root.path() + QLatin1Char('/') + computer.name + QStringLiteral("/data/iCloudDatabase.sqlite");
        computer.container = m_root.path() + QLatin1Char('/') + computer.name + QStringLiteral("/Synced");
        writeBytes(computer.container + QLatin1Char('/') + UbiquityIdentityFileName, kAccount);
        for (const auto &[path, bytes] : m_server) {
            writeBytes(computer.container + QLatin1Char('/') + path, bytes);
            computer.known[path] = bytes;
        }
        if (std::getenv("QUENDEL_SYNCED_FOLDER_VERBOSE"))
            std::printf("  %s joins\n", qPrintable(computer.name));
        m_computers.push_back(std::move(computer));
        actAs(m_computers.back());
        open(m_computers.back());
    }

    // A computer folds its logs that every computer has applied into its baseline, at a moment of its choosing.
    void compact(Computer &computer)
    {
        UbiquitousStore::Compaction result;
        QDError error;
        if (!computer.device->ubiquity().compactNow(1 + below(4), &result, &error))
            ADD_FAILURE() << computer.name.toStdString() << " cannot compact: " << error.localizedDescription().toStdString();
        else if (std::getenv("QUENDEL_SYNCED_FOLDER_VERBOSE"))
            std::printf("  %s compacts: baseline %lld, %d logs removed; %s\n", qPrintable(computer.name), result.baseline,
                        result.logsRemoved, qPrintable(result.holding.join(QStringLiteral("; "))));
    }

    // Sets the process clock to what this computer's clock says now.
    void actAs(const Computer &computer) { m_clock->set(m_wall.addMSecs(computer.skewMs)); }

    int below(int n) { return n <= 0 ? 0 : int(m_random.bounded(quint32(n))); }
    bool chance(int percent) { return below(100) < percent; }
    bool on(unsigned family) const { return (m_families & family) != 0; }

    // The sync client's side of a computer: files that appeared or changed since it last looked go up, and
    // from there out to the other computers. Hidden and temporary names stay where they are, as clients
    // leave them alone.
    void scan(size_t from)
    {
        Computer &computer = m_computers[from];
        quendel::test::scanChangedFiles(computer.container,
                                        computer.container + QLatin1Char('/') + UbiquitousContentFolderName,
                                        computer.known, computer.writing,
                                        [&](const QString &relative, const QByteArray &bytes, const QByteArray &base) {
                                            upload(relative, bytes, from, base);
                                        });
        // Files removed here (a computer compacting its logs) are removed everywhere.
        quendel::test::scanRemovedFiles(computer.container, UbiquitousContentFolderName + QLatin1Char('/'), computer.known,
                                        [&](const QString &relative, const QByteArray &bytes) {
                                            auto server = m_server.find(relative);
                                            if (server == m_server.end() || server->second != bytes)
                                                return;
                                            m_server.erase(server);
                                            m_removed.insert(relative);
                                            for (size_t to = 0; to < m_computers.size(); ++to)
                                                if (to != from)
                                                    m_pending.push_back({to, relative, bytes, false, {}, true});
                                        });
    }

    void upload(const QString &relative, const QByteArray &bytes, size_t from, const QByteArray &base = {})
    {
        QString path = relative;
        auto server = m_server.find(relative);
        m_removed.erase(relative);
        QByteArray replaced;
        if (server != m_server.end() && !base.isEmpty() && server->second == base) {
            replaced = base; // written again by the computer that has the latest version: no conflict
        } else if (server != m_server.end() && server->second != bytes) {
            // Two versions of one name: the client keeps both, the later as a conflicted copy.
            const QFileInfo info(relative);
            path = info.path() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral(" (conflicted copy %1 %2).")
                + info.suffix();
            path = path.arg(m_computers[from].name).arg(++m_conflicts);
        }
        m_server[path] = bytes;
        for (size_t to = 0; to < m_computers.size(); ++to)
            if (to != from || path != relative)
                queue(to, path, bytes, replaced);
    }

    void queue(size_t to, const QString &path, const QByteArray &bytes, const QByteArray &base = {})
    {
        m_pending.push_back({to, path, bytes, on(HalfWritten) && bytes.size() > 2 && chance(15), base});
        if (on(Twice) && chance(10))
            m_pending.push_back({to, path, bytes, false});
        if (on(Conflicted) && chance(5)) {
            // Some clients leave a copy of a file that arrived twice, with the same bytes.
            const QFileInfo info(path);
            m_pending.push_back({to,
                                 info.path() + QLatin1Char('/') + info.completeBaseName()
                                     + QStringLiteral(".sync-conflict-20260101-%1.").arg(++m_conflicts) + info.suffix(),
                                 bytes, false});
        }
    }

    void deliver(size_t index)
    {
        Delivery delivery = m_pending[index];
        m_pending.erase(m_pending.begin() + qsizetype(index));
        Computer &computer = m_computers[delivery.to];
        const QString path = computer.container + QLatin1Char('/') + delivery.path;
        auto server = m_server.find(delivery.path);
        if (delivery.remove || m_removed.count(delivery.path) || (server != m_server.end() && server->second != delivery.bytes)) {
            // A removal, or a version the folder no longer holds (removed or written again since): what the
            // computer has of it goes when it is that version or still arriving.
            const QByteArray there = readBytes(path);
            const bool arriving = computer.writing.erase(delivery.path) > 0;
            if (arriving || (delivery.remove && QFileInfo::exists(path) && there == delivery.bytes)) {
                QFile::remove(path);
                computer.known.erase(delivery.path);
            }
            if (arriving && server != m_server.end())
                m_pending.push_back({delivery.to, delivery.path, server->second, false});
            return;
        }
        if (delivery.halfFirst && !QFileInfo::exists(path)) {
            writeBytes(path, delivery.bytes.left(delivery.bytes.size() / 2));
            computer.writing.insert(delivery.path);
            delivery.halfFirst = false;
            m_pending.push_back(delivery); // the rest comes later
            return;
        }
        const QByteArray there = readBytes(path);
        if (computer.writing.erase(delivery.path)) {
            writeBytes(path, delivery.bytes);
            computer.known[delivery.path] = delivery.bytes;
            return;
        }
        if (QFileInfo::exists(path) && there != delivery.bytes && computer.known.count(delivery.path)
            && computer.known[delivery.path] == there && !(!delivery.base.isEmpty() && there == delivery.base)) {
            // The computer's own version differs: the client keeps it and puts the other beside it.
            const QFileInfo info(delivery.path);
            const QString copy = info.path() + QLatin1Char('/') + info.completeBaseName()
                + QStringLiteral(" (conflicted copy %1).").arg(++m_conflicts) + info.suffix();
            writeBytes(computer.container + QLatin1Char('/') + copy, delivery.bytes);
            computer.known[copy] = delivery.bytes;
            return;
        }
        writeBytes(path, delivery.bytes);
        computer.known[delivery.path] = delivery.bytes;
    }

    void deliverSome()
    {
        int count = on(Late) ? below(4) : int(m_pending.size());
        while (count-- > 0 && !m_pending.empty())
            deliver(on(Late) ? size_t(below(int(m_pending.size()))) : 0);
        for (Computer &computer : m_computers)
            if (computer.account != Account::There && m_accountRandom.bounded(3) == 0)
                deliverTheAccount(computer, false);
    }

    void flush()
    {
        for (size_t i = 0; i < m_computers.size(); ++i)
            scan(i);
        while (!m_pending.empty())
            deliver(on(Late) ? size_t(below(int(m_pending.size()))) : 0);
        for (Computer &computer : m_computers)
            deliverTheAccount(computer, true);
    }

    // A computer's folder goes away (a client re-syncing it, selective sync) and comes back one file at a time.
    void vanish(size_t index)
    {
        Computer &computer = m_computers[index];
        QDir(computer.container + QLatin1Char('/') + UbiquitousContentFolderName).removeRecursively();
        computer.known.clear();
        computer.writing.clear();
        for (const auto &[path, bytes] : m_server)
            m_pending.push_back({index, path, bytes, false});
        // Now and then the account's identity file goes too, and comes back with the rest, maybe seen half-written.
        // Drawn from a stream of its own, so every other step of a seed stays what it was before the file went.
        if (m_accountRandom.bounded(100) < 40) {
            QFile::remove(computer.container + QLatin1Char('/') + UbiquityIdentityFileName);
            computer.account = on(HalfWritten) && m_accountRandom.bounded(2) ? Account::HalfNext : Account::WholeNext;
        }
    }

    // The client writes the identity file back in place: the first half, then the rest, or all at once.
    void deliverTheAccount(Computer &computer, bool whole)
    {
        const QString path = computer.container + QLatin1Char('/') + UbiquityIdentityFileName;
        if (computer.account == Account::HalfNext && !whole) {
            writeBytes(path, kAccount.left(kAccount.size() / 2));
            computer.account = Account::WholeNext;
        } else if (computer.account != Account::There) {
            writeBytes(path, kAccount);
            computer.account = Account::There;
        }
    }

    // A computer resets the shared data, as its Reset does: every computer's logs leave the folder (the sync client
    // removes them everywhere), its journal goes into a new store of its own whose first save writes it whole
    // into new content of a new generation. What the others had not brought to it is gone with the old content,
    // and the reference starts again from its journal.
    void reset(size_t index)
    {
        Computer &resetting = m_computers[index];
        Device &old = *resetting.device;
        old.main->reset();
        struct PersonCopy
        {
            std::map<QString, QVariant> values;
            QStringList phones;
        };
        std::map<QString, PersonCopy> persons;
        std::map<QString, std::pair<QString, QStringList>> groups;
        for (ManagedObject *person : records(old, QStringLiteral("Person"))) {
            PersonCopy copy;
            for (const AttributeDescription &attribute : person->entity()->attributes())
                copy.values[attribute.name] = person->value(attribute.name);
            for (ManagedObject *phone : person->relatedObjects(QStringLiteral("phones")))
                copy.phones << phone->value(QStringLiteral("cloudKitID")).toString() + QLatin1Char('=')
                        + phone->value(QStringLiteral("number")).toString();
            persons[person->value(QStringLiteral("cloudKitID")).toString()] = copy;
        }
        for (ManagedObject *group : records(old, QStringLiteral("Group"))) {
            QStringList members;
            for (ManagedObject *person : group->relatedObjects(QStringLiteral("members")))
                members << person->value(QStringLiteral("cloudKitID")).toString();
            groups[group->value(QStringLiteral("cloudKitID")).toString()] = {group->value(QStringLiteral("title")).toString(), members};
        }
        resetting.device.reset();
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(resetting.storePath + QLatin1String(suffix));
        for (Computer &computer : m_computers) {
            QDir(computer.container + QLatin1Char('/') + UbiquitousContentFolderName).removeRecursively();
            computer.known.clear();
            computer.writing.clear();
        }
        m_server.clear();
        m_removed.clear();
        m_pending.clear();
        if (!open(resetting))
            return;
        Device &device = *resetting.device;
        std::map<QString, ManagedObject *> made;
        for (const auto &[identity, copy] : persons) {
            ManagedObject *person = device.main->insertNewObject(QStringLiteral("Person"));
            for (const auto &[key, value] : copy.values)
                person->setValue(key, value);
            for (const QString &phoneText : copy.phones) {
                ManagedObject *phone = device.main->insertNewObject(QStringLiteral("Phone"));
                phone->setValue(QStringLiteral("cloudKitID"), phoneText.section(QLatin1Char('='), 0, 0));
                phone->setValue(QStringLiteral("number"), phoneText.section(QLatin1Char('='), 1));
                phone->setRelatedObject(QStringLiteral("person"), person);
            }
            made[identity] = person;
        }
        for (const auto &[identity, group] : groups) {
            ManagedObject *object = device.main->insertNewObject(QStringLiteral("Group"));
            object->setValue(QStringLiteral("cloudKitID"), identity);
            object->setValue(QStringLiteral("title"), group.first);
            for (const QString &member : group.second)
                if (made.count(member))
                    object->addRelatedObject(QStringLiteral("members"), made[member]);
        }
        m_reference = ReferenceModel();
        m_generation.clear();
        saveAndRecord(resetting, {});
        m_generation = device.ubiquity().generation();
        if (std::getenv("QUENDEL_SYNCED_FOLDER_VERBOSE"))
            std::printf("  %s reset the shared data: generation %s\n", qPrintable(resetting.name), qPrintable(m_generation));
    }

    // The computer's program is killed while it works on its store: the work runs in a process of its own (this
    // test program, asked to do only that) on the computer's store and folder, and is killed a random moment
    // after it begins. Returns what the process said before it died; the computer is closed meanwhile.
    QByteArray killedWhile(Computer &computer, const QString &action, const QString &identity, const QString &note,
                           int *afterMicroseconds)
    {
        computer.device.reset();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUENDEL_FOLDER_CHILD_ACTION"), action);
        environment.insert(QStringLiteral("QUENDEL_FOLDER_CHILD_STORE"), computer.storePath);
        environment.insert(QStringLiteral("QUENDEL_FOLDER_CHILD_CONTAINER"), computer.container);
        environment.insert(QStringLiteral("QUENDEL_FOLDER_CHILD_DEVICE"), computer.deviceID);
        environment.insert(QStringLiteral("QUENDEL_FOLDER_CHILD_IDENTITY"), identity);
        environment.insert(QStringLiteral("QUENDEL_FOLDER_CHILD_NOTE"), note);
        environment.insert(QStringLiteral("QUENDEL_FOLDER_CHILD_CLOCK"),
                           QString::number(platform::core::Clock::now().toMSecsSinceEpoch()));
        // A save takes a millisecond or less, an import a few: most kills land in the work or just after it.
        *afterMicroseconds = below(6000);
        const QByteArray said = quendel::test::runAndKill(
            environment, QStringLiteral("SyncedFolderChild.DISABLED_WorksOnTheStoreWhenAsked"), "begins",
            *afterMicroseconds);
        if (!said.contains("begins"))
            ADD_FAILURE() << computer.name.toStdString() << ": the " << action.toStdString()
                          << "'s process did not start: " << said.toStdString();
        return said;
    }

    // Killed in the middle of an import of the others' logs: what it had taken is the store's, or not at all, and
    // the next import goes on from there.
    void killedInAnImport(Computer &computer)
    {
        int afterMicroseconds = 0;
        const QByteArray said = killedWhile(computer, QStringLiteral("import"), {}, {}, &afterMicroseconds);
        if (std::getenv("QUENDEL_SYNCED_FOLDER_VERBOSE"))
            std::printf("  %s killed %d us into an import (%s)\n", qPrintable(computer.name), afterMicroseconds,
                        said.contains("ended") ? "ended" : "not ended");
        open(computer);
    }

    // Killed in the middle of a save that makes a person. Then the computer starts again. A save its store kept
    // must reach every computer, one it did not keep none, and one that said it had ended must be kept.
    void killedInASave(Computer &computer)
    {
        const QString identity = computer.name + QStringLiteral("-k%1").arg(++m_counter);
        const QString note = QStringLiteral("killed %1").arg(below(1000));
        int afterMicroseconds = 0;
        const QByteArray said = killedWhile(computer, QStringLiteral("save"), identity, note, &afterMicroseconds);
        const bool ended = said.contains("ended");
        if (!open(computer))
            return;
        Device &device = *computer.device;
        ManagedObject *person = recordWithIdentity(device.main, QStringLiteral("Person"), identity);
        if (std::getenv("QUENDEL_SYNCED_FOLDER_VERBOSE"))
            std::printf("  %s killed %d us into a save of %s (%s), kept: %s\n", qPrintable(computer.name),
                        afterMicroseconds, qPrintable(identity), ended ? "ended" : "not ended", person ? "yes" : "no");
        if (!person) {
            if (ended)
                ADD_FAILURE() << computer.name.toStdString() << ": a save that had ended before the kill is not in the store";
            return;
        }
        if (!m_generation.isEmpty() && device.ubiquity().generation() != m_generation)
            return; // saved to a journal that was reset: not shared (see saveAndRecord)
        const Stamp stamp{stampClock(computer.storePath, QStringLiteral("Person"), identity), computer.deviceID};
        if (stamp.clock <= 0) {
            ADD_FAILURE() << computer.name.toStdString() << ": the kept save of " << identity.toStdString() << " has no stamp";
            return;
        }
        for (const AttributeDescription &attribute : person->entity()->attributes())
            m_reference.write(QStringLiteral("Person"), identity, attribute.name, valueText(attribute, person->value(attribute.name)),
                              stamp);
    }

    // The clock a record was stamped with in a store file, or 0.
    static qint64 stampClock(const QString &storePath, const QString &entity, const QString &identity)
    {
        sqlite3 *db = nullptr;
        qint64 clock = 0;
        if (sqlite3_open_v2(QFile::encodeName(storePath).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt *statement = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT clock FROM \"_QuendelUbiquityRecord\" WHERE entity = ?1 AND identity = ?2",
                                   -1, &statement, nullptr) == SQLITE_OK) {
                const QByteArray e = entity.toUtf8(), i = identity.toUtf8();
                sqlite3_bind_text(statement, 1, e.constData(), int(e.size()), SQLITE_TRANSIENT);
                sqlite3_bind_text(statement, 2, i.constData(), int(i.size()), SQLITE_TRANSIENT);
                if (sqlite3_step(statement) == SQLITE_ROW)
                    clock = sqlite3_column_int64(statement, 0);
            }
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return clock;
    }

    // A computer that sees content of another generation is made again from it, as its controller does.
    void followIfReset(Computer &computer)
    {
        if (!computer.device || !computer.device->ubiquity().contentWasReset())
            return;
        if (std::getenv("QUENDEL_SYNCED_FOLDER_VERBOSE"))
            std::printf("  %s follows the reset\n", qPrintable(computer.name));
        open(computer, true);
    }

    // Records what a save of this computer is about to write, then saves.
    void saveAndRecord(Computer &computer, const std::map<QString, QStringList> &membersBefore)
    {
        Device &device = *computer.device;
        struct Write
        {
            QString entity, identity, property, text;
        };
        std::vector<Write> writes;
        std::vector<std::pair<QString, QString>> deletions;
        std::vector<std::tuple<QString, QString, bool>> memberships;
        for (ManagedObject *object : device.main->insertedObjects()) {
            const EntityDescription &entity = *object->entity();
            if (entity.name() == QLatin1String("Phone"))
                continue;
            const QString identity = object->value(QStringLiteral("cloudKitID")).toString();
            for (const AttributeDescription &attribute : entity.attributes())
                writes.push_back({entity.name(), identity, attribute.name, valueText(attribute, object->value(attribute.name))});
        }
        for (ManagedObject *object : device.main->insertedObjects())
            if (object->entity()->name() == QLatin1String("Group"))
                for (ManagedObject *person : object->relatedObjects(QStringLiteral("members")))
                    memberships.emplace_back(object->value(QStringLiteral("cloudKitID")).toString(),
                                             person->value(QStringLiteral("cloudKitID")).toString(), true);
        for (ManagedObject *object : device.main->updatedObjects()) {
            const EntityDescription &entity = *object->entity();
            if (entity.name() == QLatin1String("Phone"))
                continue;
            const QString identity = object->value(QStringLiteral("cloudKitID")).toString();
            for (const QString &key : object->changedKeys())
                if (const AttributeDescription *attribute = entity.attribute(key))
                    writes.push_back({entity.name(), identity, key, valueText(*attribute, object->value(key))});
        }
        for (ManagedObject *object : device.main->deletedObjects())
            if (object->entity()->name() != QLatin1String("Phone"))
                deletions.emplace_back(object->entity()->name(), object->value(QStringLiteral("cloudKitID")).toString());
        for (const auto &[group, before] : membersBefore) {
            ManagedObject *object = recordWithIdentity(device.main, QStringLiteral("Group"), group);
            if (!object || object->isDeleted())
                continue;
            QStringList after;
            for (ManagedObject *person : object->relatedObjects(QStringLiteral("members")))
                after << person->value(QStringLiteral("cloudKitID")).toString();
            for (const QString &person : after)
                if (!before.contains(person))
                    memberships.emplace_back(group, person, true);
            for (const QString &person : before)
                if (!after.contains(person))
                    memberships.emplace_back(group, person, false);
        }
        if (std::getenv("QUENDEL_SYNCED_FOLDER_VERBOSE")) {
            for (ManagedObject *o : device.main->insertedObjects())
                std::printf("  %s ins %s\n", qPrintable(computer.name), qPrintable(o->value(QStringLiteral("cloudKitID")).toString()));
            for (ManagedObject *o : device.main->updatedObjects())
                std::printf("  %s upd %s %s\n", qPrintable(computer.name), qPrintable(o->value(QStringLiteral("cloudKitID")).toString()), qPrintable(o->changedKeys().join(',')));
            for (ManagedObject *o : device.main->deletedObjects())
                std::printf("  %s del %s\n", qPrintable(computer.name), qPrintable(o->value(QStringLiteral("cloudKitID")).toString()));
        }
        QDError error;
        bool saved = device.main->save(&error);
        if (!saved && m_diskFilledAfter >= 0) {
            // The user is told, makes room and saves again: what the window still holds goes in then, and only a
            // save that went through may reach the others.
            if (std::getenv("QUENDEL_SYNCED_FOLDER_VERBOSE"))
                std::printf("  %s's save failed on the full disk (%s); saved again\n", qPrintable(computer.name),
                            qPrintable(error.localizedDescription()));
            quendel::test::FullDisk::instance().free();
            saved = device.main->save(&error);
            quendel::test::FullDisk::instance().fill(computer.storePath, m_diskFilledAfter);
        }
        if (!saved) {
            ADD_FAILURE() << computer.name.toStdString() << " cannot save: " << error.localizedDescription().toStdString();
            return;
        }
        // The log's file is written after the save returns, by a queue of the store's own: waited for, so that what
        // the client finds at each step is the seed's alone and a run can be replayed.
        device.ubiquity().waitForPublishing();
        const Stamp stamp{device.ubiquity().clock().last(), computer.deviceID};
        // A save to a journal whose content another computer reset meanwhile is not shared: it goes with the
        // old content (its log waits for content that never comes back).
        if (!m_generation.isEmpty() && device.ubiquity().generation() != m_generation) {
            if (std::getenv("QUENDEL_SYNCED_FOLDER_VERBOSE"))
                std::printf("  %s saved to a journal that was reset\n", qPrintable(computer.name));
            return;
        }
        if (std::getenv("QUENDEL_SYNCED_FOLDER_VERBOSE"))
            std::printf("  %s saved at %lld, logs %s\n", qPrintable(computer.name), stamp.clock,
                        qPrintable(QDir(device.ubiquity().deviceLogsPath()).entryList(QDir::Files).join(QLatin1Char(' ')).right(60)));
        for (const Write &write : writes)
            m_reference.write(write.entity, write.identity, write.property, write.text, stamp);
        for (const auto &[entity, identity] : deletions)
            m_reference.remove(entity, identity);
        for (const auto &[group, person, member] : memberships) {
            if (std::getenv("QUENDEL_SYNCED_FOLDER_VERBOSE"))
                std::printf("%s %s %s %s at %lld\n", qPrintable(computer.name), qPrintable(group), qPrintable(person), member ? "add" : "remove", stamp.clock);
            m_reference.membership(group, person, member, stamp);
        }
        if (std::getenv("QUENDEL_SYNCED_FOLDER_VERBOSE"))
            for (const auto &[entity, identity] : deletions)
                std::printf("%s deletes %s at %lld\n", qPrintable(computer.name), qPrintable(identity), stamp.clock);
    }

    QList<ManagedObject *> records(Device &device, const QString &entity)
    {
        FetchRequest request(entity);
        request.setSortDescriptors({SortDescriptor(QStringLiteral("cloudKitID"), true)});
        return device.main->executeFetchRequest(request);
    }
    ManagedObject *pick(Device &device, const QString &entity)
    {
        const auto list = records(device, entity);
        return list.isEmpty() ? nullptr : list[below(int(list.size()))];
    }

    void setRandomValue(ManagedObject *person)
    {
        switch (below(6)) {
        case 0:
            person->setValue(QStringLiteral("name"), QStringLiteral("name %1").arg(below(1000)));
            break;
        case 1:
            person->setValue(QStringLiteral("note"), chance(20) ? QVariant() : QVariant(QStringLiteral("note %1").arg(below(1000))));
            break;
        case 2:
            person->setValue(QStringLiteral("age"), qint64(below(100000)));
            break;
        case 3:
            person->setValue(QStringLiteral("score"), below(100000) / 8.0);
            break;
        case 4:
            person->setValue(QStringLiteral("favourite"), !person->value(QStringLiteral("favourite")).toBool());
            break;
        default:
            person->setValue(QStringLiteral("photo"), QByteArray(1 + below(40), char(below(256))));
            break;
        }
    }

    void edit(Computer &computer)
    {
        Device &device = *computer.device;
        device.main->reset();
        std::map<QString, QStringList> membersBefore;
        for (ManagedObject *group : records(device, QStringLiteral("Group"))) {
            QStringList members;
            for (ManagedObject *person : group->relatedObjects(QStringLiteral("members")))
                members << person->value(QStringLiteral("cloudKitID")).toString();
            membersBefore[group->value(QStringLiteral("cloudKitID")).toString()] = members;
        }
        const int edits = 1 + below(3);
        for (int i = 0; i < edits; ++i) {
            const int what = below(100);
            if (what < 15) {
                ManagedObject *person = insertPerson(device.main, computer.name + QStringLiteral("-p%1").arg(++m_counter),
                                                     QStringLiteral("new"));
                setRandomValue(person);
            } else if (what < 45) {
                if (ManagedObject *person = pick(device, QStringLiteral("Person")))
                    setRandomValue(person);
            } else if (what < 53) {
                if (ManagedObject *person = pick(device, QStringLiteral("Person"))) {
                    ManagedObject *phone = device.main->insertNewObject(QStringLiteral("Phone"));
                    phone->setValue(QStringLiteral("cloudKitID"), computer.name + QStringLiteral("-f%1").arg(++m_counter));
                    phone->setValue(QStringLiteral("number"), QString::number(below(1000)));
                    phone->setRelatedObject(QStringLiteral("person"), person);
                }
            } else if (what < 58) {
                ManagedObject *group = device.main->insertNewObject(QStringLiteral("Group"));
                group->setValue(QStringLiteral("cloudKitID"), computer.name + QStringLiteral("-g%1").arg(++m_counter));
                group->setValue(QStringLiteral("title"), QStringLiteral("group"));
            } else if (what < 64) {
                if (ManagedObject *group = pick(device, QStringLiteral("Group")))
                    group->setValue(QStringLiteral("title"), QStringLiteral("title %1").arg(below(1000)));
            } else if (what < 88) {
                ManagedObject *group = pick(device, QStringLiteral("Group"));
                ManagedObject *person = pick(device, QStringLiteral("Person"));
                if (group && person) {
                    if (on(SharedSets) || !m_groupsTouched.count(group->value(QStringLiteral("cloudKitID")).toString())
                        || m_groupsTouched[group->value(QStringLiteral("cloudKitID")).toString()] == computer.name) {
                        m_groupsTouched[group->value(QStringLiteral("cloudKitID")).toString()] = computer.name;
                        if (chance(65))
                            group->addRelatedObject(QStringLiteral("members"), person);
                        else
                            group->removeRelatedObject(QStringLiteral("members"), person);
                    }
                }
            } else if (what < 95) {
                if (ManagedObject *person = pick(device, QStringLiteral("Person")))
                    device.main->deleteObject(person);
            } else if (what < 97) {
                if (ManagedObject *phone = pick(device, QStringLiteral("Phone")))
                    device.main->deleteObject(phone);
            } else {
                if (ManagedObject *group = pick(device, QStringLiteral("Group")))
                    device.main->deleteObject(group);
            }
        }
        saveAndRecord(computer, membersBefore);
    }

    // The disk under the computer's store fills up after a few of the store's writes, during a save or an
    // import, and has room again after it.
    void onAFullDisk(Computer &computer)
    {
        m_diskFilledAfter = chance(40) ? 0 : below(20);
        const bool save = chance(60);
        if (std::getenv("QUENDEL_SYNCED_FOLDER_VERBOSE"))
            std::printf("  %s's disk fills after %d writes, during %s\n", qPrintable(computer.name), m_diskFilledAfter,
                        save ? "a save" : "an import");
        quendel::test::FullDisk::instance().fill(computer.storePath, m_diskFilledAfter);
        if (save)
            edit(computer);
        else
            importOn(computer);
        quendel::test::FullDisk::instance().free();
        m_diskFilledAfter = -1;
    }

    void importOn(Computer &computer)
    {
        lookAtTheAccount(computer);
        computer.device->main->reset();
        computer.device->importLogs(m_diskFilledAfter >= 0);
    }

    // The store looks at the folder's account as its watcher makes it. The account never changes here: the store
    // may say it went only while its identity file is gone, and that one came only once the file is whole, never
    // for a file the sync client is still writing.
    void lookAtTheAccount(Computer &computer)
    {
        std::vector<int> transitions;
        const platform::core::ScopedObserver seen(
            StoreCoordinatorStoresWillChangeNotification, computer.device->coordinator.get(),
            [&transitions](const platform::core::Notification &notice) {
                transitions.push_back(notice.userInfo.value(UbiquitousTransitionTypeKey).toInt());
            });
        computer.device->ubiquity().checkContainer();
        const QString identity = computer.container + QLatin1Char('/') + UbiquityIdentityFileName;
        for (const int transition : transitions) {
            if (transition == UbiquitousTransitionAccountRemoved)
                EXPECT_FALSE(QFileInfo::exists(identity))
                    << computer.name.toStdString() << ": the account said gone while its identity file holds \""
                    << readBytes(identity).toStdString() << "\"";
            else if (transition == UbiquitousTransitionAccountAdded)
                EXPECT_EQ(readBytes(identity), kAccount)
                    << computer.name.toStdString() << ": another account said come for the identity file there";
        }
    }

    // Everything delivered and imported: every computer equal, and equal to the reference model.
    void checkQuiet(const char *when)
    {
        SCOPED_TRACE(when);
        m_groupsTouched.clear();
        for (int pass = 0; pass < 2; ++pass) {
            flush();
            for (Computer &computer : m_computers) {
                actAs(computer);
                followIfReset(computer);
                importOn(computer);
            }
        }
        // Nothing left alone in silence: every log whole and taken, no number waited for.
        for (Computer &computer : m_computers) {
            const UbiquitousImportReport report = computer.device->ubiquity().lastImportReport();
            EXPECT_EQ(report.foreignFiles + report.refusedLogs + report.failedLogs + report.awaitedLogs + report.missingLogs, 0)
                << computer.name.toStdString() << ": " << report.problems.join(QStringLiteral("; ")).toStdString();
        }
        if (std::getenv("QUENDEL_SYNCED_FOLDER_VERBOSE"))
            for (Computer &computer : m_computers)
                for (const char *entity : {"Person", "Group"}) {
                    std::map<QString, int> seen;
                    for (ManagedObject *object : records(*computer.device, QString::fromLatin1(entity)))
                        if (++seen[object->value(QStringLiteral("cloudKitID")).toString()] == 2)
                            std::printf("%s holds %s twice\n", qPrintable(computer.name),
                                        qPrintable(object->value(QStringLiteral("cloudKitID")).toString()));
                }
        const auto first = m_computers[0].device->contents();
        for (size_t i = 1; i < m_computers.size(); ++i)
            compare(first, m_computers[i].device->contents(), m_computers[0].name + QStringLiteral(" and ") + m_computers[i].name);
        compare(m_reference.expected(), personsAndGroups(first), QStringLiteral("the reference and ") + m_computers[0].name);
        // Everyone has applied everything now: a compaction here removes the most, and what follows (late
        // copies, joiners, restarts) must still come out the same.
        if (on(Compact) && chance(50))
            for (Computer &computer : m_computers) {
                actAs(computer);
                compact(computer);
            }
    }

    void compare(const std::map<QString, QString> &expected, const std::map<QString, QString> &actual, const QString &what)
    {
        int shown = 0;
        for (const auto &[key, value] : expected) {
            auto it = actual.find(key);
            if (it == actual.end()) {
                if (shown++ < 8)
                    ADD_FAILURE() << what.toStdString() << ": only the first has " << key.toStdString() << " = " << value.toStdString();
            } else if (it->second != value && shown++ < 8) {
                ADD_FAILURE() << what.toStdString() << ": " << key.toStdString() << " is " << value.toStdString() << " and "
                              << it->second.toStdString();
            }
        }
        for (const auto &[key, value] : actual)
            if (!expected.count(key) && shown++ < 8)
                ADD_FAILURE() << what.toStdString() << ": only the second has " << key.toStdString() << " = " << value.toStdString();
    }

    void run(quint32 seed, int rounds, unsigned families)
    {
        m_random.seed(seed);
        m_accountRandom.seed(seed ^ 0x9e3779b9u);
        m_families = families;
        std::printf("synced folder seed %u, %d rounds, faults %s (replay: QUENDEL_SYNCED_FOLDER_SEED=%u "
                    "QUENDEL_SYNCED_FOLDER_FAULTS=%s)\n",
                    seed, rounds, qPrintable(familiesText(families)), seed, qPrintable(familiesText(families)));
        std::fflush(stdout);
        SCOPED_TRACE(testing::Message() << "QUENDEL_SYNCED_FOLDER_SEED=" << seed << " QUENDEL_SYNCED_FOLDER_FAULTS="
                                        << familiesText(families).toStdString());
        for (const char *name : {"A", "B", "C"})
            addComputer(QString::fromLatin1(name));
        if (on(Skew)) {
            m_computers[1].skewMs = 365LL * 86'400'000;
            m_computers[2].skewMs = -365LL * 86'400'000;
        }
        for (int round = 0; round < rounds && !HasFailure(); ++round) {
            m_wall = m_wall.addMSecs(1 + below(50));
            if (on(TimePasses) && chance(3))
                m_wall = m_wall.addSecs(60 + below(600));
            const size_t index = size_t(below(int(m_computers.size())));
            Computer &computer = m_computers[index];
            actAs(computer);
            followIfReset(computer);
            const int what = below(100);
            if (what < 55) {
                edit(computer);
            } else if (what < 70) {
                importOn(computer);
            } else if (what < 87) {
                deliverSome();
            } else if (what < 90) {
                if (on(Compact) && m_computers.size() < 6 && chance(10))
                    join();
                else if (on(Compact))
                    compact(computer);
            } else if (what < 95) {
                if (on(DiskFull) && chance(30))
                    onAFullDisk(computer);
                else if (on(KillSave) && chance(40))
                    chance(60) ? killedInASave(computer) : killedInAnImport(computer);
                else if (on(Restart))
                    open(computer);
            } else if (what < 97) {
                if (on(Vanish))
                    vanish(index);
            } else if (what < 98) {
                if (on(Reset))
                    reset(index);
            } else {
                checkQuiet("a quiet moment");
            }
            scan(index);
        }
        if (!HasFailure())
            checkQuiet("the end");
    }

    QTemporaryDir m_root;
    std::shared_ptr<platform::core::ManualClock> m_clock;
    QDateTime m_wall;
    std::vector<Computer> m_computers;
    std::map<QString, QByteArray> m_server;
    std::vector<Delivery> m_pending;
    std::set<QString> m_removed; // removed from the folder where they were made, and not made again
    std::map<QString, QString> m_groupsTouched; // without concurrent sets: which computer changes a group's members
    ReferenceModel m_reference;
    QRandomGenerator m_random;
    QRandomGenerator m_accountRandom; // the account's identity file going and coming back
    unsigned m_families = 0;
    int m_counter = 0;
    int m_conflicts = 0;
    int m_diskFilledAfter = -1; // while the disk under the acting computer's store is full: the writes it took first
    QString m_generation; // of the content the latest reset made; empty before any
};

int roundsFromEnvironment(int fallback)
{
    if (const char *text = std::getenv("QUENDEL_SYNCED_FOLDER_ROUNDS"))
        return std::max(1, std::atoi(text));
    return fallback;
}

unsigned familiesFromEnvironment(unsigned fallback)
{
    if (const char *text = std::getenv("QUENDEL_SYNCED_FOLDER_FAULTS"))
        return familiesFromText(QString::fromLatin1(text));
    return fallback;
}

class SyncedFolderSeeds : public SyncedFolderHarness, public ::testing::WithParamInterface<quint32>
{
};

} // namespace

TEST_P(SyncedFolderSeeds, EveryComputerEndsWithWhatEverySaveSaid)
{
    quint32 seed = GetParam();
    if (const char *text = std::getenv("QUENDEL_SYNCED_FOLDER_SEED"))
        seed = quint32(std::strtoul(text, nullptr, 10));
    run(seed, roundsFromEnvironment(400), familiesFromEnvironment(kDefaultFamilies));
}

INSTANTIATE_TEST_SUITE_P(FixedSeeds, SyncedFolderSeeds, ::testing::Values(1u, 2u, 3u, 20261212u));

// The process a kill round starts: it opens one computer's store and folder, says "begins", then either makes
// one person and saves or imports the others' logs, says "ended", and waits to be killed.
TEST(SyncedFolderChild, DISABLED_WorksOnTheStoreWhenAsked)
{
    const QString storePath = qEnvironmentVariable("QUENDEL_FOLDER_CHILD_STORE");
    if (storePath.isEmpty())
        GTEST_SKIP() << "started by the harness only";
    platform::core::Clock::setCurrent(std::make_shared<platform::core::ManualClock>(
        QDateTime::fromMSecsSinceEpoch(qEnvironmentVariable("QUENDEL_FOLDER_CHILD_CLOCK").toLongLong(), Qt::UTC)));
    auto coordinator = std::make_shared<StoreCoordinator>(makeSharedModel());
    StoreOptions options;
    options.durable = false;
    options.ubiquity.contentName = kContentName;
    options.ubiquity.containerPath = qEnvironmentVariable("QUENDEL_FOLDER_CHILD_CONTAINER");
    options.ubiquity.deviceID = qEnvironmentVariable("QUENDEL_FOLDER_CHILD_DEVICE");
    QDError error;
    ASSERT_TRUE(coordinator->addPersistentStore(StoreType::SQLite, storePath, options, &error))
        << error.localizedDescription().toStdString();
    auto context = ManagedObjectContext::create(ManagedObjectContext::ConcurrencyType::MainQueue);
    context->setPersistentStoreCoordinator(coordinator);
    const bool import = qEnvironmentVariable("QUENDEL_FOLDER_CHILD_ACTION") == QLatin1String("import");
    ManagedObject *person = nullptr;
    if (!import) {
        person = insertPerson(context, qEnvironmentVariable("QUENDEL_FOLDER_CHILD_IDENTITY"), QStringLiteral("new"));
        person->setValue(QStringLiteral("note"), qEnvironmentVariable("QUENDEL_FOLDER_CHILD_NOTE"));
    }
    std::printf("begins\n");
    std::fflush(stdout);
    if (import)
        coordinator->ubiquitousStore()->importNow(false, &error);
    else
        ASSERT_TRUE(context->save(&error)) << error.localizedDescription().toStdString();
    std::printf("ended\n");
    std::fflush(stdout);
    QThread::sleep(60);
}

// Seeds that once diverged, with the steps they need.
TEST_F(SyncedFolderHarness, FoundSeedAMemberAddedBeforeItsRecordArrivedStaysForAComputerThatJoinsLater)
{
    // A computer that joined after a compaction took a group's new member before the member's record: the
    // gain's stamp was lost, and the group's older insert then took the member away again.
    // The families it was found with: another family draws other steps from the same seed.
    run(700946, 1000, kDefaultFamilies & ~KillSave & ~DiskFull);
}
