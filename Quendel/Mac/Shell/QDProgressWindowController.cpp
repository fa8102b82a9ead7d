/*
 * Builds the progress sheet on demand and ends it again, with m_sheet as the link between the
 * calls. While it points to a sheet, beginSheet() does nothing; closeProgressWindow() clears it,
 * so a later beginSheet() builds a new sheet with the label text of that moment. The destructor
 * closes a sheet that is still open.
 */
#include "Mac/Shell/QDProgressWindowController.h"

#include "platform/ui/Sheet.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace {

// Escape and the close button would only hide the sheet while the transfer goes on.
class ProgressSheet : public platform::ui::Sheet
{
public:
    using Sheet::Sheet;
    void reject() override {}
};

} // namespace

QDProgressWindowController::QDProgressWindowController() = default;

QDProgressWindowController::~QDProgressWindowController()
{
    closeProgressWindow();
}

void QDProgressWindowController::beginSheet(QWidget *window)
{
    if (m_sheet)
        return;
    auto *sheet = new ProgressSheet(window);
    sheet->setAccessibleName(AccessibleName);
    sheet->setWindowTitle(m_labelText);
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    auto *label = new QLabel(m_labelText);
    label->setTextFormat(Qt::PlainText);
    label->setAccessibleName(QStringLiteral("Progress text"));
    label->setMinimumWidth(280);
    auto *bar = new QProgressBar;
    // A range of 0 to 0 turns the bar into a busy indicator, which needs no progress values.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setAccessibleName(QStringLiteral("Progress indicator"));
    layout->addWidget(label);
    layout->addWidget(bar);
    sheet->setContentWidget(content);
    m_sheet = sheet;
    sheet->beginSheet(window);
}

void QDProgressWindowController::closeProgressWindow()
{
    // The QPointer turns null when the sheet is destroyed elsewhere, so a late or second call does
    // nothing.
    if (m_sheet)
        m_sheet->endSheet(platform::ui::ModalResponseOK);
    m_sheet = nullptr;
}

bool QDProgressWindowController::isProgressShowing() const
{
    return m_sheet && m_sheet->isActive();
}
