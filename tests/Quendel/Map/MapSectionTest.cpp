/*
 * Drives the map section through its controller and checks the address list, the pins, the status
 * bar and the callout menus. A test puts records into the fixture's store, saves them, calls
 * open(), and then moves a simulated position, posts notifications or calls the controller
 * directly. The list is read back through rows(), which mixes group headers and names in display
 * order, and the pins through mapView(). List and map are checked separately because a search
 * narrows one and a chosen group narrows both. The position can be moved only after open(), since
 * location is null until the section has asked the factory for a provider.
 */
#include "Mac/Journal/SelectItemPickerViewController.h"
#include "Mac/Map/MacMapViewController.h"
#include "Mac/Shell/CustomNSTableView.h"
#include "Mac/Shell/NSColor_Expanded.h"

#include "Classes/Map/MapSaveNotices.h"
#include "QuendelKit/Entities/Log.h"
#include "QuendelKit/Entities/ToDo.h"

#include "QuendelKit/Entities/EntityStoreFixture.h"
#include "QuendelKit/Entities/FormFields.h"
#include "QuendelKit/Entities/FormFieldsList.h"
#include "QuendelKit/Entities/UserFields.h"

#include "platform/maps/MapView.h"
#include "platform/maps/UserLocation.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <QStandardItemModel>
#include <QTest>
#include <QTreeView>

namespace {

class MapSectionTest : public quendel::test::EntityStoreTest
{
protected:
    void SetUp() override
    {
        EntityStoreTest::SetUp();
        platform::core::Clock::setCurrent(nullptr);
        // The lambda keeps a pointer to this fixture, so TearDown() has to take the factory out
        // again. The provider starts with its permission undecided, which leaves the section
        // without a position until a test calls moveTo().
        platform::maps::UserLocationProvider::setFactory([this](QObject *parent) {
            auto provider = std::make_unique<platform::maps::FixedLocationProvider>(parent);
            provider->setAuthorization(platform::maps::UserLocationProvider::NotDetermined);
            // The plain pointer is taken before ownership passes to the caller; the fixture must
            // not delete it.
            location = provider.get();
            return provider;
        });
    }
    void TearDown() override
    {
        // The section goes first, while the store and its context are still there. If an ASSERT
        // ended the test before open(), section is still null and the delete does nothing.
        delete section;
        platform::maps::UserLocationProvider::setFactory(nullptr);
        EntityStoreTest::TearDown();
    }

    // Records and settings that the section should find when it loads must be in place before this
    // call. The short wait runs the event loop, so that queued work is done before the first
    // check.
    void open()
    {
        section = new MacMapViewController(context);
        section->resize(1000, 700);
        section->loadViewIfNeeded();
        section->show();
        QTest::qWait(20);
    }

    // Inserts a person with one address but does not save: the test either saves or hands the
    // unsaved record to the controller. Status 1 is an address with usable coordinates. The first
    // test uses 0 for one still waiting and 2 for one without a result, and neither gets a pin.
    // The city differs from the first name, so a row found by name cannot be the city.
    PersonAddress *address(const QString &name, double lat, double lon, qint64 status = 1)
    {
        auto *person = insert<Person>();
        person->setFirstName(name);
        auto *a = insert<PersonAddress>();
        a->setPerson(person);
        a->setCity(name + QStringLiteral("ville"));
        a->setLatitude(lat);
        a->setLongitude(lon);
        a->setGeocodeStatus(status);
        return a;
    }

    // Walks the tree as it is displayed, from the first header downwards. indexBelow() steps over
    // the children of a collapsed group, so a row is reported only while its group is expanded. An
    // empty model gives an invalid first index and thus an empty list.
    QStringList rows() const
    {
        QStringList texts;
        QTreeView *tree = section->locationsListOutlineView();
        for (QModelIndex i = tree->model()->index(0, 0); i.isValid(); i = tree->indexBelow(i))
            texts << i.data().toString();
        return texts;
    }
    // Asks the list's own transformer for the header of a group key, so that expectations follow
    // its wording and units rather than fixed text.
    static QString title(const char *key) { return LocationsListSetup().transform().transformedValue(QString::fromLatin1(key)); }

    // Created by open() and deleted by TearDown().
    MacMapViewController *section = nullptr;
    // Borrowed from the provider made last by the factory; null before that.
    platform::maps::FixedLocationProvider *location = nullptr;
};

} // namespace

TEST_F(MapSectionTest, GroupsComeInTheirOrderAndRowsByDistanceOnceTheUserIsKnown)
{
    address(QStringLiteral("Far"), 46.948, 7.447);          // Bern, ~95 km
    address(QStringLiteral("Lost"), 0, 0, 2);               // no result
    address(QStringLiteral("Waiting"), 0, 0, 0);            // not geocoded yet
    address(QStringLiteral("Close"), 47.38, 8.545);         // a few hundred metres
    address(QStringLiteral("Closer"), 47.377, 8.5418);      // next door
    address(QStringLiteral("Mid"), 47.50, 8.72);            // Winterthur, ~20 km
    // The records are inserted out of order on purpose: neither the order of insertion nor that of
    // the names would give the expected list.
    save(context);
    open();
    // Before a location: nothing has a distance.
    EXPECT_EQ(rows().first(), title("1000"));
    // From here Closer is about 11 m away and Close about 425 m, so both fall under key 10,
    // nearest first. Mid falls under 25 and Far under 51. Waiting and Lost have no usable
    // coordinates and keep their own groups, 1000 and 2000, at the end.
    location->moveTo({47.3769, 8.5417});
    const QStringList metric = {title("10"), QStringLiteral("Closer"), QStringLiteral("Close"), title("25"),
                                QStringLiteral("Mid"), title("51"), QStringLiteral("Far"), title("1000"),
                                QStringLiteral("Waiting"), title("2000"), QStringLiteral("Lost")};
    // With miles the same distances may fall into other groups, so there only the first header is
    // checked; an address 11 m away is in the nearest group in either unit.
    if (LocationsListSetup().usesMetric())
        EXPECT_EQ(rows(), metric);
    else
        EXPECT_EQ(rows().first(), title("10"));
    // Six addresses are listed but four have pins: Waiting and Lost have none.
    EXPECT_EQ(section->mapView()->annotations().size(), 4);

    // 80 m away: ignored; 150 m away: taken, and the map follows.
    location->moveTo({47.3769 + 80.0 / 111195, 8.5417});
    // One degree of latitude is about 111195 m, so 80 m is about 0.00072 degrees. The tolerance of
    // 1e-6 degrees is about 0.1 m, so even a small shift of the map would be noticed.
    EXPECT_NEAR(section->mapView()->region().center.latitude, 47.3769, 1e-6);
    // The distance counts from the last accepted position, not from the ignored one. Measured from
    // the ignored point this step would be only 70 m, less than the 80 m that was just ignored.
    location->moveTo({47.3769 + 150.0 / 111195, 8.5417});
    EXPECT_NEAR(section->mapView()->region().center.latitude, 47.3769 + 150.0 / 111195, 1e-6);
}

TEST_F(MapSectionTest, RecordChangesAddMoveAndRemoveSingleRows)
{
    PersonAddress *close = address(QStringLiteral("Close"), 47.38, 8.545);
    PersonAddress *far = address(QStringLiteral("Far"), 46.948, 7.447);
    save(context);
    open();
    location->moveTo({47.3769, 8.5417});
    // Two headers and two names. The later steps assume this start, so a different count ends the
    // test here.
    ASSERT_EQ(rows().size(), 4);

    // Deleting the last row of a group leaves its empty header until the next build.
    section->deletePersonAddressObjectFromMap(far);
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas,
    // which would give EXPECT_EQ too many arguments.
    EXPECT_EQ(rows(), (QStringList{title("10"), QStringLiteral("Close"), title("51")}));
    EXPECT_EQ(section->mapView()->annotations().size(), 1);
    // An update drops the empty groups it passes and files the record where it belongs now.
    close->setLatitude(46.948);
    close->setLongitude(7.447);
    // The controller is told directly, without a save. The record moves from group 10 to group 51,
    // whose empty header was left by the deletion above; group 10 is now empty and disappears.
    section->updatePersonAddressObject(close);
    EXPECT_EQ(rows(), (QStringList{title("51"), QStringLiteral("Close")}));
    // A new record opens its group in its place.
    section->addPersonAddressObjectToMap(address(QStringLiteral("New"), 47.377, 8.5418));
    EXPECT_EQ(rows(), (QStringList{title("10"), QStringLiteral("New"), title("51"), QStringLiteral("Close")}));
    // A failed lookup that will be retried is not re-added on its announcement.
    PersonAddress *retrying = address(QStringLiteral("Retry"), 0, 0, 0);
    // The temporary state marks the lookup as one to be retried; with it set, the announcement
    // below must not bring a row.
    retrying->setTemporaryState(4);
    platform::core::NotificationCenter::defaultCenter().post(CLGeocoderRequestQueue::PersonAddressDidSaveNotification,
                                                             retrying, {{QStringLiteral("Key"), QStringLiteral("updatedObjects")}});
    EXPECT_FALSE(rows().contains(QStringLiteral("Retry")));
}

TEST_F(MapSectionTest, SearchNarrowsTheListAndTheGroupNarrowsListAndMap)
{
    PersonAddress *ann = address(QStringLiteral("Ann"), 47.38, 8.545);
    address(QStringLiteral("Bob"), 46.948, 7.447);
    // Only Ann joins the group, so the filter further down has one contact to keep and one to
    // drop.
    auto *group = insert<PrivateGroups>();
    group->addMembersObject(ann->person());
    save(context);
    open();
    section->searchResultsWithString(QStringLiteral("bob"));
    EXPECT_FALSE(rows().contains(QStringLiteral("Ann")));
    EXPECT_TRUE(rows().contains(QStringLiteral("Bob")));
    // Bob alone is listed, yet both pins remain: the search does not touch the map.
    EXPECT_EQ(section->mapView()->annotations().size(), 2);
    section->searchResultsWithString(QString());
    EXPECT_TRUE(rows().contains(QStringLiteral("Ann")));

    // The group travels in the notification as a pointer to its base class ManagedObject, the type
    // named in fromValue(). Unlike the search, it has to take Bob off the list and the map alike.
    platform::core::NotificationCenter::defaultCenter().post(
        MacMapViewController::GroupChangeNotification, nullptr,
        {{QStringLiteral("GroupChangePrivate"), QVariant::fromValue<platform::store::ManagedObject *>(group)}});
    EXPECT_TRUE(rows().contains(QStringLiteral("Ann")));
    EXPECT_FALSE(rows().contains(QStringLiteral("Bob")));
    ASSERT_EQ(section->mapView()->annotations().size(), 1);
    EXPECT_EQ(section->mapView()->annotations().first().title, ann->title());
    // A notification without a group ends the filter, and both pins come back.
    platform::core::NotificationCenter::defaultCenter().post(MacMapViewController::GroupChangeNotification);
    EXPECT_EQ(section->mapView()->annotations().size(), 2);
}

TEST_F(MapSectionTest, TheStatusBarFollowsTheLocationAndTheGeocoder)
{
    open();
    auto *bar = section->findChild<QLabel *>();
    ASSERT_NE(bar, nullptr);
    // The bar appears with some delay, so its state is waited for, up to two seconds, instead of
    // being read at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return section->isBarShown(); }, 2000));
    EXPECT_EQ(section->barMessage(), QStringLiteral("Unable to determine Current Location"));
    section->geocodeSendingRequest();
    ASSERT_TRUE(QTest::qWaitFor([&] { return section->barMessage() == QLatin1String("Processing Address Results"); }, 2000));
    // The position must be known before the geocoder reports that it has finished; otherwise the
    // bar would go back to the message about the missing location and stay up.
    location->moveTo({47.0, 8.0});
    section->geocoderReceivedResponseWithStackStatus(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !section->isBarShown(); }, 2000));
}

TEST_F(MapSectionTest, ThePinColourListChangesAContactsPinAndARemovedColourTurnsItGreen)
{
    FormFields *field = FormFields::createPinColorFieldIfNoneExistsWithContext(context.get(), false);
    ASSERT_NE(field, nullptr);
    const QList<FormFieldsList *> items = FormFields::fetchFormFieldListForPinColorWithMOC(context.get());
    ASSERT_GE(items.size(), 3);
    // The third colour becomes the default, so that it differs both from the first, which is
    // picked later, and from the standard green. It is set before open() because the pins take
    // their colour on loading.
    field->setListdefault(items.at(2));
    PersonAddress *ann = address(QStringLiteral("Ann"), 47.37, 8.54);
    save(context);
    open();
    platform::maps::MapView *map = section->mapView();
    const QString key = MapViewShared::annotationKey(ann);
    ASSERT_TRUE(map->hasAnnotation(key));
    // Looks the pin up afresh on each call, since a change of colour may replace it. Without a pin
    // for the key it gives an invalid colour, which equals none of the expected ones.
    const auto pinColour = [&] {
        for (const platform::maps::MapAnnotation &pin : map->annotations())
            if (pin.key == key)
                return pin.color;
        return QColor();
    };
    const QColor defaultColour = NSColor_Expanded::colorWithHexString(items.at(2)->fieldListAlternateValue());
    // If the default were green, the last check could not tell a removed colour from the default
    // one.
    ASSERT_NE(defaultColour, MapViewShared::greenPinColor());
    EXPECT_EQ(pinColour(), defaultColour);

    // The callout's menu offers the list of colours, each with its pin, the contact's current one marked.
    map->selectAnnotation(key);
    QTest::qWait(20);
    map->calloutInfoButton()->click();
    QMenu *menu = nullptr;
    // The assignment inside the condition keeps the menu that was found, so the test goes on with
    // the same popup that ended the wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) != nullptr; }, 3000));
    QAction *change = nullptr;
    for (QAction *action : menu->actions())
        if (action->text() == QLatin1String("Change Pin Color"))
            change = action;
    ASSERT_NE(change, nullptr);
    EXPECT_TRUE(change->menu() == nullptr) << "a list of colours, not a submenu of names";
    // The popup is closed first and the action triggered by hand, so that the menu is out of the
    // way when the colour list opens.
    menu->close();
    change->trigger();
    SelectItemPickerViewController *picker = nullptr;
    // The picker may sit in a window of its own, so all top-level widgets are searched; one that
    // exists but is not yet visible does not count.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (QWidget *top : QApplication::topLevelWidgets())
            if (auto *found = top->findChild<SelectItemPickerViewController *>(); found && found->isVisible())
                picker = found;
        return picker != nullptr;
    }, 3000));
    EXPECT_EQ(picker->objectName(), QStringLiteral("PinColorSelectionViewController"));
    EXPECT_TRUE(picker->isCheckedRow(2)) << "without a colour of its own the contact has the default one";
    QAbstractItemView *list = picker->tableView();
    const QModelIndex first = list->model()->index(0, 0);
    EXPECT_EQ(first.data().toString(), items.at(0)->title());
    // Item views take mouse events on their viewport, and visualRect() is in viewport coordinates,
    // so the click goes there and not to the view itself.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(first).center());
    QTest::qWait(20);
    EXPECT_EQ(pinColour(), NSColor_Expanded::colorWithHexString(items.at(0)->fieldListAlternateValue()));

    // Removing the contact's colour shows the standard green pin, not the default colour.
    UserFields *own = nullptr;
    // Picking a colour gave the contact a value of its own for this field. It is found by its form
    // field, as a person may hold values for other fields too.
    for (UserFields *value : ann->person()->userfields())
        if (value->formfield() == field)
            own = value;
    ASSERT_NE(own, nullptr);
    context->deleteObject(own);
    // The pin follows the saved deletion: the test makes no call to the controller here.
    save(context);
    QTest::qWait(20);
    EXPECT_EQ(pinColour(), MapViewShared::greenPinColor());
}

TEST_F(MapSectionTest, TheSearchNarrowsOnlyTheListAlsoWhenPinsAreLoadedAgainOrAdded)
{
    address(QStringLiteral("Ann"), 47.38, 8.545);
    address(QStringLiteral("Bob"), 46.948, 7.447);
    save(context);
    open();
    // The search stays active through the next steps, so each of them shows whether the map is
    // filled independently of it.
    section->searchResultsWithString(QStringLiteral("bob"));
    ASSERT_FALSE(rows().contains(QStringLiteral("Ann")));
    // A new pin colour loads every pin again: Ann's pin stays.
    platform::core::NotificationCenter::defaultCenter().post(QStringLiteral("UpdatedPinColorUserField"));
    EXPECT_EQ(section->mapView()->annotations().size(), 2);
    // An address added while the search is typed gets its pin, not a row.
    PersonAddress *cara = address(QStringLiteral("Cara"), 47.0, 8.3);
    // Cara is inserted and never saved; the controller takes the record as it is given.
    section->addPersonAddressObjectToMap(cara);
    EXPECT_EQ(section->mapView()->annotations().size(), 3);
    EXPECT_FALSE(rows().contains(QStringLiteral("Cara")));
    // Its removal takes the pin off although it has no row.
    section->deletePersonAddressObjectFromMap(cara);
    EXPECT_EQ(section->mapView()->annotations().size(), 2);
    // Ending the search must bring back Ann, whose row was hidden while the pins were loaded
    // again.
    section->searchResultsWithString(QString());
    EXPECT_TRUE(rows().contains(QStringLiteral("Ann")));
}

TEST_F(MapSectionTest, AnAddressFromAContactPageWaitsForTheFirstLocationAndIsShownInsteadOfTheUser)
{
    PersonAddress *far = address(QStringLiteral("Far"), 46.948, 7.447);
    PersonAddress *close = address(QStringLiteral("Close"), 47.38, 8.545);
    save(context);
    open();
    section->selectPersonAddressInList(far);
    // Without a position the request is only remembered; nothing is selected yet.
    EXPECT_TRUE(section->mapView()->selectedAnnotation().isEmpty());
    location->moveTo({47.3769, 8.5417});
    EXPECT_EQ(section->locationsListOutlineView()->currentIndex().data().toString(), QStringLiteral("Far"));
    EXPECT_EQ(section->mapView()->selectedAnnotation(), MapViewShared::annotationKey(far));
    // The first position would normally centre the map on the user at 47.3769. The remembered
    // address wins, so the centre is at Far's 46.948.
    EXPECT_NEAR(section->mapView()->region().center.latitude, 46.948, 1e-6);
    // Once the location is known, an address is shown at once.
    section->selectPersonAddressInList(close);
    EXPECT_EQ(section->mapView()->selectedAnnotation(), MapViewShared::annotationKey(close));
}

TEST_F(MapSectionTest, TheStatusBarTellsTheLocationAgainOnceTheGeocoderIsIdle)
{
    // Without a location the bar stays, with what is known of the location instead of the lookup.
    open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return section->isBarShown(); }, 2000));
    section->geocodeSendingRequest();
    ASSERT_TRUE(QTest::qWaitFor([&] { return section->barMessage() == QLatin1String("Processing Address Results"); }, 2000));
    // The argument tells whether the geocoder has nothing left to do. With false more answers are
    // due, so the message has to stay; the wait gives an unwanted change time to show.
    section->geocoderReceivedResponseWithStackStatus(false);
    QTest::qWait(20);
    EXPECT_EQ(section->barMessage(), QStringLiteral("Processing Address Results"));
    section->geocoderReceivedResponseWithStackStatus(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return section->barMessage() != QLatin1String("Processing Address Results"); }, 2000));
    EXPECT_EQ(section->barMessage(), QStringLiteral("Unable to determine Current Location"));
    EXPECT_TRUE(section->isBarShown());
}

TEST_F(MapSectionTest, ThePinMenuOfAPlaceOffersItsLogsAndOpenToDos)
{
    const auto place = [&](const QString &name, bool withLog, qint64 todoStatus) {
        auto *p = insert<Location>();
        p->setLocationName(name);
        p->setLatitude(47.37);
        p->setLongitude(8.54);
        if (withLog)
            insert<Log>()->setLogLocation(p);
        if (todoStatus >= 0) {
            auto *todo = insert<ToDo>();
            todo->setTodoStatus(todoStatus);
            todo->setTodoLocation(p);
        }
        return p;
    };
    Location *busy = place(QStringLiteral("Busy"), true, 0);
    Location *quiet = place(QStringLiteral("Quiet"), false, 1);
    save(context);
    open();
    QList<QPair<QString, Location *>> asked;
    section->setShowLogsAtLocation([&](Location *p) { asked << qMakePair(QStringLiteral("logs"), p); });
    section->setShowTodosAtLocation([&](Location *p) { asked << qMakePair(QStringLiteral("todos"), p); });

    // Collects the entries in menu order and also fails for a disabled one, so an entry that is
    // shown but cannot be used does not pass.
    const auto titles = [](QMenu *menu) {
        QStringList t;
        for (QAction *action : menu->actions()) {
            EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
            t << action->text();
        }
        return t;
    };
    // The menu is handed to the caller, which deletes it after use.
    QMenu *menu = section->calloutMenuForRecord(busy);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(titles(menu), (QStringList{QStringLiteral("View Logs"), QStringLiteral("View ToDos"),
                                         QStringLiteral("Directions to Contact")}));
    // The order was checked just above: entry 0 is the logs and entry 1 the to-dos. Each must call
    // its own callback with the place the menu was made for.
    menu->actions().at(0)->trigger();
    menu->actions().at(1)->trigger();
    delete menu;
    EXPECT_EQ(asked, (QList<QPair<QString, Location *>>{{QStringLiteral("logs"), busy}, {QStringLiteral("todos"), busy}}));
    // A place with neither logs nor open to-dos offers only directions.
    menu = section->calloutMenuForRecord(quiet);
    EXPECT_EQ(titles(menu), QStringList{QStringLiteral("Directions to Contact")});
    delete menu;
}

TEST_F(MapSectionTest, ARenamedContactIsListedUnderItsNewName)
{
    // Has to live through both saves. After the rename the test calls nothing on the section, so
    // the new name must reach the list through the save alone.
    MapSaveNotices notices(context);
    PersonAddress *ann = address(QStringLiteral("Ann"), 47.38, 8.545);
    save(context);
    open();
    ASSERT_TRUE(rows().contains(QStringLiteral("Ann")));
    ann->person()->setFirstName(QStringLiteral("Anna"));
    save(context);
    EXPECT_TRUE(rows().contains(QStringLiteral("Anna")));
    EXPECT_FALSE(rows().contains(QStringLiteral("Ann")));
}
