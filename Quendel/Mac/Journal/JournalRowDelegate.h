#pragma once

#include "Mac/Shell/HeaderWithImageRowView.h"

#include <QDateTime>
#include <QStyledItemDelegate>

#include <functional>

class CommonListCellView;
class QAbstractItemView;

// Draws the rows of the Logs and ToDos sections: a section header on its coloured header picture, and a
// record through the list's data cell (the contact's picture, the contact-name button, the date, the title
// with its location and, for to-dos, the completion check box and the repeat, alert and calendar icons,
// then the note). A click on the name button asks for the contact's page; a click on a to-do's check box
// ticks the row.
class JournalRowDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    enum class Kind { Logs, ToDos };

    explicit JournalRowDelegate(Kind kind, QObject *parent = nullptr);
    ~JournalRowDelegate() override;

    // "purpleHeader" for logs, "greenHeader" for to-dos.
    static QString headerImageName(Kind kind);
    static QImage headerImage(const QString &name);
    // A record's date and time as the rows show them: the medium date and the short time.
    static QString rowDateText(const QDateTime &date);

    void setNameButtonHandler(std::function<void(const QModelIndex &)> handler) { m_nameHandler = std::move(handler); }

    // The cell filled for the row as it is drawn in `rowRect` (the whole width of the row).
    CommonListCellView *cellForIndex(const QModelIndex &index, const QRect &rowRect) const;
    // Where, in the view's viewport, the row's name button and check box are drawn; empty when the row has none.
    QRect nameButtonRect(const QAbstractItemView *view, const QModelIndex &index) const;
    QRect checkBoxRect(const QAbstractItemView *view, const QModelIndex &index) const;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

protected:
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;

private:
    static QRect rowBounds(const QRect &itemRect);
    QRect childRect(QWidget *child, const QRect &rowRect) const;

    Kind m_kind;
    HeaderWithImageRowView *m_headerRow = nullptr;
    CommonListTableRowView *m_dataRow = nullptr;
    CommonListCellView *m_cell = nullptr;
    std::function<void(const QModelIndex &)> m_nameHandler;
};
