/*
 * Draws a pannable, zoomable world map with pins, the user's position and a callout, and turns
 * mouse, wheel and key input into moves of that map. The view is held as a centre in Web Mercator
 * world units, where the world is 1 wide and 1 high, and a scale in pixels per world width; screen
 * positions are derived from those two. Code that moves the view sets them, calls clampCenter to
 * bring the centre back into range, then changed to reposition the callout button and repaint.
 * Pins sit in a list that fixes the drawing order, with an index from key to list position that
 * must match it. Painting on screen, snapshots and rendering to a foreign painter share paintMap.
 */
#include "platform/maps/MapView.h"

#include "platform/maps/WebMercator.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <QWheelEvent>

namespace platform::maps {

namespace {
constexpr int PinWidth = 14;
constexpr int PinHeight = 22;
// Limits for the scale, in pixels across the whole world: from 256 up to 256 * 2^20 = 268,435,456.
constexpr double MinWorldPixels = 256;
constexpr double MaxWorldPixels = 256.0 * (1 << 20);
const QColor Sea(0xc6, 0xdc, 0xec);
const QColor Land(0xf2, 0xef, 0xe6);
const QColor Border(0x9a, 0x9a, 0x9a);
const QColor ProvinceBorder(0xc8, 0xc0, 0xb8);
} // namespace

MapView::MapView(QWidget *parent) : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setMinimumSize(200, 150);
    setAccessibleName(QStringLiteral("Map"));
    // Qt does not erase the background before a paint with this attribute, so paintMap has to
    // cover the whole area itself, which its first fill does.
    setAttribute(Qt::WA_OpaquePaintEvent);

    // The callout is painted, but its button is a real child widget so that it gets clicks, focus
    // and a tooltip. It stays hidden until placeCallout puts it over a painted callout.
    m_infoButton = new QToolButton(this);
    m_infoButton->setText(QStringLiteral("i"));
    m_infoButton->setAccessibleName(QStringLiteral("Pin Options"));
    m_infoButton->setToolTip(QStringLiteral("Options for this pin"));
    m_infoButton->setAutoRaise(true);
    m_infoButton->hide();
    connect(m_infoButton, &QToolButton::clicked, this, [this] {
        if (!m_selected.isEmpty())
            emit calloutInfoClicked(m_selected);
    });

    m_zoomIn = new QToolButton(this);
    m_zoomIn->setText(QStringLiteral("+"));
    m_zoomIn->setAccessibleName(QStringLiteral("Zoom In"));
    m_zoomIn->setToolTip(QStringLiteral("Zoom In"));
    connect(m_zoomIn, &QToolButton::clicked, this, [this] { zoomBy(2.0); });
    m_zoomOut = new QToolButton(this);
    m_zoomOut->setText(QStringLiteral("\u2212"));
    m_zoomOut->setAccessibleName(QStringLiteral("Zoom Out"));
    m_zoomOut->setToolTip(QStringLiteral("Zoom Out"));
    connect(m_zoomOut, &QToolButton::clicked, this, [this] { zoomBy(0.5); });

    if (auto loaded = BaseMap::sharedIfLoaded()) {
        m_base = loaded;
    } else {
        // The view may be destroyed before the load ends, so the callback holds a guarded pointer
        // instead of this. The check on m_base keeps a map that setBaseMap installed in the
        // meantime.
        QPointer<MapView> self(this);
        BaseMap::loadSharedInBackground([self] {
            if (self && !self->m_base) {
                self->m_base = BaseMap::sharedIfLoaded();
                self->update();
            }
        });
    }
}

MapView::~MapView() = default;

// A null map is allowed: paintMap then draws the pins and the position on plain sea.
void MapView::setBaseMap(std::shared_ptr<const BaseMap> map)
{
    m_base = std::move(map);
    update();
}

// ---- Pins ----

void MapView::addAnnotation(const MapAnnotation &annotation)
{
    // Keys are unique. A known key replaces the pin in its slot, so its place in the drawing
    // order, the index and any selection of it stay valid.
    if (const auto found = m_index.constFind(annotation.key); found != m_index.constEnd()) {
        m_annotations[*found] = annotation;
    } else {
        m_index.insert(annotation.key, int(m_annotations.size()));
        m_annotations << annotation;
    }
    changed();
}

// Same rule as addAnnotation, but with one refresh for the whole batch. When the batch holds a key
// twice, the later entry wins.
void MapView::addAnnotations(const QList<MapAnnotation> &annotations)
{
    m_annotations.reserve(m_annotations.size() + annotations.size());
    for (const MapAnnotation &a : annotations) {
        if (const auto found = m_index.constFind(a.key); found != m_index.constEnd()) {
            m_annotations[*found] = a;
        } else {
            m_index.insert(a.key, int(m_annotations.size()));
            m_annotations << a;
        }
    }
    changed();
}

bool MapView::removeAnnotation(const QString &key)
{
    const auto found = m_index.constFind(key);
    if (found == m_index.constEnd())
        return false;
    // Removing from the middle shifts every later pin down by one, so the index is rebuilt: after
    // removing slot 1 of 4, the pins from slots 2 and 3 are at 1 and 2. The slot is read through
    // the iterator before the index is cleared, as clearing invalidates it.
    m_annotations.removeAt(*found);
    m_index.clear();
    for (int i = 0; i < m_annotations.size(); ++i)
        m_index.insert(m_annotations.at(i).key, i);
    // The selection goes with its pin, without an annotationDeselected signal.
    if (m_selected == key)
        m_selected.clear();
    changed();
    return true;
}

void MapView::removeAllAnnotations()
{
    m_annotations.clear();
    m_index.clear();
    m_selected.clear();
    changed();
}

void MapView::setAnnotationColor(const QString &key, const QColor &color)
{
    if (const auto found = m_index.constFind(key); found != m_index.constEnd()) {
        m_annotations[*found].color = color;
        // A colour does not move the callout, so a repaint is enough and placeCallout is not
        // needed.
        update();
    }
}

// A pin counts as visible when its coordinate, the tip of the drop, lies inside the widget; one
// whose head alone reaches into view is left out.
QList<MapAnnotation> MapView::visibleAnnotations() const
{
    QList<MapAnnotation> visible;
    for (const MapAnnotation &a : m_annotations) {
        if (visibleContains(a.coordinate))
            visible << a;
    }
    return visible;
}

// An unknown key leaves the current selection as it is. Moving from one pin to another emits only
// annotationSelected, and selecting the same pin again emits it again. The second argument is
// ignored.
void MapView::selectAnnotation(const QString &key, bool)
{
    if (!m_index.contains(key))
        return;
    m_selected = key;
    changed();
    emit annotationSelected(key);
}

void MapView::deselectAll()
{
    // Without a selection there is nothing to announce, so clicks on empty map do not emit
    // repeated signals.
    if (m_selected.isEmpty())
        return;
    m_selected.clear();
    changed();
    emit annotationDeselected();
}

// ---- Region ----

MapRegion MapView::region() const
{
    // At least one pixel is assumed, so a widget without a size still gives a region with some
    // extent.
    const double w = std::max(1, width());
    const double h = std::max(1, height());
    const Coordinate topLeft = WebMercator::unproject(m_center - QPointF(w / 2, h / 2) / m_scale);
    const Coordinate bottomRight = WebMercator::unproject(m_center + QPointF(w / 2, h / 2) / m_scale);
    MapRegion r;
    r.center = WebMercator::unproject(m_center);
    r.latitudeDelta = topLeft.latitude - bottomRight.latitude;
    // Longitude is linear in Mercator, so the span follows from the width: 800 pixels at a scale
    // of 3200 show a quarter of the world, 90 degrees. It exceeds 360 when the view is wider than
    // one world.
    r.longitudeDelta = w / m_scale * 360.0;
    return r;
}

// Picks the largest scale at which both spans fit, so one of them may show more than was asked.
// The result depends on the widget's size at the time of the call; a later resize does not fit the
// region again.
void MapView::setRegion(const MapRegion &region, bool)
{
    const double w = std::max(1, width());
    const double h = std::max(1, height());
    m_center = WebMercator::project(region.center);
    // Starts at the closest zoom, and each positive span can only lower it. For example, 90
    // degrees of longitude in 800 pixels allow 800 / 0.25 = 3200. A span of zero sets no limit, so
    // two zeros give the closest zoom.
    double scale = MaxWorldPixels;
    if (region.longitudeDelta > 0)
        scale = std::min(scale, w / (region.longitudeDelta / 360.0));
    if (region.latitudeDelta > 0) {
        // Mercator stretches latitudes towards the poles, so both edges are projected instead of
        // scaling the degrees. World y grows southwards, which makes bottom the larger value.
        const double top = WebMercator::project({region.center.latitude + region.latitudeDelta / 2, 0}).y();
        const double bottom = WebMercator::project({region.center.latitude - region.latitudeDelta / 2, 0}).y();
        if (bottom - top > 0)
            scale = std::min(scale, h / (bottom - top));
    }
    m_scale = std::clamp(scale, MinWorldPixels, MaxWorldPixels);
    // Has to follow the new scale, since the allowed range of the centre depends on it.
    clampCenter();
    changed();
    emit regionChanged();
}

void MapView::setCenter(const Coordinate &center, bool)
{
    m_center = WebMercator::project(center);
    clampCenter();
    changed();
    emit regionChanged();
}

void MapView::setWorldPixels(double pixels)
{
    m_scale = std::clamp(pixels, MinWorldPixels, MaxWorldPixels);
    clampCenter();
    changed();
    emit regionChanged();
}

void MapView::zoomBy(double factor)
{
    setWorldPixels(m_scale * factor);
}

// Keeps the view from running past the top or bottom of the world, and the centre's x in 0 to 1.
// Call it after each change of centre, scale or height.
void MapView::clampCenter()
{
    // Half the view's height in world units. A 600 pixel view at a scale of 1200 gives 0.25, so
    // the centre's y may run from 0.25 to 0.75. When the whole height fits, the range would be
    // empty, and the world is centred instead.
    const double halfH = height() / 2.0 / m_scale;
    if (halfH * 2 >= 1.0)
        m_center.setY(0.5);
    else
        m_center.setY(std::clamp(m_center.y(), halfH, 1.0 - halfH));
    // East and west wrap around.
    m_center.setX(m_center.x() - std::floor(m_center.x()));
}

QPointF MapView::pointForCoordinate(const Coordinate &coordinate) const
{
    QPointF p = WebMercator::project(coordinate);
    // The copy of the world nearest the centre.
    double dx = p.x() - m_center.x();
    // Brings the distance into -0.5 to 0.5. With the centre at 0.95 and the point at 0.05, dx is
    // -0.9 and becomes 0.1: the point lies just east across the date line, not far to the west.
    dx -= std::round(dx);
    return QPointF(width() / 2.0 + dx * m_scale, height() / 2.0 + (p.y() - m_center.y()) * m_scale);
}

Coordinate MapView::coordinateForPoint(const QPointF &point) const
{
    QPointF p = m_center + (point - QPointF(width() / 2.0, height() / 2.0)) / m_scale;
    // A view may show further copies of the world, so x is wrapped back into 0 to 1 before it
    // becomes a longitude.
    p.setX(p.x() - std::floor(p.x()));
    return WebMercator::unproject(p);
}

bool MapView::visibleContains(const Coordinate &coordinate) const
{
    return QRectF(rect()).contains(pointForCoordinate(coordinate));
}

// ---- The user's position ----

void MapView::setShowsUserLocation(bool shows)
{
    m_showsUser = shows;
    update();
}

// The position is kept even while it is not shown; the dot needs both a position and
// setShowsUserLocation(true).
void MapView::setUserLocation(const Coordinate &location)
{
    m_user = location;
    m_hasUser = true;
    update();
}

// ---- Drawing ----

QImage MapView::pinImage(const QColor &color)
{
    QImage image(PinWidth, PinHeight, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath drop;
    // The outline starts at the tip, in the middle of the bottom edge, and climbs the left side.
    // The arc then runs clockwise over the top from 215 degrees at the lower left, through 250
    // degrees, to the lower right, and closing the path returns to the tip. The drawing code
    // relies on the tip being at the bottom middle.
    drop.moveTo(PinWidth / 2.0, PinHeight - 1);
    drop.lineTo(2, PinWidth / 2.0 + 3);
    drop.arcTo(QRectF(1, 1, PinWidth - 2, PinWidth - 2), 215, -250);
    drop.closeSubpath();
    p.setPen(QPen(color.darker(150), 1));
    p.setBrush(color);
    p.drawPath(drop);
    p.setBrush(Qt::white);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(PinWidth / 2.0, PinWidth / 2.0), 2.2, 2.2);
    return image;
}

QImage MapView::snapshot() const
{
    // An image without a size is null and cannot be painted on, hence at least one pixel each way.
    // The zoom and info buttons are child widgets and do not appear in the picture.
    QImage image(size().expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    paintMap(painter, image.size());
    return image;
}

void MapView::render(QPainter &painter, const QRect &target) const
{
    painter.save();
    painter.translate(target.topLeft());
    painter.setClipRect(QRect(QPoint(0, 0), target.size()));
    paintMap(painter, target.size());
    painter.restore();
}

void MapView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintMap(painter, size());
}

QRectF MapView::calloutRect(const MapAnnotation &annotation, const QSize &size) const
{
    const QFontMetrics fm(font());
    QFont bold = font();
    bold.setBold(true);
    const QFontMetrics fb(bold);
    const int textWidth = std::max(fb.horizontalAdvance(annotation.title), fm.horizontalAdvance(annotation.subtitle));
    // Adds 16 pixels of margins and 28 for the info button to the wider text line, so 100 pixels
    // of text give 144. The width is at least 120 and otherwise at most the view's width less 8;
    // longer text is elided when drawn.
    const double w = std::min(std::max(120, textWidth + 16 + 28), std::max(120, size.width() - 8));
    const double h = fm.height() * 2 + 12;
    const QPointF p = pointForCoordinate(annotation.coordinate);
    // Centred over the pin, ending 6 pixels above its head.
    return QRectF(p.x() - w / 2, p.y() - PinHeight - h - 6, w, h);
}

void MapView::paintMap(QPainter &painter, const QSize &size) const
{
    painter.fillRect(QRect(QPoint(0, 0), size), Sea);
    const double halfW = size.width() / 2.0;
    const double halfH = size.height() / 2.0;
    // The visible part in world units. It is not wrapped and may reach below 0 or beyond 1, which
    // is what tells which copies of the world show.
    const QRectF viewWorld(m_center.x() - halfW / m_scale, m_center.y() - halfH / m_scale, size.width() / m_scale,
                           size.height() / m_scale);
    if (m_base) {
        const int level = BaseMap::levelForScale(m_scale);
        painter.setRenderHint(QPainter::Antialiasing, true);
        // The world repeats east and west; draw each copy that shows.
        const int firstCopy = int(std::floor(viewWorld.left()));
        // A view from -0.2 to 0.6 needs copies -1 and 0. Pins are not repeated like this: they
        // appear once, in the copy nearest the centre.
        const int lastCopy = int(std::floor(viewWorld.right()));
        for (int copy = firstCopy; copy <= lastCopy; ++copy) {
            // The view as seen from this copy, to compare with the shapes' bounds. For copy -1 the
            // view from -0.2 to 0.6 becomes 0.8 to 1.6, which finds the shapes at the world's
            // eastern end.
            const QRectF local = viewWorld.translated(-copy, 0);
            QTransform transform;
            // The steps act on a point in reverse order: it is moved relative to the centre and
            // into its copy, scaled to pixels, then shifted to the middle of the picture.
            transform.translate(halfW, halfH);
            transform.scale(m_scale, m_scale);
            transform.translate(-m_center.x() + copy, -m_center.y());
            painter.setTransform(transform);
            QPen border(Border);
            // Cosmetic pens keep their width in pixels. Otherwise the world-to-pixel scale would
            // apply to the width too, and the border would cover the map.
            border.setCosmetic(true);
            border.setWidthF(0.8);
            painter.setPen(border);
            painter.setBrush(Land);
            for (const BaseMap::Shape &shape : m_base->countries()) {
                if (shape.bounds.intersects(local))
                    painter.drawPath(shape.paths.at(level));
            }
            // Provinces once a country fills a good part of the view.
            if (m_scale >= 256.0 * 16) {
                QPen province(ProvinceBorder);
                province.setCosmetic(true);
                province.setWidthF(0.6);
                painter.setPen(province);
                painter.setBrush(Qt::NoBrush);
                for (const BaseMap::Shape &shape : m_base->provinces()) {
                    if (shape.bounds.intersects(local))
                        painter.drawPath(shape.paths.at(level));
                }
            }
        }
        painter.resetTransform();
    }

    // Pins: one cached picture per colour.
    painter.setRenderHint(QPainter::Antialiasing, false);
    // Widened by one pin on each side, because a pin whose tip is just outside can still reach
    // into view, as when the tip lies 10 pixels below the lower edge.
    const QRectF area(-PinWidth, -PinHeight, size.width() + 2 * PinWidth, size.height() + 2 * PinHeight);
    const auto cachedPin = [this](const QColor &color) -> const QImage & {
        const QRgb key = color.rgba();
        auto found = m_pinImages.find(key);
        if (found != m_pinImages.end())
            return *found;
        const QImage image = MapView::pinImage(color);
        return *m_pinImages.insert(key, image);
    };
    for (const MapAnnotation &a : m_annotations) {
        const QPointF p = pointForCoordinate(a.coordinate);
        // The selected pin is left for the end, so that no other pin covers it.
        if (!area.contains(p) || a.key == m_selected)
            continue;
        painter.drawImage(QPointF(p.x() - PinWidth / 2.0, p.y() - PinHeight), cachedPin(a.color));
    }

    painter.setRenderHint(QPainter::Antialiasing, true);
    if (m_showsUser && m_hasUser) {
        const QPointF p = pointForCoordinate(m_user);
        painter.setPen(QPen(Qt::white, 2));
        painter.setBrush(QColor(0x1a, 0x73, 0xe8));
        painter.drawEllipse(p, 6, 6);
    }

    // The selected pin on top, with its callout.
    if (const auto found = m_index.constFind(m_selected); found != m_index.constEnd()) {
        const MapAnnotation &a = m_annotations.at(*found);
        const QPointF p = pointForCoordinate(a.coordinate);
        painter.drawImage(QPointF(p.x() - PinWidth / 2.0, p.y() - PinHeight), cachedPin(a.color));
        if (a.showsCallout) {
            const QRectF r = calloutRect(a, size);
            painter.setPen(QPen(QColor(0, 0, 0, 60), 1));
            painter.setBrush(QColor(255, 255, 255, 245));
            painter.drawRoundedRect(r, 6, 6);
            QFont bold = font();
            bold.setBold(true);
            const QFontMetrics fm(font());
            // Leaves 32 pixels free at the right: the info button takes 22, starting 28 from the
            // edge, so the text stops 4 pixels before it.
            const QRectF text = r.adjusted(8, 6, -32, -6);
            painter.setPen(palette().color(QPalette::Active, QPalette::WindowText));
            painter.setFont(bold);
            painter.drawText(QRectF(text.left(), text.top(), text.width(), fm.height()), Qt::TextSingleLine,
                             QFontMetrics(bold).elidedText(a.title, Qt::ElideRight, int(text.width())));
            painter.setFont(font());
            painter.setPen(palette().color(QPalette::Active, QPalette::PlaceholderText));
            painter.drawText(QRectF(text.left(), text.top() + fm.height(), text.width(), fm.height()),
                             Qt::TextSingleLine, fm.elidedText(a.subtitle, Qt::ElideRight, int(text.width())));
        }
    }
}

// Moves the info button to the painted callout. It uses the same calloutRect as paintMap, so a
// change to the callout's shape has to keep both in step.
void MapView::placeCallout()
{
    const auto found = m_index.constFind(m_selected);
    if (found == m_index.constEnd() || !m_annotations.at(*found).showsCallout) {
        m_infoButton->hide();
        return;
    }
    const QRectF r = calloutRect(m_annotations.at(*found), size());
    m_infoButton->setGeometry(int(r.right() - 28), int(r.center().y() - 11), 22, 22);
    // The callout can be out of view while its pin stays selected; the button is then hidden with
    // it.
    m_infoButton->setVisible(rect().intersects(r.toRect()));
    m_infoButton->raise();
}

// To be called after a change to the pins, the selection, the centre or the scale. A repaint alone
// would draw the callout in its new place but leave the button behind.
void MapView::changed()
{
    placeCallout();
    update();
}

void MapView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // At least the whole world's height fills the view.
    if (m_scale < height())
        m_scale = std::min(MaxWorldPixels, double(height()));
    clampCenter();
    m_zoomIn->setGeometry(width() - 34, 8, 26, 26);
    m_zoomOut->setGeometry(width() - 34, 36, 26, 26);
    placeCallout();
}

// ---- Input ----

QString MapView::annotationAt(const QPointF &point) const
{
    // The pin drawn last is on top.
    for (int i = int(m_annotations.size()) - 1; i >= 0; --i) {
        const QPointF p = pointForCoordinate(m_annotations.at(i).coordinate);
        // The pin's picture with 2 pixels added on each side, to make it easier to hit. For a tip
        // at (100, 100) this covers x from 91 to 109 and y from 76 to 102.
        if (QRectF(p.x() - PinWidth / 2.0 - 2, p.y() - PinHeight - 2, PinWidth + 4, PinHeight + 4).contains(point))
            return m_annotations.at(i).key;
    }
    return {};
}

void MapView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    m_pressPos = event->position().toPoint();
    // The drag is measured from this centre and the press position, not from move to move, so
    // rounding does not add up.
    m_pressCenter = m_center;
    m_dragging = false;
}

void MapView::mouseMoveEvent(QMouseEvent *event)
{
    if (!(event->buttons() & Qt::LeftButton))
        return;
    const QPoint delta = event->position().toPoint() - m_pressPos;
    // Up to 3 pixels of movement still count as a click. Once a drag has begun, it stays one even
    // if the mouse returns to the start.
    if (!m_dragging && delta.manhattanLength() < 4)
        return;
    m_dragging = true;
    m_center = m_pressCenter - QPointF(delta) / m_scale;
    clampCenter();
    changed();
}

void MapView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    if (m_dragging) {
        m_dragging = false;
        // Listeners hear of a drag once, at its end; the moves in between only repaint.
        emit regionChanged();
        return;
    }
    const QString key = annotationAt(event->position());
    if (key.isEmpty())
        deselectAll();
    else
        selectAnnotation(key);
}

void MapView::wheelEvent(QWheelEvent *event)
{
    // A usual wheel notch is 120 units, and finer wheels give fractions of a step. Purely
    // horizontal scrolling gives 0 and is ignored.
    const double steps = event->angleDelta().y() / 120.0;
    if (steps == 0)
        return;
    // Zoom about the point under the mouse.
    const QPointF at = event->position();
    // The world point under the mouse, taken at the old scale. The centre is then solved for the
    // new scale so that this point stays under the mouse, unless clampCenter has to shift the
    // view.
    const QPointF before = m_center + (at - QPointF(width() / 2.0, height() / 2.0)) / m_scale;
    // Each step is a factor of 1.5, so two notches give 2.25. The lower limit includes the
    // widget's height, so the wheel cannot shrink the world below the view's height.
    m_scale = std::clamp(m_scale * std::pow(1.5, steps), std::max(MinWorldPixels, double(height())), MaxWorldPixels);
    m_center = before - (at - QPointF(width() / 2.0, height() / 2.0)) / m_scale;
    clampCenter();
    changed();
    emit regionChanged();
}

void MapView::keyPressEvent(QKeyEvent *event)
{
    // Arrow keys move the view by 60 pixels at any zoom.
    const double step = 60.0 / m_scale;
    switch (event->key()) {
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        zoomBy(2.0);
        // zoomBy has already clamped, repainted and emitted regionChanged, so the zoom keys return
        // here; going on to the end would emit it twice.
        return;
    case Qt::Key_Minus:
        zoomBy(0.5);
        return;
    case Qt::Key_Left:
        m_center.rx() -= step;
        break;
    case Qt::Key_Right:
        m_center.rx() += step;
        break;
    case Qt::Key_Up:
        m_center.ry() -= step;
        break;
    case Qt::Key_Down:
        m_center.ry() += step;
        break;
    default:
        return QWidget::keyPressEvent(event);
    }
    clampCenter();
    changed();
    emit regionChanged();
}

} // namespace platform::maps
