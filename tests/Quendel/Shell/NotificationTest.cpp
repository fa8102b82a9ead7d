/*
 * Drives AppDelegate through clicked user notifications and checks when a contact opens, where it
 * opens, and when the click has to wait. Each test builds its own delegate from the fixture's
 * service factory, brings the launch to the state it needs and then passes a map of keys to
 * userNotificationCenterDidActivateNotification. What happened is read from the
 * contactPageRequested signal, the recorded launch steps, the event log or the contacts list.
 * Where events are checked, the EventLog is built before the delegate, so it is already there when
 * the launch begins.
 */
#include "ShellFixture.h"

#include "Mac/Contacts/ContactsListItemModel.h"
#include "Mac/Contacts/MacContactsViewController.h"
#include "Mac/Shell/CustomNSOutlineViewWithDelegates.h"
#include "Mac/Shell/MainWindowToolbar.h"

#include "QuendelKit/Entities/Person.h"

#include <QLineEdit>

using namespace shell_test;

namespace {

class NotificationTest : public ShellTest
{
};

const QString ActivityEvent = QStringLiteral("AppDelegate-Activity[Action-LocalNotificationReceived-withGUIDKey]");

TEST_F(NotificationTest, AClickDuringThePreUpdateBackupWaitsForTheLaunch)
{
    // An earlier store, instead of the markDataModelUpdateDone() used by the other tests here, is
    // what makes the launch stop at the update sheet.
    placeEarlierVersionsStore();
    auto held = std::make_shared<HeldDatabaseUpdateSheet>();
    LaunchServiceFactory services = factory();
    // The factory hands out the very object the test keeps, so the test decides when the sheet
    // ends and with it when the launch may go on.
    services.makeDatabaseUpdateSheet = [held](quint32) { return held; };
    EventLog events;
    AppDelegate delegate(services);
    delegate.launch();
    ASSERT_TRUE(held->isAttached());

    delegate.userNotificationCenterDidActivateNotification({{AppDelegate::ToDoAlertPersonGUIDKey, "guid-1"}});

    // The backup sheet stays; nothing is looked up in a store that is not open yet.
    EXPECT_TRUE(held->isAttached());
    EXPECT_TRUE(held->sheet()->isActive());
    EXPECT_TRUE(delegate.launchSteps().contains(QStringLiteral("notificationDeferred")));
    EXPECT_FALSE(events.events().contains(ActivityEvent));
    EXPECT_EQ(delegate.coreDataController(), nullptr);

    // The launch runs to its end inside this call: the next line checks it without turning the
    // event loop.
    held->finish();
    ASSERT_TRUE(delegate.isLaunchComplete());
    // Handled once the launch is complete.
    EXPECT_TRUE(events.events().contains(ActivityEvent));
}

TEST_F(NotificationTest, AToDoAlertOpensItsContactOnTheToDosTab)
{
    markDataModelUpdateDone();
    EventLog events;
    AppDelegate delegate(factory());
    delegate.applicationWillFinishLaunching();
    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(delegate.isLaunchComplete());
    auto context = delegate.managedObjectContext();
    auto *person = context->insertNewObject<Person>(Person::EntityName);
    person->setGuid(QStringLiteral("guid-7"));
    ASSERT_TRUE(context->save());

    QList<QPair<Person *, int>> opened;
    QObject::connect(&delegate, &AppDelegate::contactPageRequested,
                     [&opened](Person *p, int tab) { opened.append({p, tab}); });

    // Other sheets on the window give way to the contact.
    auto *other = new platform::ui::Sheet;
    other->beginSheet(delegate.window());
    ASSERT_TRUE(other->isActive());

    struct Case
    {
        QVariantMap info;
        bool opens;
    };
    // The first two maps name an existing contact and still open nothing, because the extra key
    // marks them as another kind of notification. An unknown GUID opens nothing either; only the
    // last row leads to the contact.
    const QList<Case> cases = {
        {{{AppDelegate::NewRevKey, 3}, {AppDelegate::ToDoAlertPersonGUIDKey, "guid-7"}}, false},
        {{{AppDelegate::CloudFetchKey, true}, {AppDelegate::ToDoAlertPersonGUIDKey, "guid-7"}}, false},
        {{}, false},
        {{{AppDelegate::ToDoAlertPersonGUIDKey, "nobody"}}, false},
        {{{AppDelegate::ToDoAlertPersonGUIDKey, "guid-7"}}, true},
    };
    for (const Case &c : cases) {
        // Emptied per row, so that a page opened by one case is not counted for the next.
        opened.clear();
        delegate.userNotificationCenterDidActivateNotification(c.info);
        if (!c.opens) {
            EXPECT_TRUE(opened.isEmpty()) << QStringList(c.info.keys()).join(',').toStdString();
            continue;
        }
        // Must be an ASSERT, since first() on an empty list is not allowed.
        ASSERT_EQ(opened.size(), 1);
        EXPECT_EQ(opened.first().first, person);
        EXPECT_EQ(opened.first().second, AppDelegate::ToDosTabIndex);
    }
    EXPECT_FALSE(other->isActive());
    EXPECT_EQ(delegate.currentIndex(), 0);
    const QStringList sent = events.events();
    // Counted over the whole table. The two rows with only the person key, "nobody" and "guid-7",
    // make the 2: the event marks a handled click, not a contact that was found.
    EXPECT_EQ(sent.count(ActivityEvent), 2);
    EXPECT_EQ(sent.count(QStringLiteral("UserNotificationReceived")), 1);
}

TEST_F(NotificationTest, TheContactOfAnAlertIsShownEvenWhenTheSearchLeftItOut)
{
    markDataModelUpdateDone();
    AppDelegate delegate(factory());
    delegate.launch();
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate.isLaunchComplete(); }, 5000));
    auto context = delegate.managedObjectContext();
    for (const auto &[first, guid] : {std::pair{"Ann", "guid-ann"}, std::pair{"Zoe", "guid-zoe"}}) {
        auto *person = context->insertNewObject<Person>(Person::EntityName);
        person->setFirstName(QString::fromLatin1(first));
        person->setGuid(QString::fromLatin1(guid));
        person->remakeDisplayName();
    }
    ASSERT_TRUE(context->save());
    MacContactsViewController *contacts = delegate.contactsViewController();
    ASSERT_NE(contacts, nullptr);
    // The contacts were inserted straight into the context, so the list is told to read them again
    // before the search is tried.
    contacts->reloadAllContactsAndOutlineView();
    QLineEdit *search = delegate.toolbar()->searchField();
    QTest::keyClicks(search, QStringLiteral("ann"));
    // The search reaches the list with a delay, hence the wait. One row left means that Ann is
    // listed and Zoe is filtered out, which is the state the click has to overcome.
    ASSERT_TRUE(QTest::qWaitFor([&] { return contacts->contactsListSource()->arrangedObjects().size() == 1; }, 5000));

    delegate.userNotificationCenterDidActivateNotification({{AppDelegate::ToDoAlertPersonGUIDKey, "guid-zoe"}});
    // Checked without waiting: the click itself must empty the search and bring the list from 1
    // row back to 2, or Zoe would have no row to select.
    EXPECT_TRUE(search->text().isEmpty());
    EXPECT_EQ(contacts->contactsListSource()->arrangedObjects().size(), 2);
    Person *shown = contacts->contactsListSource()->selectedContactInSource();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->guid(), QStringLiteral("guid-zoe"));
    EXPECT_EQ(contacts->currentSegmentState(), AppDelegate::ToDosTabIndex);
    // The list source and the outline view each have a selection, and both must point to the same
    // person.
    const QModelIndexList selected = contacts->contactsOutlineView()->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(contacts->contactsListModel()->personAt(selected.first()), shown);
}

TEST_F(NotificationTest, NothingOpensBehindTheLockScreen)
{
    markDataModelUpdateDone();
    std::shared_ptr<PlaceholderPasscodeSheet> lock;
    LaunchServiceFactory services = factory();
    // Captures by reference, so lock stays null until the delegate asks for a passcode sheet; it
    // is declared first to outlive the delegate.
    services.makePasscodeSheet = [&lock] {
        lock = std::make_shared<PlaceholderPasscodeSheet>();
        return lock;
    };
    EventLog events;
    AppDelegate delegate(services);
    delegate.applicationWillFinishLaunching();
    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(delegate.isLaunchComplete());
    delegate.presentPasscodeScreenWithBlock({});
    ASSERT_TRUE(lock && lock->isAttached());

    int opened = 0;
    QObject::connect(&delegate, &AppDelegate::contactPageRequested, [&opened] { ++opened; });
    delegate.userNotificationCenterDidActivateNotification({{AppDelegate::ToDoAlertPersonGUIDKey, "guid-1"}});
    EXPECT_EQ(opened, 0);
    EXPECT_TRUE(lock->isAttached());
    // A handled click sends this event even for an unknown contact, so its absence shows that the
    // lock stopped the click before any lookup.
    EXPECT_FALSE(events.events().contains(ActivityEvent));
}

} // namespace
