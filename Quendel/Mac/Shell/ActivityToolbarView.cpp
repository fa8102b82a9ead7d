#include "Mac/Shell/ActivityToolbarView.h"

#include "Mac/Shell/PlainTextLabel.h"

#include "platform/ui/PlainText.h"

#include <QHBoxLayout>
#include <QProgressBar>

ActivityToolbarView::ActivityToolbarView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("activityToolbarView"));
    setAccessibleName(AccessibleViewName);
    setFixedSize(Width, Height);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(4, 0, 4, 0);
    row->setSpacing(6);

    // A bar without a range is the platform's busy indicator: it moves for as long as it is on show.
    m_activityIndicator = new QProgressBar(this);
    m_activityIndicator->setObjectName(QStringLiteral("activityIndicator"));
    m_activityIndicator->setAccessibleName(AccessibleIndicatorName);
    m_activityIndicator->setRange(0, 0);
    m_activityIndicator->setTextVisible(false);
    m_activityIndicator->setFixedSize(40, 10);
    m_activityIndicator->setFocusPolicy(Qt::NoFocus);
    // Its place stays taken while it is hidden, so the text does not jump when it starts.
    QSizePolicy keep = m_activityIndicator->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    m_activityIndicator->setSizePolicy(keep);
    m_activityIndicator->hide();
    row->addWidget(m_activityIndicator, 0, Qt::AlignVCenter);

    m_activityText = new PlainTextLabel(this);
    m_activityText->setObjectName(QStringLiteral("activityText"));
    m_activityText->setAccessibleName(AccessibleTextName);
    m_activityText->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QFont small = m_activityText->font();
    small.setPointSizeF(small.pointSizeF() > 0 ? small.pointSizeF() * 0.9 : small.pointSizeF());
    m_activityText->setFont(small);
    row->addWidget(m_activityText, 1, Qt::AlignVCenter);
}

void ActivityToolbarView::setAnimating(bool animating)
{
    m_animating = animating;
    m_activityIndicator->setVisible(animating);
}

void ActivityToolbarView::setStatusText(const QString &text)
{
    m_activityText->setText(text);
    // The label is named for what it is; a screen reader reaches what it says through its description.
    m_activityText->setAccessibleDescription(text);
    // A long text is cut in the view; the whole of it stays readable as the tooltip.
    m_activityText->setToolTip(platform::ui::PlainText::toolTip(text));
}

QString ActivityToolbarView::statusText() const
{
    return m_activityText->text();
}
