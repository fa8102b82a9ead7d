/*
 * Shows a list of texts, with coloured pins if given, and tells a delegate which row the user
 * picks. Both constructors end in buildList, which fills the table once; the pin variant first
 * turns the list values into matching texts and images. Clicks go through singleAction and the
 * Enter key through enterKeyWasPressed, and both pass the row number with the tag the list was
 * made with. A pick does not move the check mark, which stays on the row given at construction.
 */
#include "Mac/Journal/SelectItemPickerViewController.h"

#include "Classes/Map/MapViewShared.h"
#include "Mac/Shell/CustomNSTableView.h"
#include "Mac/Shell/NSColor_Expanded.h"

#include "QuendelKit/Entities/FormFieldsList.h"

#include "platform/maps/MapView.h"

#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Whether a row is the current choice; the list shows it as a check mark before the text.
constexpr int CurrentChoiceRole = Qt::UserRole + 1;

// The check mark of the current choice, or a blank of the same size so that every text starts at one place.
QPixmap checkMark(bool shown, const QColor &color)
{
    // 32 pixels at a ratio of 2 make a mark of 16 by 16 points. The tick is drawn in points, from
    // 3.5 to 12.5 across.
    QPixmap pixmap(32, 32);
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(Qt::transparent);
    if (!shown)
        return pixmap;
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath tick;
    tick.moveTo(3.5, 8.5);
    tick.lineTo(6.5, 11.5);
    tick.lineTo(12.5, 4.5);
    painter.drawPath(tick);
    return pixmap;
}

// The check mark followed by the row's pin.
QPixmap withPin(const QPixmap &mark, const QImage &pin)
{
    const qreal ratio = mark.devicePixelRatio();
    const QSize markSize = (QSizeF(mark.size()) / ratio).toSize();
    // Sizes are worked out in points and multiplied by the ratio last. A 16 by 16 mark at ratio 2
    // and a 20 by 30 pin give a width of 16 + 4 + 20 = 40 and a height of 30, so 80 by 60 pixels.
    // The mark is then centred, (60 / 2 - 16) / 2 = 7 from the top.
    QPixmap both(QSize(markSize.width() + 4 + pin.width(), std::max(markSize.height(), pin.height())) * ratio);
    both.setDevicePixelRatio(ratio);
    both.fill(Qt::transparent);
    QPainter painter(&both);
    painter.drawPixmap(QPointF(0, (both.height() / ratio - markSize.height()) / 2), mark);
    painter.drawImage(QPointF(markSize.width() + 4, 0), pin);
    return both;
}

} // namespace

// An index beyond the last row leaves all rows unchecked, and then any of them can be picked.
SelectItemPickerViewController::SelectItemPickerViewController(const QStringList &items, quint64 lastIndex,
                                                               qint64 identificationTag, QWidget *parent)
    : QWidget(parent), m_items(items), m_selectedRow(qint64(lastIndex)), m_tag(identificationTag)
{
    buildList({});
}

SelectItemPickerViewController::SelectItemPickerViewController(const QList<FormFieldsList *> &pinColors,
                                                               quint64 lastIndex, QWidget *parent)
    : QWidget(parent), m_selectedRow(qint64(lastIndex)), m_tag(PinColorTag)
{
    QList<QImage> pins;
    // A null entry still adds a text and a pin, so the row numbers keep matching the caller's list
    // and both lists stay the same length.
    for (const FormFieldsList *item : pinColors) {
        m_items << (item ? item->title() : QString());
        pins << pinForColorText(item ? item->fieldListAlternateValue() : QString());
    }
    buildList(pins);
}

QImage SelectItemPickerViewController::pinForColorText(const QString &hex)
{
    const QColor color = NSColor_Expanded::colorWithHexString(hex);
    return platform::maps::MapView::pinImage(color.isValid() ? color : MapViewShared::greenPinColor());
}

void SelectItemPickerViewController::buildList(const QList<QImage> &pins)
{
    setObjectName(m_tag == PinColorTag ? QStringLiteral("PinColorSelectionViewController")
                                       : QStringLiteral("SelectItemPickerViewController"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_table = new CustomNSTableView(this);
    m_table->setObjectName(QStringLiteral("tableView"));
    m_table->setAccessibleName(QStringLiteral("Choices"));
    m_table->setDelegate(this);
    m_model = new QStandardItemModel(this);
    for (int row = 0; row < m_items.size(); ++row) {
        auto *item = new QStandardItem(m_items.at(row));
        item->setEditable(false);
        const bool current = row == m_selectedRow;
        // Kept as data beside the drawn mark, because isCheckedRow could not read the state back
        // from a pixmap.
        item->setData(current, CurrentChoiceRole);
        QPixmap decoration = checkMark(current, palette().color(QPalette::Text));
        // The plain text list passes no pins, so its rows show the mark alone.
        if (row < pins.size())
            decoration = withPin(decoration, pins.at(row));
        item->setData(decoration, Qt::DecorationRole);
        if (current)
            item->setData(QStringLiteral("Current choice"), Qt::AccessibleDescriptionRole);
        // Replaces the item's flags as a whole, so a row can be selected but not edited or
        // dragged.
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        m_model->appendRow(item);
    }
    m_table->setModel(m_model);
    m_table->horizontalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->verticalHeader()->hide();
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setStyleSheet(QStringLiteral("background: transparent;"));
    layout->addWidget(m_table);
    // An invalid index becomes -1, which singleAction ignores.
    connect(m_table, &QAbstractItemView::clicked, this,
            [this](const QModelIndex &index) { singleAction(index.isValid() ? index.row() : -1); });
}

SelectItemPickerViewController::~SelectItemPickerViewController() = default;

bool SelectItemPickerViewController::isCheckedRow(int row) const
{
    // A row outside the model has no item and counts as unchecked.
    const QStandardItem *item = m_model->item(row);
    return item && item->data(CurrentChoiceRole).toBool();
}

void SelectItemPickerViewController::singleAction(int row)
{
    // Empty space and the current choice change nothing.
    if (row < 0 || row >= m_items.size() || row == m_selectedRow)
        return;
    if (m_delegate)
        m_delegate->selectedItemFromList(quint64(row), m_tag);
}

void SelectItemPickerViewController::enterKeyWasPressed()
{
    // Goes by the selected row. Unlike a click, Enter also reports the row that is already the
    // current choice, so the receiver must be ready to get the same index again.
    const QModelIndexList rows = m_table->selectionModel()->selectedRows();
    if (rows.isEmpty() || !m_delegate)
        return;
    m_delegate->selectedItemFromList(quint64(rows.first().row()), m_tag);
}
