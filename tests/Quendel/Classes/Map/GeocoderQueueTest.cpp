/*
 * Drives the geocoding request queue with a table of canned answers and a clock the tests move by
 * hand, so ticks and retries that span minutes run in moments. An address goes from
 * `addManagedObject` into the main set, a timer tick sends it to the table geocoder, and the
 * answer comes back through the main loop to be written to the record, dropped, or kept for a
 * retry. Timers follow the fixture's clock, but the queue's own threads and the main loop need
 * real time, so each clock step is followed by a short real wait.
 */
#include "Classes/CoreDataControllerShared.h"
#include "Classes/Map/CLGeocoderRequestQueue.h"

#include "QuendelKit/Entities/EntityStoreFixture.h"

#include "platform/core/Dispatch.h"
#include "platform/maps/Geocoder.h"

#include <QTest>

#include <mutex>

using namespace platform::maps;
using platform::core::Notification;
using platform::core::NotificationCenter;

namespace {

// Answers from a table keyed by city; records every request.
class TableGeocoder : public Geocoder
{
public:
    // An `errorCode` of 0 or more is delivered as an error and the placemarks are then ignored; -1
    // means success.
    struct Result
    {
        QList<Placemark> placemarks;
        int errorCode = -1;
    };

    // Looks the city up under the lock, then completes later from the main loop, as an
    // asynchronous service would. A city with no table entry gets `NoResult`, so a test provokes
    // that error simply by not registering the city.
    void geocodeAddressDictionary(const QVariantMap &address, Completion completion) override
    {
        const QString city = address.value(AddressKey::City).toString();
        Result result;
        {
            std::lock_guard lock(mutex);
            requests << city;
            result = table.value(city, Result{{}, GeocoderError::NoResult});
        }
        // Runs after this call has returned and the lock is gone, so result and completion are
        // captured by value, and a completion that sends another request cannot block on the
        // mutex.
        platform::core::dispatchAsyncMain([result, completion] {
            if (result.errorCode >= 0)
                completion({}, Geocoder::error(result.errorCode));
            else
                completion(result.placemarks, {});
        });
    }
    // This form and the reverse one complete at once with an error and record nothing, so a
    // request sent through them would not show in `requestCount`.
    void geocodeAddressString(const QString &, Completion completion) override { completion({}, error(8)); }
    void reverseGeocodeLocation(const Coordinate &, Completion completion) override { completion({}, error(8)); }

    int requestCount()
    {
        std::lock_guard lock(mutex);
        return int(requests.size());
    }
    // Replaces any earlier entry for the city. The table is read at the moment of the request, so
    // the entry must be there before the tick that sends it.
    void answer(const QString &city, double lat, double lon)
    {
        Placemark p;
        p.coordinate = {lat, lon};
        std::lock_guard lock(mutex);
        table.insert(city, {{p}, -1});
    }
    void fail(const QString &city, int code)
    {
        std::lock_guard lock(mutex);
        table.insert(city, {{}, code});
    }

    std::mutex mutex;
    QStringList requests;
    QHash<QString, Result> table;
};

class StatusRecorder : public CLCustomGeocodeDelegate
{
public:
    void geocodeSendingRequest() override { ++sending; }
    void geocoderReceivedResponseWithStackStatus(bool idle) override
    {
        std::lock_guard lock(mutex);
        statuses << idle;
    }
    QList<bool> all()
    {
        std::lock_guard lock(mutex);
        return statuses;
    }
    // Counted without the mutex, hence atomic; the status list needs the lock because it is
    // appended to and copied.
    std::atomic<int> sending{0};
    std::mutex mutex;
    QList<bool> statuses;
};

class GeocoderQueueTest : public quendel::test::EntityStoreTest
{
protected:
    // The base fixture goes first because the queue is built on its context. The reachability
    // check reads the flag at each call, so a test can cut the network midway.
    void SetUp() override
    {
        EntityStoreTest::SetUp();
        geocoder = std::make_shared<TableGeocoder>();
        queue = CLGeocoderRequestQueue::make(context, geocoder);
        queue->setDelegate(&status);
        queue->setReachabilityCheck([this] { return reachable.load(); });
    }
    // The delegate is a plain pointer to a member of this fixture, so it is cleared before the
    // queue goes. The wait then lets work already handed to the main loop finish while the base
    // fixture's context still exists.
    void TearDown() override
    {
        queue->setDelegate(nullptr);
        queue.reset();
        settle();
        EntityStoreTest::TearDown();
    }

    // Each address gets a person of its own and is saved before it is returned, so a separate
    // context can read it back.
    PersonAddress *address(const QString &city)
    {
        auto *a = insert<PersonAddress>();
        a->setCity(city);
        a->setPerson(insert<Person>());
        save(context);
        return a;
    }
    // Lets the queue's own threads and the main loop finish what they were handed.
    static void settle(int ms = 60) { QTest::qWait(ms); }
    // Moves the clock in one jump, then waits in real time for whatever became due; the wait
    // itself does not move the clock.
    void advance(double seconds)
    {
        clock->advanceSeconds(seconds);
        settle();
    }
    // Returns as soon as at least n requests were made. It cannot show that no more follow, so
    // tests settle and compare the exact count afterwards.
    bool waitForRequests(int n) { return QTest::qWaitFor([&] { return geocoder->requestCount() >= n; }, 8000); }

    std::shared_ptr<TableGeocoder> geocoder;
    std::shared_ptr<CLGeocoderRequestQueue> queue;
    StatusRecorder status;
    std::atomic<bool> reachable{true};
};

} // namespace

// Walks the main timer through its life with a 16 s period: suspended at first, one request at
// 100.01 s, twenty at the next tick, the last four a period later, then three empty ticks and
// suspension again.
TEST_F(GeocoderQueueTest, TimersSendTwentyATickAndSuspendAfterThreeEmptyTicks)
{
    // Nothing queued: nothing ever fires.
    advance(100);
    EXPECT_EQ(geocoder->requestCount(), 0);
    EXPECT_TRUE(queue->isTimerSuspended());
    EXPECT_TRUE(status.all().isEmpty());

    QList<PersonAddress *> addresses;
    for (int i = 0; i < 25; ++i) {
        geocoder->answer(QStringLiteral("City %1").arg(i), 10 + i, 20 + i);
        addresses << address(QStringLiteral("City %1").arg(i));
    }
    // The first fire time passed while suspended: the tick comes at once on resumption.
    queue->addManagedObject(addresses.first());
    settle();
    EXPECT_FALSE(queue->isTimerSuspended());
    // The smallest step will do, since the fire time is already in the past.
    advance(0.01);
    ASSERT_TRUE(waitForRequests(1)) << queue->stackCount() << " queued, " << queue->isTimerSuspended();
    settle();
    EXPECT_EQ(queue->stackCount(), 0);

    // The next tick comes a period later and sends twenty; an address queued twice is there once.
    for (int i = 1; i < 25; ++i)
        queue->addManagedObject(addresses.at(i));
    queue->addManagedObject(addresses.at(1));
    settle();
    // Twenty-four different addresses and one repeat were added, so 25 here would mean the repeat
    // was kept.
    EXPECT_EQ(queue->stackCount(), 24);
    // The last tick came at 100.01 s, so the next is due near 116.01 s. This step ends at 115.91
    // s, just before it, and the following 0.2 s crosses it.
    advance(15.9);
    EXPECT_EQ(geocoder->requestCount(), 1);
    advance(0.2);
    ASSERT_TRUE(waitForRequests(21)) << geocoder->requestCount() << " sent, " << queue->stackCount() << " queued";
    settle();
    // One earlier request plus a full batch of twenty makes 21, and 24 less 20 leaves 4 for the
    // next tick.
    EXPECT_EQ(geocoder->requestCount(), 21);
    EXPECT_EQ(queue->stackCount(), 4);
    advance(16);
    ASSERT_TRUE(waitForRequests(25));
    settle();
    EXPECT_EQ(geocoder->requestCount(), 25);
    EXPECT_EQ(status.sending.load(), 25);

    // Every answer was written and saved through the main context.
    ASSERT_TRUE(QTest::qWaitFor([&] { return addresses.last()->geocodeStatus() == 1; }, 3000));
    platform::store::ContextPtr fresh;
    PersonAddress *stored = reread<PersonAddress>(addresses.at(3), fresh);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->geocodeStatus(), 1);
    // Address 3 was registered with 10 + 3 and 20 + 3, which also shows that answers are not mixed
    // up between addresses.
    EXPECT_DOUBLE_EQ(stored->latitude(), 13);
    EXPECT_DOUBLE_EQ(stored->longitude(), 23);

    // Three empty ticks report the idle status and suspend the timer.
    const int before = int(status.all().size());
    for (int i = 0; i < 3; ++i)
        advance(16);
    EXPECT_TRUE(queue->isTimerSuspended());
    const QList<bool> statuses = status.all().mid(before);
    ASSERT_EQ(statuses.size(), 3);
    EXPECT_EQ(statuses, (QList<bool>{true, true, true}));
    // Four more periods pass without a new status, so a suspended timer does not go on ticking
    // unseen.
    advance(64);
    EXPECT_EQ(status.all().size(), before + 3);
}

// The three answers mark out the rule: 0.2/0.3 is discarded, 0.2/0.7 is kept because one
// coordinate near zero is not enough, and an answer equal to the stored position leaves the record
// untouched.
TEST_F(GeocoderQueueTest, AnswersNearZeroAreIgnoredAndEqualPositionsAreNotWritten)
{
    geocoder->answer(QStringLiteral("Near"), 0.2, 0.3);
    geocoder->answer(QStringLiteral("Edge"), 0.2, 0.7);
    geocoder->answer(QStringLiteral("Same"), 48.1, 11.5);
    PersonAddress *near = address(QStringLiteral("Near"));
    PersonAddress *edge = address(QStringLiteral("Edge"));
    PersonAddress *same = address(QStringLiteral("Same"));
    same->setLatitude(48.1);
    same->setLongitude(11.5);
    save(context);
    for (PersonAddress *a : {near, edge, same})
        queue->addManagedObject(a);
    settle();
    advance(1);
    ASSERT_TRUE(waitForRequests(3));
    ASSERT_TRUE(QTest::qWaitFor([&] { return edge->geocodeStatus() == 1; }, 3000));
    // Only the edge address is expected to change, so it is the one waited for; the extra time
    // gives a wrong write to the other two a chance to show.
    settle(100);
    EXPECT_EQ(near->geocodeStatus(), 0);
    EXPECT_DOUBLE_EQ(near->latitude(), 0);
    EXPECT_DOUBLE_EQ(edge->latitude(), 0.2);
    EXPECT_DOUBLE_EQ(edge->longitude(), 0.7);
    EXPECT_EQ(same->geocodeStatus(), 0); // nothing written, not even the status
    EXPECT_EQ(queue->errorStackCount(), 0);
}

TEST_F(GeocoderQueueTest, NoResultIsFinalAndAnnounced)
{
    QList<QVariantMap> notices;
    QList<const void *> objects;
    // Registered before the address is queued so that the notice cannot be missed. Declared after
    // both lists, it is destroyed before them, and its callback never sees dead references.
    platform::core::ScopedObserver observer(CLGeocoderRequestQueue::PersonAddressDidSaveNotification, nullptr,
                                            [&](const Notification &n) {
                                                notices << n.userInfo;
                                                objects << n.object;
                                            });
    PersonAddress *nowhere = address(QStringLiteral("Nowhere"));
    queue->addManagedObject(nowhere);
    advance(1);
    ASSERT_TRUE(waitForRequests(1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return notices.size() == 1; }, 3000));
    EXPECT_EQ(notices.first(), (QVariantMap{{QStringLiteral("Key"), QStringLiteral("updatedObjects")}}));
    EXPECT_EQ(objects.first(), nowhere);
    EXPECT_EQ(nowhere->geocodeStatus(), 2);
    platform::store::ContextPtr fresh;
    EXPECT_EQ(reread<PersonAddress>(nowhere, fresh)->geocodeStatus(), 2);
    // Never retried.
    advance(200);
    EXPECT_EQ(geocoder->requestCount(), 1);
    EXPECT_EQ(queue->errorStackCount(), 0);
}

// An address that fails with a network error moves to a second set with a slower timer of its own.
// That timer yields while the main set holds anything, and gives an address up after three failed
// retries.
TEST_F(GeocoderQueueTest, OtherErrorsAreRetriedThreeTimesOnceTheMainSetIsEmpty)
{
    geocoder->fail(QStringLiteral("Flaky"), GeocoderError::Network);
    geocoder->answer(QStringLiteral("Later"), 40, 10);
    PersonAddress *flaky = address(QStringLiteral("Flaky"));
    PersonAddress *later = address(QStringLiteral("Later"));
    queue->addManagedObject(flaky);
    advance(1);
    ASSERT_TRUE(waitForRequests(1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return queue->errorStackCount() == 1; }, 3000));
    EXPECT_EQ(flaky->temporaryState(), 4); // the main context's copy too
    EXPECT_EQ(flaky->geocodeStatus(), 0);

    // While the network is down the main set keeps its address, and the retry tick waits for it.
    reachable = false;
    queue->addManagedObject(later);
    // The address reaches the main set on the queue's own thread; the tick must find it there.
    ASSERT_TRUE(QTest::qWaitFor([&] { return queue->stackCount() == 1; }, 3000));
    advance(29); // t = 30 s: the retry timer's first tick
    EXPECT_EQ(geocoder->requestCount(), 1);
    EXPECT_EQ(queue->stackCount(), 1);
    EXPECT_FALSE(queue->isTimerSuspended()); // down-time ticks neither send nor count
    reachable = true;
    advance(3); // t = 33 s: the main tick
    ASSERT_TRUE(waitForRequests(2));
    // The retry was due first, at 30 s, yet the second request is the fresh address: the waiting
    // main set held the retry back.
    EXPECT_EQ(geocoder->requests.at(1), QStringLiteral("Later"));

    // Retries at 61, 92 and 123 s; the third failed retry gives the address up.
    for (int expected : {3, 4, 5}) {
        // The clock stands at 33 s, so these steps end at 64, 95 and 126 s, each just past one
        // retry. Two requests so far and one per step give 3, 4 and 5.
        advance(31);
        ASSERT_TRUE(waitForRequests(expected - 0)) << expected;
    }
    settle(100);
    EXPECT_EQ(geocoder->requestCount(), 5);
    EXPECT_EQ(queue->errorStackCount(), 0);
    // Long enough for four more retry periods, so a sixth request would show if the address were
    // still kept.
    advance(124);
    EXPECT_EQ(geocoder->requestCount(), 5);
    EXPECT_EQ(flaky->temporaryState(), 4);
}

TEST_F(GeocoderQueueTest, AnUploadEmptiesBothSetsAndDropsPlacemarksUntilItEnds)
{
    geocoder->answer(QStringLiteral("Bern"), 46.95, 7.45);
    PersonAddress *bern = address(QStringLiteral("Bern"));
    PersonAddress *other = address(QStringLiteral("Other"));
    // Put straight into the retry set, so that the upload has something to empty in both sets
    // without a failed request first.
    queue->addObjectIDToErrorStack(other->objectID());
    queue->addManagedObject(bern);
    // Additions reach the sets on the queue's own thread; without this wait the sets might be
    // empty simply because nothing had arrived.
    settle();
    NotificationCenter::defaultCenter().post(CLGeocoderRequestQueue::CloudKitUploadBeginningNotification);
    // Read directly after the post with no wait, so the emptying must be complete by the time the
    // post returns.
    EXPECT_EQ(queue->stackCount(), 0);
    EXPECT_EQ(queue->errorStackCount(), 0);
    EXPECT_TRUE(queue->isTimerSuspended());
    EXPECT_TRUE(queue->isErrorTimerSuspended());
    EXPECT_TRUE(queue->isRestoring());

    // An answer with a placemark that arrives now is dropped.
    const int statuses = int(status.all().size());
    // Bypasses the sets and the suspended timers. The request does go out, but its answer changes
    // neither the record nor the delegate's statuses.
    queue->sendPersonAddressToGeocoder(bern->objectID(), false);
    ASSERT_TRUE(waitForRequests(1));
    settle(100);
    EXPECT_EQ(bern->geocodeStatus(), 0);
    EXPECT_EQ(status.all().size(), statuses);

    NotificationCenter::defaultCenter().post(CLGeocoderRequestQueue::CloudKitUploadCompleteNotification);
    EXPECT_FALSE(queue->isRestoring());
    queue->addManagedObject(bern);
    advance(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bern->geocodeStatus() == 1; }, 3000));
}

TEST_F(GeocoderQueueTest, DuringARestoreRequestsDoNothingAndAfterItTheNewContextIsUsed)
{
    PersonAddress *bern = address(QStringLiteral("Bern"));
    NotificationCenter::defaultCenter().post(CoreDataControllerShared::RestoreDBPreparationNotification);
    EXPECT_EQ(queue->requestContext(), nullptr);
    // Unlike during an upload, the request is not even sent: preparing the restore took away the
    // context it needs.
    queue->sendPersonAddressToGeocoder(bern->objectID(), false);
    settle(100);
    EXPECT_EQ(geocoder->requestCount(), 0);

    platform::store::ContextPtr restored = newContext();
    // The new context travels as the notification's object, a bare pointer; the local `restored`
    // keeps it alive. The queue makes its own context as a child of it.
    NotificationCenter::defaultCenter().post(CoreDataControllerShared::RestoreDBNotification, restored.get());
    ASSERT_NE(queue->requestContext(), nullptr);
    EXPECT_EQ(queue->requestContext()->parentContext(), restored);
    EXPECT_EQ(queue->requestContext()->name(), QStringLiteral("CLGeocoderRequestContext"));
    EXPECT_FALSE(queue->isRestoring());
}
