#include "RoadsFixture.h"

#include "QuendelKit/Entities/LocationsListSetup.h"

#include "platform/mail/MailHandoff.h"
#include "platform/maps/MapView.h"
#include "platform/maps/UserLocation.h"
#include "platform/ui/FilePanel.h"

#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

using namespace roads;

namespace {

// The user stands in the middle of Zurich.
class MapRoadsTest : public ZurichRoadTest
{
protected:

    // The toolbar's Add, the names and the new address's city, and the sheet's Add button.
    void addContactWithAddress(const QString &first, const QString &last, const QString &city)
    {
        addContactThroughTheSheet(first, last, {{QStringLiteral("Addresses new city"), city, false}});
    }

    // The sidebar's "Map" row; the section shows once the window has switched to it.
    void openMapSection()
    {
        const auto shown = [] { return !widgetsNamed(QStringLiteral("Map List")).isEmpty(); };
        // A click that lands while the window is still settling after the start is clicked again.
        for (int attempt = 0; attempt < 3 && !shown(); ++attempt) {
            clickRow(widgetNamed<QAbstractItemView>(QStringLiteral("Sections")), QStringLiteral("Map"));
            (void)QTest::qWaitFor(shown, 2000);
        }
        ASSERT_TRUE(shown());
    }

    QAbstractItemView *mapList() { return widgetNamed<QAbstractItemView>(QStringLiteral("Map List")); }
    platform::maps::MapView *map() { return widgetNamed<platform::maps::MapView>(QStringLiteral("Map")); }

    // The list's rows as shown: group titles and names, top to bottom.
    QStringList rows() { return rowTexts(mapList()); }

    // The title of the pin selected on the map; empty when none is.
    QString selectedPinTitle()
    {
        if (platform::maps::MapView *view = map()) {
            for (const platform::maps::MapAnnotation &pin : view->annotations()) {
                if (pin.key == view->selectedAnnotation())
                    return pin.title;
            }
        }
        return QString();
    }
    QString currentMapRow() { return mapList() ? mapList()->currentIndex().data().toString() : QString(); }

    // The contact's Info page, with its address field (shown, not edited).
    QLineEdit *infoPageAddress(const QString &contact)
    {
        clickRow(widgetNamed<QAbstractItemView>(QStringLiteral("Sections")), QStringLiteral("Contacts"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return app->currentIndex() == 0; }, 3000));
        clickRow(contactsList(), contact);
        click(widgetNamed<QPushButton>(QStringLiteral("Info")));
        for (const QString &name : namesStartingWith(QStringLiteral("Addresses "), window())) {
            if (name.contains(QLatin1String(" new")) || name.endsWith(QLatin1String(" label")))
                continue;
            for (QWidget *widget : widgetsNamed(name)) {
                auto *field = qobject_cast<QLineEdit *>(widget);
                if (field && field->isVisible() && field->isReadOnly())
                    return field;
            }
        }
        ADD_FAILURE() << "no address on the Info page of " << contact.toStdString();
        return nullptr;
    }

    QStringList pinTitles()
    {
        QStringList titles;
        if (platform::maps::MapView *view = map()) {
            for (const platform::maps::MapAnnotation &pin : view->annotations())
                titles << pin.title;
        }
        titles.sort();
        return titles;
    }
};

QString groupTitle(const QString &key)
{
    return LocationsListSetup().transform().transformedValue(key);
}

} // namespace

TEST_F(MapRoadsTest, AddressesAreGeocodedOfflineAndListedByDistanceWithSearchNarrowingTheList)
{
    start();
    addContactWithAddress(QStringLiteral("Ann"), QStringLiteral("Alpha"), QStringLiteral("Zurich"));
    addContactWithAddress(QStringLiteral("Bob"), QStringLiteral("Beta"), QStringLiteral("Bern"));

    openMapSection();
    ASSERT_NE(mapList(), nullptr);
    ASSERT_NE(map(), nullptr);

    // Both addresses are geocoded in the background, without a network: both pins show, and each row
    // sits under its distance from the user.
    const bool geocoded = QTest::qWaitFor([&] { return pinTitles().size() == 2; }, 20000);
    ASSERT_TRUE(geocoded) << rows().join(QLatin1String(" | ")).toStdString();
    EXPECT_EQ(pinTitles(), (QStringList{QStringLiteral("Ann Alpha"), QStringLiteral("Bob Beta")}));
    const QStringList expected = {groupTitle(QStringLiteral("10")), QStringLiteral("Ann Alpha"),
                                  groupTitle(QStringLiteral("51")), QStringLiteral("Bob Beta")};
    ASSERT_TRUE(QTest::qWaitFor([&] { return rows() == expected; }, 5000)) << rows().join(QLatin1String(" | ")).toStdString();
    // The user's pin-point and the distance beside each row.
    EXPECT_TRUE(map()->hasUserLocation());
    const QModelIndex bern = rowWithText(mapList(), QStringLiteral("Bob Beta"));
    EXPECT_FALSE(bern.data(Qt::UserRole + 3).toString().isEmpty());

    // A double click on a row shows its pin, selected, on the map.
    clickRow(mapList(), QStringLiteral("Bob Beta"), true);
    EXPECT_FALSE(map()->selectedAnnotation().isEmpty());
    EXPECT_TRUE(map()->visibleContains({46.948, 7.447}));

    // The search narrows the list, not the map.
    auto *search = widgetNamed<QLineEdit>(QStringLiteral("Search"));
    typeInto(search, QStringLiteral("bern"), false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rowWithText(mapList(), QStringLiteral("Ann Alpha")).isValid(); }, 5000));
    EXPECT_TRUE(rowWithText(mapList(), QStringLiteral("Bob Beta")).isValid());
    EXPECT_EQ(pinTitles().size(), 2);
    QTest::keyClick(search, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(search, Qt::Key_Backspace);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rows() == expected; }, 5000)) << rows().join(QLatin1String(" | ")).toStdString();

    if (qEnvironmentVariableIsSet("QUENDEL_MAP_SHOT"))
        window()->grab().save(qEnvironmentVariable("QUENDEL_MAP_SHOT"));

    // Everything stays geocoded across a quit and a start.
    quitThroughTheMenu();
    start();
    openMapSection();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pinTitles().size() == 2; }, 5000));
}

TEST_F(MapRoadsTest, WithoutALocationServiceTheBarSaysSo)
{
    platform::maps::UserLocationProvider::setFactory([](QObject *parent) {
        auto provider = std::make_unique<platform::maps::FixedLocationProvider>(parent);
        provider->setAuthorization(platform::maps::UserLocationProvider::NotDetermined);
        return provider;
    });
    start();
    openMapSection();
    auto *status = widgetDescribed<QLabel>(QStringLiteral("Map Status"));
    ASSERT_NE(status, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text() == QLatin1String("Unable to determine Current Location"); }, 5000))
        << status->text().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return status->height() > 0; }, 2000));
}

TEST_F(MapRoadsTest, AGroupChosenInTheGroupMenuNarrowsListAndMap)
{
    start();
    addContactWithAddress(QStringLiteral("Ann"), QStringLiteral("Alpha"), QStringLiteral("Zurich"));
    addContactWithAddress(QStringLiteral("Bob"), QStringLiteral("Beta"), QStringLiteral("Bern"));
    openMapSection();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pinTitles().size() == 2; }, 20000)) << rows().join('|').toStdString();

    // A new private group with Bob, made from the toolbar's group menu while the map is on show.
    platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::withText(0, QStringLiteral("Bern Office")));
    click(widgetNamed<QPushButton>(QStringLiteral("Group")));
    choosePoppedUpItem(QStringLiteral("New Private Group"));
    platform::ui::Sheet *picker = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (picker = sheetOver(window())) != nullptr; }, 5000));
    clickRow(widgetNamed<QAbstractItemView>(QStringLiteral("Group Members"), picker), QStringLiteral("Bob Beta"));
    click(widgetNamed<QPushButton>(QStringLiteral("Done"), picker));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheetOver(window()); }, 5000));

    // The new group is chosen: list and map show Bob only.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pinTitles() == QStringList{QStringLiteral("Bob Beta")}; }, 5000))
        << pinTitles().join('|').toStdString();
    EXPECT_TRUE(rowWithText(mapList(), QStringLiteral("Bob Beta")).isValid());
    EXPECT_FALSE(rowWithText(mapList(), QStringLiteral("Ann Alpha")).isValid());

    // "All Contacts" brings Ann back to both.
    click(widgetNamed<QPushButton>(QStringLiteral("Group")));
    choosePoppedUpItem(QStringLiteral("All Contacts"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pinTitles().size() == 2; }, 5000));
    EXPECT_TRUE(rowWithText(mapList(), QStringLiteral("Ann Alpha")).isValid());
}

TEST_F(MapRoadsTest, AnAddressOnTheContactPageOpensInTheMapSelectedByDoubleClickAndByTheMenu)
{
    start();
    addContactWithAddress(QStringLiteral("Ann"), QStringLiteral("Alpha"), QStringLiteral("Zurich"));
    addContactWithAddress(QStringLiteral("Bob"), QStringLiteral("Beta"), QStringLiteral("Bern"));
    openMapSection();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pinTitles().size() == 2; }, 20000)) << rows().join('|').toStdString();
    // A search left in the Map would hide the address: the jump clears it.
    typeInto(widgetNamed<QLineEdit>(QStringLiteral("Search")), QStringLiteral("ann"), false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rowWithText(mapList(), QStringLiteral("Bob Beta")).isValid(); }, 5000));

    // A double click on Bob's address shows the Map with Bob's row and pin selected, and Bern in view.
    QLineEdit *bern = infoPageAddress(QStringLiteral("Bob Beta"));
    ASSERT_NE(bern, nullptr);
    activateWindowOf(bern);
    QTest::mouseDClick(bern, Qt::LeftButton, {}, bern->rect().center());
    settle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->currentIndex() == 4; }, 3000));
    EXPECT_EQ(currentMapRow(), QStringLiteral("Bob Beta"));
    EXPECT_EQ(selectedPinTitle(), QStringLiteral("Bob Beta"));
    EXPECT_TRUE(map()->visibleContains({46.948, 7.447}));
    EXPECT_TRUE(rowWithText(mapList(), QStringLiteral("Ann Alpha")).isValid());

    // "Open in Map View" in the menu of Ann's address does the same for Ann.
    QLineEdit *zurich = infoPageAddress(QStringLiteral("Ann Alpha"));
    ASSERT_NE(zurich, nullptr);
    // The list of details the address sits in (each contact page has its own).
    QAbstractItemView *details = nullptr;
    for (QWidget *up = zurich->parentWidget(); up && !details; up = up->parentWidget()) {
        auto *list = qobject_cast<QAbstractItemView *>(up);
        if (list && list->accessibleName() == QLatin1String("Contact details"))
            details = list;
    }
    ASSERT_NE(details, nullptr);
    const QPoint at = details->viewport()->mapFromGlobal(zurich->mapToGlobal(zurich->rect().center()));
    QContextMenuEvent rightClick(QContextMenuEvent::Mouse, at, details->viewport()->mapToGlobal(at));
    QApplication::sendEvent(details->viewport(), &rightClick);
    settle();
    choosePoppedUpItem(QStringLiteral("Open in Map View"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->currentIndex() == 4; }, 3000));
    EXPECT_EQ(currentMapRow(), QStringLiteral("Ann Alpha"));
    EXPECT_EQ(selectedPinTitle(), QStringLiteral("Ann Alpha"));
    EXPECT_TRUE(map()->visibleContains({47.3769, 8.5417}));
}

TEST_F(MapRoadsTest, TheListsContextMenuShowsARowOnTheMapOrItsContactAndARenameReachesTheList)
{
    start();
    addContactWithAddress(QStringLiteral("Ann"), QStringLiteral("Alpha"), QStringLiteral("Zurich"));
    addContactWithAddress(QStringLiteral("Bob"), QStringLiteral("Beta"), QStringLiteral("Bern"));
    openMapSection();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pinTitles().size() == 2; }, 20000)) << rows().join('|').toStdString();

    // A group title has no contact to show.
    rightClickRow(mapList(), groupTitle(QStringLiteral("51")));
    QMenu *menu = poppedUpMenu();
    ASSERT_NE(menu, nullptr);
    QStringList titles;
    for (QAction *action : menu->actions()) {
        titles << action->text();
        if (action->text() == QLatin1String("Show Contact Page")) {
            EXPECT_FALSE(action->isEnabled());
        }
    }
    EXPECT_EQ(titles, (QStringList{QStringLiteral("Show on Map"), QStringLiteral("Show Contact Page")}));
    menu->close();
    settle();

    rightClickRow(mapList(), QStringLiteral("Bob Beta"));
    choosePoppedUpItem(QStringLiteral("Show on Map"));
    EXPECT_EQ(selectedPinTitle(), QStringLiteral("Bob Beta"));
    EXPECT_TRUE(map()->visibleContains({46.948, 7.447}));

    rightClickRow(mapList(), QStringLiteral("Ann Alpha"));
    choosePoppedUpItem(QStringLiteral("Show Contact Page"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->currentIndex() == 0; }, 3000));

    // Ann renamed on her page is listed under her new name on the Map.
    click(widgetNamed<QPushButton>(QStringLiteral("Edit")));
    replaceText(widgetNamed<QLineEdit>(QStringLiteral("First name")), QStringLiteral("Anna"));
    click(widgetNamed<QPushButton>(QStringLiteral("Done")));
    openMapSection();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(mapList(), QStringLiteral("Anna Alpha")).isValid(); }, 5000))
        << rows().join('|').toStdString();
}

TEST_F(MapRoadsTest, TheStatusBarLeavesProcessingOnceTheAddressesAreFoundWithoutALocation)
{
    platform::maps::UserLocationProvider::setFactory([](QObject *parent) {
        auto provider = std::make_unique<platform::maps::FixedLocationProvider>(parent);
        provider->setAuthorization(platform::maps::UserLocationProvider::NotDetermined);
        return provider;
    });
    start();
    // The Map is made first, so it hears the lookup of the address added next.
    openMapSection();
    clickRow(widgetNamed<QAbstractItemView>(QStringLiteral("Sections")), QStringLiteral("Contacts"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->currentIndex() == 0; }, 3000));
    addContactWithAddress(QStringLiteral("Ann"), QStringLiteral("Alpha"), QStringLiteral("Zurich"));
    openMapSection();
    auto *status = widgetDescribed<QLabel>(QStringLiteral("Map Status"));
    ASSERT_NE(status, nullptr);
    // Once Ann's pin is on the map, the bar no longer says addresses are being looked up.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pinTitles().size() == 1; }, 20000)) << rows().join('|').toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return status->text() == QLatin1String("Unable to determine Current Location"); }, 40000))
        << status->text().toStdString();
}

TEST_F(MapRoadsTest, PrintMapHandsThePictureAndTheListToTheMailProgram)
{
    // The desktop's e-mail command is a stand-in that writes down its arguments, one a line.
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QString argsPath = bin.filePath(QStringLiteral("args.txt"));
    QFile script(bin.filePath(QStringLiteral("xdg-email")));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"%1.part\"\n"
                                "for a in \"$@\"; do case \"$a\" in *.png) cp \"$a\" \"%1.png\";; esac; done\n"
                                "mv \"%1.part\" \"%1\"\n")
                     .arg(argsPath)
                     .toUtf8());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray savedPath = qgetenv("PATH");
    qputenv("PATH", bin.path().toLocal8Bit() + ':' + savedPath);
    platform::mail::MailHandoff::shared().setCommandName(platform::mail::MailHandoff::defaultCommandName());

    start();
    addContactWithAddress(QStringLiteral("Ann"), QStringLiteral("Alpha"), QStringLiteral("Zurich"));
    openMapSection();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pinTitles().size() == 1; }, 20000)) << rows().join('|').toStdString();
    click(widgetNamed<QToolButton>(QStringLiteral("Print Map")));
    const bool handed = QTest::qWaitFor([&] { return QFile::exists(argsPath); }, 10000);
    qputenv("PATH", savedPath);
    ASSERT_TRUE(handed);
    QFile args(argsPath);
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    const QString handedOn = QString::fromUtf8(args.readAll());
    EXPECT_TRUE(handedOn.contains(QStringLiteral("--subject\nQuendel - Map Printout\n"))) << handedOn.toStdString();
    EXPECT_TRUE(handedOn.contains(QStringLiteral("Map Locations"))) << handedOn.toStdString();
    EXPECT_TRUE(handedOn.contains(QStringLiteral("1. Ann Alpha - Zurich"))) << handedOn.toStdString();
    // The picture of the map went with it.
    QImage picture(argsPath + QStringLiteral(".png"));
    EXPECT_FALSE(picture.isNull());
}

TEST_F(MapRoadsTest, AContactsPictureIsDrawnInItsRowOfTheList)
{
    start();
    addContactWithAddress(QStringLiteral("Ann"), QStringLiteral("Alpha"), QStringLiteral("Zurich"));
    addContactWithAddress(QStringLiteral("Bob"), QStringLiteral("Beta"), QStringLiteral("Bern"));

    // A picture given on the contact's Info page, as a user gives one.
    const auto givePicture = [this](const QString &name, const QColor &color) {
        const QString file = QDir(qEnvironmentVariable("HOME")).filePath(color.name().mid(1) + QStringLiteral(".png"));
        QImage picture(40, 40, QImage::Format_RGB32);
        picture.fill(color);
        ASSERT_TRUE(picture.save(file));
        clickRow(contactsList(), name);
        click(widgetNamed<QPushButton>(QStringLiteral("Info")));
        click(widgetNamed<QPushButton>(QStringLiteral("Edit")));
        platform::ui::FilePanelPresenter::shared().setNextAnswer(platform::ui::FilePanelAnswer::choose(file));
        click(widgetNamed<QPushButton>(QStringLiteral("Picture\u2026")));
        settle();
        click(widgetNamed<QPushButton>(QStringLiteral("Done")));
        settle();
        platform::ui::FilePanelPresenter::shared().clearAnswers();
    };
    const auto centreOf = [this](const QString &name) {
        const QImage picture = rowWithText(mapList(), name).data(Qt::DecorationRole).value<QImage>();
        return picture.isNull() ? QColor() : picture.pixelColor(picture.rect().center());
    };
    givePicture(QStringLiteral("Ann Alpha"), Qt::red);

    openMapSection();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pinTitles().size() == 2; }, 20000)) << rows().join('|').toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(mapList(), QStringLiteral("Ann Alpha")).isValid(); }, 5000));

    // Ann's row holds her picture and draws it at its left; Bob's holds the default picture.
    const QModelIndex ann = rowWithText(mapList(), QStringLiteral("Ann Alpha"));
    const QImage annPicture = ann.data(Qt::DecorationRole).value<QImage>();
    ASSERT_FALSE(annPicture.isNull());
    EXPECT_EQ(annPicture.pixelColor(annPicture.rect().center()), QColor(Qt::red));
    const QImage bobPicture = rowWithText(mapList(), QStringLiteral("Bob Beta")).data(Qt::DecorationRole).value<QImage>();
    ASSERT_FALSE(bobPicture.isNull()) << "the default picture";
    EXPECT_NE(bobPicture.pixelColor(bobPicture.rect().center()), QColor(Qt::red));

    mapList()->scrollTo(ann);
    const QImage drawn = mapList()->viewport()->grab().toImage();
    const QRect row = mapList()->visualRect(ann);
    // The picture is 36 points wide and starts 8 points into the row.
    const QPoint inPicture(row.left() + 8 + 18, row.center().y());
    EXPECT_EQ(drawn.pixelColor(inPicture * drawn.devicePixelRatio()), QColor(Qt::red));

    // Bob gets a blue picture while the Map section waits in the background: back on the map, his row shows it.
    clickRow(widgetNamed<QAbstractItemView>(QStringLiteral("Sections")), QStringLiteral("Contacts"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return contactsList() && contactsList()->isVisible(); }, 5000));
    givePicture(QStringLiteral("Bob Beta"), Qt::blue);
    openMapSection();
    EXPECT_TRUE(QTest::qWaitFor([&] { return centreOf(QStringLiteral("Bob Beta")) == QColor(Qt::blue); }, 5000));
    EXPECT_EQ(centreOf(QStringLiteral("Ann Alpha")), QColor(Qt::red));
}
