/*
 * Paints journal rows and finds the clickable spots in them with one hidden cell widget shared by
 * all record rows. cellForIndex fills that cell from the record, sizes it and lays it out; paint
 * then renders it into a picture, while the rectangle methods and editorEvent ask where its
 * children ended up. Drawing and hit testing therefore agree as long as both start from rowBounds.
 * The cell holds one row at a time, so what cellForIndex returns is good only until its next call.
 * Section headers bypass the cell and go to the header row view.
 */
#include "Mac/Journal/JournalRowDelegate.h"

#include "Classes/LogsListDataSource.h"
#include "Classes/ToDosListDataSource.h"
#include "Mac/Contacts/ContactDataCellView.h"
#include "Mac/Journal/CommonListCellView.h"
#include "Mac/Journal/QDListItemModel.h"
#include "Mac/Journal/TodoListCellView.h"

#include "QuendelKit/Entities/FieldFormatters.h"
#include "QuendelKit/Entities/Location.h"
#include "QuendelKit/Entities/Log.h"
#include "QuendelKit/Entities/LogTitle.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/ToDo.h"
#include "QuendelKit/Entities/ToDoTitle.h"

#include "platform/ui/PlainText.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QHash>
#include <QLabel>
#include <QLayout>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QToolButton>

using platform::store::ManagedObject;

namespace {

enum class Icon { Location, Repeat, Alarm, Calendar };

// The small glyphs of a row, drawn rather than loaded so that they follow the row's text colour.
QPixmap iconPixmap(Icon icon, const QColor &color)
{
    // 24 pixels at a ratio of 2 make a drawing area of 12 by 12 units, so the coordinates below
    // run from 0 to 12.
    QPixmap pixmap(24, 24);
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, 1.3);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    switch (icon) {
    case Icon::Location: {
        QPainterPath pin;
        pin.moveTo(6, 11.5);
        pin.cubicTo(2.5, 7.5, 1.5, 5.5, 1.5, 4.5);
        // Negative sweeps run clockwise: from the left point (1.5, 4.5), where the first curve
        // ended, over the top to (10.5, 4.5), where the next curve begins.
        pin.arcTo(QRectF(1.5, 0.5, 9, 8), 180, -180);
        pin.cubicTo(10.5, 5.5, 9.5, 7.5, 6, 11.5);
        painter.setBrush(color);
        painter.drawPath(pin);
        painter.setBrush(Qt::white);
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QPointF(6, 4.5), 1.6, 1.6);
        break;
    }
    case Icon::Repeat:
        // Qt counts these angles in sixteenths of a degree. The arc runs from 30 to 330 degrees
        // and leaves a 60-degree gap on the right, with the arrowhead at its upper end.
        painter.drawArc(QRectF(1.5, 1.5, 9, 9), 30 * 16, 300 * 16);
        painter.setBrush(color);
        painter.drawPolygon(QPolygonF({QPointF(8.5, 0.5), QPointF(11.5, 3.5), QPointF(7.5, 4.5)}));
        break;
    case Icon::Alarm: {
        QPainterPath bell;
        bell.moveTo(2, 9);
        bell.lineTo(10, 9);
        bell.lineTo(9, 7.5);
        bell.lineTo(9, 5);
        // A positive sweep runs counter-clockwise, from the right side over the top of the bell to
        // the left side.
        bell.arcTo(QRectF(3, 1.5, 6, 6), 0, 180);
        bell.lineTo(3, 7.5);
        bell.closeSubpath();
        painter.setBrush(color);
        painter.drawPath(bell);
        painter.drawEllipse(QPointF(6, 10.5), 1, 1);
        break;
    }
    case Icon::Calendar:
        painter.drawRoundedRect(QRectF(1.5, 2.5, 9, 8.5), 1.5, 1.5);
        painter.setBrush(color);
        painter.drawRect(QRectF(1.5, 2.5, 9, 2.5));
        painter.drawLine(QPointF(4, 1), QPointF(4, 3));
        painter.drawLine(QPointF(8, 1), QPointF(8, 3));
        break;
    }
    return pixmap;
}

ManagedObject *recordOf(const QModelIndex &index)
{
    // Gives null when the row carries no managed object, so callers test the result before they
    // fill the cell.
    return index.data(QDListItemModel::DataObjectRole).value<ManagedObject *>();
}

bool isHeader(const QModelIndex &index)
{
    return index.data(QDListItemModel::IsGroupRole).toBool();
}

} // namespace

JournalRowDelegate::JournalRowDelegate(Kind kind, QObject *parent)
    : QStyledItemDelegate(parent),
      m_kind(kind),
      m_headerRow(new HeaderWithImageRowView(this)),
      m_dataRow(new CommonListTableRowView(this))
{
    m_headerRow->setHeaderFromImage(headerImage(headerImageName(kind)));
    m_headerRow->setSelectionHighlightStyle(CommonListTableRowView::SelectionHighlightStyle::None);
    if (kind == Kind::ToDos)
        m_cell = new TodoListCellView;
    else
        m_cell = new CommonListCellView;
    m_cell->setObjectName(QStringLiteral("DataCell"));
    // Shown, but never on screen, so that its layout follows each size it is given.
    m_cell->setAttribute(Qt::WA_DontShowOnScreen);
    m_cell->show();
}

JournalRowDelegate::~JournalRowDelegate()
{
    // The cell was created without a parent, so it must be deleted here; the two row views were
    // given this delegate as their parent.
    delete m_cell;
}

QString JournalRowDelegate::headerImageName(Kind kind)
{
    return kind == Kind::ToDos ? QStringLiteral("greenHeader") : QStringLiteral("purpleHeader");
}

QImage JournalRowDelegate::headerImage(const QString &name)
{
    // Each picture is painted on first request and then kept under its name for the life of the
    // program. Every name other than "greenHeader" gets the purple colours.
    static QHash<QString, QImage> images;
    auto it = images.find(name);
    if (it != images.end())
        return *it;
    // Light enough that the dark header text stays readable on it.
    const bool green = name == QLatin1String("greenHeader");
    QImage image(8, 30, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 0, 30);
    gradient.setColorAt(0, green ? QColor(226, 244, 226) : QColor(236, 228, 248));
    gradient.setColorAt(1, green ? QColor(196, 228, 198) : QColor(214, 200, 238));
    painter.fillRect(image.rect(), gradient);
    // The painter must let go of the image before it is copied into the cache.
    painter.end();
    return *images.insert(name, image);
}

QString JournalRowDelegate::rowDateText(const QDateTime &date)
{
    // A record without a valid date shows an empty date text.
    if (!date.isValid())
        return QString();
    const QDateTime local = date.toLocalTime();
    return DateFormatter::mediumDate(local) + QLatin1Char(' ') + QLocale().toString(local.time(), QLocale::ShortFormat);
}

QRect JournalRowDelegate::rowBounds(const QRect &itemRect)
{
    // The row spans the whole width, including the indentation the tree leaves on the left.
    QRect bounds = itemRect;
    // Moves only the left edge and keeps the right one: an item at x 20 with width 280 becomes x 0
    // with width 300.
    bounds.setLeft(0);
    return bounds;
}

CommonListCellView *JournalRowDelegate::cellForIndex(const QModelIndex &index, const QRect &rowRect) const
{
    // Values not set by a branch below stay empty, so a record of neither type clears the texts
    // left by the row before.
    ManagedObject *record = recordOf(index);
    QDateTime date;
    Person *person = nullptr;
    QString title;
    Location *location = nullptr;
    QString note;
    if (auto *log = dynamic_cast<Log *>(record)) {
        date = log->logDate();
        person = log->person();
        title = log->title() ? log->title()->title() : QString();
        location = log->logLocation();
        note = log->logNote();
        LogsListDataSource::setupConstraintsForTableCell(m_cell, log);
    } else if (auto *todo = dynamic_cast<ToDo *>(record)) {
        date = todo->todoStartDate();
        person = todo->person();
        title = todo->todotitle() ? todo->todotitle()->title() : QString();
        location = todo->todoLocation();
        note = todo->todoNote();
        if (auto *cell = dynamic_cast<TodoListCellView *>(m_cell)) {
            ToDosListDataSource::setupConstraintsForTableCell(cell, todo);
            // The tick comes from the model, not from the to-do, so a box can show as ticked while
            // the question about it is still open.
            cell->todoCompleteButton()->setChecked(index.data(Qt::CheckStateRole).toInt() == Qt::Checked);
        }
    }
    m_cell->imageView()->setPixmap(QPixmap::fromImage(ContactDataCellView::pictureForPerson(person)));
    const QString name = person ? person->displayName() : QString();
    // A missing contact and a contact with an empty display name both read "No Name".
    m_cell->nameButton()->setText(platform::ui::PlainText::menuText(name.isEmpty() ? QStringLiteral("No Name") : name));
    m_cell->dateTextField()->setText(rowDateText(date));
    m_cell->textField()->setText(title);
    m_cell->locationTextField()->setText(location ? location->locationName() : QString());
    // A row without a place shows no pin (the log cell keeps the icon's room; only its title gap changes).
    if (!location)
        m_cell->locationIconView()->clear();
    m_cell->noteTextField()->setText(note);
    // The size is set after the texts, and the layout is activated at once, because callers read
    // child positions or render the cell straight after this method returns.
    m_cell->resize(rowRect.size());
    if (QLayout *layout = m_cell->layout())
        layout->activate();
    return m_cell;
}

QRect JournalRowDelegate::childRect(QWidget *child, const QRect &rowRect) const
{
    // A child hidden for this record has no place, and the empty rectangle contains no point, so
    // it cannot be hit.
    if (!child || child->isHidden())
        return {};
    // Turns cell coordinates into viewport coordinates: a button at (60, 8) in a row that starts
    // at (0, 120) lies at (60, 128).
    return QRect(child->mapTo(m_cell, QPoint(0, 0)), child->size()).translated(rowRect.topLeft());
}

QRect JournalRowDelegate::nameButtonRect(const QAbstractItemView *view, const QModelIndex &index) const
{
    if (!view || !index.isValid() || isHeader(index) || !recordOf(index))
        return {};
    const QRect row = rowBounds(view->visualRect(index));
    return childRect(cellForIndex(index, row)->nameButton(), row);
}

QRect JournalRowDelegate::checkBoxRect(const QAbstractItemView *view, const QModelIndex &index) const
{
    if (!view || !index.isValid() || isHeader(index) || !recordOf(index))
        return {};
    const QRect row = rowBounds(view->visualRect(index));
    auto *cell = dynamic_cast<TodoListCellView *>(cellForIndex(index, row));
    // For logs the cast fails and the result is empty, as their cell has no check box.
    return cell ? childRect(cell->todoCompleteButton(), row) : QRect();
}

void JournalRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem opt(option);
    opt.rect = rowBounds(option.rect);
    if (isHeader(index)) {
        // Headers are drawn bold and never as selected, even when the view marks them so.
        QStyleOptionViewItem header(opt);
        header.font.setBold(true);
        header.state &= ~QStyle::State_Selected;
        m_headerRow->paint(painter, header, index);
        return;
    }
    const bool selected = opt.state.testFlag(QStyle::State_Selected);
    painter->save();
    // The layers build up in order: white ground, selection, the cell's children, then the
    // dividing line on top, so that nothing covers it.
    painter->fillRect(opt.rect, Qt::white);
    if (selected)
        CommonListTableRowView::drawSelectionInRect(painter, opt.rect);
    if (recordOf(index)) {
        CommonListCellView *cell = cellForIndex(index, opt.rect);
        // Both colour sets are written on every paint, because the shared cell still carries the
        // colours of the row painted before.
        const QColor text = selected ? QColor(Qt::white) : QColor(Qt::black);
        const QColor name = selected ? QColor(Qt::white) : QColor(30, 90, 200);
        const QColor icons = selected ? QColor(Qt::white) : QColor(110, 110, 115);
        QPalette palette = cell->palette();
        palette.setColor(QPalette::WindowText, text);
        palette.setColor(QPalette::ButtonText, name);
        cell->setPalette(palette);
        QPalette secondary = palette;
        secondary.setColor(QPalette::WindowText, selected ? QColor(Qt::white) : QColor(90, 90, 95));
        // The date and the note get their own, greyer palette after the cell's palette is set; on
        // a selected row they turn white like the rest.
        cell->dateTextField()->setPalette(secondary);
        cell->noteTextField()->setPalette(secondary);
        // The pin is drawn here and not in cellForIndex because its colour depends on the
        // selection.
        if (!cell->locationTextField()->text().isEmpty())
            cell->locationIconView()->setPixmap(iconPixmap(Icon::Location, icons));
        if (auto *todoCell = dynamic_cast<TodoListCellView *>(cell)) {
            todoCell->repeatImageView()->setPixmap(iconPixmap(Icon::Repeat, icons));
            todoCell->alarmImageView()->setPixmap(iconPixmap(Icon::Alarm, icons));
            todoCell->calendarImageView()->setPixmap(iconPixmap(Icon::Calendar, icons));
        }
        // Drawn into a picture first: rendering a widget straight into another widget's painter does not
        // keep the row's place.
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        // The picture is sized in device pixels: a row of 400 by 60 at a ratio of 2 needs 800 by
        // 120, and still draws as 400 by 60.
        QPixmap picture(opt.rect.size() * ratio);
        picture.setDevicePixelRatio(ratio);
        picture.fill(Qt::transparent);
        // DrawChildren without the window background leaves the cell's own ground unpainted, so
        // the white or selected ground of the row shows through.
        cell->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
        painter->drawPixmap(opt.rect.topLeft(), picture);
    }
    CommonListTableRowView::drawTopLine(painter, opt.rect);
    painter->restore();
}

QSize JournalRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const QVariant hint = index.data(Qt::SizeHintRole);
    // The model decides only the height; the width stays that of the view's option.
    if (hint.isValid())
        return QSize(option.rect.width(), hint.toSize().height());
    return QStyledItemDelegate::sizeHint(option, index);
}

bool JournalRowDelegate::editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                                     const QModelIndex &index)
{
    const QEvent::Type type = event->type();
    const bool mouse = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease
                       || type == QEvent::MouseButtonDblClick;
    if (!mouse)
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    auto *click = static_cast<QMouseEvent *>(event);
    // Returning false leaves the click to the view. This covers other mouse buttons, headers and
    // rows without a record.
    if (click->button() != Qt::LeftButton || isHeader(index) || !recordOf(index))
        return false;
    // The same full-width rectangle as in paint; with the bare item rectangle the children would
    // be laid out differently from what the user sees.
    const QRect row = rowBounds(option.rect);
    CommonListCellView *cell = cellForIndex(index, row);
    const QPoint at = click->position().toPoint();
    // Without a handler the name button opens nothing, and a click on it selects the row like any other.
    const bool onName = m_nameHandler && childRect(cell->nameButton(), row).contains(at);
    auto *todoCell = dynamic_cast<TodoListCellView *>(cell);
    const bool onBox = todoCell && childRect(todoCell->todoCompleteButton(), row).contains(at);
    if (!onName && !onBox)
        return false;
    // The action happens on release only. Press and double-click on the same spots are merely
    // reported as handled, so the two halves of a click do not act twice.
    if (type == QEvent::MouseButtonRelease) {
        if (onName && m_nameHandler) {
            // The call is queued, so the row is held by a persistent index and tested again when
            // the call runs; the handler is copied for the same reason.
            const QPersistentModelIndex target(index);
            auto handler = m_nameHandler;
            // The page switch replaces the section on show; it comes after the view's own mouse handling.
            QMetaObject::invokeMethod(
                this, [handler, target] { if (target.isValid()) handler(target); }, Qt::QueuedConnection);
        } else if (onBox) {
            // Asks for the ticked state even if the box is ticked already. A click never unticks;
            // that is left to the model's setRowTicked.
            model->setData(index, Qt::Checked, Qt::CheckStateRole);
        }
    }
    return true;
}
