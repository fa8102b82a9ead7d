/*
 * Paints the rows of the contacts list. An index's roles are turned into a small row description
 * that picks the background, and the selection and then the content are painted over it. Section
 * keys and the footer are drawn as plain text. Contacts share one hidden cell widget, which is
 * filled in, recoloured, resized and rendered into a pixmap at each paint. Row heights come from
 * the model through its size hint role.
 */
#include "Mac/Contacts/ContactsListRowView.h"

#include "Mac/Contacts/ContactDataCellView.h"
#include "Mac/Contacts/ContactsListDisplaySource.h"
#include "Mac/Contacts/ContactsListItemModel.h"

#include <QAbstractItemView>
#include <QHash>
#include <QLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>

using Kind = ContactsListDisplaySource::Item::Kind;

// The footer is tested first, then section keys. Contact rows alternate by their position within
// the section, so each section starts on white: row 0 is white, row 1 tinted, row 2 white again.
ContactsListRowView::Background ContactsListRowView::background() const
{
    if (isTableFooter)
        return Background::White;
    if (isHeader)
        return Background::HeaderImage;
    return rowIndex % 2 == 1 ? Background::RowAImage : Background::White;
}

QImage ContactsListRowView::namedImage(const QString &name)
{
    // Each picture is built once per name and kept for the life of the process. It is 8 by 17 and
    // gets stretched over the row when drawn; a name other than headerView gives the flat tint.
    static QHash<QString, QImage> images;
    auto it = images.find(name);
    if (it != images.end())
        return *it;
    QImage image(8, 17, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    if (name == QLatin1String("headerView")) {
        QLinearGradient gradient(0, 0, 0, 17);
        gradient.setColorAt(0, QColor(236, 238, 242));
        gradient.setColorAt(1, QColor(214, 218, 226));
        painter.fillRect(image.rect(), gradient);
    } else {
        painter.fillRect(image.rect(), QColor(244, 246, 250));
    }
    // Painting has to end before the image is copied into the cache, as a QImage should not be
    // shared while a painter is active on it.
    painter.end();
    return *images.insert(name, image);
}

void ContactsListRowView::drawBackgroundInRect(QPainter *painter, const QRect &bounds) const
{
    switch (background()) {
    case Background::White:
        painter->fillRect(bounds, Qt::white);
        break;
    case Background::HeaderImage:
        painter->drawImage(bounds, namedImage(QStringLiteral("headerView")));
        break;
    case Background::RowAImage:
        painter->drawImage(bounds, namedImage(QStringLiteral("rowA")));
        break;
    }
}

QColor ContactsListRowView::selectionColor(bool emphasized)
{
    if (emphasized) {
        QColor color = QPalette().color(QPalette::Active, QPalette::Highlight);
        color.setAlphaF(0.9f);
        return color;
    }
    return QColor::fromRgbF(0.333f, 0.333f, 0.333f, 0.8f);
}

bool ContactsListRowView::drawSelectionInRect(QPainter *painter, const QRect &bounds, SelectionHighlightStyle style,
                                              bool emphasized)
{
    if (style != SelectionHighlightStyle::Regular)
        return false;
    painter->save();
    painter->setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter->fillRect(bounds, selectionColor(emphasized));
    painter->restore();
    return true;
}

ContactsListRowDelegate::ContactsListRowDelegate(QObject *parent)
    : QStyledItemDelegate(parent), m_cell(new ContactDataCellView)
{
    // Shown, but never on screen, so that its layout follows each size it is given.
    m_cell->setAttribute(Qt::WA_DontShowOnScreen);
    m_cell->show();
}

ContactsListRowDelegate::~ContactsListRowDelegate()
{
    delete m_cell;
}

ContactsListRowView ContactsListRowDelegate::rowViewForIndex(const QModelIndex &index)
{
    ContactsListRowView row;
    const auto kind = Kind(index.data(ContactsListItemModel::ItemKindRole).toInt());
    row.isHeader = kind == Kind::Section;
    row.isTableFooter = kind == Kind::Footer;
    if (kind == Kind::Contact)
        row.rowIndex = unsigned(index.data(ContactsListItemModel::RowIndexInSectionRole).toInt());
    return row;
}

void ContactsListRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                    const QModelIndex &index) const
{
    const ContactsListRowView row = rowViewForIndex(index);
    // The row spans the whole width, including the indentation the tree leaves on the left.
    QRect bounds = option.rect;
    // setLeft() keeps the right edge, so the width grows: a rectangle at x 20 that is 280 wide
    // becomes 300 wide.
    bounds.setLeft(0);
    row.drawBackgroundInRect(painter, bounds);
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    const bool emphasized = option.widget && option.widget->hasFocus();
    if (selected)
        ContactsListRowView::drawSelectionInRect(painter, bounds, m_highlight, emphasized);

    const auto kind = Kind(index.data(ContactsListItemModel::ItemKindRole).toInt());
    painter->save();
    painter->setPen(selected ? Qt::white : Qt::black);
    if (kind == Kind::Section) {
        QFont font = painter->font();
        font.setBold(true);
        painter->setFont(font);
        painter->drawText(bounds.adjusted(8, 0, -8, 0), Qt::AlignVCenter | Qt::AlignLeft,
                          index.data(Qt::DisplayRole).toString());
    } else if (kind == Kind::Footer) {
        painter->setPen(Qt::darkGray);
        painter->drawText(bounds.adjusted(8, 4, -8, -4), Qt::AlignCenter | Qt::TextWordWrap,
                          index.data(Qt::DisplayRole).toString());
    } else if (kind == Kind::Contact) {
        auto *person = static_cast<Person *>(index.data(ContactsListItemModel::PersonRole).value<void *>());
        // The cell still holds the person and colour of the row painted before, so both are set
        // anew before rendering.
        configureCell(m_cell, person, index);
        QPalette palette = m_cell->palette();
        palette.setColor(QPalette::WindowText, selected ? Qt::white : Qt::black);
        m_cell->setPalette(palette);
        m_cell->resize(bounds.size());
        // Applies any pending layout at once, so that the render below sees the children at their
        // places for this size and person.
        if (QLayout *layout = m_cell->layout())
            layout->activate();
        // Drawn into a picture first: rendering a widget straight into another widget's painter does not
        // keep the row's place.
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        // Sized in device pixels: a row of 300 by 50 at ratio 2 needs 600 by 100, and with the
        // ratio set it is drawn back at 300 by 50.
        QPixmap picture(bounds.size() * ratio);
        picture.setDevicePixelRatio(ratio);
        picture.fill(Qt::transparent);
        // With a transparent pixmap and only the children drawn, the row background and selection
        // painted earlier stay visible behind the cell.
        m_cell->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
        painter->drawPixmap(bounds.topLeft(), picture);
    }
    painter->restore();
}

void ContactsListRowDelegate::configureCell(ContactDataCellView *cell, Person *person, const QModelIndex &) const
{
    cell->configureForPerson(person);
}

QSize ContactsListRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const QVariant hint = index.data(Qt::SizeHintRole);
    // The model leaves the width at -1, so it is taken from the option: a contact row in a
    // rectangle 300 wide gives 300 by 50.
    if (hint.isValid())
        return QSize(option.rect.width(), hint.toSize().height());
    return QStyledItemDelegate::sizeHint(option, index);
}
