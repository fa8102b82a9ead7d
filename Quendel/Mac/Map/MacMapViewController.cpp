/*
 * Shows saved places and contacts' addresses as a grouped list beside a map, and keeps both in
 * step with the store. Records are fetched from the current context, sorted into m_groups, and
 * copied by reloadOutline into the tree's model, while the pins are built separately by
 * loadAllAnnotationsOnMap. A search narrows the list alone; a group narrows list and pins. Store
 * notifications arrive through the observers set up in awakeFromNib, which needs the widgets made
 * by loadView. The first accepted user position rebuilds the list with distances, and the status
 * bar is shared by the location and geocoding messages.
 */
#include "Mac/Map/MacMapViewController.h"

#include "Classes/EmailHandoff.h"
#include "Classes/QDAlertDisplayMac.h"
#include "Classes/Sync/ContactsSyncController.h"
#include "Mac/Contacts/ContactDataCellView.h"
#include "Mac/Journal/SelectItemPickerViewController.h"
#include "SharedAppGlobals.h"
#include "Mac/Shell/KeyRouting.h"
#include "Mac/Shell/PlainTextLabel.h"
#include "Mac/Shell/ThemeIcons.h"

#include "QuendelKit/Entities/FormFields.h"
#include "QuendelKit/Entities/FormFieldsList.h"
#include "QuendelKit/Entities/Location.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/PersonAddress.h"
#include "QuendelKit/Entities/PrivateGroups.h"
#include "QuendelKit/Entities/ToDo.h"
#include "QuendelKit/Entities/UserFields.h"

#include "platform/core/Dispatch.h"
#include "platform/maps/MapView.h"
#include "platform/maps/UserLocation.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/ui/Popover.h"
#include "platform/ui/PlainText.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QProgressBar>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QTemporaryFile>
#include <QToolButton>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

#include <functional>

using platform::core::Notification;
using platform::store::ManagedObject;

namespace {

// Own data roles start above Qt::UserRole so that they do not collide with the roles Qt gives a
// meaning. The first three are set on record rows, the last on group titles. RecordRole carries
// the record's address as a quintptr, so whoever reads it must cast it back to ManagedObject.
constexpr int RecordRole = Qt::UserRole + 1;
constexpr int AddressRole = Qt::UserRole + 2;
constexpr int DistanceRole = Qt::UserRole + 3;
constexpr int GroupKeyRole = Qt::UserRole + 4;

// A row: the name, the address under it and the distance on the right; a group: its title.
class MapSidebarDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Side of the square the picture is drawn in, in logical pixels. listPicture scales to twice
    // this value, so a change here carries over to the stored images as soon as the list is
    // rebuilt.
    static constexpr int PictureSide = 36;

    // An index without a parent is a group title and gets 22 pixels, a record row gets 50. The two
    // heights differ, so the tree must keep uniform row heights switched off.
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const bool group = !index.parent().isValid();
        return QSize(option.rect.width(), group ? 22 : 50);
    }

    // Titles go through the standard painting with a bold font; record rows get their background
    // from the style and their picture and texts by hand. A 50-pixel row leaves 42 after the
    // 4-pixel margins, so name and distance share the upper 21 and the address has the lower 21.
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        if (!index.parent().isValid()) {
            QStyleOptionViewItem header = option;
            initStyleOption(&header, index);
            header.font.setBold(true);
            // A title can still become the current row, so the selected look is taken off before
            // it is drawn.
            header.state &= ~QStyle::State_Selected;
            QStyledItemDelegate::paint(painter, header, index);
            return;
        }
        QStyleOptionViewItem base = option;
        initStyleOption(&base, index);
        base.text.clear();
        const QWidget *view = option.widget;
        QStyle *style = view ? view->style() : QApplication::style();
        // Paints just the row's panel, which includes the selection colour. The texts are drawn
        // below, since the standard item painting has no place for a second line or a right-hand
        // column.
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &base, painter, view);
        const bool selected = option.state & QStyle::State_Selected;
        const QPalette::ColorRole textRole = selected ? QPalette::HighlightedText : QPalette::Text;
        QRect r = option.rect.adjusted(8, 4, -8, -4);
        // The contact's picture (a place shows the default one) on the left, the texts beside it.
        const QImage picture = index.data(Qt::DecorationRole).value<QImage>();
        if (!picture.isNull()) {
            const QRect pictureRect(r.left(), option.rect.center().y() - PictureSide / 2, PictureSide, PictureSide);
            painter->save();
            painter->setRenderHint(QPainter::SmoothPixmapTransform);
            painter->drawImage(pictureRect, picture);
            painter->restore();
            // The texts start 8 pixels after the picture. In a row beginning at x = 0 the picture
            // covers 8 to 43, so the left edge moves to 52. A row without a picture keeps its
            // texts at 8.
            r.setLeft(pictureRect.right() + 1 + 8);
        }
        const QString distance = index.data(DistanceRole).toString();
        // The distance is measured first and the name gets what is left, so a long name is cut
        // with an ellipsis instead of running under the distance. An empty distance still reserves
        // the 8 pixels of spacing.
        const int distanceWidth = option.fontMetrics.horizontalAdvance(distance) + 8;
        painter->save();
        QFont bold = option.font;
        bold.setBold(true);
        painter->setFont(bold);
        painter->setPen(option.palette.color(QPalette::Active, textRole));
        const QRect nameRect(r.left(), r.top(), r.width() - distanceWidth, r.height() / 2);
        painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(bold).elidedText(index.data().toString(), Qt::ElideRight, nameRect.width()));
        painter->setFont(option.font);
        painter->drawText(QRect(r.right() - distanceWidth, r.top(), distanceWidth, r.height() / 2),
                          Qt::AlignRight | Qt::AlignVCenter, distance);
        painter->setPen(option.palette.color(QPalette::Active, selected ? textRole : QPalette::PlaceholderText));
        const QRect addressRect(r.left(), r.top() + r.height() / 2, r.width(), r.height() / 2);
        painter->drawText(addressRect, Qt::AlignLeft | Qt::AlignVCenter,
                          option.fontMetrics.elidedText(index.data(AddressRole).toString(), Qt::ElideRight,
                                                        addressRect.width()));
        painter->restore();
    }
};

// Gives the position kept in the record itself, which can differ from where the pin is drawn once
// addresses at one spot have been spread. A null record or one of another type gives a
// default-made coordinate.
GeoCoordinate storedPosition(const ManagedObject *record)
{
    if (const auto *address = dynamic_cast<const PersonAddress *>(record))
        return address->coordinate();
    if (const auto *place = dynamic_cast<const Location *>(record))
        return place->coordinate();
    return {};
}

// Here -1 stands for "no distance", the same value the list code stores when the user's position
// is unknown. reloadOutline shows nothing for a negative distance, and the sorting puts such rows
// ahead of measured ones.
double distanceOf(const ManagedObject *record)
{
    if (const auto *address = dynamic_cast<const PersonAddress *>(record))
        return address->distance();
    if (const auto *place = dynamic_cast<const Location *>(record))
        return place->distance();
    return -1;
}

} // namespace

MacMapViewController::MacMapViewController(ContextPtr context, QWidget *parent)
    : MainWindowManagerViewController(QStringLiteral("MacMapViewController"), context, parent), m_shared(context)
{
    setWindowTitle(QStringLiteral("Map View"));
}

MacMapViewController::~MacMapViewController()
{
    *m_alive = false;
    // The queue is left alone if another object has become its delegate in the meantime; otherwise
    // it would go on calling a controller that no longer exists.
    if (m_delegateOf && m_delegateOf->delegate() == this)
        m_delegateOf->setDelegate(nullptr);
    // The handlers call methods of this controller, so they are released while its members are
    // still there.
    m_observers.clear();
}

// Builds the widgets without reading any record; awakeFromNib fills them. The tree is a
// flat-looking list: no indentation, no arrows, and groups the user cannot fold.
void MacMapViewController::loadView()
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_model = new QStandardItemModel(this);
    m_outline = new QTreeView(this);
    m_outline->setObjectName(QStringLiteral("locationsListOutlineView"));
    m_outline->setAccessibleName(QStringLiteral("Map List"));
    m_outline->setModel(m_model);
    m_outline->setHeaderHidden(true);
    m_outline->setRootIsDecorated(false);
    m_outline->setItemsExpandable(false);
    m_outline->setIndentation(0);
    m_outline->setUniformRowHeights(false);
    m_outline->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // A view does not take ownership of its delegate, so the tree is given as the parent to have
    // it freed along with the view.
    m_outline->setItemDelegate(new MapSidebarDelegate(m_outline));
    auto *left = new QWidget(this);
    left->setFixedWidth(300);
    auto *leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->setSpacing(0);
    // Lets eventFilter see the keys before the tree does, so that Space and Left can mean
    // something else than the tree's own handling.
    m_outline->installEventFilter(this);
    connect(m_outline, &QTreeView::doubleClicked, this, [this] { selectedLocationItem(); });
    m_outline->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_outline, &QTreeView::customContextMenuRequested, this, [this](const QPoint &at) {
        // A click below the last row has no valid index and yields no menu, hence the test.
        if (QMenu *menu = contextMenuForRow(m_outline->indexAt(at)))
            menu->popup(m_outline->viewport()->mapToGlobal(at));
    });
    leftLayout->addWidget(m_outline, 1);
    // The map with its list goes out as an e-mail (the toolbar has no Add button in this section).
    auto *print = new QToolButton(left);
    print->setObjectName(QStringLiteral("printMapButton"));
    print->setAccessibleName(QStringLiteral("Print Map"));
    print->setToolTip(QStringLiteral("E-mail the map with its list"));
    print->setText(QStringLiteral("Print Map"));
    print->setIcon(ThemeIcons::icon(QStringLiteral("document-print")));
    print->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    print->setAutoRaise(true);
    connect(print, &QToolButton::clicked, this, [this] { printMapView(); });
    leftLayout->addWidget(print, 0, Qt::AlignLeft);
    layout->addWidget(left);

    auto *right = new QWidget(this);
    auto *rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->setSpacing(0);
    m_mapView = new platform::maps::MapView(right);
    m_mapView->setObjectName(QStringLiteral("mapView"));
    rightLayout->addWidget(m_mapView, 1);
    connect(m_mapView, &platform::maps::MapView::calloutInfoClicked, this,
            [this](const QString &key) { calloutInfo(key); });

    m_barView = new QWidget(right);
    m_barView->setObjectName(QStringLiteral("barView"));
    m_barView->setAutoFillBackground(true);
    QPalette barPalette = m_barView->palette();
    barPalette.setColor(QPalette::Window, Qt::white);
    m_barView->setPalette(barPalette);
    auto *barLayout = new QHBoxLayout(m_barView);
    barLayout->setContentsMargins(8, 2, 8, 2);
    m_barSpinner = new QProgressBar(m_barView);
    m_barSpinner->setAccessibleName(QStringLiteral("Activity"));
    m_barSpinner->setTextVisible(false);
    m_barSpinner->setFixedSize(60, 10);
    m_barSpinner->setRange(0, 1);
    m_barMessageLabel = new QLabel(m_barView);
    // Messages are shown letter for letter; without this a QLabel guesses the format and could
    // take a text with tags as rich text.
    m_barMessageLabel->setTextFormat(Qt::PlainText);
    // Read out by what it says; the description tells what it is about.
    m_barMessageLabel->setAccessibleDescription(QStringLiteral("Map Status"));
    barLayout->addWidget(m_barSpinner);
    barLayout->addWidget(m_barMessageLabel, 1);
    // The bar starts folded to height zero, which must agree with m_barShown being false:
    // showBottomBar and hideBottomBar return early when the flag already says what they want.
    m_barView->setFixedHeight(0);
    rightLayout->addWidget(m_barView);
    layout->addWidget(right, 1);
}

QString MacMapViewController::barMessage() const
{
    return m_barMessageLabel ? m_barMessageLabel->text() : QString();
}

// ---- Set-up ----

void MacMapViewController::attachToRequestQueue()
{
    // Follows whatever queue the m_requestQueue function hands out now. Called at set-up and again
    // after a restore; the same queue twice changes nothing, and a queue that is not a
    // CLGeocoderRequestQueue counts as none, which detaches the controller from the old one.
    if (!m_requestQueue)
        return;
    std::shared_ptr<CLGeocoderRequestQueue> queue = std::dynamic_pointer_cast<CLGeocoderRequestQueue>(m_requestQueue());
    if (queue == m_delegateOf)
        return;
    if (m_delegateOf && m_delegateOf->delegate() == this)
        m_delegateOf->setDelegate(nullptr);
    m_delegateOf = std::move(queue);
    if (m_delegateOf)
        m_delegateOf->setDelegate(this);
}

// One-time set-up: queue, observers, first fill, then the user's location. loadView must have run
// before, because the first fill with pins uses m_mapView without testing it.
void MacMapViewController::awakeFromNib()
{
    // A second run would register each observer again, and an inserted address would then get two
    // rows.
    if (m_setUp)
        return;
    m_setUp = true;
    // Geocoding counts as idle until the queue reports otherwise, so the first known position may
    // fold the bar away.
    m_geocodeStackAreEmptyMessage = true;

    attachToRequestQueue();

    const auto observe = [this](const QString &name, std::function<void(const Notification &)> handler) {
        QPointer<MacMapViewController> self(this);
        // The handlers change widgets and the model, so they run on the main thread only. A
        // notification posted there is handled at once; one from another thread is copied and
        // queued. The QPointer is tested on the main thread right before the handler runs, since
        // the controller may be gone by the time a queued one gets its turn.
        m_observers.emplace_back(name, nullptr, [self, handler](const Notification &n) {
            if (platform::core::isMainThread()) {
                if (self)
                    handler(n);
                return;
            }
            platform::core::dispatchAsyncMain([self, handler, n] {
                if (self)
                    handler(n);
            });
        });
    };
    observe(CLGeocoderRequestQueue::PersonAddressDidSaveNotification,
            [this](const Notification &n) { personAddressUpdated(n); });
    observe(QStringLiteral("PersonAddressCloudUpdateNotification"), [this](const Notification &n) {
        auto *address = static_cast<PersonAddress *>(const_cast<void *>(n.object));
        const QString key = n.userInfo.value(QStringLiteral("Key")).toString();
        if (!address)
            return;
        if (key == QLatin1String("insertedObjects"))
            addPersonAddressObjectToMap(address);
        else if (key == QLatin1String("deletedObjects"))
            deletePersonAddressObjectFromMap(address);
        else if (key == QLatin1String("updatedObjects"))
            updatePersonAddressObject(address);
    });
    observe(QStringLiteral("LocationDidSaveNotification"), [this](const Notification &n) { locationUpdated(n); });
    observe(QStringLiteral("UpdatedPinColorUserField"), [this](const Notification &n) {
        // The new default colour has to reach m_shared before the pins are rebuilt on the next
        // step, because m_shared makes the annotations.
        if (n.userInfo.contains(QStringLiteral("DefaultPinColorChange")))
            m_shared.setDefaultTintColor(m_shared.getDefaultPinColor());
        loadAllAnnotationsOnMap();
        // A contact whose own colour was removed shows the standard green pin, whatever the default colour is.
        const auto *value = static_cast<const UserFields *>(n.object);
        // This has to follow the reload above, which replaces the annotations and with them a
        // colour set earlier.
        if (value && n.userInfo.value(QStringLiteral("Key")).toString() == QLatin1String("deletedObjects")) {
            if (Person *person = value->person())
                for (PersonAddress *address : person->addresses())
                    m_mapView->setAnnotationColor(MapViewShared::annotationKey(address), MapViewShared::greenPinColor());
        }
    });
    observe(GroupChangeNotification, [this](const Notification &n) { groupChangedNotification(n); });
    observe(NotificationContactsLinkAndImageLoadFinished, [this](const Notification &) { refreshListPictures(); });
    observe(PersonDisplayNameChangedNotification, [this](const Notification &n) {
        const auto *person = static_cast<const Person *>(n.object);
        for (PersonAddress *address : arrangedAddresses()) {
            if (address->person() == person)
                updatePersonAddressObject(address);
        }
    });

    SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(QStringLiteral("MainWindowLoad"),
                                                           {{QStringLiteral("Page"), QStringLiteral("MacMap")}});
    // The first fill comes before the location provider is made, so the list and pins appear
    // without waiting for a position. Distances are added when userLocationUpdated rebuilds the
    // list.
    setupSidebarDictionaryWithLoadMapPins(true);

    // The user's location.
    m_locationManager = platform::maps::UserLocationProvider::make();
    connect(m_locationManager.get(), &platform::maps::UserLocationProvider::locationUpdated, this,
            &MacMapViewController::userLocationUpdated);
    connect(m_locationManager.get(), &platform::maps::UserLocationProvider::failed, this,
            &MacMapViewController::userLocationFailed);
    connect(m_locationManager.get(), &platform::maps::UserLocationProvider::authorizationChanged, this,
            &MacMapViewController::authorizationChanged);
    if (m_locationManager->authorizationStatus() == platform::maps::UserLocationProvider::Authorized) {
        // The text is kept in m_locationMessage as well as shown, because geocoding may write over
        // the bar and geocoderReceivedResponseWithStackStatus then puts this text back.
        m_locationMessage = QStringLiteral("Determining Location");
        m_locationSpinning = true;
        setBar(m_locationMessage, true);
        showBottomBar();
    } else {
        hideBottomBar();
    }
    // Started after the signals are connected, so that an answer given straight away is not lost.
    m_locationManager->startUpdatingLocation();
    updateFiller();
}

// The hint is meant for a list with nothing to show at all. A list emptied by a group or a search
// does not bring it up, and a filler already on screen is not made twice.
void MacMapViewController::updateFiller()
{
    if (m_filler || !m_mapView || m_groupMembers || !m_searchText.isEmpty() || !pinRecords().isEmpty())
        return;
    m_filler = new PlainTextLabel(FillerText, this);
    m_filler->setObjectName(QStringLiteral("fillerText"));
    m_filler->setAlignment(Qt::AlignCenter);
    m_filler->setWordWrap(true);
    // Over the list, beside the map.
    addTextFieldForFillerText(m_filler, this, this, m_mapView->parentWidget());
}

void MacMapViewController::removeFillerIfShown()
{
    if (!m_filler)
        return;
    // Hidden at once because deleteLater waits for the event loop. Clearing the pointer is what
    // tells updateFiller and later calls here that no filler is shown.
    m_filler->hide();
    m_filler->deleteLater();
    m_filler = nullptr;
    setShowingFillerText(false);
}

// ---- Records ----

QList<PersonAddress *> MacMapViewController::arrangedAddresses() const
{
    // Gives the addresses for the list, those passing search and group. An address without a
    // contact is left out, as the row takes its name from the contact. With no context the result
    // is empty, which prepareForDBRestore uses to clear the list.
    QList<PersonAddress *> result;
    const ContextPtr context = managedObjectContext();
    if (!context)
        return result;
    for (ManagedObject *object : context->executeFetchRequest(platform::store::FetchRequest(PersonAddress::EntityName))) {
        auto *address = dynamic_cast<PersonAddress *>(object);
        if (address && address->person() && passesFilters(address))
            result << address;
    }
    return result;
}

QList<Location *> MacMapViewController::arrangedLocations() const
{
    QList<Location *> result;
    const ContextPtr context = managedObjectContext();
    if (!context)
        return result;
    for (ManagedObject *object : context->executeFetchRequest(platform::store::FetchRequest(Location::EntityName))) {
        auto *place = dynamic_cast<Location *>(object);
        if (place && passesFilters(place))
            result << place;
    }
    return result;
}

// Tests the group and not the search; pins go by this, rows by passesFilters. Without a group any
// record passes. A group with no members is a different case: m_groupMembers then holds an empty
// set and the membership tests decide.
bool MacMapViewController::passesGroup(ManagedObject *record) const
{
    if (!m_groupMembers)
        return true;
    if (auto *address = dynamic_cast<PersonAddress *>(record))
        return MapViewShared::personAddressInGroup(address, *m_groupMembers);
    if (auto *place = dynamic_cast<Location *>(record))
        return MapViewShared::locationInGroup(place, *m_groupMembers);
    return false;
}

QList<ManagedObject *> MacMapViewController::pinRecords() const
{
    // Collects the records that may have a pin, regardless of the search text. Typing a search
    // therefore shortens the list while the pins stay where they are.
    QList<ManagedObject *> records;
    const ContextPtr context = managedObjectContext();
    if (!context)
        return records;
    // Places first, then addresses, as the list files them.
    for (ManagedObject *object : context->executeFetchRequest(platform::store::FetchRequest(Location::EntityName))) {
        if (dynamic_cast<Location *>(object) && passesGroup(object))
            records << object;
    }
    for (ManagedObject *object : context->executeFetchRequest(platform::store::FetchRequest(PersonAddress::EntityName))) {
        auto *address = dynamic_cast<PersonAddress *>(object);
        if (address && address->person() && passesGroup(object))
            records << object;
    }
    return records;
}

// The test for a row in the list: the search text first, then the group if one is set. A record
// that is neither an address nor a place has no row.
bool MacMapViewController::passesFilters(ManagedObject *record) const
{
    if (auto *address = dynamic_cast<PersonAddress *>(record)) {
        if (!MapViewShared::personAddressMatchesSearch(address, m_searchText))
            return false;
        return !m_groupMembers || MapViewShared::personAddressInGroup(address, *m_groupMembers);
    }
    if (auto *place = dynamic_cast<Location *>(record)) {
        if (!MapViewShared::locationMatchesSearch(place, m_searchText))
            return false;
        return !m_groupMembers || MapViewShared::locationInGroup(place, *m_groupMembers);
    }
    return false;
}

// Rebuilds the whole list from the store: fetch, sort into buckets, order the groups, fill the
// tree. With loadPins the map is refilled too; without it the pins stay, which is what a search
// wants, and an address waiting in m_addressSelectedFromInfo is selected and shown instead.
void MacMapViewController::setupSidebarDictionaryWithLoadMapPins(bool loadPins)
{
    // Has to be read before reloadOutline, which empties the model and the selection with it. The
    // pointer is just compared with the new rows, so a record that is no longer listed leaves
    // nothing selected.
    ManagedObject *remembered = m_loadedMapFirstTime ? selectedRecord() : nullptr;
    LocationsListSetup::Buckets buckets;
    const QList<Location *> places = arrangedLocations();
    const QList<PersonAddress *> addresses = arrangedAddresses();
    if (m_current) {
        m_listSetup.loadLocationsFetchedObjects(places, *m_current, buckets);
        m_listSetup.loadPersonAddressFetchedObjects(addresses, *m_current, buckets);
    } else {
        // Without the user's location nothing has a distance yet.
        for (Location *place : places) {
            // Overwrites a distance left in the record from an earlier position, which would
            // otherwise be used for sorting.
            place->setDistance(-1);
            buckets[m_listSetup.bucketForLocation(place)] << place;
        }
        for (PersonAddress *address : addresses) {
            address->setDistance(-1);
            buckets[m_listSetup.bucketForPersonAddress(address)] << address;
        }
    }
    m_groups.clear();
    for (auto it = buckets.begin(); it != buckets.end(); ++it) {
        Group group{it.key(), it.value()};
        // Nearest first within a group. The stable sort leaves equal distances in the order of the
        // bucket: 300, 120, 300 becomes 120 followed by the two 300s in their former order.
        if (m_current)
            std::stable_sort(group.rows.begin(), group.rows.end(),
                             [](ManagedObject *a, ManagedObject *b) { return distanceOf(a) < distanceOf(b); });
        m_groups << group;
    }
    // Group keys are numbers kept as text, so they are compared as numbers. As text, "1000" would
    // come before "900". A key that is not a number counts as 0.
    std::sort(m_groups.begin(), m_groups.end(),
              [](const Group &a, const Group &b) { return a.key.toLongLong() < b.key.toLongLong(); });

    reloadOutline();
    if (remembered)
        selectRecordInList(remembered);
    if (loadPins) {
        // The user's dot is switched on once, at the first fill with pins; later fills just
        // replace the annotations.
        if (!m_loadedArrayController) {
            m_loadedArrayController = true;
            m_mapView->setShowsUserLocation(true);
        }
        loadAllAnnotationsOnMap();
    } else if (m_addressSelectedFromInfo) {
        // The waiting address is taken out before it is used, so a later rebuild does not jump to
        // it again. The list has been filled by now, which the selection depends on.
        PersonAddress *address = std::exchange(m_addressSelectedFromInfo, nullptr);
        selectRecordInList(address);
        selectedLocationItem();
    }
}

namespace {

// Kept small: the row draws it at 36 points, twice that on sharp screens.
QImage listPicture(Person *person)
{
    return ContactDataCellView::pictureForPerson(person).scaled(2 * MapSidebarDelegate::PictureSide,
                                                                2 * MapSidebarDelegate::PictureSide,
                                                                Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

} // namespace

// Renews only the pictures of address rows, in place, so the selection and scroll position
// survive. Rows of places are passed over, as they have no contact whose picture could have
// changed.
void MacMapViewController::refreshListPictures()
{
    if (!m_model)
        return;
    for (int g = 0; g < m_model->rowCount(); ++g) {
        QStandardItem *header = m_model->item(g);
        for (int r = 0; header && r < header->rowCount(); ++r) {
            QStandardItem *row = header->child(r);
            auto *record = reinterpret_cast<ManagedObject *>(row->data(RecordRole).value<quintptr>());
            if (auto *address = dynamic_cast<PersonAddress *>(record))
                row->setData(listPicture(address->person()), Qt::DecorationRole);
        }
    }
}

void MacMapViewController::showEvent(QShowEvent *event)
{
    MainWindowManagerViewController::showEvent(event);
    // Contact pictures may have changed while the view was hidden. Before loadView has run there
    // is no model and the call does nothing.
    refreshListPictures();
}

// Turns m_groups into tree rows from scratch. The selection is lost on the way;
// setupSidebarDictionaryWithLoadMapPins restores it afterwards, while the calls for single records
// do not.
void MacMapViewController::reloadOutline()
{
    if (!m_model)
        return;
    m_model->clear();
    const HeaderValueTransformer &titles = m_listSetup.transform();
    const DistanceLabelTransformer &distances = m_listSetup.distanceTransform();
    for (const Group &group : m_groups) {
        auto *header = new QStandardItem(titles.transformedValue(group.key));
        header->setData(group.key, GroupKeyRole);
        // Titles are enabled but not selectable, so a click on one does not select it as a record.
        header->setFlags(Qt::ItemIsEnabled);
        for (ManagedObject *record : group.rows) {
            QString name;
            QString address;
            Person *person = nullptr;
            if (auto *a = dynamic_cast<PersonAddress *>(record)) {
                person = a->person();
                name = person ? person->displayName() : QString();
                address = a->addressStringWithoutCountry();
            } else if (auto *p = dynamic_cast<Location *>(record)) {
                name = p->locationName();
                address = p->locationAddress();
                // The row has a single line for the address, so line breaks become spaces: "Main
                // Street 1" above "Springfield" reads "Main Street 1 Springfield".
                address.replace(QLatin1Char('\n'), QLatin1Char(' '));
            }
            auto *row = new QStandardItem(name);
            // The row holds a bare pointer and keeps nothing alive. Records must leave the list
            // before their context goes away, since other methods cast this value back and use the
            // object.
            row->setData(QVariant::fromValue(reinterpret_cast<quintptr>(record)), RecordRole);
            row->setData(address, AddressRole);
            row->setData(listPicture(person), Qt::DecorationRole);
            const double d = distanceOf(record);
            // Both tests are needed: the user's position must be known and the record must have a
            // distance. A record without a position shows an empty text, not "-1" in some unit.
            row->setData(m_current && d >= 0 ? distances.transformedValue(d) : QString(), DistanceRole);
            row->setToolTip(platform::ui::PlainText::toolTip(address));
            row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            header->appendRow(row);
        }
        m_model->appendRow(header);
    }
    // Freshly added groups start folded, and the user cannot open them because setItemsExpandable
    // is off, so their rows would stay out of sight without this.
    m_outline->expandAll();
}

// Replaces the pins as a whole with those of pinRecords. Pins of records that have left the store
// or the group go with the removal, as nothing else compares the old pins with the new records.
void MacMapViewController::loadAllAnnotationsOnMap()
{
    if (!m_mapView)
        return;
    const QList<ManagedObject *> records = pinRecords();
    // Held in a local variable so that the queue stays alive while loadAllAnnotations works with
    // the bare pointer.
    const std::shared_ptr<GeocoderRequestQueue> queue = m_requestQueue ? m_requestQueue() : nullptr;
    m_mapView->removeAllAnnotations();
    m_mapView->addAnnotations(m_shared.loadAllAnnotations(records, queue.get()));
}

// Puts one record on the map without reloading the rest. A record without a valid coordinate gets
// no pin.
void MacMapViewController::addRecordPin(ManagedObject *record)
{
    bool valid = false;
    if (auto *address = dynamic_cast<PersonAddress *>(record))
        valid = address->isValidCoordinate();
    else if (auto *place = dynamic_cast<Location *>(record))
        valid = place->isValidCoordinate();
    if (!valid || !m_mapView)
        return;
    // Spread over the addresses on the map, so a new pin at a taken spot does not hide the other.
    QList<ManagedObject *> all;
    for (ManagedObject *pinned : pinRecords()) {
        if (dynamic_cast<PersonAddress *>(pinned))
            all << pinned;
    }
    // A place is not among the addresses gathered above, and a new address might not be either;
    // the record has to be in the list to get a spread position of its own.
    if (!all.contains(record))
        all << record;
    const QHash<const ManagedObject *, GeoCoordinate> spread = MapViewShared::spreadPositions(all);
    for (auto it = spread.begin(); it != spread.end(); ++it) {
        const QString key = MapViewShared::annotationKey(it.key());
        // A new address can shift its neighbours at the same spot, so their annotations are made
        // again with the new positions. Those without a pin at present are left without one.
        if (it.key() != record && m_mapView->hasAnnotation(key))
            m_mapView->addAnnotation(m_shared.annotationFor(it.key(), it.value()));
    }
    // If the spreading gave no position for the record, its stored one is used.
    m_mapView->addAnnotation(m_shared.annotationFor(record, spread.value(record, storedPosition(record))));
}

// Adds an address or, despite the name, a place: it sets the distance, picks the group, sets the
// pin and inserts the row. It does not look for an existing row, so a record already listed has to
// be taken out first, as updatePersonAddressObject does.
void MacMapViewController::addPersonAddressObjectToMap(ManagedObject *record)
{
    if (!record || !passesGroup(record))
        return;
    QString key;
    if (auto *address = dynamic_cast<PersonAddress *>(record)) {
        if (m_current)
            address->calculateDistanceForAddressWithLocation(*m_current, m_listSetup.usesMetric());
        else
            address->setDistance(-1);
        key = m_listSetup.bucketForPersonAddress(address);
    } else if (auto *place = dynamic_cast<Location *>(record)) {
        // A place counts as having no position when both values lie below the threshold. One value
        // is enough to count: a place on the equator still gets a distance if its longitude
        // reaches the threshold.
        if (m_current && (std::fabs(place->latitude()) >= Location::NoPositionThreshold ||
                          std::fabs(place->longitude()) >= Location::NoPositionThreshold))
            place->calculateDistanceForAddressWithLocation(*m_current, false);
        else
            place->setDistance(-1);
        key = m_listSetup.bucketForLocation(place);
    } else {
        return;
    }
    addRecordPin(record);
    // A record the search leaves out keeps its pin but gets no row.
    if (!passesFilters(record))
        return;
    removeFillerIfShown();
    auto group = std::find_if(m_groups.begin(), m_groups.end(), [&](const Group &g) { return g.key == key; });
    if (group != m_groups.end()) {
        const double d = distanceOf(record);
        // Finds the spot that keeps the group sorted by distance, which requires the rows to be
        // sorted already. With 1, 3, 3, 7 a new 3 goes in front of the first 3. Without a user
        // position the distances are -1 and the new row comes first.
        const auto at = std::lower_bound(group->rows.begin(), group->rows.end(), d,
                                         [](ManagedObject *row, double value) { return distanceOf(row) < value; });
        group->rows.insert(at, record);
    } else {
        m_groups << Group{key, {record}};
        // The new group was appended at the end, so the groups are put back in numeric order, by
        // the same rule as in the full build.
        std::sort(m_groups.begin(), m_groups.end(),
                  [](const Group &a, const Group &b) { return a.key.toLongLong() < b.key.toLongLong(); });
    }
    reloadOutline();
}

// Takes the pin and the row away. The pin goes first and without a condition, because the search
// for a row may find nothing.
void MacMapViewController::deletePersonAddressObjectFromMap(ManagedObject *record)
{
    // A record the search keeps out of the list still has its pin.
    if (m_mapView)
        m_mapView->removeAnnotation(MapViewShared::annotationKey(record));
    for (Group &group : m_groups) {
        if (group.rows.removeOne(record)) {
            // The emptied group stays until the list is built again.
            reloadOutline();
            return;
        }
    }
}

// Takes the record out and adds it anew instead of changing the row, since an edit can alter its
// distance, its group, its name or whether it passes the filters at all.
void MacMapViewController::updatePersonAddressObject(ManagedObject *record)
{
    if (m_mapView)
        m_mapView->removeAnnotation(MapViewShared::annotationKey(record));
    for (int i = 0; i < m_groups.size();) {
        const bool found = m_groups[i].rows.removeOne(record);
        // Empty groups are dropped, both the one just emptied and those left by an earlier
        // deletion that the loop meets on its way. The index moves on only if nothing was removed:
        // when group 0 goes, the former group 1 is the new 0 and is looked at next.
        if (m_groups[i].rows.isEmpty())
            m_groups.removeAt(i);
        else
            ++i;
        if (found)
            break;
    }
    addPersonAddressObjectToMap(record);
    // The add returns early for a record that fails the group or the search, before it refills the
    // tree, so the row removed above would still show without this call.
    reloadOutline();
}

void MacMapViewController::personAddressUpdated(const Notification &notification)
{
    auto *posted = static_cast<PersonAddress *>(const_cast<void *>(notification.object));
    const ContextPtr context = managedObjectContext();
    if (!posted || !context)
        return;
    PersonAddress *address = posted;
    // The address may come from another context. The list and pins work with the objects of this
    // context, so its counterpart is looked up by ID; if there is none, the notification is
    // ignored.
    if (posted->managedObjectContext() != context.get())
        address = dynamic_cast<PersonAddress *>(context->existingObjectWithID(posted->objectID()));
    if (!address)
        return;
    const QString key = notification.userInfo.value(QStringLiteral("Key")).toString();
    if (key == QLatin1String("insertedObjects"))
        addPersonAddressObjectToMap(address);
    else if (key == QLatin1String("deletedObjects"))
        deletePersonAddressObjectFromMap(address);
    else if (key == QLatin1String("updatedObjects") && address->temporaryState() != 4)
        updatePersonAddressObject(address);
}

void MacMapViewController::locationUpdated(const Notification &notification)
{
    auto *posted = static_cast<Location *>(const_cast<void *>(notification.object));
    const ContextPtr context = managedObjectContext();
    if (!posted || !context)
        return;
    Location *place = posted;
    // As for addresses, a place from another context is exchanged for the one in this context,
    // because rows are found by comparing pointers.
    if (posted->managedObjectContext() != context.get())
        place = dynamic_cast<Location *>(context->existingObjectWithID(posted->objectID()));
    if (!place)
        return;
    const QString key = notification.userInfo.value(QStringLiteral("Key")).toString();
    if (key == QLatin1String("insertedObjects"))
        addPersonAddressObjectToMap(place);
    else if (key == QLatin1String("deletedObjects"))
        deletePersonAddressObjectFromMap(place);
    else if (key == QLatin1String("updatedObjects"))
        updatePersonAddressObject(place);
}

// ---- Selection ----

ManagedObject *MacMapViewController::recordForKey(const QString &key) const
{
    // Searches the rows, not the pins. A pin whose record the search has left out of the list
    // gives null, so its callout opens no menu and the printed text does not mention it.
    for (const Group &group : m_groups) {
        for (ManagedObject *record : group.rows) {
            if (MapViewShared::annotationKey(record) == key)
                return record;
        }
    }
    return nullptr;
}

ManagedObject *MacMapViewController::selectedRecord() const
{
    if (!m_outline)
        return nullptr;
    const QModelIndex index = m_outline->currentIndex();
    // A group title can be the current row too; it has no parent and stands for no record.
    if (!index.isValid() || !index.parent().isValid())
        return nullptr;
    return reinterpret_cast<ManagedObject *>(index.data(RecordRole).value<quintptr>());
}

// Compares pointers, so the record has to be the object of this context. If it is not in the list,
// the selection stays as it was.
void MacMapViewController::selectRecordInList(ManagedObject *record)
{
    if (!m_model || !record)
        return;
    for (int g = 0; g < m_model->rowCount(); ++g) {
        QStandardItem *group = m_model->item(g);
        for (int r = 0; r < group->rowCount(); ++r) {
            if (reinterpret_cast<ManagedObject *>(group->child(r)->data(RecordRole).value<quintptr>()) == record) {
                m_outline->setCurrentIndex(group->child(r)->index());
                m_outline->scrollTo(group->child(r)->index());
                return;
            }
        }
    }
}

void MacMapViewController::selectPersonAddressInList(PersonAddress *address)
{
    // The contact page may hand over its own copy of the address: the list holds the one of this context.
    const ContextPtr context = managedObjectContext();
    if (address && context && address->managedObjectContext() != context.get())
        address = dynamic_cast<PersonAddress *>(context->existingObjectWithID(address->objectID()));
    if (!address)
        return;
    // Until the first load is done, a rebuild with distances is still to come and would replace
    // the rows. The address is kept, and the rebuild started by userLocationUpdated selects it.
    if (!m_loadedMapFirstTime) {
        m_addressSelectedFromInfo = address;
        return;
    }
    selectRecordInList(address);
    selectedLocationItem();
}

// Moves the map to the selected row and opens its pin. An address has to have geocodeStatus 1 and
// a valid coordinate, otherwise the map stays where it is; a place is shown without such a test.
void MacMapViewController::selectedLocationItem()
{
    ManagedObject *record = selectedRecord();
    if (!record || !m_mapView)
        return;
    if (auto *address = dynamic_cast<PersonAddress *>(record)) {
        if (address->geocodeStatus() != 1 || !address->isValidCoordinate())
            return;
    }
    const platform::maps::MapRegion present = m_mapView->region();
    platform::maps::MapRegion region{{}, 0.15, 0.15};
    // Keeps the user's zoom if it is already fairly close and zooms in otherwise: a map spanning 2
    // degrees of longitude stays at 2, one spanning 40 goes to 0.15.
    if (present.longitudeDelta < 5)
        region = present;
    const GeoCoordinate c = storedPosition(record);
    region.center = {c.latitude, c.longitude};
    m_mapView->selectAnnotation(MapViewShared::annotationKey(record), true);
    m_mapView->setRegion(region, true);
}

bool MacMapViewController::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_outline && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        // On the Mac, Qt marks arrow keys with the keypad modifier. Without masking it out, a
        // plain Left would not be seen as unmodified.
        const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
        if (modifiers == Qt::NoModifier && key->key() == Qt::Key_Space) {
            // As a double-click does: the row's place in the middle of the map.
            selectedLocationItem();
            // Returning true keeps the key from the tree. Left is swallowed just when there is an
            // application delegate to take it; otherwise the tree handles it as usual.
            return true;
        }
        if (modifiers == Qt::NoModifier && key->key() == Qt::Key_Left) {
            if (KeyRoutingDelegate *app = KeyRoutingDelegate::applicationDelegate()) {
                app->leftKeyTomakeSidebarFirstResponder();
                return true;
            }
        }
    }
    return MainWindowManagerViewController::eventFilter(watched, event);
}

void MacMapViewController::keyPressEvent(QKeyEvent *event)
{
    // Covers Space when the focus is elsewhere in this view and the key was not used there; the
    // list's own key presses are caught earlier, in eventFilter.
    if (event->key() == Qt::Key_Space) {
        selectedLocationItem();
        return;
    }
    MainWindowManagerViewController::keyPressEvent(event);
}

// ---- Callout menu ----

void MacMapViewController::calloutInfo(const QString &key)
{
    QMenu *menu = calloutMenuForRecord(recordForKey(key));
    if (!menu)
        return;
    QWidget *button = m_mapView->calloutInfoButton();
    menu->popup(button->mapToGlobal(QPoint(0, button->height())));
}

// Builds a new menu for each request, with entries that depend on whether the record is a place or
// an address. The caller has to show it and must not keep it, as it deletes itself on closing.
QMenu *MacMapViewController::calloutMenuForRecord(ManagedObject *record)
{
    if (!record)
        return nullptr;
    SharedAppGlobals &globals = SharedAppGlobals::sharedAppGlobals();
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const GeoCoordinate c = storedPosition(record);
    const bool isPlace = dynamic_cast<Location *>(record) != nullptr;
    // The coordinates are captured by value, so this entry works without touching the record
    // again.
    const auto directions = [c, isPlace] {
        SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(
            isPlace ? QStringLiteral("MapViewPinSelectedLocation") : QStringLiteral("MapViewPinSelectedPerson"),
            {{QStringLiteral("Action"), QStringLiteral("ShowDrivingDirections")}});
        // Six decimals are about a tenth of a metre. The plain %1 form writes a decimal point in
        // any locale, so the comma stays free as the separator: 48.5 and 9.25 give
        // geo:48.500000,9.250000.
        const QUrl url(QStringLiteral("geo:%1,%2").arg(c.latitude, 0, 'f', 6).arg(c.longitude, 0, 'f', 6));
        if (!QDesktopServices::openUrl(url))
            QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(QStringLiteral("Error"),
                                                                 QStringLiteral("Maps not available"));
    };
    if (auto *place = dynamic_cast<Location *>(record)) {
        globals.logAnalyticsEvent(QStringLiteral("MapViewPinSelectedLocation"));
        // The place is looked up again when the item is chosen: the menu may outlive a restore.
        const auto placeId = place->objectID();
        const auto placeNow = [this, placeId]() -> Location * {
            const ContextPtr context = managedObjectContext();
            return context ? dynamic_cast<Location *>(context->existingObjectWithID(placeId)) : nullptr;
        };
        // The entry appears only if the place has logs. If no function was set to show them, it is
        // there but greyed out.
        if (!place->logFromLocation().isEmpty()) {
            menu->addAction(QStringLiteral("View Logs"), this, [this, placeNow] {
                if (Location *now = placeNow(); now && m_showLogsAtLocation)
                    m_showLogsAtLocation(now);
            })->setEnabled(bool(m_showLogsAtLocation));
        }
        const QList<ToDo *> todos = place->todoFromLocation();
        // One to-do with status 0 is enough: statuses 1, 1, 0 bring the entry up, while 1, 1 or an
        // empty list do not.
        if (std::any_of(todos.begin(), todos.end(), [](const ToDo *t) { return t->todoStatus() == 0; })) {
            menu->addAction(QStringLiteral("View ToDos"), this, [this, placeNow] {
                if (Location *now = placeNow(); now && m_showTodosAtLocation)
                    m_showTodosAtLocation(now);
            })->setEnabled(bool(m_showTodosAtLocation));
        }
        menu->addAction(QStringLiteral("Directions to Contact"), this, directions);
    } else if (auto *address = dynamic_cast<PersonAddress *>(record)) {
        globals.logAnalyticsEvent(QStringLiteral("MapViewPinSelectedPerson"));
        const ContextPtr context = managedObjectContext();
        Person *person = address->person();
        QAction *colours = menu->addAction(QStringLiteral("Change Pin Color"), this, [this, person] {
            showPinColorPicker(person);
        });
        colours->setEnabled(person && !FormFields::fetchFormFieldListForPinColorWithMOC(context.get()).isEmpty());
        menu->addAction(QStringLiteral("Directions to Contact"), this, directions);
        QAction *page = menu->addAction(QStringLiteral("Show Contact Page"), this, [this, person] {
            SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(
                QStringLiteral("MapViewPinSelectedPerson"), {{QStringLiteral("Action"), QStringLiteral("SelectContactPage")}});
            if (m_showContactPage && person)
                m_showContactPage(person);
        });
        page->setEnabled(bool(m_showContactPage));
    }
    return menu;
}

// Unlike the callout menu, this one belongs to the controller and is used again. On a group title
// the record is null: the menu still opens, but "Show on Map" does nothing and the contact page is
// greyed out.
QMenu *MacMapViewController::contextMenuForRow(const QModelIndex &index)
{
    if (!index.isValid())
        return nullptr;
    ManagedObject *record = index.parent().isValid()
                                ? reinterpret_cast<ManagedObject *>(index.data(RecordRole).value<quintptr>())
                                : nullptr;
    // One menu for the list, filled anew for each row: a second request while it shows refills it in place.
    if (!m_contextMenu) {
        m_contextMenu = new QMenu(this);
        m_contextMenu->setAccessibleName(QStringLiteral("Map List Options"));
    }
    QMenu *menu = m_contextMenu;
    // Clearing deletes the actions the menu owns, together with the records captured for the
    // previous row.
    menu->clear();
    menu->addAction(QStringLiteral("Show on Map"), this, [this, record] {
        if (!record)
            return;
        selectRecordInList(record);
        selectedLocationItem();
    });
    // Only an address has a contact whose page could open.
    auto *address = dynamic_cast<PersonAddress *>(record);
    QAction *page = menu->addAction(QStringLiteral("Show Contact Page"), this, [this, address] {
        if (address && address->person() && m_showContactPage)
            m_showContactPage(address->person());
    });
    page->setEnabled(address && address->person() && m_showContactPage);
    return menu;
}

namespace {

// Takes the choice of the pin-colour picker to the contact whose pin was selected; lives as long as the picker.
class PinColorChoice : public QObject, public SelectItemDelegate
{
public:
    PinColorChoice(QWidget *picker, std::function<void(quint64)> chosen) : QObject(picker), m_chosen(std::move(chosen)) {}
    void selectedItemFromList(quint64 index, qint64 tag) override
    {
        // The tag says which kind of choice is being reported; one with another tag is ignored.
        if (tag == SelectItemPickerViewController::PinColorTag)
            m_chosen(index);
    }

private:
    std::function<void(quint64)> m_chosen;
};

} // namespace

// Opens the colour picker at the callout's button with the contact's present colour marked. The
// choice comes back later through PinColorChoice, so the callback finds the contact and the
// colours again by itself.
void MacMapViewController::showPinColorPicker(Person *person)
{
    const ContextPtr context = managedObjectContext();
    if (!person || !context)
        return;
    const QList<FormFieldsList *> colours = FormFields::fetchFormFieldListForPinColorWithMOC(context.get());
    // The contact's own colour, else the field's default, else the first.
    qint64 current = -1;
    for (UserFields *value : person->userfields()) {
        if (value->formfield() && value->formfield()->formFieldName() == FormFields::PinColorFieldName && value->listvalue())
            current = colours.indexOf(value->listvalue());
        if (current >= 0)
            break;
    }
    // Reached when the contact has no colour of its own or has one that is missing from the list.
    // The default is compared by object ID, so it does not matter whether the two are the same
    // object in memory.
    if (current < 0) {
        FormFields *field = FormFields::getPinColorFieldWithMOC(context.get());
        FormFieldsList *fallback = field ? field->listdefault() : nullptr;
        for (qsizetype i = 0; fallback && i < colours.size() && current < 0; ++i)
            if (colours.at(i)->objectID() == fallback->objectID())
                current = i;
    }
    // With neither an own colour nor a default, current is still -1, which as an unsigned number
    // would be huge. The limit turns it into 0, the first colour.
    auto *picker = new SelectItemPickerViewController(colours, quint64(std::max<qint64>(current, 0)));
    QPointer<MacMapViewController> self(this);
    // The ID is captured, not the pointer, because the context may have been replaced while the
    // picker was open.
    const platform::store::ManagedObjectID personID = person->objectID();
    picker->setDelegate(new PinColorChoice(picker, [self, personID](quint64 index) {
        if (!self)
            return;
        if (self->contentPopover() && self->contentPopover()->isShown())
            self->contentPopover()->closePopover();
        const ContextPtr context = self->managedObjectContext();
        if (!context)
            return;
        const QList<FormFieldsList *> fresh = FormFields::fetchFormFieldListForPinColorWithMOC(context.get());
        auto *chosenFor = dynamic_cast<Person *>(context->existingObjectWithID(personID));
        // The colours are fetched again and may be fewer than the picker showed, so the index is
        // checked before use. With 5 colours, 4 is the last one accepted.
        if (chosenFor && index < quint64(fresh.size())) {
            SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(
                QStringLiteral("MapViewPinSelectedPerson"), {{QStringLiteral("Action"), QStringLiteral("ChangePinColor")}});
            // Stored and saved by the contact; the pins take the colour whatever the answer says.
            chosenFor->updateWithPinColorListItem(fresh.at(qsizetype(index)));
            self->loadAllAnnotationsOnMap();
        }
    }));
    if (contentPopover() && contentPopover()->isShown())
        contentPopover()->closePopover();
    platform::ui::Popover *popover = createPopoverWithViewController(picker);
    setContentPopover(popover);
    QWidget *button = m_mapView->calloutInfoButton();
    popover->showRelativeTo(button->rect(), button, platform::ui::Popover::Edge::Bottom);
}

// ---- Search, group, restore ----

void MacMapViewController::searchResultsWithString(const QString &text)
{
    // Stored even before the view is loaded; the first fill in awakeFromNib then uses it.
    m_searchText = text;
    if (isViewLoaded())
        setupSidebarDictionaryWithLoadMapPins(false);
}

void MacMapViewController::setGroupMembers(std::optional<QSet<const Person *>> members)
{
    // No value means no group, so everything shows; an empty set means a group without members.
    // The pins depend on the group, so they are reloaded along with the list, unlike after a
    // search.
    m_groupMembers = std::move(members);
    if (!isViewLoaded())
        return;
    if (m_mapView)
        m_mapView->removeAllAnnotations();
    setupSidebarDictionaryWithLoadMapPins(true);
}

void MacMapViewController::groupChangedNotification(const Notification &notification)
{
    const QVariantMap &info = notification.userInfo;
    // A notification without any details ends the group filter. One that has details but neither
    // of the two known keys leaves the present filter in place.
    if (info.isEmpty()) {
        setGroupMembers(std::nullopt);
        return;
    }
    QList<Person *> people;
    if (info.contains(QStringLiteral("GroupChangePrivate"))) {
        auto *group = dynamic_cast<PrivateGroups *>(info.value(QStringLiteral("GroupChangePrivate")).value<ManagedObject *>());
        if (group)
            people = group->members();
    } else if (info.contains(QStringLiteral("GroupChangePublic"))) {
        people = personsListForPublicGroup(info.value(QStringLiteral("GroupChangePublic")).toStringList());
    } else {
        return;
    }
    // If the private group cannot be read, people is empty and an empty set is applied, which is a
    // group without members and not the end of filtering.
    QSet<const Person *> members;
    for (const Person *person : people)
        members.insert(person);
    setGroupMembers(members);
}

// Lets go of the old store's records before it is replaced. The context is cleared before the
// rebuild, so the fetches return nothing and no row keeps a pointer to an old record.
void MacMapViewController::prepareForDBRestore(const Notification &)
{
    if (m_mapView)
        m_mapView->removeAllAnnotations();
    setSearchPredicate(std::nullopt);
    // Belongs to the old context, and the rebuild below would select it if it were still set.
    m_addressSelectedFromInfo = nullptr;
    setManagedObjectContext(nullptr);
    if (isViewLoaded())
        setupSidebarDictionaryWithLoadMapPins(false);
}

void MacMapViewController::databaseRestoredNotification(const Notification &notification)
{
    auto *context = static_cast<platform::store::ManagedObjectContext *>(const_cast<void *>(notification.object));
    // The notification carries a bare pointer; shared_from_this turns it into shared ownership.
    // Without a context in the notification the present one stays. This comes before the rebuild,
    // which fetches from it.
    if (context)
        setManagedObjectContext(context->shared_from_this());
    // The restore comes with a new geocoding queue; its status belongs in this bar too.
    attachToRequestQueue();
    if (isViewLoaded())
        setupSidebarDictionaryWithLoadMapPins(true);
}

// ---- Location and status bar ----

void MacMapViewController::authorizationChanged(int status)
{
    if (status == platform::maps::UserLocationProvider::Denied) {
        // No position will come, so the first load counts as done. Addresses chosen on a contact
        // page are then shown at once, and an idle geocoder may fold the bar away.
        m_loadedMapFirstTime = true;
    } else if (status == platform::maps::UserLocationProvider::Authorized) {
        m_locationMessage = QStringLiteral("Determining Location");
        m_locationSpinning = true;
        setBar(m_locationMessage, true);
        m_mapView->setShowsUserLocation(true);
        showBottomBar();
    }
}

// The bar stays open with the failure text. The text is also remembered, so that it can return
// after geocoding has used the bar.
void MacMapViewController::userLocationFailed()
{
    m_locationMessage = QStringLiteral("Unable to determine Current Location");
    m_locationSpinning = false;
    setBar(m_locationMessage, false);
    showBottomBar();
}

// Takes a new position. While the first load is pending, it also rebuilds the list to bring in the
// distances; later positions move the map, and the distances follow at the next rebuild.
void MacMapViewController::userLocationUpdated(double latitude, double longitude)
{
    const GeoCoordinate location{latitude, longitude};
    // The finite test is needed besides the range test, because a comparison with NaN is false and
    // would let it through. The limits 90 and 180 themselves are accepted.
    if (!std::isfinite(latitude) || !std::isfinite(longitude) || std::fabs(latitude) > 90 || std::fabs(longitude) > 180)
        return;
    // Small moves are ignored, measured from the last accepted position and not from the last
    // report. Two steps of 60 in one direction therefore count: the first is dropped, the second
    // stands at 120 and is taken.
    if (m_current && geodesicDistance(*m_current, location) <= 100)
        return;
    m_current = location;
    m_shared.setCurrent(location);
    m_locationMessage.clear();
    m_locationSpinning = false;
    if (m_mapView)
        m_mapView->setUserLocation({latitude, longitude});
    if (!m_loadedMapFirstTime) {
        m_loadedMapFirstTime = true;
        // Must be read before the rebuild, which clears the pointer.
        const bool waiting = m_addressSelectedFromInfo != nullptr;
        setupSidebarDictionaryWithLoadMapPins(false);
        // The bar stays open while addresses are still being looked up; the queue's report that it
        // is idle closes it then.
        if (m_geocodeStackAreEmptyMessage.load())
            hideBottomBar();
        // The rebuild has just moved the map to the waiting address; zooming to the user now would
        // take it away again.
        if (waiting)
            return;
    }
    zoomCurrentLocation();
}

void MacMapViewController::zoomCurrentLocation()
{
    // 0.15 degrees of latitude are about 17 kilometres.
    if (m_current && m_mapView)
        m_mapView->setRegion({{m_current->latitude, m_current->longitude}, 0.15, 0.15}, true);
}

void MacMapViewController::setBar(const QString &text, bool spinning)
{
    if (!m_barMessageLabel)
        return;
    m_barMessageLabel->setText(text);
    // A range of 0 to 0 makes a QProgressBar show endless activity; 0 to 1 makes it stand still.
    // The spinner is made just before the label in loadView, so the label test above covers both.
    m_barSpinner->setRange(0, spinning ? 0 : 1);
}

void MacMapViewController::showBottomBar()
{
    if (!m_barView || m_barShown)
        return;
    m_barShown = true;
    m_barView->setFixedHeight(BarHeight);
}

void MacMapViewController::hideBottomBar()
{
    if (!m_barView || !m_barShown)
        return;
    m_barShown = false;
    // The text is cleared so that an old message does not flash up when the bar opens next.
    setBar(QString(), false);
    m_barView->setFixedHeight(0);
}

void MacMapViewController::geocodeSendingRequest()
{
    // Queued to this object's thread, so the queue may report from another one. With this as the
    // context object, a call still pending when the controller is destroyed is dropped.
    QMetaObject::invokeMethod(
        this,
        [this] {
            showBottomBar();
            setBar(QStringLiteral("Processing Address Results"), true);
        },
        Qt::QueuedConnection);
}

void MacMapViewController::geocoderReceivedResponseWithStackStatus(bool idle)
{
    // Set right away and not in the queued part, so userLocationUpdated sees the newest state even
    // if the queued call has not run yet. It is read with load(), as it may be written from
    // another thread.
    m_geocodeStackAreEmptyMessage = idle;
    QMetaObject::invokeMethod(
        this,
        [this, idle] {
            if (!idle)
                return;
            if (m_loadedMapFirstTime) {
                hideBottomBar();
                return;
            }
            // The bar stays until the user's location is known, but no longer says addresses are being
            // looked up: it tells again what it knows of the location.
            if (m_barMessageLabel && m_barMessageLabel->text() == QLatin1String("Processing Address Results"))
                setBar(m_locationMessage, m_locationSpinning);
        },
        Qt::QueuedConnection);
}

// ---- Print ----

std::pair<QImage, QString> MacMapViewController::printableMap() const
{
    // The text covers the pins now in view that also have a row in the list, while the picture
    // shows the map as it stands. It needs the map widget, which printMapView tests before
    // calling.
    QList<ManagedObject *> visible;
    for (const platform::maps::MapAnnotation &pin : m_mapView->visibleAnnotations()) {
        if (ManagedObject *record = recordForKey(pin.key))
            visible << record;
    }
    const QString text = m_shared.printableText(m_shared.printEntries(visible), QDateTime::currentDateTimeUtc(), QLocale());
    return {m_mapView->snapshot(), text};
}

void MacMapViewController::printMapView()
{
    if (!m_mapView)
        return;
    const auto [image, text] = printableMap();
    // The picture travels as an attached file, which the mail program copies when it takes the message.
    QList<QUrl> attachments;
    if (!image.isNull()) {
        QTemporaryFile file(QDir::tempPath() + QStringLiteral("/Quendel Map XXXXXX.png"));
        // The file object ends with this block, and automatic removal would delete the picture
        // before the mail program has read it.
        file.setAutoRemove(false);
        if (file.open() && image.save(&file, "PNG")) {
            // Closed first, so that the picture is completely written before its path is handed
            // on.
            file.close();
            attachments << QUrl::fromLocalFile(file.fileName());
        } else {
            // With automatic removal off, a file that could not be written has to be deleted by
            // hand.
            file.remove();
        }
    }
    // An error is shown only if there is neither a picture nor a text; one of the two is enough to
    // go on with the e-mail.
    if (attachments.isEmpty() && text.isEmpty()) {
        QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(QStringLiteral("Error"),
                                                             QStringLiteral("The map could not be drawn for printing."));
        return;
    }
    EmailHandoff::sendEmail(MapPrintoutSubject, text, attachments, {}, true, true);
}
