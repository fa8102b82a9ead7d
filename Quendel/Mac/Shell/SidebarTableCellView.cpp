/*
 * Draws a sidebar row in two layers: the delegate paints only the selection, and the cell widget
 * holds the icon and title. Neither tells the other about a selection, so setBackgroundStyle() has
 * to be called for the title to change colour with the row.
 */
#include "Mac/Shell/SidebarTableCellView.h"

#include "Mac/Shell/PlainTextLabel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

SidebarTableCellView::SidebarTableCellView(QWidget *parent) : QWidget(parent)
{
    m_image = new PlainTextLabel(this);
    m_image->setObjectName(QStringLiteral("sidebarImage"));
    m_image->setFixedSize(32, 32);
    m_text = new PlainTextLabel(this);
    m_text->setObjectName(QStringLiteral("sidebarText"));
    // Inside a list the text would otherwise take the list's text colour, not the one given here.
    m_text->setForegroundRole(QPalette::WindowText);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 0, 8, 0);
    layout->addWidget(m_image);
    layout->addWidget(m_text, 1);
    setAttribute(Qt::WA_TranslucentBackground);
    setBackgroundStyle(false);
}

QColor SidebarTableCellView::windowFrameColor()
{
    return QColor(170, 170, 170);
}

void SidebarTableCellView::setBackgroundStyle(bool rowSelected)
{
    // The constructor calls this while m_isHeader is still false, so a header's title also starts
    // in the window-frame colour; later unselected calls leave it as it is.
    if (!rowSelected && m_isHeader)
        return;
    QPalette palette = m_text->palette();
    palette.setColor(QPalette::WindowText, rowSelected ? QColor(Qt::white) : windowFrameColor());
    m_text->setPalette(palette);
}

SidebarTableRowView::SidebarTableRowView(QObject *parent) : QStyledItemDelegate(parent)
{
}

QColor SidebarTableRowView::selectionColor(bool emphasized)
{
    const int level = emphasized ? 30 : 48;
    return QColor(level, level, level);
}

void SidebarTableRowView::drawSelectionInRect(QPainter *painter, const QRect &rect, bool emphasized)
{
    painter->save();
    painter->setPen(selectionColor(emphasized));
    painter->setBrush(selectionColor(emphasized));
    // The outline pen adds a pixel on the right and at the bottom: a row 55 high is drawn as 54
    // plus 1 and stays within its rectangle.
    painter->drawRect(rect.adjusted(0, 0, -1, -1));
    painter->restore();
}

void SidebarTableRowView::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &) const
{
    QRect bounds = option.rect;
    // Starts the selection at the left edge of the view, so an indented row is filled across the
    // indent too.
    bounds.setLeft(0);
    if (m_style != SelectionHighlightStyle::None && option.state.testFlag(QStyle::State_Selected))
        drawSelectionInRect(painter, bounds, option.widget && option.widget->hasFocus());
}

// The parent tells the rows apart: an index without one is the header, and its children are the
// sections.
QSize SidebarTableRowView::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // A section row is 55 points; the header row has no height at all, so it is neither seen nor read out
    // nor stopped at.
    return QSize(option.rect.width(), index.parent().isValid() ? 55 : 0);
}
