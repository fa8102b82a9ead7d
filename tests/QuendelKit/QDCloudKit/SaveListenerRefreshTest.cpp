/*
 * Checks what a save listener announces and shows when records change, whether a merge reports
 * them or the local context saves them. refresh() posts a notification holding record identifiers,
 * the listener reacts during that post, and recording doubles keep what comes out: a delegate for
 * the activity indicator, a scheduler for alerts and NoticeLog for the notifications. Tests save
 * their records before passing identifiers on, so that the store knows them. Time comes from the
 * fixture's clock, moved by advanceAndRun(), so a two-second wait costs no real time.
 */
#include "OutgoingQueueFixture.h"

#include "QuendelKit/Entities/ToDoAlert_Mac.h"
#include "QuendelKit/QDCloudKit/QDCloudKitOperationsBase.h"
#include "QuendelKit/QDCloudKit/QDNSManagedObjectContextListener.h"
#include "QuendelKit/Infra/QDLog.h"

#include "platform/core/DateComponents.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/UserDefaults.h"
#include "platform/store/StoreNotifications.h"

#include <QCoreApplication>

#include <functional>
#include <mutex>

using platform::core::Notification;
using platform::core::NotificationCenter;
using platform::store::ManagedObject;
using platform::store::ManagedObjectID;

namespace {

// Shows and hides are counted apart, so a test can tell an indicator shown twice in one burst from
// one that was hidden and shown again.
class RecordingDelegate : public QDNSManagedObjectContextListenerDelegate
{
public:
    void showAlertWithTitle(const QString &title, const QString &message) override
    {
        alerts.append(title + QLatin1Char('/') + message);
    }
    void logEventWithString(const QString &name, const QVariantMap &parameters) override
    {
        events.append(name + QLatin1Char(' ') + parameters.value(QStringLiteral("Color")).toString());
    }
    void showNetworkActivityIndicator() override { ++shown; }
    void stopActivityIndicator() override { ++hidden; }

    QStringList alerts;
    QStringList events;
    int shown = 0;
    int hidden = 0;
};

// Schedules in memory, as the application's notification centre would.
class RecordingAlerts : public ToDoAlert_Mac
{
public:
    // Notes the identifier it was asked to schedule under and hands back a real notification
    // object with the alert's own delivery date, so the caller has something to work with.
    UserNotificationPtr createAndScheduleLocalNotificationWithUUID_Mac(ToDoAlert &alert, const QString &uuid) override
    {
        scheduled.append(uuid);
        auto notification = std::make_shared<UserNotification>();
        notification->deliveryDate = alert.deliveryDate();
        return notification;
    }
    QStringList scheduled;
};

// Every notice the listener may post, as "<name> <Key>" in the order posted.
class NoticeLog
{
public:
    NoticeLog()
    {
        // The null object subscribes to these names whoever the sender is. The lambda copies name
        // because the list it refers to is gone after the loop, while the observers stay. It also
        // holds this, so a log must stay where it was built.
        for (const QString &name :
             {QDCloudKitOperationsBase::PersonCloudChangeNotification,
              QDCloudKitOperationsBase::UpdatedUserFieldDerivativeObjectNotification,
              QDCloudKitOperationsBase::UpdatedPinColorUserFieldNotification,
              QDCloudKitOperationsBase::PrivateGroupCloudChangedNotification,
              QDCloudKitOperationsBase::LogToDoTitleAddedNotification,
              QDCloudKitOperationsBase::PersonAddressCloudUpdateNotification,
              QDNSManagedObjectContextListener::PersonContactInfoCloudChangeNotification})
            m_observers.emplace_back(name, nullptr, [this, name](const Notification &notification) {
                // A notice without a Key still gets the space, so it reads
                // "PersonCloudChangeNotification " with a trailing blank; expected texts must
                // include it.
                notices.append(name + QLatin1Char(' ') +
                               notification.userInfo.value(QDCloudKitOperationsBase::KeyKey).toString());
                // Appended in step with notices, so the same index in both lists is the same
                // notice. The pointers are for comparing only, as the sender's type is lost here.
                senders.append(notification.object);
            });
    }
    QStringList notices;
    QList<const void *> senders;

private:
    // Declared after the lists so that it is destroyed before them: no observer is left that could
    // write to a list already gone.
    std::vector<platform::core::ScopedObserver> m_observers;
};

class SaveListenerRefreshTest : public quendel::test::OutgoingQueueTest
{
protected:
    // The base goes first because it provides the context the listener is built on. The listener
    // gets the delegate by address, so the delegate must outlive it.
    void SetUp() override
    {
        OutgoingQueueTest::SetUp();
        listener = QDNSManagedObjectContextListener::initWithContext(context);
        listener->setDelegate(&delegate);
        ToDoAlert_Mac::install(alerts);
    }

    // Undoes SetUp in reverse. The installed scheduler is shared by the whole process and would
    // carry over into later tests, and the listener has to go before the base takes its context
    // down.
    void TearDown() override
    {
        ToDoAlert_Mac::install(nullptr);
        listener.reset();
        OutgoingQueueTest::TearDown();
    }

    // What a merge from the cloud engine or the older shared store announces once it is in the main context.
    static void refresh(const QList<ManagedObjectID> &inserted, const QList<ManagedObjectID> &updated = {},
                        const QList<ManagedObjectID> &deleted = {})
    {
        // Wraps identifiers, not objects: the listener has to find each record in its own context
        // and cope with those it cannot find.
        auto list = [](const QList<ManagedObjectID> &ids) {
            QVariantList values;
            for (const ManagedObjectID &id : ids)
                values.append(QVariant::fromValue(id));
            return values;
        };
        // The three keys are present even when their lists are empty, so refresh({}) is a merge
        // that changed nothing, not a malformed notice.
        NotificationCenter::defaultCenter().post(QDNSManagedObjectContextListener::RefreshAllViewsAfterCloudChangesNotification,
                                                 nullptr,
                                                 {{platform::store::InsertedObjectsKey, list(inserted)},
                                                  {platform::store::UpdatedObjectsKey, list(updated)},
                                                  {platform::store::DeletedObjectsKey, list(deleted)}});
    }

    // Moving the clock only makes a timer due; the pass through the event loop lets it fire. Both
    // are needed before looking at the delegate.
    void advanceAndRun(qint64 ms)
    {
        clock->advance(ms);
        QCoreApplication::processEvents();
    }

    RecordingDelegate delegate;
    std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
    std::shared_ptr<QDNSManagedObjectContextListener> listener;
};

} // namespace

TEST_F(SaveListenerRefreshTest, ABurstOfRefreshesShowsTheIndicatorOnceAndHidesItTwoSecondsAfterTheFirst)
{
    refresh({});
    advanceAndRun(1500);
    refresh({});
    EXPECT_EQ(delegate.shown, 1);
    EXPECT_EQ(delegate.hidden, 0);
    // Now at 2100 ms. A wait counted from the first refresh ended at 2000 ms; had the refresh at
    // 1500 ms restarted it, the indicator would stay until 3500 ms.
    advanceAndRun(600);
    EXPECT_EQ(delegate.hidden, 1);
    EXPECT_FALSE(listener->isActivityIndicatorTimerRunning());

    // The next burst shows it again.
    refresh({});
    EXPECT_EQ(delegate.shown, 2);
    // Exactly two seconds after the new burst began: the limit itself is enough for the hide, with
    // no extra millisecond.
    advanceAndRun(2000);
    EXPECT_EQ(delegate.hidden, 2);
}

TEST_F(SaveListenerRefreshTest, ChangedContactDetailsNameTheirContactAndOnlyContactsMakeTheListChange)
{
    Person *person = insert<Person>();
    person->setFirstName(QStringLiteral("Ada"));
    Emails *work = insert<Emails>();
    Emails *home = insert<Emails>();
    person->addEmailsObject(work);
    person->addEmailsObject(home);
    save(context);

    NoticeLog log;
    // Two changed addresses of one contact give two notices, one for each address. The exact
    // comparison also proves that no PersonCloudChangeNotification follows when no contact itself
    // changed.
    refresh({}, {work->objectID(), home->objectID()});
    EXPECT_EQ(log.notices, (QStringList{QStringLiteral("PersonContactInfoCloudChangeNotification updated"),
                                        QStringLiteral("PersonContactInfoCloudChangeNotification updated")}));
    // The sender is the contact that owns the address, not the address record, so a view can tell
    // whether the notice concerns the contact it shows.
    EXPECT_EQ(log.senders.value(0), person);

    // A fresh log starts empty, so the notices of the first refresh cannot satisfy the checks
    // below.
    NoticeLog second;
    Person *other = insert<Person>();
    save(context);
    refresh({other->objectID()});
    EXPECT_TRUE(second.notices.contains(QStringLiteral("PersonContactInfoCloudChangeNotification inserted")));
    // The list notice carries no Key and comes last, after the details of the inserted contact
    // have been announced.
    EXPECT_EQ(second.notices.last(), QStringLiteral("PersonCloudChangeNotification "));
}

TEST_F(SaveListenerRefreshTest, IdentifiersThatNameNothingHereAreSkipped)
{
    Person *person = insert<Person>();
    save(context);
    // Taken after the first save and before the deletion: a well-formed identifier that once named
    // a row and no longer does.
    const ManagedObjectID gone = person->objectID();
    context->deleteObject(person);
    save(context);

    NoticeLog log;
    // The same identifier goes in as inserted and as updated, because either lookup could come up
    // empty.
    refresh({gone}, {gone});
    EXPECT_TRUE(log.notices.isEmpty()) << log.notices.join(QLatin1String(", ")).toStdString();
}

TEST_F(SaveListenerRefreshTest, AnAlertThatArrivesIsScheduledHereUnderItsOwnIdentifier)
{
    ToDo *todo = insert<ToDo>();
    // With the offset of minus ten minutes below, the alert belongs 23 hours and 50 minutes from
    // now, so its time has not already passed.
    todo->setTodoStartDate(platform::core::Clock::now().addDays(1));
    ToDoAlert *alert = insert<ToDoAlert>();
    platform::core::DateComponents offset;
    offset.setMinute(-10);
    alert->setAlertInterval(offset.toVariant());
    alert->setLocalNotification(QStringLiteral("FROM-THE-OTHER-COMPUTER"));
    todo->addAlertObject(alert);
    // Saved as a merge leaves it: the local save's own scheduling is not what is looked at here.
    save(context);
    alerts->scheduled.clear();

    refresh({alert->objectID()});
    // The identifier stored with the alert is used as it stands. A newly made one would fail here,
    // as would scheduling the alert twice.
    EXPECT_EQ(alerts->scheduled, QStringList{QStringLiteral("FROM-THE-OTHER-COMPUTER")});
}

TEST_F(SaveListenerRefreshTest, LocalSavesAnnounceNewTitlesAndChangedUserFieldsWithTheSyncOff)
{
    // These notices serve the local views, so they must come even when nothing is to be uploaded;
    // the test means little if the sync is on.
    ASSERT_FALSE(SharedSettingController::sharedSettings().isCloudKitEnabled());
    FormFields *pinColor = insert<FormFields>();
    pinColor->setFormFieldName(QStringLiteral("Pin Color"));
    UserFields *field = insert<UserFields>();
    UserFields *pin = insert<UserFields>();
    // Both fields are UserFields. Only the name of the linked form field sets this one apart, and
    // it earns the second notice in the pin colour case.
    pin->setFormfield(pinColor);
    CurrencyData *amount = insert<CurrencyData>();
    Person *person = insert<Person>();
    // Everything made so far is saved first, so that the later changes count as updates and not as
    // part of an insert.
    save(context);
    const auto notice = [](const QString &name, const QString &group) { return name + QLatin1Char(' ') + group; };
    const QString titleAdded = notice(QDCloudKitOperationsBase::LogToDoTitleAddedNotification, platform::store::InsertedObjectsKey);
    const QString fieldChanged =
        notice(QDCloudKitOperationsBase::UpdatedUserFieldDerivativeObjectNotification, platform::store::UpdatedObjectsKey);
    const QString pinChanged = notice(QDCloudKitOperationsBase::UpdatedPinColorUserFieldNotification, platform::store::UpdatedObjectsKey);

    // Each kind of object a save holds, and what the listener announces of it (nothing for the others).
    const struct
    {
        const char *what;
        // A function, not a ready object, so that each change is made inside the loop, after its
        // log has begun, and is saved alone.
        std::function<ManagedObject *()> change;
        QStringList expected;
    } cases[] = {
        {"a new log title", [&] { return insert<LogTitle>(); },
         {titleAdded}},
        {"a new to-do title", [&] { return insert<ToDoTitle>(); }, {titleAdded}},
        {"a changed user field",
         [&] {
             field->setFieldValue(QStringLiteral("42"));
             return field;
         },
         {fieldChanged}},
        {"a changed amount",
         [&] {
             amount->setCurrencyValue(QStringLiteral("12.50"));
             return amount;
         },
         {fieldChanged}},
        {"a changed pin colour",
         [&] {
             pin->setFieldValue(QStringLiteral("red"));
             return pin;
         },
         {fieldChanged, pinChanged}},
        {"a changed contact",
         [&] {
             person->setLastName(QStringLiteral("Okafor"));
             return person;
         },
         {}},
        {"a new contact", [&] { return insert<Person>(); }, {}},
        {"a new user field", [&] { return insert<UserFields>(); }, {}},
    };
    for (const auto &c : cases) {
        NoticeLog log;
        ManagedObject *object = c.change();
        save(context);
        QStringList fromSave;
        // Keeps the notices sent by the changed object and drops those a save may send for other
        // records. Order counts: for the pin, the general field notice comes before the colour
        // notice.
        for (int i = 0; i < log.notices.size(); ++i)
            if (log.senders.at(i) == object)
                fromSave << log.notices.at(i);
        EXPECT_EQ(fromSave, c.expected) << c.what << ": " << fromSave.join(QLatin1String(", ")).toStdString();
    }
}

// The activity log goes out with Email Diagnostic Data: a merge names its records by identifier, never by what
// the user wrote in them.
TEST_F(SaveListenerRefreshTest, AMergedContactIsLoggedByItsIdentifierNotItsName)
{
    class Lines : public QDLogger
    {
    public:
        QStringList taken()
        {
            // Flushing must come before the lock. It makes the pending messages reach writeLine(),
            // which takes the same mutex, so holding it here would leave both waiting.
            QDLog::flushLog();
            std::lock_guard lock(mutex);
            return lines;
        }

    protected:
        void writeLine(const QDLogMessage &message, const QString &, bool) override
        {
            std::lock_guard lock(mutex);
            lines.append(message.message);
        }

    private:
        std::mutex mutex;
        QStringList lines;
    };
    // Static, so that running the test again in one process reuses the one logger; the comma
    // expression below registers it a single time.
    static const auto logger = std::make_shared<Lines>();
    static const bool added = (QDLog::addLogger(logger), true);
    (void)added;

    Person *person = insert<Person>();
    person->setFirstName(QStringLiteral("Zebulon"));
    person->setLastName(QStringLiteral("Quartermaine"));
    save(context);
    // Lines up to here belong to the insert and its save. mid(before) leaves those of the two
    // merges.
    const qsizetype before = logger->taken().size();
    refresh({}, {person->objectID()});
    refresh({person->objectID()});
    const QStringList lines = logger->taken().mid(before);
    // Without this flag the test would pass on an empty log; at least one line must name the
    // contact by its identifier.
    bool named = false;
    for (const QString &line : lines) {
        EXPECT_FALSE(line.contains(QStringLiteral("Zebulon")) || line.contains(QStringLiteral("Quartermaine")))
            << line.toStdString();
        named = named || line.contains(person->objectID().toString());
    }
    EXPECT_TRUE(named) << lines.join(QLatin1Char('\n')).toStdString();
}
