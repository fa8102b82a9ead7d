/*
 * Shows a frameless tool window beside an anchor rectangle and closes it on a call or, depending
 * on the behaviour, on Escape or an outside click. showRelativeTo() gets the geometry from
 * placement(), shows the window and installs an application-wide event filter that watches for
 * outside presses. Closing while shown runs through closeEvent(), which emits willClose;
 * finishClose() then removes the filter, clears m_shown and emits didClose. m_shown decides
 * whether signals are due, and m_filtering keeps the filter from being installed twice.
 */
#include "platform/ui/Popover.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>

namespace platform::ui {

namespace {

// Centres the popover on one side of the anchor, Gap pixels away. QRect::bottom() and right() name
// the last pixel inside, hence the + 1. An anchor at (100, 100) of 40 x 20 with a size of 200 x 80
// gives (20, 126) for Bottom, since 119 + 1 + 6 is 126, and (20, 14) for Top.
QRect rectOnEdge(const QRect &anchor, const QSize &size, Popover::Edge edge)
{
    // The exact middle; QRect::center() rounds down by one on even sizes.
    const QPoint centre(anchor.x() + anchor.width() / 2, anchor.y() + anchor.height() / 2);
    switch (edge) {
    case Popover::Edge::Top:
        return QRect(QPoint(centre.x() - size.width() / 2, anchor.top() - Popover::Gap - size.height()), size);
    case Popover::Edge::Bottom:
        return QRect(QPoint(centre.x() - size.width() / 2, anchor.bottom() + 1 + Popover::Gap), size);
    case Popover::Edge::Left:
        return QRect(QPoint(anchor.left() - Popover::Gap - size.width(), centre.y() - size.height() / 2), size);
    case Popover::Edge::Right:
        return QRect(QPoint(anchor.right() + 1 + Popover::Gap, centre.y() - size.height() / 2), size);
    }
    return QRect(anchor.bottomLeft(), size);
}

Popover::Edge opposite(Popover::Edge edge)
{
    switch (edge) {
    case Popover::Edge::Top:
        return Popover::Edge::Bottom;
    case Popover::Edge::Bottom:
        return Popover::Edge::Top;
    case Popover::Edge::Left:
        return Popover::Edge::Right;
    case Popover::Edge::Right:
        return Popover::Edge::Left;
    }
    return edge;
}

// Tests just the axis that leads away from the anchor; placement() corrects the other one by
// sliding.
bool fitsAlongEdge(const QRect &rect, Popover::Edge edge, const QRect &area)
{
    if (edge == Popover::Edge::Top || edge == Popover::Edge::Bottom)
        return rect.top() >= area.top() && rect.bottom() <= area.bottom();
    return rect.left() >= area.left() && rect.right() <= area.right();
}

} // namespace

Popover::Popover(QWidget *parent) : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("popover"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(0);
}

Popover::~Popover()
{
    // A popover destroyed while shown has not been through finishClose(), so its filter is still
    // installed. qApp is null once the application object is gone.
    if (m_filtering && qApp)
        qApp->removeEventFilter(this);
}

void Popover::setContentWidget(QWidget *content)
{
    if (m_content == content)
        return;
    delete m_content;
    m_content = content;
    if (content)
        layout()->addWidget(content);
}

QWidget *Popover::takeContentWidget()
{
    QWidget *content = m_content;
    if (content) {
        // Without a parent the content is no longer deleted with the popover, so the caller has to
        // own it from here on.
        layout()->removeWidget(content);
        content->setParent(nullptr);
    }
    m_content = nullptr;
    return content;
}

void Popover::setContentSize(const QSize &size)
{
    if (m_content)
        m_content->setFixedSize(size);
    adjustSize();
}

QRect Popover::placement(const QRect &anchorRect, const QSize &size, Edge preferredEdge, const QRect &screenArea,
                         Edge *usedEdge)
{
    Edge edge = preferredEdge;
    QRect rect = rectOnEdge(anchorRect, size, edge);
    // The opposite edge is taken only if the popover fits there; when neither side has room, the
    // preferred edge stays. An invalid area skips this and the sliding below.
    if (screenArea.isValid() && !fitsAlongEdge(rect, edge, screenArea)) {
        const QRect other = rectOnEdge(anchorRect, size, opposite(edge));
        if (fitsAlongEdge(other, opposite(edge), screenArea)) {
            edge = opposite(edge);
            rect = other;
        }
    }
    if (screenArea.isValid()) {
        // Slide along the edge so the whole popover stays on the screen.
        if (edge == Edge::Top || edge == Edge::Bottom) {
            // In an area 1920 wide starting at 0, a popover 300 wide starts at 1620 at the latest.
            // qMax covers a popover wider than the area, which then starts at the area's left
            // edge.
            const int x = qBound(screenArea.left(), rect.left(), qMax(screenArea.left(), screenArea.right() + 1 - size.width()));
            rect.moveLeft(x);
        } else {
            const int y = qBound(screenArea.top(), rect.top(), qMax(screenArea.top(), screenArea.bottom() + 1 - size.height()));
            rect.moveTop(y);
        }
    }
    if (usedEdge)
        *usedEdge = edge;
    return rect;
}

void Popover::showRelativeTo(const QRect &rect, QWidget *anchor, Edge preferredEdge)
{
    if (!anchor)
        return;
    // The old anchor's destruction must no longer close a popover that now points elsewhere.
    if (m_anchor && m_anchor != anchor)
        disconnect(m_anchor, nullptr, this, nullptr);
    m_anchor = anchor;
    connect(anchor, &QObject::destroyed, this, &Popover::closePopover, Qt::UniqueConnection);
    // A screen reader announces the popover as a window: by what it holds, or else by the button it came from.
    if (m_content) {
        const QString name = !m_content->accessibleName().isEmpty() ? m_content->accessibleName()
                             : !m_content->windowTitle().isEmpty()  ? m_content->windowTitle()
                                                                    : anchor->accessibleName();
        setAccessibleName(name);
    }
    // The flags are passed along because setParent() without them would turn the popover into a
    // child embedded in the window.
    if (!parentWidget())
        setParent(anchor->window(), windowFlags());

    const QRect local = rect.isEmpty() ? anchor->rect() : rect;
    const QRect global(anchor->mapToGlobal(local.topLeft()), local.size());
    const QScreen *screen = anchor->screen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    adjustSize();
    const QRect geometry = placement(global, size().expandedTo(minimumSizeHint()), preferredEdge, area, &m_shownEdge);

    // A call while the popover is up moves it without emitting willShow or didShow again.
    const bool wasShown = m_shown;
    if (!wasShown)
        emit willShow();
    setGeometry(geometry);
    show();
    raise();
    activateWindow();
    if (m_content) {
        QWidget *focus = m_content->focusWidget() ? m_content->focusWidget() : m_content.data();
        focus->setFocus(Qt::PopupFocusReason);
    }
    if (!m_filtering) {
        qApp->installEventFilter(this);
        m_filtering = true;
    }
    m_shown = true;
    if (!wasShown)
        emit didShow();
}

void Popover::closePopover()
{
    // One click can queue several calls; those after the first find m_shown cleared and do
    // nothing.
    if (m_shown)
        close();
}

void Popover::closeEvent(QCloseEvent *event)
{
    if (!m_shown) {
        QWidget::closeEvent(event);
        return;
    }
    emit willClose();
    event->accept();
    finishClose();
}

void Popover::finishClose()
{
    if (m_filtering) {
        qApp->removeEventFilter(this);
        m_filtering = false;
    }
    m_shown = false;
    emit didClose();
}

void Popover::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier
        && m_behavior != Behavior::ApplicationDefined) {
        closePopover();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool Popover::ownsWidget(const QWidget *widget) const
{
    // Windows opened from the content (dialogs, menus, pickers) hang below it in the parent chain.
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        if (w == this)
            return true;
    }
    return false;
}

bool Popover::eventFilter(QObject *watched, QEvent *event)
{
    // The filter sees events of the whole application and returns false on every path, so no press
    // is swallowed.
    if (!m_shown || m_behavior == Behavior::ApplicationDefined)
        return false;
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::NonClientAreaMouseButtonPress)
        return false;
    // Presses also pass through here for QWindow objects, which are not widgets and are skipped.
    auto *widget = qobject_cast<QWidget *>(watched);
    if (!widget || ownsWidget(widget))
        return false;
    // A modal window (an alert raised while the popover is up) is not an outside click.
    if (widget->window()->windowModality() != Qt::NonModal || QApplication::activeModalWidget())
        return false;
    // A semitransient popover ignores presses outside its anchor's window, and any press once the
    // anchor is gone.
    if (m_behavior == Behavior::Semitransient && (!m_anchor || widget->window() != m_anchor->window()))
        return false;
    // Closed once the press has been delivered, so the click still does what it was aimed at.
    QMetaObject::invokeMethod(this, &Popover::closePopover, Qt::QueuedConnection);
    return false;
}

} // namespace platform::ui
