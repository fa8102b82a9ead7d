/*
 * Builds the fixed skeleton of a list cell: a picture on the left and, beside it, a column of name
 * row, title row and note. No record data is set here; the lists fill the widgets through the
 * accessors. Four measures are wrapped in constraint objects so that they can be changed per
 * record without rebuilding the layout.
 */
#include "Mac/Journal/CommonListCellView.h"

#include "Mac/Shell/PlainTextLabel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSpacerItem>
#include <QToolButton>
#include <QVBoxLayout>

CommonListCellView::CommonListCellView(QWidget *parent) : QWidget(parent)
{
    auto *root = new QHBoxLayout(this);
    root->setContentsMargins(8, 4, 8, 4);
    root->setSpacing(8);
    // Widgets are created without a parent; they get this cell as parent when their layout joins
    // the root layout.
    m_imageView = new PlainTextLabel;
    m_imageView->setObjectName(QStringLiteral("imageView"));
    m_imageView->setFixedSize(36, 36);
    m_imageView->setScaledContents(true);
    root->addWidget(m_imageView, 0, Qt::AlignTop);
    m_layout = new QVBoxLayout;
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(2);
    root->addLayout(m_layout, 1);

    // The contact's name is a button that opens the contact's page; the date stands at the row's end.
    auto *nameRow = new QHBoxLayout;
    nameRow->setSpacing(8);
    m_nameButton = new QToolButton;
    m_nameButton->setObjectName(QStringLiteral("nameButton"));
    m_nameButton->setAutoRaise(true);
    m_nameButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // A click on the name does not take the keyboard focus away from where it was.
    m_nameButton->setFocusPolicy(Qt::NoFocus);
    QFont bold = m_nameButton->font();
    bold.setBold(true);
    m_nameButton->setFont(bold);
    m_dateTextField = new PlainTextLabel;
    m_dateTextField->setObjectName(QStringLiteral("dateTextField"));
    nameRow->addWidget(m_nameButton);
    nameRow->addStretch(1);
    nameRow->addWidget(m_dateTextField);
    m_layout->addLayout(nameRow);

    m_titleRow = new QHBoxLayout;
    // With no spacing of its own, the row takes its gaps from the two spacers alone.
    m_titleRow->setSpacing(0);
    m_textField = new PlainTextLabel;
    m_textField->setObjectName(QStringLiteral("textField"));
    m_locationIcon = new PlainTextLabel;
    m_locationIcon->setObjectName(QStringLiteral("locationIconView"));
    m_locationText = new PlainTextLabel;
    m_locationText->setObjectName(QStringLiteral("locationTextField"));
    auto *titleToIcon = new QSpacerItem(0, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
    auto *iconToLabel = new QSpacerItem(0, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
    m_titleRow->addWidget(m_textField);
    m_titleRow->addSpacerItem(titleToIcon);
    m_titleRow->addWidget(m_locationIcon);
    m_titleRow->addSpacerItem(iconToLabel);
    m_titleRow->addWidget(m_locationText);
    m_titleRow->addStretch(1);
    m_layout->addLayout(m_titleRow);

    m_noteTextField = new PlainTextLabel;
    m_noteTextField->setObjectName(QStringLiteral("noteTextField"));
    m_noteTextField->setWordWrap(true);
    m_noteTextField->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_layout->addWidget(m_noteTextField);
    // Spare height collects below the note, so the rows stay at the top.
    m_layout->addStretch(1);

    // The constraints refer to the widgets and spacers above, so they come last. The starting
    // values 12, 8 and 4 place the location text 24 pixels after the title.
    m_notesHeight = std::make_unique<LayoutConstraint>(m_noteTextField, LayoutConstraint::Kind::Height, 17);
    m_titleToLocationIcon = std::make_unique<LayoutConstraint>(m_titleRow, titleToIcon, 12);
    m_locationIconWidth = std::make_unique<LayoutConstraint>(m_locationIcon, LayoutConstraint::Kind::Width, 8);
    m_locationIconToLabel = std::make_unique<LayoutConstraint>(m_titleRow, iconToLabel, 4);
}

// The constraints are released here, before the QWidget base deletes the child widgets they refer
// to.
CommonListCellView::~CommonListCellView() = default;
