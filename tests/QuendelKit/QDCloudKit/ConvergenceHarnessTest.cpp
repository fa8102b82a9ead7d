// Three devices edit one journal at random through their own stores, settings, save listeners, outgoing queues
// and sync managers, over one cloud service (the embedded file, and a PostgreSQL server), with faults drawn
// between the steps. At every quiet point (faults healed, every device synced until nothing is pending) the
// devices must hold the same records field by field, and that state must agree with a model of what the users
// did: an edit no other edit raced is kept (an edit made after another device's edit of the field arrived
// raced that one not: the device read it first), racing edits of one field end as one of them everywhere, a delete
// wins over an edit it raced, nothing deleted comes back, nothing is left without the record it belongs to,
// nothing is duplicated, no queue row stays pending, and the main thread never stood still for a second.
//
// Every run is seeded and replays exactly:
//   QUENDEL_HARNESS_SEED=<n>      replays seed n (with the backing of the test it runs in)
//   QUENDEL_HARNESS_SEEDS=<n>     runs n seeds, from 1 (default 4)
//   QUENDEL_HARNESS_FIRST_SEED=<f> starts them at seed f instead (a long run that goes on from an earlier one)
//   QUENDEL_HARNESS_ROUNDS=<n>    steps per seed (default 40)
//   QUENDEL_HARNESS_OPS, QUENDEL_HARNESS_FAULTS  switch families on or off (see ConvergenceHarness.h)
//
// Each device keeps its attachment and picture files in folders of its own (the process's folders point at
// them while the device acts); the files are part of what is compared: every record's bytes on every device's
// disk, and no file that no record names.

#include "CloudSyncFixture.h"
#include "ConvergenceHarness.h"

#include "QuendelKit/Entities/AllEntities.h"
#include "QuendelKit/Entities/DeferredFileRemoval.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"
#include "QuendelKit/QDCloudKit/QDNSManagedObjectContextListener.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/cloud/CloudError.h"
#include "platform/cloud/CloudServiceFactory.h"
#include "platform/core/Clock.h"
#include "platform/core/OperationQueue.h"

#include "tests/platform/cloud/PostgresTestCluster.h"
#include "tests/support/FullDisk.h"
#include "tests/support/KilledChild.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

using platform::cloud::CloudOperationKind;
using platform::cloud::FaultInjectingCloudService;
using platform::cloud::FaultRule;
using platform::core::UserDefaults;
using platform::store::ContextPtr;
using platform::store::ManagedObject;
using namespace quendel::test::convergence;

namespace {

int environmentNumber(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

enum class Backing { SQLite, PostgreSQL };

// How long a statement waits for a silent link while the fault that makes the links silent lasts: short, so that the
// run goes on soon, and long enough that a busy machine's answers still come within it.
constexpr int SilentLinkReplyMs = 1000;

const char *backingName(Backing backing) { return backing == Backing::SQLite ? "SQLite" : "PostgreSQL"; }

// The wall clock of one device: the system's, moved by an offset, as a computer whose clock is set wrong.
class SkewedClock final : public platform::core::Clock
{
public:
    explicit SkewedClock(qint64 offsetMs) : m_offsetMs(offsetMs) {}
    qint64 offsetMs() const { return m_offsetMs; }
    QDateTime utcNow() const override { return QDateTime::currentDateTimeUtc().addMSecs(m_offsetMs); }
    qint64 monotonicNowMs() const override { return platform::core::Clock::system()->monotonicNowMs(); }

private:
    qint64 m_offsetMs;
};

// The engine's log lines on standard error, for QUENDEL_HARNESS_LOG=1 (a replay that needs them).
// Each line names the device whose turn it is (the engine's threads act for the device that started them, so a
// line written after the turn passed may name the next one).
class StandardErrorLogger final : public QDLogger
{
public:
    static inline std::atomic<const char *> turn{"-"};

protected:
    void writeLine(const QDLogMessage &message, const QString &line, bool) override
    {
        std::fprintf(stderr, "log: %s: %s\n", turn.load(), qPrintable(line.isEmpty() ? message.message : line));
    }
};

// For QUENDEL_HARNESS_LOG=2: the engine's log lines and the steps kept in memory and written only with a failure's
// report. A fault that hides when every line goes to the terminal at once may still show with this.
class MemoryLogger final : public QDLogger
{
public:
    static void append(const QString &line)
    {
        std::lock_guard lock(mutex());
        lines().append(line);
    }
    static QStringList taken()
    {
        std::lock_guard lock(mutex());
        return std::exchange(lines(), {});
    }

protected:
    void writeLine(const QDLogMessage &message, const QString &line, bool) override
    {
        append(QStringLiteral("log: %1: %2")
                   .arg(QString::fromLatin1(StandardErrorLogger::turn.load()), line.isEmpty() ? message.message : line));
    }

private:
    static std::mutex &mutex()
    {
        static std::mutex instance;
        return instance;
    }
    static QStringList &lines()
    {
        static QStringList instance;
        return instance;
    }
};

// The main thread's stack, written to standard error by the main thread itself when the watch signals it: what
// it was doing while it stood still (addresses as module(+offset), for addr2line).
void writeMainThreadStack(int)
{
    void *frames[64];
    const int count = backtrace(frames, 64);
    static const char header[] = "main thread still for over 400 ms, its stack:\n";
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, header, sizeof header - 1);
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
}

// Measures how long the main thread's event loop stood still, with a timer on it; a watchdog thread ends the
// process with the run's trail when it stands still for good (a deadlock never returns to the test). Once a
// stillness passes 400 ms, the watchdog has the main thread write its stack, so a long one says where it was.
class MainThreadWatch
{
public:
    explicit MainThreadWatch(std::function<void()> onHang) : m_onHang(std::move(onHang))
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
        m_last = now();
        m_timer.start();
        void *warm[1];
        backtrace(warm, 1); // loads what backtrace needs now, not inside the signal handler
        std::signal(SIGURG, writeMainThreadStack);
        const pthread_t mainThread = pthread_self();
        m_watchdog = std::thread([this, mainThread] {
            qint64 sampledStillness = 0;
            while (!m_stop.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                const qint64 last = m_last.load();
                if (!m_paused.load() && now() - last > 400 && sampledStillness != last) {
                    sampledStillness = last;
                    pthread_kill(mainThread, SIGURG);
                }
                if (!m_paused.load() && now() - last > 20000) {
                    m_onHang();
                    std::_Exit(3);
                }
            }
        });
    }
    ~MainThreadWatch()
    {
        m_stop = true;
        m_watchdog.join();
    }
    // The harness's own blocking work (reading every store for the comparison, a restart) is not the app's.
    void pause() { m_paused = true; }
    void resume()
    {
        m_last = now();
        m_paused = false;
    }
    qint64 longestStillMs() const { return m_longest; }
    QString longestWhere() const { return m_longestWhere; }
    void setWhere(const QString &where) { m_where = where; }
    void resetLongest()
    {
        m_longest = 0;
        m_longestWhere.clear();
    }

private:
    static qint64 now() { return QDateTime::currentMSecsSinceEpoch(); }
    void tick()
    {
        const qint64 t = now();
        if (!m_paused.load()) {
            const qint64 still = t - m_last.load();
            if (still > m_longest) {
                m_longest = still;
                m_longestWhere = m_where;
            }
        }
        m_last = t;
    }

    std::function<void()> m_onHang;
    QTimer m_timer;
    std::atomic<qint64> m_last{0};
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_stop{false};
    std::thread m_watchdog;
    qint64 m_longest = 0;
    QString m_longestWhere;
    QString m_where;
};

// The plain form of a stored value, as the comparison reads it: none and empty are one.
QString plain(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return QString();
    switch (value.typeId()) {
    case QMetaType::QDateTime:
        return value.toDateTime().toUTC().toString(Qt::ISODateWithMs);
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return bytes.isEmpty() ? QString()
                               : QStringLiteral("bytes:") + QString::fromLatin1(QCryptographicHash::hash(
                                                                bytes, QCryptographicHash::Sha1).toHex());
    }
    case QMetaType::Double:
    case QMetaType::Float:
        return QString::number(value.toDouble(), 'g', 12);
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    default:
        break;
    }
    if (value.canConvert<QString>())
        return value.toString();
    return QString::fromLatin1(value.typeName());
}

// Writes a field through the entity's own setter, as the app's editors do (a setter may keep derived fields,
// such as a contact's display name, in step).
void setThroughEntity(ManagedObject *object, const QString &key, const QVariant &value)
{
    const QString text = value.isValid() ? value.toString() : QString();
    if (auto *person = dynamic_cast<Person *>(object)) {
        if (key == QLatin1String("firstName"))
            return person->setFirstName(text);
        if (key == QLatin1String("lastName"))
            return person->setLastName(text);
        if (key == QLatin1String("companyName")) {
            // The contact's page makes the shown name again after any name field, the company included: a
            // contact without a first or last name shows its company.
            person->setCompanyName(text);
            return person->remakeDisplayName();
        }
        if (key == QLatin1String("notesField"))
            return person->setNotesField(text);
    } else if (auto *phone = dynamic_cast<Phones *>(object)) {
        if (key == QLatin1String("phoneNumber"))
            return phone->setPhoneNumber(text);
        if (key == QLatin1String("label"))
            return phone->setLabel(text);
    } else if (auto *email = dynamic_cast<Emails *>(object)) {
        if (key == QLatin1String("emailAddress"))
            return email->setEmailAddress(text);
        if (key == QLatin1String("label"))
            return email->setLabel(text);
    } else if (auto *address = dynamic_cast<PersonAddress *>(object)) {
        if (key == QLatin1String("street"))
            return address->setStreet(text);
        if (key == QLatin1String("city"))
            return address->setCity(text);
        if (key == QLatin1String("zip"))
            return address->setZip(text);
    } else if (auto *log = dynamic_cast<Log *>(object)) {
        if (key == QLatin1String("logNote"))
            return log->setLogNote(text);
    } else if (auto *todo = dynamic_cast<ToDo *>(object)) {
        if (key == QLatin1String("todoNote"))
            return todo->setTodoNote(text);
    } else if (auto *title = dynamic_cast<LogTitle *>(object)) {
        if (key == QLatin1String("title"))
            return title->setTitle(text);
    } else if (auto *field = dynamic_cast<FormFields *>(object)) {
        if (key == QLatin1String("formFieldName"))
            return field->setFormFieldName(text);
    } else if (auto *item = dynamic_cast<FormFieldsList *>(object)) {
        if (key == QLatin1String("title"))
            return item->setTitle(text);
    } else if (auto *userField = dynamic_cast<UserFields *>(object)) {
        if (key == QLatin1String("fieldValue"))
            return userField->setFieldValue(text);
    } else if (auto *group = dynamic_cast<PrivateGroups *>(object)) {
        if (key == QLatin1String("groupName"))
            return group->setGroupName(text);
    }
    object->setValue(key, value);
}

// What one store holds: by entity and cloud identifier, each field's plain value (to-one relationships as
// the identifier they point to, to-many ones as the sorted identifiers).
struct StoreImage
{
    QMap<QString, QMap<QString, QString>> records; // cloudKitID -> field -> value
    QMap<QString, QString> entityOf;
    QStringList duplicated;  // identifiers held by more than one record
    int recordsWithoutID = 0;
    int pendingRows = 0;
    QSet<QString> unsent; // records with a change not yet settled in the cloud
    int failedRows = 0; // given up for good (a record deleted elsewhere, say): not pending
    QStringList pendingDescriptions;
    QStringList strayFiles; // files in the device's attachment or picture folder that no record names
};

// What the users did, as the check needs it.
struct Write
{
    int device;
    QString value;
    int step;
    // The write of another device (an index into the same field's writes) that this device had received when
    // it wrote: this write came after it and raced it not.
    int received = -1;
};

struct ModelRecord
{
    QString entity;
    int createdBy = -1;
    int createdStep = -1;
    int ordinal = 0; // the order the model learnt of it, so that a seed draws the same records every run
    bool deleted = false;
    int deletedBy = -1;
    int deletedStep = -1;
    // For a contact detail a user deleted: the equal copies the deleting device held then. A copy it did not hold
    // (already removed there as a duplicate) the user never saw, and may go with the one deleted.
    QSet<QString> twinsHeldAtDeletion;
    QHash<QString, QList<Write>> writes;   // since the last quiet point
    QHash<QString, QString> settled;       // every modelled field as of the last quiet point
};

// The fields the model follows, per entity; records of other entities are only compared across devices.
const QHash<QString, QStringList> &modelledFields()
{
    static const QHash<QString, QStringList> fields{
        {QStringLiteral("Person"), {"firstName", "lastName", "companyName", "notesField"}},
        {QStringLiteral("Phones"), {"phoneNumber", "label", "person"}},
        {QStringLiteral("Emails"), {"emailAddress", "label", "person"}},
        {QStringLiteral("PersonAddress"), {"street", "city", "zip", "person"}},
        {QStringLiteral("Log"), {"logNote", "person", "title"}},
        {QStringLiteral("ToDo"), {"todoNote", "person"}},
        {QStringLiteral("LogTitle"), {"title"}},
        {QStringLiteral("FormFields"), {"formFieldName"}},
        {QStringLiteral("FormFieldsList"), {"title", "targetfield"}},
        {QStringLiteral("UserFields"), {"fieldValue", "person", "formfield", "listvalue"}},
        {QStringLiteral("PrivateGroups"), {"groupName", "members"}},
        // "bytes" is the file the record names, as it is on the device's disk.
        {QStringLiteral("FileAttachments"), {"fileName", "person", "bytes"}},
        {QStringLiteral("Images"), {"fullImageFileName", "person", "bytes"}},
    };
    return fields;
}

// The relationships that make a record belong to another: when that one goes, this one goes with it.
const QHash<QString, QStringList> &ownerFields()
{
    static const QHash<QString, QStringList> owners{
        {QStringLiteral("Phones"), {"person"}},         {QStringLiteral("Emails"), {"person"}},
        {QStringLiteral("PersonAddress"), {"person"}},  {QStringLiteral("Log"), {"person"}},
        {QStringLiteral("ToDo"), {"person"}},           {QStringLiteral("UserFields"), {"person", "formfield"}},
        {QStringLiteral("FormFieldsList"), {"targetfield"}},
        {QStringLiteral("FileAttachments"), {"person"}}, {QStringLiteral("Images"), {"person"}},
    };
    return owners;
}

class ConvergenceHarnessTest : public quendel::test::CloudSyncFixture,
                               public ::testing::WithParamInterface<std::tuple<Backing, unsigned>>
{
protected:
    struct Device
    {
        int index = 0;
        QString name;
        QString storePath;
        QString configHome;
        QString defaultsPath;
        std::shared_ptr<FaultInjectingCloudService> link; // this device's own connection to the service
        std::shared_ptr<UserDefaults> defaults;
        std::shared_ptr<platform::store::StoreCoordinator> coordinator;
        ContextPtr context;
        std::shared_ptr<QDNSManagedObjectContextListener> listener;
        std::shared_ptr<QDCloudKitSyncManager> manager;
        std::shared_ptr<platform::core::Clock> clock; // null: the system's
        int offlineSteps = 0;
        // Out of reach only because another device has the turn: see activate().
        bool heldForOthersTurn = false;
        QString attachmentsFolder;
        QString picturesFolder;
    };

    void SetUp() override
    {
        CloudSyncFixture::SetUp();
        if (HasFatalFailure())
            return;
        operations = switchesFrom(operationFamilies(), "QUENDEL_HARNESS_OPS");
        faults = switchesFrom(faultFamilies(), "QUENDEL_HARNESS_FAULTS");
        // Under every store the devices open from now on, full or not.
        quendel::test::FullDisk::instance();
        backing = std::get<0>(GetParam());
        if (backing == Backing::PostgreSQL) {
            QUENDEL_TAKE_POSTGRES_CLUSTER(cluster);
        }
    }

    // Fault families added after the seeds kept below were found: another family draws other steps from the same
    // seed, so those seeds run without them.
    void withoutLaterFamilies()
    {
        faults.insert(QStringLiteral("twouploads"), false);
        faults.insert(QStringLiteral("launchrefresh"), false);
        faults.insert(QStringLiteral("killsync"), false);
        withoutDiskFull();
    }
    void withEveryOperation()
    {
        for (const Family &family : operationFamilies())
            operations.insert(QString::fromLatin1(family.name), true);
    }
    void withoutDiskFull()
    {
        faults.insert(QStringLiteral("diskfull"), false);
        faults.insert(QStringLiteral("cloudfull"), false);
    }

    // An instance's own seed, for the rounds asked for.
    void runFixedSeed()
    {
        seed = std::get<1>(GetParam());
        rounds = environmentNumber("QUENDEL_HARNESS_ROUNDS", 40);
        runSeed();
    }

    // The role of the run's account on the PostgreSQL server.
    QString accountRole() const { return QStringLiteral("harness_%1_%2").arg(seed).arg(runTag); }

    QString cloudAddress(unsigned seed) const
    {
        if (backing == Backing::PostgreSQL)
            return cluster->accountURL(QStringLiteral("harness_%1_%2").arg(seed).arg(runTag));
        return QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("cloud-%1.sqlite").arg(seed));
    }

    void TearDown() override
    {
        if (cluster)
            cluster->startServerAgain();
        for (Device &device : devices)
            if (device.manager)
                shutDown(device, true);
        platform::core::Clock::setCurrent(nullptr);
        SharedSettingController::sharedSettings().initAttachmentsDirectory();
        QDCloudKitDatabaseInformation::setDefaultContainer(nullptr);
        platform::core::UserDefaults::setStandardUserDefaults(
            std::make_shared<platform::core::UserDefaults>(dir.filePath(QStringLiteral("defaults.ini"))));
        watch.reset();
        CloudSyncFixture::TearDown();
        if (!originalConfigHome.isNull())
            qputenv("XDG_CONFIG_HOME", originalConfigHome.toLocal8Bit());
    }

    // ---- Devices ----

    // The devices share this process: each keeps its own settings (its change token above all), keychain,
    // connection and clock, which are the process's while it acts.
    void activate(Device &device)
    {
        // A device that lost the cloud asks by itself, from a timer, whether it is back, and when it is, its
        // catch-up sync starts. The devices share this process's settings, so that must not happen in another
        // device's turn (it would read and write that device's change token): while another device has the
        // turn, one that is asking is held out of reach, and let go at the start of its own turn.
        for (Device &other : devices) {
            if (&other == &device || !other.manager || !other.link || other.heldForOthersTurn ||
                other.link->isSetUnreachable())
                continue;
            if (other.manager->isProbingReachability() || other.manager->reachabilitySwitchedOff()) {
                other.heldForOthersTurn = true;
                other.link->setUnreachable(true, platform::cloud::NetworkUnavailable);
            }
        }
        UserDefaults::setStandardUserDefaults(device.defaults);
        StandardErrorLogger::turn = device.index == 0 ? "A" : device.index == 1 ? "B" : "C";
        QDCloudKitDatabaseInformation::setDefaultContainer(device.link);
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(device.configHome));
        platform::core::Clock::setCurrent(device.clock);
        SharedSettingController::sharedSettings().useFileFolders(device.attachmentsFolder, device.picturesFolder);
        if (watch)
            watch->setWhere(QStringLiteral("%1 at step %2").arg(device.name).arg(step));
        if (device.heldForOthersTurn) {
            device.heldForOthersTurn = false;
            if (device.link)
                device.link->setUnreachable(false);
        }
    }

    void createDevice(Device &device, int index, unsigned seed)
    {
        device.index = index;
        device.name = QString(QChar(u'A' + index));
        device.storePath = dir.filePath(QStringLiteral("%1-%2.sqlite").arg(device.name).arg(seed));
        device.configHome = dir.filePath(QStringLiteral("config-%1-%2").arg(device.name).arg(seed));
        QDir().mkpath(device.configHome);
        device.attachmentsFolder = dir.filePath(QStringLiteral("files-%1-%2/attachments").arg(device.name).arg(seed));
        device.picturesFolder = dir.filePath(QStringLiteral("files-%1-%2/pictures").arg(device.name).arg(seed));
        device.defaultsPath = dir.filePath(QStringLiteral("defaults-%1-%2.ini").arg(device.name).arg(seed));
        device.defaults = std::make_shared<UserDefaults>(device.defaultsPath);
        device.defaults->setInteger(1, QDCloudKitSyncManager::CloudKitUserStateKey);
        platform::core::QDError error;
        auto opened = platform::cloud::CloudServiceFactory::open(cloudAddress(seed), {}, &error);
        ASSERT_TRUE(opened) << error.toString().toStdString();
        device.link = opened;
        // Small requests, so that one sync sends several and a fault can land in the middle of them.
        device.link->setRequestLimit(4);
        if (index == 0) {
            ASSERT_TRUE(device.link->saveZones(platform::cloud::DatabaseScope::Private, {privateZone()}).error.isNull());
        }
    }

    // Opens the device's store and builds its engine from its files and settings, as a launch does.
    void launch(Device &device, bool runLaunchOperations, bool settleAfter = true)
    {
        activate(device);
        // The program opens its store before it shows a window: that wait is the launch's, not a window's.
        if (watch)
            watch->pause();
        device.coordinator = std::make_shared<platform::store::StoreCoordinator>(model);
        platform::core::QDError error;
        const bool opened = device.coordinator->addPersistentStore(platform::store::StoreType::SQLite,
                                                                   device.storePath, {}, &error) != nullptr;
        if (watch)
            watch->resume();
        ASSERT_TRUE(opened) << error.toString().toStdString();
        device.context = mainQueueContext(device.coordinator);
        // As the program's own main context: the user's edit wins over a change merged in since it was read.
        device.context->setMergePolicy(platform::store::MergePolicy::ObjectTrump);
        device.listener = QDNSManagedObjectContextListener::initWithContext(device.context);
        device.manager = QDCloudKitSyncManager::initWithMainContext(device.context, 1);
        device.listener->setModificationsDelegate(device.manager);
        if (runLaunchOperations)
            device.manager->setupOperationsForAppLaunch();
        else
            device.manager->setHasLaunchOperationsBeenCalled(true);
        if (settleAfter)
            settle(device);
    }

    // A clean quit lets the engine finish; a kill drops it where it stands. Work a killed engine had on other
    // threads still ends here (this process goes on), but through a connection that answers nothing, so it
    // reaches neither the cloud nor, by an answer, the store.
    void shutDown(Device &device, bool clean)
    {
        activate(device);
        if (watch)
            watch->pause();
        if (!clean)
            device.link->setUnreachable(true, platform::cloud::NetworkFailure);
        else
            device.manager->managerReplaced();
        device.manager->operationQueue().waitUntilAllOperationsAreFinished();
        platform::core::waitForBackgroundWork(5000);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        if (!clean)
            device.manager->managerReplaced();
        device.listener.reset();
        device.manager.reset();
        device.context.reset();
        device.coordinator.reset();
        if (!clean)
            device.link->setUnreachable(false);
        if (watch)
            watch->resume();
    }

    // Waits until the device's engine has nothing queued and the work it handed to other threads and to the
    // main thread is done, letting the main thread run meanwhile (as the window's loop would).
    bool settle(const Device &device, qint64 patienceMs = 60000)
    {
        // The engine's uploads run on queues of their own, so quiet also means no new call reached the service
        // for a while.
        auto calls = [&device] {
            int total = 0;
            for (int kind = int(CloudOperationKind::AccountStatus); kind <= int(CloudOperationKind::LongLivedOperations);
                 ++kind)
                total += device.link->callCount(CloudOperationKind(kind));
            return total;
        };
        QElapsedTimer patience;
        patience.start();
        int quiet = 0;
        int lastCalls = calls();
        while (patience.elapsed() < patienceMs) {
            const bool idle = platform::core::waitForBackgroundWork(20);
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            const int nowCalls = calls();
            if (device.manager->operationQueue().operationCount() == 0 && idle && nowCalls == lastCalls) {
                if (++quiet >= 5)
                    return true;
            } else {
                quiet = 0;
            }
            lastCalls = nowCalls;
        }
        return false;
    }

    // Sends what waits and fetches what the others sent, as Refresh Data does.
    void sync(Device &device)
    {
        activate(device);
        device.manager->setupOperationsForManualSyncTriggerWithCompletionHandler([] {});
        if (!settle(device))
            note(QStringLiteral("%1: sync still busy after 60 s").arg(device.name));
    }

    // ---- Reading a store ----

    // The plain form of a file's bytes, as the comparison reads them.
    static QString digest(const QByteArray &bytes)
    {
        return QStringLiteral("sha1:") +
               QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex().left(16)) +
               QStringLiteral("/%1").arg(bytes.size());
    }

    static QString fileDigest(const QString &folder, const QString &name)
    {
        if (name.isEmpty())
            return QString();
        QFile file(QDir(folder).filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("missing");
        return digest(file.readAll());
    }

    StoreImage image(const Device &device)
    {
        StoreImage result;
        QSet<QString> namedFiles;
        const bool withCreatedAt = operations.value(QStringLiteral("createdat"));
        auto reader = privateContextOn(device.context);
        reader->performAndWait([&] {
            for (const auto &entity : model->entities()) {
                if (!entity->attribute(NSManagedObjectQDBase::CloudKitIDKey))
                    continue;
                const QStringList keys = ManagedObjectContextCloudKit::ckDesiredKeysForEntity(*entity);
                for (ManagedObject *object : reader->executeFetchRequest(platform::store::FetchRequest(entity->name()))) {
                    const QString id = plain(object->value(NSManagedObjectQDBase::CloudKitIDKey));
                    if (object->value(NSManagedObjectQDBase::CloudKitRemotelyDeletedKey).toBool())
                        continue;
                    if (id.isEmpty()) {
                        ++result.recordsWithoutID;
                        continue;
                    }
                    if (result.records.contains(id))
                        result.duplicated.append(id);
                    QMap<QString, QString> fields;
                    for (const QString &key : keys)
                        fields.insert(key, plain(object->value(key)));
                    if (withCreatedAt)
                        fields.insert(NSManagedObjectQDBase::CreatedAtKey,
                                      plain(object->value(NSManagedObjectQDBase::CreatedAtKey)));
                    if (entity->name() == FileAttachments::EntityName || entity->name() == PersonImage::EntityName) {
                        const bool attachment = entity->name() == FileAttachments::EntityName;
                        const QString name = plain(object->value(attachment ? QStringLiteral("fileName")
                                                                            : QStringLiteral("fullImageFileName")));
                        const QString folder = attachment ? device.attachmentsFolder : device.picturesFolder;
                        fields.insert(QStringLiteral("bytes"), fileDigest(folder, name));
                        if (!name.isEmpty())
                            namedFiles.insert(QDir(folder).filePath(name));
                    }
                    for (const auto &relationship : entity->relationships()) {
                        const auto *destination = model->entity(relationship.destinationEntityName);
                        if (!destination || !destination->attribute(NSManagedObjectQDBase::CloudKitIDKey))
                            continue;
                        if (relationship.toMany) {
                            QStringList ids;
                            for (ManagedObject *target : object->relatedObjects(relationship.name))
                                if (target && !target->value(NSManagedObjectQDBase::CloudKitRemotelyDeletedKey).toBool())
                                    ids.append(plain(target->value(NSManagedObjectQDBase::CloudKitIDKey)));
                            ids.sort();
                            fields.insert(relationship.name, ids.join(QLatin1Char(',')));
                        } else {
                            ManagedObject *target = object->relatedObject(relationship.name);
                            fields.insert(relationship.name,
                                          target && !target->value(NSManagedObjectQDBase::CloudKitRemotelyDeletedKey).toBool()
                                              ? plain(target->value(NSManagedObjectQDBase::CloudKitIDKey))
                                              : QString());
                        }
                    }
                    result.records.insert(id, fields);
                    result.entityOf.insert(id, entity->name());
                }
            }
            for (ManagedObject *object :
                 reader->executeFetchRequest(platform::store::FetchRequest(QDCloudProcessItem::EntityName))) {
                auto *item = dynamic_cast<QDCloudProcessItem *>(object);
                if (item && item->operationStatus() != QDCloudProcessItem::Finished)
                    result.unsent.insert(item->objectCloudID());
                if (item && item->operationStatus() == QDCloudProcessItem::PersistentError)
                    ++result.failedRows;
                else if (item && item->operationStatus() != QDCloudProcessItem::Finished) {
                    ++result.pendingRows;
                    if (result.pendingDescriptions.size() < 8)
                        result.pendingDescriptions.append(
                            QStringLiteral("%1 %2 %3").arg(item->itemTypeString(), item->itemStatusString(),
                                                           item->objectCloudID()));
                }
            }
        });
        for (const QString &folder : {device.attachmentsFolder, device.picturesFolder})
            for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name))
                if (!namedFiles.contains(QDir(folder).filePath(name)))
                    result.strayFiles.append(QDir(folder).dirName() + QLatin1Char('/') + name);
        return result;
    }

    // ---- The trail ----

    void note(const QString &line)
    {
        if (qEnvironmentVariableIntValue("QUENDEL_HARNESS_LOG") == 1)
            std::fprintf(stderr, "step: [%d] %s\n", step, qPrintable(line));
        else if (qEnvironmentVariableIntValue("QUENDEL_HARNESS_LOG") == 2)
            MemoryLogger::append(QStringLiteral("step: [%1] %2").arg(step).arg(line));
        trail.append(QStringLiteral("[%1] %2").arg(step).arg(line));
    }

    // The families switched on, in full, so that the command replays the same draws even after the defaults
    // change.
    static QString familyList(const QList<Family> &families, const QHash<QString, bool> &on)
    {
        QStringList names{QStringLiteral("none")};
        for (const Family &family : families)
            if (on.value(QString::fromLatin1(family.name)))
                names.append(QString::fromLatin1(family.name));
        return names.join(QLatin1Char(','));
    }

    QString replayCommand() const
    {
        return QStringLiteral("QUENDEL_HARNESS_SEED=%1 QUENDEL_HARNESS_ROUNDS=%2 QUENDEL_HARNESS_OPS=%3 "
                              "QUENDEL_HARNESS_FAULTS=%4 build/tests/test_QuendelKit_QDCloudKit "
                              "--gtest_filter='Seeds/ConvergenceHarnessTest.*/%5_seed1'")
            .arg(seed)
            .arg(rounds)
            .arg(familyList(operationFamilies(), operations), familyList(faultFamilies(), faults),
                 QString::fromLatin1(backingName(backing)));
    }

    std::string failureReport(const QString &what) const
    {
        QString text = QStringLiteral("\n%1\nseed %2 on %3; replay with:\n  %4\ntrail (last 150 steps):\n")
                           .arg(what)
                           .arg(seed)
                           .arg(QString::fromLatin1(backingName(backing)), replayCommand());
        for (qsizetype i = std::max<qsizetype>(0, trail.size() - 150); i < trail.size(); ++i)
            text += QStringLiteral("  ") + trail.at(i) + QLatin1Char('\n');
        if (qEnvironmentVariableIntValue("QUENDEL_HARNESS_LOG") == 2)
            text += QStringLiteral("the run's log:\n") + MemoryLogger::taken().join(QLatin1Char('\n')) + QLatin1Char('\n');
        return text.toStdString();
    }

    // ---- User operations ----

    bool on(const char *family) const { return operations.value(QString::fromLatin1(family)); }
    bool fault(const char *family) const { return faults.value(QString::fromLatin1(family)); }

    int pick(int n) { return n <= 0 ? 0 : int(random() % unsigned(n)); }
    bool chance(int percent) { return int(random() % 100u) < percent; }

    // The live records of an entity this device holds, by cloud identifier (read from its store).
    QStringList liveIDs(const Device &device, const QString &entity)
    {
        QStringList ids;
        auto reader = privateContextOn(device.context);
        reader->performAndWait([&] {
            for (ManagedObject *object : reader->executeFetchRequest(platform::store::FetchRequest(entity))) {
                const QString id = plain(object->value(NSManagedObjectQDBase::CloudKitIDKey));
                if (!id.isEmpty() && !object->value(NSManagedObjectQDBase::CloudKitRemotelyDeletedKey).toBool())
                    ids.append(id);
            }
        });
        // In the order the users made them (cloud identifiers are random), so a seed replays exactly.
        std::sort(ids.begin(), ids.end(), [this](const QString &a, const QString &b) {
            const int oa = reference.value(a).ordinal, ob = reference.value(b).ordinal;
            return oa != ob ? oa < ob : a < b;
        });
        return ids;
    }

    // Whether a user somewhere has deleted the record, or the record it belongs to, whether or not this
    // device has heard of it yet.
    bool goneInModel(const QString &id, int depth = 0) const
    {
        const auto it = reference.constFind(id);
        if (it == reference.cend())
            return false;
        if (it->deleted)
            return true;
        if (depth > 4)
            return false;
        for (const QString &key : ownerFields().value(it->entity)) {
            const auto writes = it->writes.value(key);
            const QString owner = writes.isEmpty() ? it->settled.value(key) : writes.last().value;
            if (!owner.isEmpty() && goneInModel(owner, depth + 1))
                return true;
        }
        return false;
    }

    // A live record of the entity on this device; unless the delete races are drawn, one no other device
    // has deleted meanwhile (an edit of it, or a detail added to it, races that delete).
    QString anyLive(const Device &device, const QString &entity)
    {
        QStringList ids = liveIDs(device, entity);
        if (!on("deleterace"))
            ids.removeIf([this](const QString &id) { return goneInModel(id); });
        // Unless concurrent edits are drawn, a record another device changed (or gave a new detail) since
        // the last quiet point is left alone until every device has it.
        if (!on("concurrent"))
            ids.removeIf([&](const QString &id) { return touchedByOthers(id, device.index); });
        return ids.isEmpty() ? QString() : ids.at(pick(int(ids.size())));
    }

    // One edit session: the changes are made in the main context or, as the app's editors do, in a private
    // child of it whose save is pushed into the main context, which is then saved on the main thread.
    struct Session
    {
        ContextPtr context;
        bool background = false;
        QList<std::function<void()>> afterSave; // model updates, run only when the save holds
        QList<QPair<ManagedObject *, std::function<void(const QString &)>>> inserted;
    };

    Session openSession(Device &device)
    {
        Session session;
        session.background = on("background") && chance(35);
        if (session.background) {
            session.context = platform::store::ManagedObjectContext::create(
                platform::store::ManagedObjectContext::ConcurrencyType::PrivateQueue);
            session.context->setParentContext(device.context);
        } else {
            session.context = device.context;
        }
        return session;
    }

    ManagedObject *find(Session &session, const QString &id)
    {
        if (id.isEmpty())
            return nullptr;
        ManagedObject *found = nullptr;
        session.context->performAndWait(
            [&] { found = ManagedObjectContextCloudKit::objectWithCloudID(session.context.get(), id); });
        return found;
    }

    ManagedObject *create(Session &session, const QString &entity, std::function<void(const QString &)> onSaved)
    {
        ManagedObject *object = nullptr;
        session.context->performAndWait([&] {
            object = session.context->insertNewObject(entity);
            // The editors date a new log and to-do now.
            if (auto *log = dynamic_cast<Log *>(object))
                log->setLogDate(platform::core::Clock::now());
            if (auto *todo = dynamic_cast<ToDo *>(object))
                todo->setTodoStartDate(platform::core::Clock::now());
            // A contact made in an editor's child context gets its identity from its creator.
            if (auto *person = dynamic_cast<Person *>(object); person && person->guid().isEmpty())
                person->setGuid(Person::makePersonGUID());
        });
        session.inserted.append({object, std::move(onSaved)});
        return object;
    }

    // Each write first reads what the device shows of the field, as the user's editor does: the model learns
    // from it which other device's write the device had received.
    void set(Session &session, Device &device, ManagedObject *object, const QString &id, const QString &key,
             const QVariant &value)
    {
        QString shown;
        session.context->performAndWait([&] {
            shown = plain(object->value(key));
            setThroughEntity(object, key, value);
        });
        const QString written = plain(value);
        const int who = device.index;
        const int when = step;
        if (!id.isEmpty())
            session.afterSave.append(
                [this, id, key, written, who, when, shown] { recordWrite(id, key, written, who, when, shown); });
    }

    // The identifier a to-one relationship points to, as the comparison reads it.
    static QString relatedID(ManagedObject *object, const QString &key)
    {
        ManagedObject *target = object->relatedObject(key);
        return target && !target->value(NSManagedObjectQDBase::CloudKitRemotelyDeletedKey).toBool()
                   ? plain(target->value(NSManagedObjectQDBase::CloudKitIDKey))
                   : QString();
    }

    void setRelated(Session &session, Device &device, ManagedObject *object, const QString &id, const QString &key,
                    ManagedObject *target, const QString &targetID)
    {
        QString shown;
        session.context->performAndWait([&] {
            shown = relatedID(object, key);
            object->setRelatedObject(key, target);
        });
        const int who = device.index;
        const int when = step;
        if (!id.isEmpty())
            session.afterSave.append(
                [this, id, key, targetID, who, when, shown] { recordWrite(id, key, targetID, who, when, shown); });
    }

    // The fields the engine may empty by itself (a relationship whose record went, a file that is not there):
    // an empty value shown there tells nothing of a user's clear.
    static bool emptiedByItself(const QString &key)
    {
        static const QSet<QString> keys{QStringLiteral("person"),    QStringLiteral("title"),
                                        QStringLiteral("targetfield"), QStringLiteral("formfield"),
                                        QStringLiteral("listvalue"), QStringLiteral("members"),
                                        QStringLiteral("bytes")};
        return keys.contains(key);
    }

    // The write of another device that `device` had surely received, told by the value it showed before its
    // own write of the field; -1 when the value does not tell. Values written are unique (the device and step
    // are in them), but none is not, nor is a relationship's target, so a value tells only when no other
    // cause can explain it: the field did not hold it at the last quiet point, this device did not write it
    // itself, and only one other device wrote it (the device then had that device's first such write, or a
    // later state of that device, which followed it).
    int receivedWrite(const ModelRecord &record, const QString &key, const QString &shown, int device) const
    {
        // A member list also changes when a member is deleted; the model keeps it whole, not per member.
        if (key == QLatin1String("members"))
            return -1;
        const bool settledKnown = record.settled.contains(key);
        if (settledKnown && record.settled.value(key) == shown)
            return -1;
        // A new record's field no one set reads as none too.
        if (shown.isEmpty() && (!settledKnown || emptiedByItself(key)))
            return -1;
        const QList<Write> writes = record.writes.value(key);
        int found = -1;
        for (qsizetype i = 0; i < writes.size(); ++i) {
            const Write &write = writes.at(i);
            if (write.value != shown)
                continue;
            if (write.device == device || (found >= 0 && writes.at(found).device != write.device))
                return -1;
            if (found < 0)
                found = int(i);
        }
        return found;
    }

    void recordWrite(const QString &id, const QString &key, const QString &value, int device, int when,
                     const std::optional<QString> &shown = std::nullopt)
    {
        auto it = reference.find(id);
        if (it == reference.end())
            return;
        Write write{device, value, when};
        if (shown)
            write.received = receivedWrite(*it, key, *shown, device);
        if (write.received >= 0)
            ++writesAfterReceived;
        it->writes[key].append(write);
    }

    bool commit(Device &device, Session &session, const QString &description)
    {
        platform::core::QDError error;
        bool saved = true;
        if (session.background) {
            session.context->performAndWait([&] { saved = session.context->save(&error); });
        }
        if (saved)
            saved = device.context->save(&error);
        if (!saved && diskFilledAfter >= 0) {
            // The user is told, makes room and saves again: what the window still holds goes in then.
            note(QStringLiteral("%1: %2 NOT SAVED on the full disk (%3); room is made and it is saved again")
                     .arg(device.name, description, error.toString()));
            quendel::test::FullDisk::instance().free();
            saved = device.context->save(&error);
            quendel::test::FullDisk::instance().fill(device.storePath, diskFilledAfter);
        }
        if (!saved) {
            note(QStringLiteral("%1: %2 NOT SAVED: %3").arg(device.name, description, error.toString()));
            device.context->rollback();
            return false;
        }
        for (auto &[object, onSaved] : session.inserted) {
            QString id;
            session.context->performAndWait([&] { id = plain(object->value(NSManagedObjectQDBase::CloudKitIDKey)); });
            if (id.isEmpty()) {
                ADD_FAILURE() << failureReport(QStringLiteral("a saved %1 has no cloud identifier").arg(object->entity()->name()));
                continue;
            }
            ModelRecord record;
            record.entity = object->entity()->name();
            record.createdBy = device.index;
            record.createdStep = step;
            record.ordinal = ++ordinals;
            reference.insert(id, record);
            if (onSaved)
                onSaved(id);
        }
        for (const auto &update : std::as_const(session.afterSave))
            update();
        note(QStringLiteral("%1%2: %3").arg(device.name, session.background ? QStringLiteral(" (bg)") : QString(),
                                            description));
        return true;
    }

    QString value(const Device &device, const char *what)
    {
        return QStringLiteral("%1 %2%3").arg(QLatin1String(what), device.name).arg(step);
    }

    // A value drawn for a field: mostly new text, sometimes none (when clearing is on).
    QVariant drawValue(const Device &device, const char *what, QString *description)
    {
        if (on("clear") && chance(25)) {
            *description = QStringLiteral("cleared");
            return QVariant();
        }
        const QString text = value(device, what);
        *description = QLatin1Char('"') + text + QLatin1Char('"');
        return text;
    }

    void insertRecord(Device &device, const QString &entity)
    {
        Session session = openSession(device);
        QString description = QStringLiteral("insert ") + entity;
        const QString person = anyLive(device, Person::EntityName);
        auto withOwner = [&](const char *ownerKey, const QString &ownerEntity, const QString &ownerID,
                             const QList<QPair<QString, QString>> &values) -> bool {
            if (ownerID.isEmpty() && ownerKey)
                return false;
            QHash<QString, QString> initial;
            ManagedObject *object = create(session, entity, {});
            Q_UNUSED(ownerEntity);
            for (const auto &[key, text] : values) {
                session.context->performAndWait([&] { setThroughEntity(object, key, text); });
                initial.insert(key, text);
                description += QStringLiteral(" %1=\"%2\"").arg(key, text);
            }
            if (ownerKey) {
                ManagedObject *owner = find(session, ownerID);
                if (!owner)
                    return false;
                session.context->performAndWait([&] { object->setRelatedObject(QString::fromLatin1(ownerKey), owner); });
                initial.insert(QString::fromLatin1(ownerKey), ownerID);
                description += QStringLiteral(" %1=%2").arg(QLatin1String(ownerKey), ownerID);
            }
            // The initial values are the record's first writes.
            session.inserted.last().second = [this, initial, who = device.index, when = step](const QString &id) {
                for (auto it = initial.cbegin(); it != initial.cend(); ++it)
                    recordWrite(id, it.key(), it.value(), who, when);
            };
            return true;
        };
        bool made = false;
        if (entity == Person::EntityName) {
            made = withOwner(nullptr, {}, {},
                             {{"firstName", value(device, "first")}, {"lastName", value(device, "last")},
                              {"companyName", value(device, "company")}});
        } else if (entity == Phones::EntityName || entity == Emails::EntityName) {
            const bool isPhone = entity == Phones::EntityName;
            const QString key = isPhone ? QStringLiteral("phoneNumber") : QStringLiteral("emailAddress");
            // The same value twice on one contact, now and then (as an import or a paste does).
            QString text = isPhone ? QStringLiteral("+1 555 %1%2").arg(device.index).arg(step)
                                   : QStringLiteral("%1%2@example.org").arg(device.name).arg(step);
            if (on("duplicates") && chance(30))
                text = isPhone ? QStringLiteral("+1 555 0000") : QStringLiteral("same@example.org");
            made = withOwner("person", Person::EntityName, person, {{key, text}, {"label", QStringLiteral("work")}});
        } else if (entity == PersonAddress::EntityName) {
            made = withOwner("person", Person::EntityName, person,
                             {{"street", on("duplicates") && chance(30) ? QStringLiteral("1 Main Street") : value(device, "street")},
                              {"city", QStringLiteral("Springfield")},
                              {"zip", QStringLiteral("12345")}});
        } else if (entity == Log::EntityName) {
            made = withOwner("person", Person::EntityName, person, {{"logNote", value(device, "note")}});
            if (made && on("titles") && chance(40)) {
                const QString title = anyLive(device, LogTitle::EntityName);
                if (ManagedObject *target = find(session, title)) {
                    ManagedObject *log = session.inserted.last().first;
                    session.context->performAndWait([&] { log->setRelatedObject(QStringLiteral("title"), target); });
                    auto first = session.inserted.last().second;
                    session.inserted.last().second = [this, first, title, who = device.index,
                                                      when = step](const QString &id) {
                        first(id);
                        recordWrite(id, QStringLiteral("title"), title, who, when);
                    };
                    description += QStringLiteral(" title=") + title;
                }
            }
        } else if (entity == ToDo::EntityName) {
            made = withOwner("person", Person::EntityName, person, {{"todoNote", value(device, "todo")}});
        } else if (entity == LogTitle::EntityName) {
            made = withOwner(nullptr, {}, {}, {{"title", value(device, "title")}});
        } else if (entity == FormFields::EntityName) {
            made = withOwner(nullptr, {}, {}, {{"formFieldName", value(device, "field")}});
        } else if (entity == FormFieldsList::EntityName) {
            made = withOwner("targetfield", FormFields::EntityName, anyLive(device, FormFields::EntityName),
                             {{"title", value(device, "item")}});
        } else if (entity == UserFields::EntityName) {
            const QString field = anyLive(device, FormFields::EntityName);
            made = withOwner("person", Person::EntityName, person, {{"fieldValue", value(device, "value")}});
            if (made) {
                ManagedObject *target = find(session, field);
                if (!target) {
                    made = false;
                } else {
                    ManagedObject *object = session.inserted.last().first;
                    session.context->performAndWait([&] { object->setRelatedObject(QStringLiteral("formfield"), target); });
                    auto first = session.inserted.last().second;
                    session.inserted.last().second = [this, first, field, who = device.index,
                                                      when = step](const QString &id) {
                        first(id);
                        recordWrite(id, QStringLiteral("formfield"), field, who, when);
                    };
                    description += QStringLiteral(" formfield=") + field;
                }
            }
        } else if (entity == PrivateGroups::EntityName) {
            made = withOwner(nullptr, {}, {}, {{"groupName", value(device, "group")}});
        }
        if (!made) {
            rollbackSession(device, session);
            return;
        }
        commit(device, session, description);
    }

    void rollbackSession(Device &device, Session &session)
    {
        if (session.background)
            session.context->performAndWait([&] { session.context->rollback(); });
        else
            device.context->rollback();
    }

    static QList<QPair<QString, QString>> editableFields()
    {
        return {{"Person", "firstName"},        {"Person", "lastName"},      {"Person", "companyName"},
                {"Person", "notesField"},       {"Phones", "phoneNumber"},   {"Phones", "label"},
                {"Emails", "emailAddress"},     {"Emails", "label"},         {"PersonAddress", "street"},
                {"PersonAddress", "city"},      {"Log", "logNote"},          {"ToDo", "todoNote"},
                {"LogTitle", "title"},          {"FormFields", "formFieldName"}, {"FormFieldsList", "title"},
                {"UserFields", "fieldValue"},   {"PrivateGroups", "groupName"}};
    }

    QString familyOf(const QString &entity) const
    {
        static const QHash<QString, QString> families{
            {"Person", "contacts"},     {"Phones", "details"},       {"Emails", "details"},
            {"PersonAddress", "details"}, {"Log", "logs"},           {"ToDo", "todos"},
            {"LogTitle", "titles"},     {"FormFields", "fields"},    {"FormFieldsList", "fields"},
            {"UserFields", "fields"},   {"PrivateGroups", "groups"},
            {"FileAttachments", "files"}, {"Images", "files"}};
        return families.value(entity);
    }

    void editField(Device &device, const QString &entity, const QString &key, QString id = QString())
    {
        if (id.isEmpty())
            id = anyLive(device, entity);
        if (id.isEmpty())
            return;
        Session session = openSession(device);
        ManagedObject *object = find(session, id);
        if (!object) {
            rollbackSession(device, session);
            return;
        }
        QString shown;
        const QVariant newValue = drawValue(device, key.toLatin1().constData(), &shown);
        set(session, device, object, id, key, newValue);
        commit(device, session, QStringLiteral("edit %1 %2.%3 = %4").arg(entity, id, key, shown));
    }

    // Whether another device wrote the record, or made or wrote a record belonging to it, since the last quiet
    // point: deleting it now races that write.
    bool touchedByOthers(const QString &id, int device) const
    {
        for (auto it = reference.cbegin(); it != reference.cend(); ++it) {
            const bool self = it.key() == id;
            bool belongs = false;
            for (const QString &key : ownerFields().value(it->entity)) {
                const auto writes = it->writes.value(key);
                const QString owner = writes.isEmpty() ? it->settled.value(key) : writes.last().value;
                belongs = belongs || owner == id;
            }
            if (!self && !belongs)
                continue;
            if (!self && it->createdBy != device && it->createdStep > lastQuietStep)
                return true;
            for (const auto &writes : it->writes)
                for (const Write &write : writes)
                    if (write.device != device)
                        return true;
        }
        return false;
    }

    // The records of `entity` the device's user may delete now, as the families switched on allow.
    QStringList deletableIDs(const Device &device, const QString &entity)
    {
        QStringList ids = liveIDs(device, entity);
        if (!on("deleterace"))
            ids.removeIf([&](const QString &candidate) {
                return goneInModel(candidate) || touchedByOthers(candidate, device.index);
            });
        // A record made since the last quiet point may still be on its way up: deleting it now is the
        // insert-then-delete family.
        if (!on("insertdelete"))
            ids.removeIf([&](const QString &candidate) { return reference.value(candidate).createdStep > lastQuietStep; });
        return ids;
    }

    void deleteRecord(Device &device, const QString &entity, QString id = QString())
    {
        if (id.isEmpty()) {
            const QStringList ids = deletableIDs(device, entity);
            id = ids.isEmpty() ? QString() : ids.at(pick(int(ids.size())));
        }
        if (id.isEmpty())
            return;
        Session session = openSession(device);
        ManagedObject *object = find(session, id);
        if (!object) {
            rollbackSession(device, session);
            return;
        }
        // A list item that goes clears the value of every contact's field that chose it, on this device: the
        // user's delete writes those values too.
        QStringList clearedValues;
        QSet<QString> twins;
        session.context->performAndWait([&] {
            if (entity == FormFieldsList::EntityName)
                for (ManagedObject *value : object->relatedObjects(QStringLiteral("userfield")))
                    clearedValues << plain(value->value(NSManagedObjectQDBase::CloudKitIDKey));
            if (auto *detail = dynamic_cast<CloudDuplicateCheckSupport *>(object))
                for (ManagedObject *twin : detail->duplicateRecords())
                    if (twin != object)
                        twins.insert(plain(twin->value(NSManagedObjectQDBase::CloudKitIDKey)));
            session.context->deleteObject(object);
        });
        const int who = device.index;
        const int when = step;
        session.afterSave.append([this, id, clearedValues, twins, who, when] {
            auto it = reference.find(id);
            if (it != reference.end() && !it->deleted) {
                it->deleted = true;
                it->deletedBy = who;
                it->deletedStep = when;
                it->twinsHeldAtDeletion = twins;
            }
            for (const QString &value : clearedValues)
                if (!value.isEmpty())
                    recordWrite(value, QStringLiteral("fieldValue"), QString(), who, when);
        });
        commit(device, session, QStringLiteral("delete %1 %2").arg(entity, id));
    }

    void moveLog(Device &device)
    {
        const QString log = anyLive(device, Log::EntityName);
        const QString person = anyLive(device, Person::EntityName);
        if (log.isEmpty() || person.isEmpty())
            return;
        Session session = openSession(device);
        ManagedObject *object = find(session, log);
        ManagedObject *target = find(session, person);
        if (!object || !target) {
            rollbackSession(device, session);
            return;
        }
        setRelated(session, device, object, log, QStringLiteral("person"), target, person);
        commit(device, session, QStringLiteral("move log %1 to %2").arg(log, person));
    }

    void titleLog(Device &device)
    {
        const QString log = anyLive(device, Log::EntityName);
        if (log.isEmpty())
            return;
        const QString title = on("clear") && chance(30) ? QString() : anyLive(device, LogTitle::EntityName);
        Session session = openSession(device);
        ManagedObject *object = find(session, log);
        ManagedObject *target = find(session, title);
        if (!object || (!title.isEmpty() && !target)) {
            rollbackSession(device, session);
            return;
        }
        setRelated(session, device, object, log, QStringLiteral("title"), target, title);
        commit(device, session,
               QStringLiteral("log %1 title = %2").arg(log, title.isEmpty() ? QStringLiteral("none") : title));
    }

    void changeMembership(Device &device)
    {
        const QString group = anyLive(device, PrivateGroups::EntityName);
        const QString person = anyLive(device, Person::EntityName);
        if (group.isEmpty() || person.isEmpty())
            return;
        Session session = openSession(device);
        ManagedObject *object = find(session, group);
        ManagedObject *member = find(session, person);
        if (!object || !member) {
            rollbackSession(device, session);
            return;
        }
        QStringList members;
        bool added = false;
        session.context->performAndWait([&] {
            const auto current = object->relatedObjects(QStringLiteral("members"));
            if (current.contains(member)) {
                object->removeRelatedObject(QStringLiteral("members"), member);
            } else {
                object->addRelatedObject(QStringLiteral("members"), member);
                added = true;
            }
            for (ManagedObject *m : object->relatedObjects(QStringLiteral("members")))
                members.append(plain(m->value(NSManagedObjectQDBase::CloudKitIDKey)));
        });
        members.sort();
        const QString joined = members.join(QLatin1Char(','));
        session.afterSave.append([this, group, joined, who = device.index, when = step] {
            recordWrite(group, QStringLiteral("members"), joined, who, when);
        });
        commit(device, session, QStringLiteral("group %1 %2 %3").arg(group, added ? "+" : "-", person));
    }

    void pinColor(Device &device)
    {
        const QString person = anyLive(device, Person::EntityName);
        if (person.isEmpty() || pinField.isEmpty())
            return;
        const QStringList items = liveIDs(device, FormFieldsList::EntityName);
        Session session = openSession(device);
        ManagedObject *contact = find(session, person);
        ManagedObject *field = find(session, pinField);
        if (!contact || !field) {
            rollbackSession(device, session);
            return;
        }
        // The contact's value of the field, made when it has none.
        ManagedObject *userField = nullptr;
        QString userFieldID;
        session.context->performAndWait([&] {
            for (ManagedObject *candidate : contact->relatedObjects(QStringLiteral("userfields")))
                if (candidate->relatedObject(QStringLiteral("formfield")) == field)
                    userField = candidate;
        });
        QString item;
        ManagedObject *itemObject = nullptr;
        for (int tries = 0; tries < 5 && !itemObject; ++tries) {
            const QString candidate = items.isEmpty() ? QString() : items.at(pick(int(items.size())));
            if (ManagedObject *found = find(session, candidate)) {
                ManagedObject *target = nullptr;
                session.context->performAndWait([&] { target = found->relatedObject(QStringLiteral("targetfield")); });
                if (target == field) {
                    item = candidate;
                    itemObject = found;
                }
            }
        }
        const bool clear = on("clear") && chance(30);
        if (clear)
            itemObject = nullptr, item.clear();
        if (!userField) {
            if (clear) {
                rollbackSession(device, session);
                return;
            }
            userField = create(session, UserFields::EntityName, {});
            session.context->performAndWait([&] {
                userField->setRelatedObject(QStringLiteral("person"), contact);
                userField->setRelatedObject(QStringLiteral("formfield"), field);
            });
            session.inserted.last().second = [this, person, field = pinField, item, who = device.index,
                                              when = step](const QString &id) {
                recordWrite(id, QStringLiteral("person"), person, who, when);
                recordWrite(id, QStringLiteral("formfield"), field, who, when);
                recordWrite(id, QStringLiteral("listvalue"), item, who, when);
            };
            session.context->performAndWait(
                [&] { userField->setRelatedObject(QStringLiteral("listvalue"), itemObject); });
        } else {
            session.context->performAndWait(
                [&] { userFieldID = plain(userField->value(NSManagedObjectQDBase::CloudKitIDKey)); });
            setRelated(session, device, userField, userFieldID, QStringLiteral("listvalue"), itemObject, item);
        }
        commit(device, session,
               QStringLiteral("pin color of %1 = %2").arg(person, item.isEmpty() ? QStringLiteral("none") : item));
    }

    QStringList enabledEntities() const
    {
        QStringList entities;
        for (const QString &entity : modelledFields().keys())
            if (on(familyOf(entity).toLatin1().constData()))
                entities.append(entity);
        entities.sort();
        return entities;
    }

    void userStep(Device &device)
    {
        activate(device);
        const QStringList entities = enabledEntities();
        if (entities.isEmpty())
            return;
        // Files get a share of their own: among a dozen kinds of records they would seldom be drawn.
        if (on("files") && chance(20) && liveIDs(device, Person::EntityName).size() >= 2) {
            fileStep(device);
            return;
        }
        const int roll = pick(100);
        const QString entity = entities.at(pick(int(entities.size())));
        const bool fileEntity = entity == FileAttachments::EntityName || entity == PersonImage::EntityName;
        if (roll < 35 && fileEntity && liveIDs(device, Person::EntityName).size() >= 2) {
            fileStep(device);
        } else if (roll < 35) {
            // Contacts come first: most other records need one.
            insertRecord(device, liveIDs(device, Person::EntityName).size() < 2 || fileEntity ? Person::EntityName : entity);
        } else if (roll < 70) {
            if (on("follow") && chance(50) && followWrite(device))
                return;
            QList<QPair<QString, QString>> fields;
            for (const auto &field : editableFields())
                if (on(familyOf(field.first).toLatin1().constData()))
                    fields.append(field);
            const auto &[which, key] = fields.at(pick(int(fields.size())));
            editField(device, which, key);
        } else if (roll < 80) {
            deleteRecord(device, entity);
        } else if (roll < 85 && on("logs")) {
            moveLog(device);
        } else if (roll < 89 && on("titles") && on("logs")) {
            titleLog(device);
        } else if (roll < 94 && on("groups")) {
            changeMembership(device);
        } else if (on("pincolor")) {
            pinColor(device);
        } else if (fileEntity) {
            fileStep(device);
        } else {
            insertRecord(device, entity);
        }
    }

    // The device fetches what the others sent, then writes a field one of them wrote since the last quiet
    // point (when the fetch brought that write, the device's write follows it). False when there is none.
    bool followWrite(Device &device)
    {
        // Unless concurrent edits are drawn: the fetch may not bring the other write, and the two then race.
        if (!on("concurrent"))
            return false;
        QList<QPair<QString, QString>> candidates; // record, field
        for (const auto &[entity, key] : editableFields()) {
            if (!on(familyOf(entity).toLatin1().constData()))
                continue;
            for (auto it = reference.cbegin(); it != reference.cend(); ++it) {
                if (it->entity != entity || goneInModel(it.key()))
                    continue;
                for (const Write &write : it->writes.value(key))
                    if (write.device != device.index) {
                        candidates.append({it.key(), key});
                        break;
                    }
            }
        }
        if (candidates.isEmpty())
            return false;
        std::sort(candidates.begin(), candidates.end(), [this](const auto &a, const auto &b) {
            const int oa = reference.value(a.first).ordinal, ob = reference.value(b.first).ordinal;
            return oa != ob ? oa < ob : a.second < b.second;
        });
        const auto [id, key] = candidates.at(pick(int(candidates.size())));
        const QString entity = reference.value(id).entity;
        note(QStringLiteral("%1: syncs, then writes %2.%3 after another device did").arg(device.name, id, key));
        sync(device);
        // Now and then its upload waits while another device changes another field of the record, so that the
        // write meets a newer version in the cloud (from a device whose clock may run ahead).
        const bool held = device.offlineSteps == 0 && chance(50);
        if (held) {
            device.link->setUnreachable(true, platform::cloud::NetworkUnavailable);
            note(QStringLiteral("   its upload waits while another device changes the record"));
        }
        editField(device, entity, key, id);
        if (!held)
            return true;
        settle(device);
        QStringList others;
        for (const auto &[which, field] : editableFields())
            if (which == entity && field != key)
                others.append(field);
        Device &other = devices[(device.index + 1 + pick(2)) % 3];
        if (!others.isEmpty()) {
            sync(other);
            editField(other, entity, others.at(pick(int(others.size()))), id);
            settle(other);
        }
        activate(device);
        device.link->setUnreachable(false);
        device.manager->reachabilityChangedNotification(true);
        settle(device);
        sync(device);
        return true;
    }

    // ---- Files ----

    QByteArray randomBytes()
    {
        QByteArray bytes(1 + pick(3000), Qt::Uninitialized);
        for (char &byte : bytes)
            byte = char(random() & 0xffu);
        return bytes;
    }

    static bool writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    }

    // Whether a user somewhere gave the contact a picture that is not deleted: a second picture record would
    // name the same file.
    bool pictureInModel(const QString &person) const
    {
        for (auto it = reference.cbegin(); it != reference.cend(); ++it) {
            if (it->entity != PersonImage::EntityName || goneInModel(it.key()))
                continue;
            const auto writes = it->writes.value(QStringLiteral("person"));
            if ((writes.isEmpty() ? it->settled.value(QStringLiteral("person")) : writes.last().value) == person)
                return true;
        }
        return false;
    }

    // A new attachment of random bytes on the contact, as the editor's "attach a file" makes it: a record with
    // a unique stored name, and the file under that name in the attachment folder.
    bool attachFile(Device &device, Session &session, ManagedObject *contact, const QString &person,
                    QString *description)
    {
        const QByteArray bytes = randomBytes();
        const QString display = QStringLiteral("file %1%2.bin").arg(device.name).arg(step);
        FileAttachments *attachment = nullptr;
        QString name;
        bool written = false;
        session.context->performAndWait([&] {
            attachment = FileAttachments::setupFileAttachmentObjectWithName(display, dynamic_cast<Person *>(contact),
                                                                            session.context.get());
            const QString path = attachment ? attachment->fullFileURL().toLocalFile() : QString();
            name = attachment ? attachment->fileName() : QString();
            written = !path.isEmpty() && writeFile(path, bytes);
        });
        if (!written)
            return false;
        const QString sum = digest(bytes);
        session.inserted.append({attachment, [this, person, name, sum, who = device.index, when = step](const QString &id) {
                                     recordWrite(id, QStringLiteral("fileName"), name, who, when);
                                     recordWrite(id, QStringLiteral("person"), person, who, when);
                                     recordWrite(id, QStringLiteral("bytes"), sum, who, when);
                                 }});
        *description += QStringLiteral("attach %1 (%2) to %3").arg(name, sum, person);
        return true;
    }

    void addAttachment(Device &device)
    {
        const QString person = anyLive(device, Person::EntityName);
        if (person.isEmpty())
            return;
        Session session = openSession(device);
        ManagedObject *contact = find(session, person);
        QString description;
        if (!contact || !attachFile(device, session, contact, person, &description)) {
            rollbackSession(device, session);
            return;
        }
        commit(device, session, description);
    }

    // The user renames an attachment: its file moves to a new stored name.
    void renameAttachment(Device &device)
    {
        const QString id = anyLive(device, FileAttachments::EntityName);
        if (id.isEmpty())
            return;
        Session session = openSession(device);
        auto *attachment = dynamic_cast<FileAttachments *>(find(session, id));
        if (!attachment) {
            rollbackSession(device, session);
            return;
        }
        bool renamed = false;
        QString name;
        QString shown;
        platform::core::QDError error;
        session.context->performAndWait([&] {
            shown = attachment->fileName();
            renamed = attachment->renameFileToNewName(QStringLiteral("renamed %1%2").arg(device.name).arg(step), &error);
            name = attachment->fileName();
        });
        // A rename whose save failed (a full disk) takes itself back, file and name: there is nothing to save again.
        if (!renamed) {
            note(QStringLiteral("%1: rename of attachment %2 refused: %3").arg(device.name, id, error.toString()));
            rollbackSession(device, session);
            return;
        }
        session.afterSave.append([this, id, name, who = device.index, when = step, shown] {
            recordWrite(id, QStringLiteral("fileName"), name, who, when, shown);
        });
        commit(device, session, QStringLiteral("rename attachment %1 to %2").arg(id, name));
    }

    // The user replaces an attachment by another file: the old one deleted and a new one attached in one save.
    void replaceAttachment(Device &device)
    {
        const QString id = anyLive(device, FileAttachments::EntityName);
        if (id.isEmpty())
            return;
        Session session = openSession(device);
        ManagedObject *old = find(session, id);
        ManagedObject *contact = nullptr;
        QString person;
        if (old)
            session.context->performAndWait([&] {
                contact = old->relatedObject(QStringLiteral("person"));
                person = contact ? plain(contact->value(NSManagedObjectQDBase::CloudKitIDKey)) : QString();
            });
        if (!contact || person.isEmpty()) {
            rollbackSession(device, session);
            return;
        }
        session.context->performAndWait([&] { session.context->deleteObject(old); });
        session.afterSave.append([this, id, who = device.index, when = step] {
            auto it = reference.find(id);
            if (it != reference.end() && !it->deleted) {
                it->deleted = true;
                it->deletedBy = who;
                it->deletedStep = when;
            }
        });
        QString description = QStringLiteral("replace attachment %1: ").arg(id);
        if (!attachFile(device, session, contact, person, &description)) {
            rollbackSession(device, session);
            return;
        }
        commit(device, session, description);
    }

    // The user gives a contact a picture, or a new one in place of its picture (the same file name, new
    // bytes), as the contact editor does.
    void setPicture(Device &device)
    {
        const QString person = anyLive(device, Person::EntityName);
        if (person.isEmpty())
            return;
        Session session = openSession(device);
        auto *contact = dynamic_cast<Person *>(find(session, person));
        PersonImage *picture = nullptr;
        QString pictureID;
        if (contact)
            session.context->performAndWait([&] {
                picture = contact->fullimage();
                if (picture)
                    pictureID = plain(picture->value(NSManagedObjectQDBase::CloudKitIDKey));
            });
        if (!contact || (!picture && pictureInModel(person)) || (picture && pictureID.isEmpty())) {
            rollbackSession(device, session);
            return;
        }
        const bool isNew = !picture;
        const QByteArray bytes = randomBytes();
        bool written = false;
        QString name;
        QString shown;
        session.context->performAndWait([&] {
            if (picture)
                shown = fileDigest(device.picturesFolder, picture->fullImageFileName());
            if (!picture) {
                picture = session.context->insertNewObject<PersonImage>(PersonImage::EntityName);
                picture->setPerson(contact);
                contact->setFullimage(picture);
            }
            written = picture->saveImageReferenceForData(bytes);
            name = picture->fullImageFileName();
        });
        if (!written) {
            rollbackSession(device, session);
            return;
        }
        const QString sum = digest(bytes);
        if (isNew) {
            session.inserted.append({picture, [this, person, name, sum, who = device.index, when = step](const QString &id) {
                                         recordWrite(id, QStringLiteral("fullImageFileName"), name, who, when);
                                         recordWrite(id, QStringLiteral("person"), person, who, when);
                                         recordWrite(id, QStringLiteral("bytes"), sum, who, when);
                                     }});
        } else {
            session.afterSave.append([this, pictureID, sum, who = device.index, when = step, shown] {
                recordWrite(pictureID, QStringLiteral("bytes"), sum, who, when, shown);
            });
        }
        commit(device, session,
               QStringLiteral("%1 picture of %2 (%3)").arg(isNew ? QStringLiteral("new") : QStringLiteral("replace"),
                                                           person, sum));
    }

    void fileStep(Device &device)
    {
        activate(device);
        const int roll = pick(100);
        if (roll < 35)
            addAttachment(device);
        else if (roll < 48)
            renameAttachment(device);
        else if (roll < 60)
            replaceAttachment(device);
        else if (roll < 90)
            setPicture(device);
        else
            deleteRecord(device, PersonImage::EntityName);
    }

    // Device `deleter` deletes a record that `editor`, which has not synced since, edits.
    void deleteRace(Device &deleter, Device &editor)
    {
        activate(deleter);
        QStringList both;
        const QStringList editorHas = liveIDs(editor, Person::EntityName);
        for (const QString &id : liveIDs(deleter, Person::EntityName))
            if (editorHas.contains(id))
                both.append(id);
        if (both.isEmpty())
            return;
        const QString id = both.at(pick(int(both.size())));
        note(QStringLiteral("race: %1 deletes %2 while %3 edits it").arg(deleter.name, id, editor.name));
        deleteRecord(deleter, Person::EntityName, id);
        if (chance(50))
            sync(deleter);
        settle(deleter);
        activate(editor);
        editField(editor, Person::EntityName, QStringLiteral("lastName"), id);
        if (chance(50)) {
            // A detail added to the contact being deleted: it must not outlive the contact.
            activate(editor);
            Session session = openSession(editor);
            ManagedObject *person = find(session, id);
            if (person) {
                ManagedObject *log = create(session, Log::EntityName, {});
                session.context->performAndWait([&] {
                    setThroughEntity(log, QStringLiteral("logNote"), value(editor, "racing note"));
                    log->setRelatedObject(QStringLiteral("person"), person);
                });
                session.inserted.last().second = [this, id, who = editor.index, when = step](const QString &logID) {
                    recordWrite(logID, QStringLiteral("person"), id, who, when);
                };
                commit(editor, session, QStringLiteral("log for %1 (being deleted elsewhere)").arg(id));
            } else {
                rollbackSession(editor, session);
            }
        }
        settle(editor);
    }

    // A contact created, uploaded (its answer lost when that fault is on) and deleted at once.
    void insertThenDelete(Device &device)
    {
        activate(device);
        const int before = int(reference.size());
        insertRecord(device, Person::EntityName);
        if (int(reference.size()) == before)
            return;
        QString id;
        for (auto it = reference.cbegin(); it != reference.cend(); ++it)
            if (it->createdStep == step && it->createdBy == device.index && it->entity == Person::EntityName)
                id = it.key();
        if (id.isEmpty())
            return;
        if (fault("lost")) {
            FaultRule rule;
            rule.operation = CloudOperationKind::ModifyRecords;
            rule.lostAnswer = true;
            device.link->addRule(rule);
            note(QStringLiteral("%1: fault: the next upload's answer is lost").arg(device.name));
        }
        sync(device);
        device.link->clearRules();
        deleteRecord(device, Person::EntityName, id);
        sync(device);
    }

    // ---- Faults ----

    // Until the device has sent an upload since it had sent `calls` (at most three seconds): the upload a step
    // set going is on its way.
    void waitForAnUploadAfter(Device &device, int calls)
    {
        QElapsedTimer waited;
        waited.start();
        while (device.link->callCount(CloudOperationKind::ModifyRecords) == calls && waited.elapsed() < 3000) {
            platform::core::waitForBackgroundWork(5);
            QCoreApplication::processEvents();
        }
    }

    // The user edits a field, and while that edit's upload is on its way edits the same field again (or deletes
    // the record) and, now and then, asks for Refresh Data: two uploads of one record are out at once. Either the
    // first request reaches the service late (after the second), or the service applies it and its answer comes
    // late, or comes late and is lost. The second change is the user's last word.
    void overlappingUploads(Device &device)
    {
        if (device.offlineSteps > 0)
            return;
        QList<QPair<QString, QString>> fields;
        for (const auto &field : editableFields())
            if (on(familyOf(field.first).toLatin1().constData()) && !liveIDs(device, field.first).isEmpty())
                fields.append(field);
        if (fields.isEmpty())
            return;
        const auto [entity, key] = fields.at(pick(int(fields.size())));
        const QString id = anyLive(device, entity);
        if (id.isEmpty())
            return;
        // 0: the request reaches the service late; 1: the service applies it and the answer comes late; 2: the
        // answer, late, is lost.
        const int variant = pick(3);
        const int lateMs = 150 + pick(350);
        const bool refresh = chance(50);
        const bool thenDelete = chance(25);
        FaultRule rule;
        rule.operation = CloudOperationKind::ModifyRecords;
        if (variant == 0)
            rule.delayMilliseconds = lateMs;
        else
            rule.whileAnswerIsOnItsWay = [lateMs] { QThread::msleep(ulong(lateMs)); };
        rule.lostAnswer = variant == 2;
        device.link->addRule(rule);
        static const char *const variants[] = {"its request late", "its answer late", "its answer late and lost"};
        note(QStringLiteral("%1: fault: %2.%3 edited, then %4 with the first upload out (%5 %6 ms)%7")
                 .arg(device.name, id, key, thenDelete ? QStringLiteral("deleted") : QStringLiteral("edited again"),
                      QString::fromLatin1(variants[variant]))
                 .arg(lateMs)
                 .arg(refresh ? QStringLiteral(", then Refresh Data") : QString()));
        const int calls = device.link->callCount(CloudOperationKind::ModifyRecords);
        editField(device, entity, key, id);
        waitForAnUploadAfter(device, calls);
        if (thenDelete)
            deleteRecord(device, entity, id);
        else
            editField(device, entity, key, id);
        if (refresh)
            device.manager->setupOperationsForManualSyncTriggerWithCompletionHandler([] {});
        settle(device);
        device.link->clearRules();
    }

    // The device changes something while the service is away and quits; at its next start the launch sends the
    // change, and while that upload is out the user asks for Refresh Data: its fetch must not run beside the
    // launch's.
    void refreshDuringTheLaunch(Device &device)
    {
        if (device.offlineSteps > 0)
            return;
        note(QStringLiteral("%1: fault: a change made without the service; at the next start Refresh Data while the "
                            "launch's upload is out")
                 .arg(device.name));
        device.link->setUnreachable(true, platform::cloud::NetworkUnavailable);
        userStep(device);
        settle(device);
        shutDown(device, true);
        activate(device);
        device.link->setUnreachable(false);
        FaultRule rule;
        rule.operation = CloudOperationKind::ModifyRecords;
        rule.delayMilliseconds = 100 + pick(300);
        device.link->addRule(rule);
        const int calls = device.link->callCount(CloudOperationKind::ModifyRecords);
        launch(device, true, false);
        waitForAnUploadAfter(device, calls);
        device.manager->setupOperationsForManualSyncTriggerWithCompletionHandler([] {});
        settle(device);
        device.link->clearRules();
    }

    // The device's program is killed while it saves a new contact: the save runs in a process of its own (this
    // test program, asked to do only that), on the device's store, and is killed a random moment after it
    // begins. Then the device is launched again; what its store kept decides whether the user saved it.
    // A contact the device's user may delete, one with files more often than not when there is one.
    QString contactToDelete(const Device &device)
    {
        const QStringList ids = deletableIDs(device, Person::EntityName);
        QStringList withFiles;
        auto reader = privateContextOn(device.context);
        reader->performAndWait([&] {
            platform::store::FetchRequest request(Person::EntityName);
            for (ManagedObject *object : reader->executeFetchRequest(request)) {
                auto *person = dynamic_cast<Person *>(object);
                if (person && (person->fullimage() || !person->attachments().isEmpty()))
                    withFiles.append(plain(object->value(NSManagedObjectQDBase::CloudKitIDKey)));
            }
        });
        QStringList preferred = ids;
        preferred.removeIf([&](const QString &id) { return !withFiles.contains(id); });
        const QStringList &from = !preferred.isEmpty() && pick(4) != 0 ? preferred : ids;
        return from.isEmpty() ? QString() : from.at(pick(int(from.size())));
    }

    // The first name of the device's contact `id`, as its store has it.
    QString storedFirstName(const Device &device, const QString &id)
    {
        QString name;
        bool found = false;
        auto reader = privateContextOn(device.context);
        reader->performAndWait([&] {
            platform::store::FetchRequest request(Person::EntityName);
            request.setPredicate(platform::store::Predicate::equal(NSManagedObjectQDBase::CloudKitIDKey, id));
            for (ManagedObject *object : reader->executeFetchRequest(request)) {
                name = plain(object->value(QStringLiteral("firstName")));
                found = true;
            }
        });
        return found ? name : QStringLiteral("<none>");
    }

    // The device's program is killed in the middle of a save: of a new contact, of an edit of one's first name,
    // or of the deletion of one (its files go after the deletion is stored; the kill may fall between the two).
    void killedInASave(Device &device)
    {
        const int kind = pick(3);
        const QString doomed = kind == 0 ? contactToDelete(device) : QString();
        const QString edited = kind == 1 ? anyLive(device, Person::EntityName) : QString();
        const QString before = edited.isEmpty() ? QString() : storedFirstName(device, edited);
        shutDown(device, false);
        const QString first = QStringLiteral("first %1%2 killed").arg(device.name).arg(step);
        const QString last = QStringLiteral("last %1%2").arg(device.name).arg(step);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUENDEL_HARNESS_CHILD_STORE"), device.storePath);
        environment.insert(QStringLiteral("QUENDEL_HARNESS_CHILD_DEFAULTS"),
                           dir.filePath(QStringLiteral("child-%1-%2.ini").arg(device.name).arg(step)));
        environment.insert(QStringLiteral("QUENDEL_HARNESS_CHILD_NAME"), first + QLatin1Char('|') + last);
        environment.insert(QStringLiteral("QUENDEL_HARNESS_CHILD_DELETE"), doomed);
        environment.insert(QStringLiteral("QUENDEL_HARNESS_CHILD_EDIT"), edited);
        environment.insert(QStringLiteral("QUENDEL_HARNESS_CHILD_FILES"),
                           device.attachmentsFolder + QLatin1Char('|') + device.picturesFolder);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), device.configHome);
        const int afterMicroseconds = pick(40000);
        watch->pause();
        const QByteArray said = quendel::test::runAndKill(
            environment, QStringLiteral("ConvergenceHarnessChild.DISABLED_SavesOneContactWhenAsked"), "saving",
            afterMicroseconds);
        watch->resume();
        note(QStringLiteral("%1: killed %2 µs into a save of %3 (%4), then launched")
                 .arg(device.name)
                 .arg(afterMicroseconds)
                 .arg(!doomed.isEmpty()   ? QStringLiteral("the deletion of ") + doomed
                      : !edited.isEmpty() ? QStringLiteral("an edit of %1's first name").arg(edited)
                                          : QStringLiteral("a new contact"))
                 .arg(said.contains("saved")    ? QStringLiteral("its save had ended")
                      : said.contains("stored") ? QStringLiteral("its save was stored, its files not yet removed")
                                                : QStringLiteral("its save had not ended")));
        launch(device, true);
        if (!doomed.isEmpty()) {
            bool kept = false;
            auto reader = privateContextOn(device.context);
            reader->performAndWait([&] {
                platform::store::FetchRequest request(Person::EntityName);
                request.setPredicate(platform::store::Predicate::equal(NSManagedObjectQDBase::CloudKitIDKey, doomed));
                kept = !reader->executeFetchRequest(request).isEmpty();
            });
            if (kept) {
                if (said.contains("stored") || said.contains("saved"))
                    ADD_FAILURE() << failureReport(QStringLiteral("a deletion stored before the kill is undone"));
                return;
            }
            auto it = reference.find(doomed);
            if (it != reference.end() && !it->deleted) {
                it->deleted = true;
                it->deletedBy = device.index;
                it->deletedStep = step;
            }
            note(QStringLiteral("   the store kept the deletion of %1").arg(doomed));
            return;
        }
        if (!edited.isEmpty()) {
            const QString now = storedFirstName(device, edited);
            if (now != first) {
                // The launch's sync may have brought another device's deletion of the contact.
                if (said.contains("saved") && !goneInModel(edited))
                    ADD_FAILURE() << failureReport(QStringLiteral("an edit stored before the kill is undone: ") + now);
                return;
            }
            recordWrite(edited, QStringLiteral("firstName"), first, device.index, step, before);
            note(QStringLiteral("   the store kept the edit of %1").arg(edited));
            return;
        }
        QString id;
        auto reader = privateContextOn(device.context);
        reader->performAndWait([&] {
            for (ManagedObject *object : reader->executeFetchRequest(platform::store::FetchRequest(Person::EntityName)))
                if (object->value(QStringLiteral("firstName")).toString() == first)
                    id = plain(object->value(NSManagedObjectQDBase::CloudKitIDKey));
        });
        if (id.isEmpty()) {
            if (said.contains("saved"))
                ADD_FAILURE() << failureReport(QStringLiteral("a save that ended before the kill is not in the store"));
            return;
        }
        ModelRecord record;
        record.entity = Person::EntityName;
        record.createdBy = device.index;
        record.createdStep = step;
        record.ordinal = ++ordinals;
        reference.insert(id, record);
        recordWrite(id, QStringLiteral("firstName"), first, device.index, step);
        recordWrite(id, QStringLiteral("lastName"), last, device.index, step);
        note(QStringLiteral("   the store kept %1").arg(id));
    }

    // The device's program is killed at a random moment of a sync: the sync runs in a process of its own (this
    // test program, asked to do only that) on the device's store, settings, keychain and files, and is killed a
    // random moment after it begins, while it sends, receives or settles what came back. Then the device is
    // launched again from what its files kept; the next quiet point says whether anything was lost.
    void killedInASync(Device &device)
    {
        shutDown(device, true);
        device.defaults->synchronize();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUENDEL_HARNESS_SYNC_STORE"), device.storePath);
        environment.insert(QStringLiteral("QUENDEL_HARNESS_SYNC_DEFAULTS"), device.defaultsPath);
        environment.insert(QStringLiteral("QUENDEL_HARNESS_SYNC_CLOUD"), cloudAddress(seed));
        environment.insert(QStringLiteral("QUENDEL_HARNESS_SYNC_FILES"),
                           device.attachmentsFolder + QLatin1Char('|') + device.picturesFolder);
        const auto *skewed = dynamic_cast<const SkewedClock *>(device.clock.get());
        environment.insert(QStringLiteral("QUENDEL_HARNESS_SYNC_CLOCK"), QString::number(skewed ? skewed->offsetMs() : 0));
        environment.insert(QStringLiteral("QUENDEL_HARNESS_SYNC_CONFIG"), device.configHome);
        // A sync of the few changes between two quiet points takes some tens of milliseconds: most kills land in it.
        const int afterMicroseconds = pick(150000);
        if (watch)
            watch->pause();
        const QByteArray said = quendel::test::runAndKill(
            environment, QStringLiteral("ConvergenceHarnessChild.DISABLED_SyncsWhenAsked"), "syncing", afterMicroseconds);
        if (watch)
            watch->resume();
        if (!said.contains("syncing"))
            ADD_FAILURE() << failureReport(QStringLiteral("the sync's process did not start: ") + QString::fromUtf8(said));
        note(QStringLiteral("%1: killed %2 µs into a sync (%3), then launched")
                 .arg(device.name)
                 .arg(afterMicroseconds)
                 .arg(said.contains("synced") ? QString::fromUtf8(said.mid(said.indexOf("synced")).trimmed())
                                              : QStringLiteral("it had not ended")));
        // What the killed program's settings kept, not what this process last wrote there.
        device.defaults = std::make_shared<UserDefaults>(device.defaultsPath);
        launch(device, true);
    }

    // The disk under the device's store fills up in the middle of a sync, after a random number of the store's
    // writes (and maybe while the user saves), and is freed once the sync is over. Whatever the store refused
    // must come again later: no change taken as received or as sent that the store did not keep, and no save
    // reported failed that the store kept (the model counts only the saves that said they went through).
    void diskFillsDuringASync(Device &device)
    {
        quendel::test::FullDisk::instance().takeRefusedWrites();
        if (chance(30)) {
            // The upload reaches the cloud, and the disk fills while its answer is on its way back: the device
            // cannot note what went.
            diskFilledAfter = 0;
            note(QStringLiteral("%1: fault: the disk under its store fills while an upload's answer is on its way, "
                                "for one sync")
                     .arg(device.name));
            FaultRule rule;
            rule.operation = CloudOperationKind::ModifyRecords;
            rule.whileAnswerIsOnItsWay = [path = device.storePath] { quendel::test::FullDisk::instance().fill(path, 0); };
            device.link->addRule(rule);
            userStep(device);
            sync(device);
            device.link->clearRules();
        } else {
            diskFilledAfter = chance(40) ? 0 : pick(30);
            note(QStringLiteral("%1: fault: the disk under its store fills after %2 writes, for one sync")
                     .arg(device.name)
                     .arg(diskFilledAfter));
            quendel::test::FullDisk::instance().fill(device.storePath, diskFilledAfter);
            if (chance(50))
                userStep(device);
        }
        sync(device);
        const int refused = quendel::test::FullDisk::instance().takeRefusedWrites();
        quendel::test::FullDisk::instance().free();
        diskFilledAfter = -1;
        note(QStringLiteral("   the disk is freed (%1 writes refused)").arg(refused));
    }

    void faultStep(Device &device)
    {
        QStringList drawn;
        for (const Family &family : faultFamilies())
            if (fault(family.name) && QLatin1String(family.name) != QLatin1String("skew") &&
                QLatin1String(family.name) != QLatin1String("join") &&
                ((QLatin1String(family.name) != QLatin1String("pgbounce") &&
                  QLatin1String(family.name) != QLatin1String("silentlink")) ||
                 backing == Backing::PostgreSQL) &&
                (QLatin1String(family.name) != QLatin1String("cloudfull") || backing == Backing::SQLite))
                drawn.append(QString::fromLatin1(family.name));
        if (drawn.isEmpty())
            return;
        const QString which = drawn.at(pick(int(drawn.size())));
        activate(device);
        if (which == QLatin1String("lost")) {
            FaultRule rule;
            rule.operation = CloudOperationKind::ModifyRecords;
            rule.nth = 1 + pick(2);
            rule.lostAnswer = true;
            device.link->addRule(rule);
            note(QStringLiteral("%1: fault: upload %2's answer lost after the service applied it").arg(device.name).arg(rule.nth));
            sync(device);
            device.link->clearRules();
        } else if (which == QLatin1String("noreply")) {
            FaultRule rule;
            rule.operation = CloudOperationKind::ModifyRecords;
            rule.holdLongLived = true;
            device.link->addRule(rule);
            note(QStringLiteral("%1: fault: an upload's reply never comes; the device restarts").arg(device.name));
            sync(device);
            device.link->clearRules();
            shutDown(device, true);
            launch(device, true);
        } else if (which == QLatin1String("unreachable")) {
            if (chance(50)) {
                device.link->setUnreachable(true, platform::cloud::NetworkFailure);
                note(QStringLiteral("%1: fault: service unreachable for one sync").arg(device.name));
            } else {
                // Offline in the middle of an upload of several requests.
                FaultRule rule;
                rule.operation = CloudOperationKind::ModifyRecords;
                rule.nth = 2;
                rule.count = -1;
                rule.code = platform::cloud::NetworkUnavailable;
                device.link->addRule(rule);
                note(QStringLiteral("%1: fault: the network goes after the first request of a sync").arg(device.name));
            }
            sync(device);
            device.link->clearRules();
            device.link->setUnreachable(false);
            device.manager->reachabilityChangedNotification(true);
            settle(device);
        } else if (which == QLatin1String("offline")) {
            device.offlineSteps = 5 + pick(10);
            device.link->setUnreachable(true, platform::cloud::NetworkUnavailable);
            note(QStringLiteral("%1: fault: offline for the next %2 steps").arg(device.name).arg(device.offlineSteps));
        } else if (which == QLatin1String("restart")) {
            note(QStringLiteral("%1: restarts").arg(device.name));
            shutDown(device, true);
            launch(device, true);
        } else if (which == QLatin1String("kill")) {
            FaultRule rule;
            rule.operation = CloudOperationKind::ModifyRecords;
            rule.delayMilliseconds = 300;
            rule.lostAnswer = chance(50);
            device.link->addRule(rule);
            const int calls = device.link->callCount(CloudOperationKind::ModifyRecords);
            note(QStringLiteral("%1: killed during an upload (%2), then launched").arg(device.name,
                 rule.lostAnswer ? QStringLiteral("request applied") : QStringLiteral("request lost")));
            device.manager->setupOperationsForManualSyncTriggerWithCompletionHandler([] {});
            waitForAnUploadAfter(device, calls);
            device.link->clearRules();
            shutDown(device, false);
            launch(device, true);
        } else if (which == QLatin1String("fetchfail")) {
            FaultRule rule;
            rule.operation = CloudOperationKind::FetchZoneChanges;
            rule.code = platform::cloud::NetworkFailure;
            device.link->addRule(rule);
            note(QStringLiteral("%1: fault: the fetch of changes fails").arg(device.name));
            sync(device);
            device.link->clearRules();
        } else if (which == QLatin1String("itemfail")) {
            const QString person = anyLive(device, Person::EntityName);
            if (person.isEmpty())
                return;
            FaultRule rule;
            rule.operation = CloudOperationKind::ModifyRecords;
            rule.itemCodes.insert(person, platform::cloud::NetworkFailure);
            device.link->addRule(rule);
            note(QStringLiteral("%1: fault: record %2 of the next upload fails").arg(device.name, person));
            sync(device);
            device.link->clearRules();
        } else if (which == QLatin1String("filefetch")) {
            // The files of the fetch of changes do not come; the pending-files step then asks for them.
            FaultRule lose;
            lose.operation = CloudOperationKind::FetchZoneChanges;
            lose.count = -1;
            lose.filesMissing = true;
            device.link->addRule(lose);
            FaultRule files;
            files.operation = CloudOperationKind::FetchRecords;
            const int variant = pick(3);
            if (variant == 0) {
                files.code = platform::cloud::NetworkFailure;
                note(QStringLiteral("%1: fault: the files of the fetch do not come, the fetch of the missing files fails")
                         .arg(device.name));
            } else if (variant == 1) {
                files.filesMissing = true;
                note(QStringLiteral("%1: fault: the files of the fetch do not come, nor those of the fetch of the "
                                    "missing files")
                         .arg(device.name));
            } else {
                files.delayMilliseconds = 200 + pick(300);
                note(QStringLiteral("%1: fault: the files of the fetch do not come; the missing ones come %2 ms late, "
                                    "while the user changes a file")
                         .arg(device.name)
                         .arg(files.delayMilliseconds));
            }
            device.link->addRule(files);
            const int fetches = device.link->callCount(CloudOperationKind::FetchRecords);
            device.manager->setupOperationsForManualSyncTriggerWithCompletionHandler([] {});
            if (variant == 2) {
                // Acts once the fetch of the missing files is on its way (when the sync asks for any).
                QElapsedTimer waited;
                waited.start();
                while (device.link->callCount(CloudOperationKind::FetchRecords) == fetches && waited.elapsed() < 10000 &&
                       (device.manager->operationQueue().operationCount() > 0 || waited.elapsed() < 200)) {
                    platform::core::waitForBackgroundWork(5);
                    QCoreApplication::processEvents();
                }
                if (device.link->callCount(CloudOperationKind::FetchRecords) != fetches)
                    fileStep(device);
            }
            settle(device);
            device.link->clearRules();
        } else if (which == QLatin1String("diskfull")) {
            diskFillsDuringASync(device);
        } else if (which == QLatin1String("cloudfull")) {
            // The service answers that it cannot write; what it did not take is sent again once it can.
            const int allowed = chance(40) ? 0 : pick(30);
            note(QStringLiteral("%1: fault: the disk under the cloud database fills after %2 writes, for one sync")
                     .arg(device.name)
                     .arg(allowed));
            quendel::test::FullDisk::instance().fill(dir.filePath(QStringLiteral("cloud-%1.sqlite").arg(seed)), allowed);
            if (chance(50))
                userStep(device);
            sync(device);
            quendel::test::FullDisk::instance().free();
            note(QStringLiteral("   the cloud's disk is freed (%1 writes refused)")
                     .arg(quendel::test::FullDisk::instance().takeRefusedWrites()));
            device.manager->reachabilityChangedNotification(true);
            settle(device);
        } else if (which == QLatin1String("killsave")) {
            killedInASave(device);
        } else if (which == QLatin1String("killsync")) {
            killedInASync(device);
        } else if (which == QLatin1String("twouploads")) {
            overlappingUploads(device);
        } else if (which == QLatin1String("launchrefresh")) {
            refreshDuringTheLaunch(device);
        } else if (which == QLatin1String("pushburst")) {
            note(QStringLiteral("%1: fault: offline while the others change things; back, with a burst of pushes "
                                "during its catch-up sync")
                     .arg(device.name));
            device.link->setUnreachable(true, platform::cloud::NetworkUnavailable);
            userStep(device);
            settle(device);
            for (Device &other : devices) {
                if (&other == &device)
                    continue;
                userStep(other);
                sync(other);
            }
            // Another device whose sync met a server that had gone and come back finds it again in its own turn,
            // not during this device's catch-up.
            waitUntilEveryDeviceIsBack();
            activate(device);
            device.link->setUnreachable(false);
            device.manager->reachabilityChangedNotification(true);
            const QVariantMap push = QDCloudKitSyncManager::payloadForNotification({});
            const int pushes = 3 + pick(6);
            for (int i = 0; i < pushes; ++i) {
                device.manager->handleRemoteNotificationWithInfo(push);
                const int pause = pick(60);
                QElapsedTimer paused;
                paused.start();
                while (paused.elapsed() < pause) {
                    platform::core::waitForBackgroundWork(5);
                    QCoreApplication::processEvents();
                }
            }
            // The last push's sync starts once the pushes have stopped for a while; it is this device's, so no
            // other device acts before it is done.
            QElapsedTimer debounce;
            debounce.start();
            while (debounce.elapsed() < QDCloudKitSyncManager::PushDebounceMs + 300) {
                platform::core::waitForBackgroundWork(20);
                QCoreApplication::sendPostedEvents();
                QCoreApplication::processEvents();
            }
            settle(device);
        } else if (which == QLatin1String("pgbounce")) {
            note(QStringLiteral("%1: fault: the PostgreSQL server stops; the device edits and syncs; it starts again")
                     .arg(device.name));
            // Every other device ends what it still had going first: its upload, failing on the stopped server,
            // would have it find the server again in this device's turn, under this device's settings.
            settleTheOthers(device);
            watch->pause();
            const bool stopped = cluster->stopServer();
            watch->resume();
            if (!stopped) {
                note(QStringLiteral("   (the server could not be stopped)"));
                return;
            }
            userStep(device);
            sync(device);
            watch->pause();
            const bool started = cluster->startServerAgain();
            watch->resume();
            if (!started) {
                note(QStringLiteral("   (the server did not start again)"));
            } else {
                waitUntilBack(device);
                waitUntilEveryDeviceIsBack();
            }
        } else if (which == QLatin1String("silentlink")) {
            note(QStringLiteral("%1: fault: every link of the account goes silent; the device edits and syncs; the old "
                                "links answer again")
                     .arg(device.name));
            // Every other device ends what it still had going first, as for a stopped server: the links are taken
            // when none is inside a transaction.
            settleTheOthers(device);
            watch->pause();
            const QList<qint64> pids = cluster->restingServerProcessesOf(accountRole());
            watch->resume();
            if (pids.isEmpty()) {
                note(QStringLiteral("   (the links did not come to rest)"));
                return;
            }
            {
                const quendel::test::ShortServerReplies shortReplies(SilentLinkReplyMs);
                std::vector<std::unique_ptr<quendel::test::StoppedServerProcess>> silent;
                for (const qint64 pid : pids)
                    silent.push_back(std::make_unique<quendel::test::StoppedServerProcess>(pid, 120000));
                userStep(device);
                activate(device);
                device.manager->setupOperationsForManualSyncTriggerWithCompletionHandler([] {});
                // The old links would answer again only long after the 60 s a sync is given to end: one that waits
                // for them never ends in time.
                EXPECT_TRUE(settle(device)) << "the sync waited for links gone silent";
                for (const auto &process : silent)
                    process->resumeNow();
            }
            waitUntilBack(device);
            waitUntilEveryDeviceIsBack();
        }
    }

    // Every device but `device` ends what it has going, and the turn is `device`'s again.
    void settleTheOthers(Device &device)
    {
        for (Device &other : devices) {
            if (&other != &device && other.manager) {
                activate(other);
                settle(other);
            }
        }
        activate(device);
    }

    // Every device that lost a server which answers again (not one set offline on purpose) finds it again before
    // the run goes on.
    void waitUntilEveryDeviceIsBack()
    {
        // Whether or not its link has noticed yet that the server answers again: one held for another's turn,
        // or one whose own link still says the server is gone, waits for its probe in its own turn.
        for (Device &other : devices)
            if (other.manager && (other.heldForOthersTurn || !other.link->isSetUnreachable()) &&
                (other.heldForOthersTurn || other.manager->reachabilitySwitchedOff() ||
                 other.manager->isProbingReachability()))
                waitUntilBack(other);
    }

    // A device that met the server stopped asks again by itself, backing off: it must be back within the
    // longest pause between two of its tries, as a user waiting for it would see. Meanwhile no other device
    // acts: the catch-up sync its return starts is this device's.
    void waitUntilBack(Device &device)
    {
        activate(device);
        QElapsedTimer back;
        back.start();
        while ((!device.link->isReachable() || device.manager->reachabilitySwitchedOff()) &&
               back.elapsed() < QDCloudKitSyncManager::ReachabilityProbeMaxDelayMs + 10000) {
            platform::core::waitForBackgroundWork(20);
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        if (device.link->isReachable() && !device.manager->reachabilitySwitchedOff())
            settle(device);
        else
            note(QStringLiteral("%1: still out of reach after %2 ms").arg(device.name).arg(back.elapsed()));
    }

    // ---- Joining again ----

    // The joins draw from a stream of their own: a seed without them draws every other step as it always did.
    int joinPick(int n) { return n <= 0 ? 0 : int(joinRandom() % unsigned(n)); }

    // Turns CloudSync on for the device, its journal replaced by the cloud's, as the Preferences' join does;
    // the answer, or a failure when the join does not end within a minute.
    platform::core::QDError join(Device &device, const std::function<void()> &whileTheTokenIsFetched = {})
    {
        activate(device);
        const int fetches = device.link->callCount(CloudOperationKind::FetchZoneChanges);
        auto answer = std::make_shared<std::optional<platform::core::QDError>>();
        device.manager->downloadDataForCloudKitUserState(
            1, QDCloudKitDatabaseInformation::initWithPrivateCloudDatabase(),
            [answer](const platform::core::QDError &error) { *answer = error; });
        bool acted = !whileTheTokenIsFetched;
        QElapsedTimer waited;
        waited.start();
        while (!answer->has_value() && waited.elapsed() < 60000) {
            if (!acted && device.link->callCount(CloudOperationKind::FetchZoneChanges) > fetches) {
                acted = true;
                whileTheTokenIsFetched();
            }
            platform::core::waitForBackgroundWork(2);
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        if (!answer->has_value())
            return platform::core::QDError::withDescription(QStringLiteral("harness"), -1, QStringLiteral("no answer in 60 s"));
        settle(device);
        return **answer;
    }

    // What another device does while the join lists the zone for its token: it renames a contact and deletes a
    // contact or a log entry, straight in the cloud.
    void othersChangeTheCloud(Device &other)
    {
        // The change is written straight in the cloud, not through the device's journal: a record the device
        // still has a change of to send is left alone, or that change, sent later, would follow this one in the
        // cloud while the run's model has it the other way round.
        watch->pause();
        const QSet<QString> unsent = image(other).unsent;
        watch->resume();
        QStringList live;
        for (auto it = reference.cbegin(); it != reference.cend(); ++it)
            if ((it->entity == Person::EntityName || it->entity == Log::EntityName) && !goneInModel(it.key()) &&
                !unsent.contains(it.key()) && (on("deleterace") || !touchedByOthers(it.key(), other.index)))
                live.append(it.key());
        std::sort(live.begin(), live.end(), [this](const QString &a, const QString &b) {
            return reference.value(a).ordinal < reference.value(b).ordinal;
        });
        const auto inCloud = [&](const QString &id) {
            const auto fetched = other.link->inner().fetchRecords(platform::cloud::DatabaseScope::Private,
                                                                  {platform::cloud::RecordID(id, privateZone())});
            return fetched.records.isEmpty() ? platform::cloud::Record() : fetched.records.first();
        };
        QStringList people = live;
        people.removeIf([this](const QString &id) { return reference.value(id).entity != Person::EntityName; });
        if (!people.isEmpty()) {
            const QString id = people.at(joinPick(int(people.size())));
            platform::cloud::Record record = inCloud(id);
            const QString name = value(other, "first");
            if (!record.isNull()) {
                record.setValue(QStringLiteral("firstName"), name);
                platform::cloud::ModifyRecordsRequest request;
                request.recordsToSave = {record};
                if (other.link->inner().modifyRecords(request).error.isNull()) {
                    recordWrite(id, QStringLiteral("firstName"), name, other.index, step);
                    note(QStringLiteral("%1: meanwhile renames %2 to %3 in the cloud").arg(other.name, id, name));
                }
            }
            live.removeAll(id);
        }
        if (live.isEmpty())
            return;
        const QString gone = live.at(joinPick(int(live.size())));
        if (inCloud(gone).isNull())
            return;
        platform::cloud::ModifyRecordsRequest request;
        request.recordIDsToDelete = {platform::cloud::RecordID(gone, privateZone())};
        if (!other.link->inner().modifyRecords(request).error.isNull())
            return;
        auto it = reference.find(gone);
        it->deleted = true;
        it->deletedBy = other.index;
        it->deletedStep = step;
        note(QStringLiteral("%1: meanwhile deletes %2 %3 in the cloud").arg(other.name, it->entity, gone));
    }

    // A user turns CloudSync off on the device and joins again, the journal replaced by the cloud's. The device
    // sends what waits first, and a device that could not send it all does not join (a user who chooses the
    // cloud's data has nothing waiting). The join may fail once,
    // a page refused, and must then put the journal back as it was; while it lists the zone for its token,
    // another device renames and deletes.
    void joinAgain(Device &device)
    {
        if (device.offlineSteps > 0 || !device.manager)
            return;
        activate(device);
        device.link->clearRules();
        device.link->setUnreachable(false);
        sync(device);
        watch->pause();
        const int waiting = image(device).pendingRows;
        watch->resume();
        if (waiting > 0) {
            note(QStringLiteral("%1: %2 changes still wait; no join").arg(device.name).arg(waiting));
            return;
        }
        note(QStringLiteral("%1: turns CloudSync off").arg(device.name));
        auto off = std::make_shared<std::atomic<bool>>(false);
        device.manager->turnOffCloudKitSyncWithForcedDisable(false, [off] { *off = true; });
        QElapsedTimer waited;
        waited.start();
        while (!*off && waited.elapsed() < 30000) {
            platform::core::waitForBackgroundWork(5);
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        ASSERT_TRUE(*off) << failureReport(QStringLiteral("CloudSync did not turn off"));
        settle(device);
        watch->pause();
        const StoreImage before = image(device);
        watch->resume();
        if (joinPick(100) < 35) {
            FaultRule refuse;
            refuse.operation = CloudOperationKind::Query;
            refuse.recordType = joinPick(2) ? Log::EntityName : Person::EntityName;
            refuse.code = platform::cloud::InternalError;
            refuse.count = -1;
            device.link->addRule(refuse);
            note(QStringLiteral("%1: joins again; the cloud refuses its pages of %2").arg(device.name, refuse.recordType));
            const platform::core::QDError failed = join(device);
            device.link->clearRules();
            ASSERT_FALSE(failed.isNull()) << failureReport(QStringLiteral("a join whose pages were refused says it joined"));
            watch->pause();
            const StoreImage after = image(device);
            watch->resume();
            if (after.records != before.records || after.strayFiles != before.strayFiles) {
                QString first;
                for (auto it = before.records.cbegin(); it != before.records.cend() && first.isEmpty(); ++it)
                    if (after.records.value(it.key()) != it.value())
                        first = it.key();
                ADD_FAILURE() << failureReport(QStringLiteral("a failed join did not put the journal back as it was (%1 "
                                                              "records before, %2 after; first changed: %3)")
                                                   .arg(before.records.size())
                                                   .arg(after.records.size())
                                                   .arg(first));
                return;
            }
        }
        Device &other = devices[(device.index + 1 + joinPick(2)) % 3];
        FaultRule slow;
        slow.operation = CloudOperationKind::FetchZoneChanges;
        slow.delayMilliseconds = 300;
        device.link->addRule(slow);
        note(QStringLiteral("%1: joins again").arg(device.name));
        const platform::core::QDError joined = join(device, [&] { othersChangeTheCloud(other); });
        device.link->clearRules();
        ASSERT_TRUE(joined.isNull()) << failureReport(QStringLiteral("the join failed: ") + joined.toString());
    }

    // ---- The quiet point ----

    // Faults off, and every device syncs until no device has anything pending and one whole pass brought
    // nothing new; bounded.
    void quiesce()
    {
        note(QStringLiteral("quiet point: faults healed, every device syncs"));
        if (cluster)
            cluster->startServerAgain();
        // One device at a time: the devices share this process's settings, so two engines must never run
        // at once (one would read and write the other's change token).
        for (Device &device : devices) {
            activate(device);
            device.link->clearRules();
            device.link->setUnreachable(false);
            device.offlineSteps = 0;
            device.manager->reachabilityChangedNotification(true);
            settle(device);
            waitUntilBack(device);
        }
        QString previous;
        for (int pass = 0; pass < 6; ++pass) {
            for (Device &device : devices)
                sync(device);
            watch->pause();
            QString fingerprint;
            int pending = 0;
            for (Device &device : devices) {
                const StoreImage seen = image(device);
                pending += seen.pendingRows;
                for (auto it = seen.records.cbegin(); it != seen.records.cend(); ++it) {
                    fingerprint += it.key();
                    for (auto f = it->cbegin(); f != it->cend(); ++f)
                        fingerprint += f.key() + f.value();
                }
                fingerprint += QLatin1Char('|');
            }
            watch->resume();
            if (pass > 0 && pending == 0 && fingerprint == previous)
                return;
            previous = fingerprint;
        }
    }

    // The writes of a field that no later write followed: a device's later write follows its earlier ones,
    // and a write follows the other device's write its device had received (and so whatever that one
    // followed). Those left raced each other, or are one write that raced nothing.
    static QList<Write> lastWrites(const QList<Write> &writes)
    {
        QSet<int> followed;
        for (qsizetype j = 0; j < writes.size(); ++j) {
            if (writes.at(j).received >= 0)
                followed.insert(writes.at(j).received);
            for (qsizetype i = 0; i < j; ++i)
                if (writes.at(i).device == writes.at(j).device)
                    followed.insert(int(i));
        }
        QList<Write> last;
        for (qsizetype i = 0; i < writes.size(); ++i)
            if (!followed.contains(int(i)))
                last.append(writes.at(i));
        return last;
    }

    // The set of values a field may hold now, by the model (empty optional: any value the devices agree on).
    std::optional<QSet<QString>> acceptable(const ModelRecord &record, const QString &key,
                                            const QSet<QString> &goneIDs, bool *raced) const
    {
        *raced = false;
        QSet<QString> values;
        const auto writes = record.writes.value(key);
        if (writes.isEmpty()) {
            if (!record.settled.contains(key))
                return std::nullopt;
            values.insert(record.settled.value(key));
        } else {
            const QList<Write> last = lastWrites(writes);
            *raced = last.size() > 1;
            for (const Write &write : last)
                values.insert(write.value);
        }
        // References to records that are gone read as none; a member list loses them.
        QSet<QString> mapped;
        for (const QString &value : std::as_const(values)) {
            if (key == QLatin1String("members")) {
                QStringList kept;
                for (const QString &id : value.split(QLatin1Char(','), Qt::SkipEmptyParts))
                    if (!goneIDs.contains(id))
                        kept.append(id);
                mapped.insert(kept.join(QLatin1Char(',')));
            } else {
                mapped.insert(goneIDs.contains(value) ? QString() : value);
            }
        }
        return mapped;
    }

    // Compares the devices with each other and with the model; returns the first divergence found.
    QString check()
    {
        watch->pause();
        std::vector<StoreImage> images;
        for (Device &device : devices)
            images.push_back(image(device));
        watch->resume();

        // Every device alike, record by record and field by field.
        for (size_t d = 0; d < images.size(); ++d) {
            if (!images[d].duplicated.isEmpty())
                return QStringLiteral("device %1 holds record %2 more than once")
                    .arg(devices[d].name, images[d].duplicated.first());
            if (images[d].recordsWithoutID)
                return QStringLiteral("device %1 holds %2 records without a cloud identifier")
                    .arg(devices[d].name)
                    .arg(images[d].recordsWithoutID);
            if (!images[d].strayFiles.isEmpty())
                return QStringLiteral("device %1 keeps %2 files that no record names: %3")
                    .arg(devices[d].name)
                    .arg(images[d].strayFiles.size())
                    .arg(images[d].strayFiles.mid(0, 4).join(QStringLiteral(", ")));
            if (images[d].pendingRows)
                return QStringLiteral("device %1 keeps %2 outgoing rows pending: %3")
                    .arg(devices[d].name)
                    .arg(images[d].pendingRows)
                    .arg(images[d].pendingDescriptions.join(QStringLiteral("; ")));
        }
        for (size_t d = 1; d < images.size(); ++d) {
            const StoreImage &a = images[0];
            const StoreImage &b = images[d];
            for (auto it = a.records.cbegin(); it != a.records.cend(); ++it)
                if (!b.records.contains(it.key()))
                    return QStringLiteral("record %1 %2 is on device A but not on device %3")
                        .arg(a.entityOf.value(it.key()), it.key(), devices[d].name);
            for (auto it = b.records.cbegin(); it != b.records.cend(); ++it)
                if (!a.records.contains(it.key()))
                    return QStringLiteral("record %1 %2 is on device %3 but not on device A")
                        .arg(b.entityOf.value(it.key()), it.key(), devices[d].name);
        }
        for (size_t d = 1; d < images.size(); ++d) {
            const StoreImage &a = images[0];
            const StoreImage &b = images[d];
            for (auto it = a.records.cbegin(); it != a.records.cend(); ++it) {
                const auto &other = b.records[it.key()];
                for (auto f = it->cbegin(); f != it->cend(); ++f)
                    if (other.value(f.key()) != f.value())
                        return QStringLiteral("record %1 %2 field %3: device A holds \"%4\", device %5 holds \"%6\"")
                            .arg(a.entityOf.value(it.key()), it.key(), f.key(), f.value(), devices[d].name,
                                 other.value(f.key()));
            }
        }

        // The state agrees with what the users did.
        const StoreImage &seen = images[0];
        QSet<QString> goneIDs;
        for (auto it = reference.cbegin(); it != reference.cend(); ++it)
            if (it->deleted)
                goneIDs.insert(it.key());
        // A record whose owner is gone goes with it; owners can chain (an item of a deleted field).
        for (bool grew = true; grew;) {
            grew = false;
            for (auto it = reference.cbegin(); it != reference.cend(); ++it) {
                if (goneIDs.contains(it.key()))
                    continue;
                bool allOwnersGone = false;
                for (const QString &key : ownerFields().value(it->entity)) {
                    bool raced = false;
                    const auto owners = acceptable(*it, key, {}, &raced);
                    if (!owners || owners->isEmpty())
                        continue;
                    bool everyGone = true;
                    for (const QString &owner : *owners)
                        everyGone = everyGone && !owner.isEmpty() && goneIDs.contains(owner);
                    allOwnersGone = allOwnersGone || everyGone;
                }
                if (allOwnersGone) {
                    goneIDs.insert(it.key());
                    grew = true;
                }
            }
        }
        for (auto it = reference.cbegin(); it != reference.cend(); ++it) {
            const QString &id = it.key();
            const bool present = seen.records.contains(id);
            if (goneIDs.contains(id)) {
                if (present)
                    return QStringLiteral("record %1 %2 should be gone (%3) but every device holds it")
                        .arg(it->entity, id,
                             it->deleted ? QStringLiteral("deleted by %1 at step %2")
                                               .arg(devices[it->deletedBy].name)
                                               .arg(it->deletedStep)
                                         : QStringLiteral("the record it belongs to was deleted"));
                continue;
            }
            if (!present) {
                // An owner drawn among racing values may be gone: then the record may be gone too. So may
                // one whose owner as of the last quiet point was deleted while another device moved it: the
                // deletion took the record with it, and a delete wins over an edit it raced.
                bool mayBeGone = false;
                for (const QString &key : ownerFields().value(it->entity)) {
                    bool raced = false;
                    if (const auto owners = acceptable(*it, key, {}, &raced))
                        for (const QString &owner : *owners)
                            mayBeGone = mayBeGone || goneIDs.contains(owner);
                    if (it->settled.contains(key) && goneIDs.contains(it->settled.value(key)))
                        mayBeGone = true;
                    // An owner a later write moved it from may have taken it along, on a device that deleted
                    // that owner before the move reached it.
                    for (const Write &write : it->writes.value(key))
                        mayBeGone = mayBeGone || goneIDs.contains(write.value);
                }
                // A contact detail that another device gave the same contact too is one of a pair of
                // duplicates, of which the journal keeps one. The pair is a pair when a device holds both, which
                // may be before a user changes the kept one: so any value the other held since the last quiet
                // point counts, not only its latest.
                const QString valueKey = it->entity == Phones::EntityName   ? QStringLiteral("phoneNumber")
                                         : it->entity == Emails::EntityName ? QStringLiteral("emailAddress")
                                         : it->entity == PersonAddress::EntityName ? QStringLiteral("street")
                                                                                   : QString();
                const auto latest = [](const ModelRecord &record, const QString &key) {
                    const auto writes = record.writes.value(key);
                    return writes.isEmpty() ? record.settled.value(key) : writes.last().value;
                };
                const auto held = [](const ModelRecord &record, const QString &key) {
                    QSet<QString> values{record.settled.value(key)};
                    for (const Write &write : record.writes.value(key))
                        values.insert(write.value);
                    return values;
                };
                for (auto other = reference.cbegin(); !mayBeGone && !valueKey.isEmpty() && other != reference.cend(); ++other)
                    mayBeGone = other.key() != id && other->entity == it->entity && !goneIDs.contains(other.key()) &&
                                seen.records.contains(other.key()) &&
                                latest(*other, QStringLiteral("person")) == latest(*it, QStringLiteral("person")) &&
                                held(*other, valueKey).contains(latest(*it, valueKey));
                // So is one removed as a duplicate in favour of a copy that a user then deleted on a device where
                // this one was gone already: that user saw the detail once, and deleted it.
                for (auto other = reference.cbegin(); !mayBeGone && !valueKey.isEmpty() && other != reference.cend(); ++other)
                    mayBeGone = other.key() != id && other->entity == it->entity && other->deleted &&
                                other->deletedBy >= 0 && !other->twinsHeldAtDeletion.contains(id) &&
                                latest(*other, QStringLiteral("person")) == latest(*it, QStringLiteral("person")) &&
                                held(*other, valueKey).contains(latest(*it, valueKey));
                if (mayBeGone)
                    continue;
                return QStringLiteral("record %1 %2 (made by %3 at step %4) was lost: no device holds it")
                    .arg(it->entity, id, it->createdBy >= 0 ? devices[it->createdBy].name : QStringLiteral("setup"))
                    .arg(it->createdStep);
            }
            const auto &fields = seen.records[id];
            for (const QString &key : modelledFields().value(it->entity)) {
                bool raced = false;
                const auto allowed = acceptable(*it, key, goneIDs, &raced);
                if (!allowed)
                    continue;
                const QString found = fields.value(key);
                if (!allowed->contains(found)) {
                    QStringList expected(allowed->cbegin(), allowed->cend());
                    expected.sort();
                    QStringList writes;
                    const QList<Write> all = it->writes.value(key);
                    for (const Write &write : all)
                        writes.append(QStringLiteral("%1@%2=\"%3\"%4")
                                          .arg(devices[write.device].name)
                                          .arg(write.step)
                                          .arg(write.value)
                                          .arg(write.received >= 0
                                                   ? QStringLiteral(" (after %1@%2)")
                                                         .arg(devices[all.at(write.received).device].name)
                                                         .arg(all.at(write.received).step)
                                                   : QString()));
                    return QStringLiteral("record %1 %2 field %3: every device holds \"%4\", expected %5\"%6\" "
                                          "(writes since the last quiet point: %7)")
                        .arg(it->entity, id, key, found, raced ? QStringLiteral("one of ") : QString(),
                             expected.join(QStringLiteral("\" | \"")),
                             writes.isEmpty() ? QStringLiteral("none") : writes.join(QStringLiteral(", ")));
                }
            }
            // Nothing left without the record it belongs to (a contact's detail without its contact, a value
            // or list item without its field).
            for (const QString &key : ownerFields().value(it->entity))
                if (fields.value(key).isEmpty() || !seen.records.contains(fields.value(key)))
                    return QStringLiteral("record %1 %2 is left without the record it belongs to (%3)")
                        .arg(it->entity, id, key);
        }
        for (auto it = seen.records.cbegin(); it != seen.records.cend(); ++it)
            if (!reference.contains(it.key()))
                return QStringLiteral("record %1 %2 is on every device but no user made it (a duplicate or a "
                                      "record come back)")
                    .arg(seen.entityOf.value(it.key()), it.key());

        // Settle the model on what the devices agree on.
        for (auto it = reference.begin(); it != reference.end(); ++it) {
            if (goneIDs.contains(it.key()) || !seen.records.contains(it.key())) {
                it->deleted = true;
                it->writes.clear();
                continue;
            }
            const auto &fields = seen.records[it.key()];
            for (const QString &key : modelledFields().value(it->entity))
                it->settled.insert(key, fields.value(key));
            it->writes.clear();
        }
        return QString();
    }

    // What the cloud and each device's queue hold of the record a divergence names, to tell a change that never
    // left from one that never arrived.
    QString cloudDiagnosis(const QString &divergence)
    {
        static const QRegularExpression name(QStringLiteral("\\b([A-Za-z]+\\.[0-9A-F-]{36})\\b"));
        const auto match = name.match(divergence);
        if (!match.hasMatch())
            return QString();
        const QString id = match.captured(1);
        QString text;
        const auto fetched = devices[0].link->inner().fetchRecords(platform::cloud::DatabaseScope::Private,
                                                                   {platform::cloud::RecordID(id, privateZone())});
        if (fetched.records.isEmpty()) {
            text += QStringLiteral("\n  the cloud does not hold %1").arg(id);
        } else {
            text += QStringLiteral("\n  the cloud holds ") + fetched.records.first().toDebugString().left(600);
        }
        for (Device &device : devices) {
            QStringList rows;
            auto reader = privateContextOn(device.context);
            reader->performAndWait([&] {
                for (ManagedObject *object :
                     reader->executeFetchRequest(platform::store::FetchRequest(QDCloudProcessItem::EntityName)))
                    if (auto *item = dynamic_cast<QDCloudProcessItem *>(object); item && item->objectCloudID() == id)
                        rows.append(item->itemTypeString() + QLatin1Char(' ') + item->itemStatusString());
            });
            text += QStringLiteral("\n  device %1 queue rows for it: %2")
                        .arg(device.name, rows.isEmpty() ? QStringLiteral("none") : rows.join(QStringLiteral(", ")));
        }
        return text;
    }

    // The records every device starts with (the seeded Pin Color field and its choices) join the model as
    // they are.
    void adoptBaseline()
    {
        const StoreImage seen = image(devices[0]);
        for (auto it = seen.records.cbegin(); it != seen.records.cend(); ++it) {
            ModelRecord record;
            record.entity = seen.entityOf.value(it.key());
            for (const QString &key : modelledFields().value(record.entity))
                record.settled.insert(key, it->value(key));
            record.ordinal = ++ordinals;
            reference.insert(it.key(), record);
        }
    }

    void runSeed()
    {
        watch = std::make_unique<MainThreadWatch>([this] {
            const std::string report =
                failureReport(QStringLiteral("the main thread stood still for more than 20 s (a deadlock?)"));
            std::fprintf(stderr, "%s\n", report.c_str());
            std::fflush(stderr);
        });
        random.seed(seed);
        joinRandom.seed(seed ^ 0x9e3779b9u);
        static bool logging = false;
        if (!logging && qEnvironmentVariableIntValue("QUENDEL_HARNESS_LOG") == 1) {
            logging = true;
            QDLog::addLogger(std::make_shared<StandardErrorLogger>());
        } else if (!logging && qEnvironmentVariableIntValue("QUENDEL_HARNESS_LOG") == 2) {
            logging = true;
            QDLog::addLogger(std::make_shared<MemoryLogger>());
        }
        // Each seed's report holds only its own lines.
        MemoryLogger::taken();
        for (int index = 0; index < 3; ++index) {
            createDevice(devices[index], index, seed);
            if (HasFatalFailure())
                return;
        }
        if (fault("skew")) {
            devices[0].clock = std::make_shared<SkewedClock>(qint64(365) * 24 * 3600 * 1000);
            devices[2].clock = std::make_shared<SkewedClock>(-qint64(24) * 3600 * 1000);
            note(QStringLiteral("clocks: A a year ahead, C a day behind"));
        }
        for (Device &device : devices) {
            launch(device, false);
            if (HasFatalFailure())
                return;
        }
        // The built-in "Pin Color" field and its choices, made once on the first device and synced.
        if (on("pincolor")) {
            activate(devices[0]);
            FormFields *field = FormFields::createPinColorFieldIfNoneExistsWithContext(devices[0].context.get(), false);
            ASSERT_NE(field, nullptr);
            platform::core::QDError error;
            devices[0].context->save(&error);
            pinField = field->cloudKitID();
        }
        for (Device &device : devices)
            sync(device);
        adoptBaseline();
        if (!pinField.isEmpty())
            reference[pinField].createdStep = -1;
        watch->resetLongest();

        int nextQuiet = 6 + pick(10);
        for (step = 1; step <= rounds; ++step) {
            Device &device = devices[pick(3)];
            const int roll = pick(100);
            if (device.offlineSteps > 0 && --device.offlineSteps == 0) {
                activate(device);
                device.link->setUnreachable(false);
                device.manager->reachabilityChangedNotification(true);
                settle(device);
                note(QStringLiteral("%1: back online").arg(device.name));
            }
            if (roll < 55) {
                userStep(device);
            } else if (roll < 60 && on("deleterace")) {
                deleteRace(device, devices[(device.index + 1 + pick(2)) % 3]);
            } else if (roll < 64 && on("insertdelete")) {
                insertThenDelete(device);
            } else if (roll < 82) {
                note(QStringLiteral("%1: syncs").arg(device.name));
                sync(device);
            } else {
                faultStep(device);
            }
            if (HasFatalFailure())
                return;
            // What the step set going (the upload a save starts) ends before another device acts: the devices
            // share this process's settings. So does the catch-up sync of any device that lost the server during
            // the step and finds it again by itself: left to come later, it would run under another device's
            // settings.
            settle(device);
            waitUntilEveryDeviceIsBack();
            if (fault("join") && int(joinRandom() % 100u) < 6) {
                joinAgain(devices[joinPick(3)]);
                if (HasFatalFailure())
                    return;
                waitUntilEveryDeviceIsBack();
            }
            if (step == nextQuiet || step == rounds) {
                nextQuiet = step + 6 + pick(10);
                lastQuietStep = step;
                quiesce();
                QString divergence = check();
                if (!divergence.isEmpty())
                    divergence += cloudDiagnosis(divergence);
                ASSERT_TRUE(divergence.isEmpty()) << failureReport(QStringLiteral("first divergence: ") + divergence);
                longestStill = std::max(longestStill, watch->longestStillMs());
                ASSERT_LE(watch->longestStillMs(), 1000)
                    << failureReport(QStringLiteral("the main thread stood still for %1 ms (%2)")
                                         .arg(watch->longestStillMs())
                                         .arg(watch->longestWhere()));
            }
        }
    }

    Backing backing = Backing::SQLite;
    quendel::test::PostgresTestCluster *cluster = nullptr;
    QHash<QString, bool> operations;
    QHash<QString, bool> faults;
    Device devices[3];
    QHash<QString, ModelRecord> reference;
    QStringList trail;
    std::mt19937 random;
    std::mt19937 joinRandom;
    unsigned seed = 0;
    int rounds = 0;
    int step = 0;
    QString pinField;
    int ordinals = 0;
    qint64 longestStill = 0;
    int writesAfterReceived = 0; // writes the model saw follow another device's write of the field
    int lastQuietStep = 0;
    int diskFilledAfter = -1; // while the disk under the acting device's store is full: the writes it took first
    QString runTag = QString::number(QDateTime::currentMSecsSinceEpoch());
    QString originalConfigHome = qEnvironmentVariableIsSet("XDG_CONFIG_HOME") ? qEnvironmentVariable("XDG_CONFIG_HOME")
                                                                             : QString();
    std::unique_ptr<MainThreadWatch> watch;
};

} // namespace

// Not a test of its own: the process a convergence run starts to save a new contact in a device's store (or an
// edit or the deletion of the contact it names), and kills in the middle of it (the run's "killsave" fault). It writes the outgoing rows as the program does.
TEST(ConvergenceHarnessChild, DISABLED_SavesOneContactWhenAsked)
{
    const QString store = qEnvironmentVariable("QUENDEL_HARNESS_CHILD_STORE");
    const QStringList names = qEnvironmentVariable("QUENDEL_HARNESS_CHILD_NAME").split(QLatin1Char('|'));
    ASSERT_FALSE(store.isEmpty());
    ASSERT_EQ(names.size(), 2);
    auto defaults = std::make_shared<UserDefaults>(qEnvironmentVariable("QUENDEL_HARNESS_CHILD_DEFAULTS"));
    defaults->setInteger(1, QDCloudKitSyncManager::CloudKitUserStateKey);
    UserDefaults::setStandardUserDefaults(defaults);
    const auto model = QuendelModel::create();
    auto coordinator = std::make_shared<platform::store::StoreCoordinator>(model);
    platform::core::QDError error;
    ASSERT_TRUE(coordinator->addPersistentStore(platform::store::StoreType::SQLite, store, {}, &error))
        << error.toString().toStdString();
    auto context = platform::store::ManagedObjectContext::create(
        platform::store::ManagedObjectContext::ConcurrencyType::MainQueue);
    context->setPersistentStoreCoordinator(coordinator);
    const auto listener = QDNSManagedObjectContextListener::initWithContext(context);
    const QStringList files = qEnvironmentVariable("QUENDEL_HARNESS_CHILD_FILES").split(QLatin1Char('|'));
    ASSERT_EQ(files.size(), 2);
    SharedSettingController::sharedSettings().useFileFolders(files.at(0), files.at(1));
    const QString doomed = qEnvironmentVariable("QUENDEL_HARNESS_CHILD_DELETE");
    if (!doomed.isEmpty()) {
        platform::store::FetchRequest request(Person::EntityName);
        request.setPredicate(platform::store::Predicate::equal(NSManagedObjectQDBase::CloudKitIDKey, doomed));
        const QList<ManagedObject *> found = context->executeFetchRequest(request);
        ASSERT_EQ(found.size(), 1);
        context->deleteObject(found.first());
        // The files of a deletion go once it is stored: a pause there lets the kill fall between the two.
        DeferredFileRemoval::setAfterSaveHookForTesting([](const QString &) {
            std::printf("stored\n");
            std::fflush(stdout);
            QThread::msleep(30);
        });
    } else if (const QString edited = qEnvironmentVariable("QUENDEL_HARNESS_CHILD_EDIT"); !edited.isEmpty()) {
        platform::store::FetchRequest request(Person::EntityName);
        request.setPredicate(platform::store::Predicate::equal(NSManagedObjectQDBase::CloudKitIDKey, edited));
        const QList<ManagedObject *> found = context->executeFetchRequest(request);
        ASSERT_EQ(found.size(), 1);
        auto *person = dynamic_cast<Person *>(found.first());
        ASSERT_TRUE(person);
        person->setFirstName(names.at(0));
    } else {
        auto *person = dynamic_cast<Person *>(context->insertNewObject(Person::EntityName));
        ASSERT_TRUE(person);
        if (person->guid().isEmpty())
            person->setGuid(Person::makePersonGUID());
        person->setFirstName(names.at(0));
        person->setLastName(names.at(1));
    }
    std::printf("saving\n");
    std::fflush(stdout);
    ASSERT_TRUE(context->save(&error)) << error.toString().toStdString();
    std::printf("saved\n");
    std::fflush(stdout);
}

// Not a test of its own: the process a convergence run starts to sync a device, and kills at a random moment of
// the sync (the run's "killsync" fault). It builds the device's engine from its files as a launch does.
TEST(ConvergenceHarnessChild, DISABLED_SyncsWhenAsked)
{
    const QString store = qEnvironmentVariable("QUENDEL_HARNESS_SYNC_STORE");
    const QStringList files = qEnvironmentVariable("QUENDEL_HARNESS_SYNC_FILES").split(QLatin1Char('|'));
    ASSERT_FALSE(store.isEmpty());
    ASSERT_EQ(files.size(), 2);
    // The device's keychain and key-value store (the test program's start gave this process a home of its own).
    qputenv("XDG_CONFIG_HOME", qgetenv("QUENDEL_HARNESS_SYNC_CONFIG"));
    UserDefaults::setStandardUserDefaults(
        std::make_shared<UserDefaults>(qEnvironmentVariable("QUENDEL_HARNESS_SYNC_DEFAULTS")));
    const qint64 offset = qEnvironmentVariable("QUENDEL_HARNESS_SYNC_CLOCK").toLongLong();
    if (offset)
        platform::core::Clock::setCurrent(std::make_shared<SkewedClock>(offset));
    SharedSettingController::sharedSettings().useFileFolders(files.at(0), files.at(1));
    platform::core::QDError error;
    const auto link =
        platform::cloud::CloudServiceFactory::open(qEnvironmentVariable("QUENDEL_HARNESS_SYNC_CLOUD"), {}, &error);
    ASSERT_TRUE(link) << error.toString().toStdString();
    link->setRequestLimit(4);
    QDCloudKitDatabaseInformation::setDefaultContainer(link);
    auto coordinator = std::make_shared<platform::store::StoreCoordinator>(QuendelModel::create());
    ASSERT_TRUE(coordinator->addPersistentStore(platform::store::StoreType::SQLite, store, {}, &error))
        << error.toString().toStdString();
    auto context =
        platform::store::ManagedObjectContext::create(platform::store::ManagedObjectContext::ConcurrencyType::MainQueue);
    context->setPersistentStoreCoordinator(coordinator);
    context->setMergePolicy(platform::store::MergePolicy::ObjectTrump);
    const auto listener = QDNSManagedObjectContextListener::initWithContext(context);
    const auto manager = QDCloudKitSyncManager::initWithMainContext(context, 1);
    listener->setModificationsDelegate(manager);
    manager->setHasLaunchOperationsBeenCalled(true);
    std::printf("syncing\n");
    std::fflush(stdout);
    QElapsedTimer took;
    took.start();
    manager->setupOperationsForManualSyncTriggerWithCompletionHandler([] {});
    for (int quiet = 0; quiet < 5 && took.elapsed() < 60000;) {
        const bool idle = platform::core::waitForBackgroundWork(20);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        quiet = idle && manager->operationQueue().operationCount() == 0 ? quiet + 1 : 0;
    }
    std::printf("synced after %lld us\n", static_cast<long long>(took.nsecsElapsed() / 1000));
    std::fflush(stdout);
    manager->managerReplaced();
    manager->operationQueue().waitUntilAllOperationsAreFinished();
    QDCloudKitDatabaseInformation::setDefaultContainer(nullptr);
}

TEST_P(ConvergenceHarnessTest, RandomEditsAndFaultsConvergeAndKeepEveryUsersWrite)
{
    const int replay = environmentNumber("QUENDEL_HARNESS_SEED", 0);
    seed = replay ? unsigned(replay) : std::get<1>(GetParam());
    if (replay && std::get<1>(GetParam()) != 1u)
        GTEST_SKIP() << "replaying seed " << replay << " in the first instance only";
    rounds = environmentNumber("QUENDEL_HARNESS_ROUNDS", 40);
    runSeed();
    std::printf("seed %u on %s: %d steps, %d records made, %d writes after another device's write of the field "
                "arrived, the main thread stood still at most %lld ms\n",
                seed, backingName(backing), rounds, ordinals, writesAfterReceived, static_cast<long long>(longestStill));
}

namespace {

// The same run with `follow` drawn too: devices write fields right after receiving another device's write of
// them, often while a third device changes the record, so a merge that let the earlier write win is met.
class FollowingConvergenceHarnessTest : public ConvergenceHarnessTest
{
protected:
    void SetUp() override
    {
        ConvergenceHarnessTest::SetUp();
        operations.insert(QStringLiteral("follow"), true);
        withoutLaterFamilies();
    }
};

} // namespace

TEST_P(FollowingConvergenceHarnessTest, AWriteMadeAfterAnotherArrivedIsKeptEverywhere)
{
    if (environmentNumber("QUENDEL_HARNESS_SEED", 0))
        GTEST_SKIP() << "a replay runs in the first instance of the seeds";
    runFixedSeed();
    std::printf("seed %u on %s with follow: %d writes after another device's write of the field arrived\n", seed,
                backingName(backing), writesAfterReceived);
}

namespace {

// "<backing>_seed<n>": the name a run's seed prints and its replay filters on.
std::string seedTestName(const ::testing::TestParamInfo<std::tuple<Backing, unsigned>> &info)
{
    return std::string(backingName(std::get<0>(info.param))) + "_seed" + std::to_string(std::get<1>(info.param));
}

} // namespace

// Seed 4 met a merge that kept the cloud's copy when the other device's clock ran ahead: a write made after
// the one it replaced was lost on every device, which two racing writes would have allowed.
// 36 on PostgreSQL merged two devices' clears of a contact's first and last name: the third device took the
// name shown from the merged record, made by one device before the other's clear.
INSTANTIATE_TEST_SUITE_P(
    Found, FollowingConvergenceHarnessTest,
    ::testing::Values(std::make_tuple(Backing::SQLite, 4u), std::make_tuple(Backing::PostgreSQL, 36u)),
    seedTestName);

namespace {

// Every family of operations and of faults at once, as the longer runs of the README draw them, but joins.
class LaterFamiliesConvergenceHarnessTest : public ConvergenceHarnessTest
{
protected:
    void SetUp() override
    {
        ConvergenceHarnessTest::SetUp();
        withEveryOperation();
        for (const Family &family : faultFamilies())
            faults.insert(QString::fromLatin1(family.name), true);
        // The seeds below were found before joins, full disks and killed syncs were drawn, and replay their
        // steps only without them.
        faults.insert(QStringLiteral("join"), false);
        faults.insert(QStringLiteral("killsync"), false);
        withoutDiskFull();
    }
};

// The same, without the families added later.
class AllFamiliesConvergenceHarnessTest : public LaterFamiliesConvergenceHarnessTest
{
protected:
    void SetUp() override
    {
        LaterFamiliesConvergenceHarnessTest::SetUp();
        withoutLaterFamilies();
    }
};

// Links to the server that go silent with no word, often, among the faults of the link they meet most: answers
// lost, the server out of reach or stopped, a device restarted (PostgreSQL only).
class SilentLinkConvergenceHarnessTest : public ConvergenceHarnessTest
{
protected:
    void SetUp() override
    {
        ConvergenceHarnessTest::SetUp();
        for (const Family &family : faultFamilies())
            faults.insert(QString::fromLatin1(family.name), false);
        for (const char *name : {"silentlink", "lost", "unreachable", "pgbounce", "restart"})
            faults.insert(QString::fromLatin1(name), true);
    }
};

// The default families as they were when the seeds kept below were found.
class EarlierFamiliesConvergenceHarnessTest : public ConvergenceHarnessTest
{
protected:
    void SetUp() override
    {
        ConvergenceHarnessTest::SetUp();
        withoutLaterFamilies();
    }
};

// Every family, and a device that turns CloudSync off and joins again now and then.
class JoiningConvergenceHarnessTest : public AllFamiliesConvergenceHarnessTest
{
protected:
    void SetUp() override
    {
        AllFamiliesConvergenceHarnessTest::SetUp();
        faults.insert(QStringLiteral("join"), true);
    }
};

} // namespace

TEST_P(JoiningConvergenceHarnessTest, DevicesThatJoinAgainConverge)
{
    if (environmentNumber("QUENDEL_HARNESS_SEED", 0))
        GTEST_SKIP() << "a replay runs in the first instance of the seeds";
    runFixedSeed();
}

INSTANTIATE_TEST_SUITE_P(
    Fixed, JoiningConvergenceHarnessTest,
    ::testing::Combine(::testing::Values(Backing::SQLite, Backing::PostgreSQL), ::testing::Values(2u, 3u)),
    seedTestName);

TEST_P(SilentLinkConvergenceHarnessTest, DevicesWhoseLinksGoSilentConverge)
{
    if (environmentNumber("QUENDEL_HARNESS_SEED", 0))
        GTEST_SKIP() << "a replay runs in the first instance of the seeds";
    runFixedSeed();
}

INSTANTIATE_TEST_SUITE_P(Fixed, SilentLinkConvergenceHarnessTest,
                         ::testing::Values(std::make_tuple(Backing::PostgreSQL, 5u), std::make_tuple(Backing::PostgreSQL, 8u)),
                         seedTestName);

TEST_P(AllFamiliesConvergenceHarnessTest, EveryFamilyAtOnceConverges)
{
    if (environmentNumber("QUENDEL_HARNESS_SEED", 0))
        GTEST_SKIP() << "a replay runs in the first instance of the seeds";
    runFixedSeed();
}

// 2127 and 2147 on PostgreSQL: while the server was stopped, the device whose turn it was and the one that
// changed the same record both lost it; the second one's own probe found the server again in the first one's
// turn, and its catch-up sync took that device's change token, so the first never fetched the change.
// 2171 on PostgreSQL: one device cleared a contact's first name, another its last name, and the first then
// changed the company; the others kept the list section the record carried from before, made from the last name.
// 3399 on PostgreSQL: one device chose another pin colour for a contact while a second deleted the list item the
// contact had before; the second sent the link its deletion had let go of as a cleared value, over the choice.
// 4064 on the embedded file: a picture and a file were added to a contact another device was deleting; the save's
// upload ended with the contact refused and sent the new records again, while the sync queued behind it sent them
// too, and the picture's file stayed on the disk after its record had gone. It failed again about one run in
// twelve: a picture saved between the sync's read of the deleted contact's members and their deletion stayed,
// since the deletion took along what the contact held in lists but not its one picture.
// 5063 on the embedded file: a contact's picture was deleted on another device; the new picture of another contact
// then got the deleted one's key, and the window's copy of the first contact, still holding that key as its
// picture, took the new picture with it when the user deleted that contact.
// 5456 on the embedded file: two devices gave a contact the same e-mail address; the device that met both kept
// the other's and let its own go, and its user then changed the kept one. Nothing was lost, but the run's model
// knew the pair only by their latest values and called the let-go record lost.
// 7311 on the embedded file: a contact lost both names on two devices, then one of them gave it an e-mail; the
// device that received the contact before its e-mail showed "No Name" for good, the other the address.
INSTANTIATE_TEST_SUITE_P(
    Found, AllFamiliesConvergenceHarnessTest,
    ::testing::Values(std::make_tuple(Backing::PostgreSQL, 2127u), std::make_tuple(Backing::PostgreSQL, 2147u),
                      std::make_tuple(Backing::PostgreSQL, 2171u), std::make_tuple(Backing::PostgreSQL, 3399u),
                      std::make_tuple(Backing::SQLite, 4064u), std::make_tuple(Backing::SQLite, 5063u),
                      std::make_tuple(Backing::SQLite, 5456u), std::make_tuple(Backing::SQLite, 7311u)),
    seedTestName);

TEST_P(LaterFamiliesConvergenceHarnessTest, EveryFamilyAtOnceConverges)
{
    if (environmentNumber("QUENDEL_HARNESS_SEED", 0))
        GTEST_SKIP() << "a replay runs in the first instance of the seeds";
    runFixedSeed();
}

// 2147 on PostgreSQL: a device edited a contact's last name twice while the first upload was out; that upload was
// applied but its answer lost, and the second never answered before a restart. At the next launch the first
// one's answer settled the second edit's rows too, and the second edit was never sent again.
INSTANTIATE_TEST_SUITE_P(
    Found, LaterFamiliesConvergenceHarnessTest,
    ::testing::Values(std::make_tuple(Backing::PostgreSQL, 2147u)),
    seedTestName);

namespace {

// Every operation, with the faults of uploads and of programs that stop: the mix the seeds below were found with.
class UploadFaultsConvergenceHarnessTest : public ConvergenceHarnessTest
{
protected:
    void SetUp() override
    {
        ConvergenceHarnessTest::SetUp();
        withEveryOperation();
        for (const Family &family : faultFamilies())
            faults.insert(QString::fromLatin1(family.name), false);
        for (const char *name : {"lost", "noreply", "unreachable", "restart", "kill", "itemfail", "killsave", "killsync",
                                 "twouploads", "filefetch"})
            faults.insert(QString::fromLatin1(name), true);
    }
};

} // namespace

TEST_P(UploadFaultsConvergenceHarnessTest, AWriteMadeAfterAnotherArrivedIsKeptEverywhere)
{
    if (environmentNumber("QUENDEL_HARNESS_SEED", 0))
        GTEST_SKIP() << "a replay runs in the first instance of the seeds";
    seed = std::get<1>(GetParam());
    rounds = environmentNumber("QUENDEL_HARNESS_ROUNDS", 80);
    runSeed();
}

// 1196 on both backings: an upload the cloud carried out lost its answer; another device received the change and
// wrote the field after it, and the first device's next sync sent its own change again over that later one.
INSTANTIATE_TEST_SUITE_P(
    Found, UploadFaultsConvergenceHarnessTest,
    ::testing::Values(std::make_tuple(Backing::SQLite, 1196u), std::make_tuple(Backing::PostgreSQL, 1196u)),
    seedTestName);

TEST_P(EarlierFamiliesConvergenceHarnessTest, RandomEditsAndFaultsConvergeAndKeepEveryUsersWrite)
{
    if (environmentNumber("QUENDEL_HARNESS_SEED", 0))
        GTEST_SKIP() << "a replay runs in the first instance of the seeds";
    runFixedSeed();
}

// Each seed runs on three fresh devices and a fresh cloud.
INSTANTIATE_TEST_SUITE_P(
    Seeds, ConvergenceHarnessTest,
    ::testing::Combine(::testing::Values(Backing::SQLite, Backing::PostgreSQL),
                       ::testing::Range(unsigned(environmentNumber("QUENDEL_HARNESS_FIRST_SEED", 1)),
                                        unsigned(environmentNumber("QUENDEL_HARNESS_FIRST_SEED", 1)) +
                                            unsigned(environmentNumber("QUENDEL_HARNESS_SEEDS", 4)))),
    seedTestName);

// Seeds beyond the fixed range that once diverged, kept so that what they found stays mended:
// 142 on PostgreSQL made again here a picture record this device had deleted (its deletion still on the
// way after a restart), and its file took the place of the contact's new picture on every device;
// 605 on PostgreSQL gave a contact a new picture on a device whose copy of the old one had not come yet, and the
// new picture never left that device; 1131 on PostgreSQL left the rows of an edit, made offline to a contact
// another device deleted, pending for good: the contact's store identifier went to the next new contact, and the
// rows took that one for their record; 1257 on PostgreSQL left a picture, made for a contact another device was
// deleting, in the cloud and on its maker for good: the devices that took it in dropped it without its contact
// but never sent that deletion.
INSTANTIATE_TEST_SUITE_P(
    Found, EarlierFamiliesConvergenceHarnessTest,
    ::testing::Combine(::testing::Values(Backing::SQLite, Backing::PostgreSQL),
                       ::testing::Values(142u, 605u, 1131u, 1257u)),
    seedTestName);
