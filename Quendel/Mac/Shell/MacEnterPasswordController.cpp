/*
 * Builds and drives two sheets: one asks for a password (as the lock, as a prompt with Cancel, or
 * for a backup archive), the other creates a passcode. In both, beginSheet() builds new widgets,
 * wires the buttons and stores `ended`; closePasswordWindow() ends the sheet, and the sheet's
 * callback then runs `ended`. The prompt's mode setters must come before beginSheet(), which reads
 * them while building. Both controllers must be held by a shared_ptr, as the buttons and the
 * callback reach them through weak_from_this().
 */
#include "Mac/Shell/MacEnterPasswordController.h"

#include "Classes/QDAlertDisplayMac.h"
#include "Mac/Shell/PlainTextLabel.h"

#include "QuendelKit/Infra/QDLog.h"

#include "platform/core/UserDefaults.h"
#include "platform/ui/AlertPresenter.h"
#include "platform/ui/Sheet.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

using platform::ui::AlertPresenter;
using platform::ui::Sheet;

namespace {

// A sheet that only its own buttons end: the lock screen must not be sent away by Escape or by the
// window's close button.
class PasscodeSheetWindow : public Sheet
{
public:
    PasscodeSheetWindow(bool cancellable, bool blocksWindow) : m_cancellable(cancellable), m_blocksWindow(blocksWindow) {}
    // Swallows the request unless the sheet has a Cancel button and no check is running, so a
    // password still being judged elsewhere keeps its sheet.
    void reject() override
    {
        if (m_cancellable && !m_held)
            Sheet::reject();
    }
    void setHeld(bool held) { m_held = held; }
    void setVisible(bool visible) override
    {
        // The lock leaves its window unblocked, so that the menu bar's Quit and the window's close button
        // still work; what the lock protects is out of the window meanwhile, and every other command is off.
        if (visible && !m_blocksWindow)
            setWindowModality(Qt::NonModal);
        // Comes after the modality is set: Qt does not apply a change of modality to a window that
        // is already visible.
        Sheet::setVisible(visible);
    }

private:
    bool m_cancellable;
    bool m_blocksWindow;
    // Raised and lowered by setChecking(); it holds back even a sheet that is otherwise
    // cancellable.
    bool m_held = false;
};

void showAlert(const QString &title, const QString &message)
{
    AlertPresenter::shared().runModal(QDAlertDisplayMac::alertSpec(title, message));
}

QLineEdit *secureField(const QString &name, QWidget *parent)
{
    auto *field = new QLineEdit(parent);
    field->setEchoMode(QLineEdit::Password);
    // The prompt shows no label beside its field, so this name is what tells a screen reader what
    // to type.
    field->setAccessibleName(name);
    field->setMinimumWidth(220);
    return field;
}

} // namespace

// ---- The prompt ----

MacEnterPasswordController::MacEnterPasswordController() = default;

MacEnterPasswordController::~MacEnterPasswordController()
{
    // Dropped first, so that taking down an open sheet cannot call back to the owner.
    m_ended = nullptr;
    delete m_sheet.data();
}

void MacEnterPasswordController::beginSheet(QWidget *window, std::function<void()> ended)
{
    // A second call while the sheet is up changes nothing: the first `ended` stays and the new one
    // is discarded.
    if (isAttached())
        return;
    // An ended sheet stays in memory, because setDeleteOnEnd(false) is set below; it goes here or
    // in the destructor. Deleting a null pointer is harmless on the first call.
    delete m_sheet.data();
    m_ended = std::move(ended);
    // The lock passes false, false: no Escape, window left unblocked. With Cancel it is true,
    // true. A restore without Cancel gives false, true: the window is blocked and Escape is still
    // ignored.
    auto *sheet = new PasscodeSheetWindow(m_showCancelButton, m_showCancelButton || m_isFileRestore);
    sheet->setDeleteOnEnd(false);
    sheet->setObjectName(QStringLiteral("MacEnterPasswordController"));
    sheet->setAccessibleName(m_isFileRestore ? QStringLiteral("Enter the backup password")
                                             : QStringLiteral("Enter your passcode"));
    m_sheet = sheet;

    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    auto *title = new PlainTextLabel(m_isFileRestore ? QStringLiteral("Enter the password of the backup")
                                                     : QStringLiteral("Enter your passcode"),
                                     content);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    layout->addWidget(title);
    m_field = secureField(FieldName, content);
    layout->addWidget(m_field);
    m_hintLabel = new PlainTextLabel(content);
    m_hintLabel->setAccessibleName(HintName);
    m_hintLabel->setWordWrap(true);
    layout->addWidget(m_hintLabel);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    m_cancelButton = new QPushButton(QStringLiteral("Cancel"), content);
    m_cancelButton->setAccessibleName(QStringLiteral("Cancel"));
    m_cancelButton->setAutoDefault(false);
    buttons->addWidget(m_cancelButton);
    auto *done = m_doneButton = new QPushButton(m_isFileRestore ? QStringLiteral("OK") : QStringLiteral("Unlock"), content);
    done->setAccessibleName(m_isFileRestore ? QStringLiteral("OK") : DoneButtonName);
    // In a dialog, Return also clicks an auto-default button. With returnPressed connected below,
    // one wrong entry would then be checked twice.
    done->setAutoDefault(false);
    buttons->addWidget(done);
    layout->addLayout(buttons);
    sheet->setContentWidget(content);

    // The lambdas hold the controller weakly, so its own sheet does not keep it alive; with the
    // sheet as context, the connections go when the sheet does.
    std::weak_ptr<MacEnterPasswordController> weak = weak_from_this();
    // Return in the field checks the entry once; the button does the same.
    QObject::connect(m_field, &QLineEdit::returnPressed, sheet, [weak] {
        if (auto self = weak.lock())
            self->confirmPassword();
    });
    QObject::connect(done, &QPushButton::clicked, sheet, [weak] {
        if (auto self = weak.lock())
            self->confirmPassword();
    });
    QObject::connect(m_cancelButton, &QPushButton::clicked, sheet, [weak] {
        if (auto self = weak.lock())
            self->cancelButtonPressed();
    });

    windowDidLoad();
    sheet->beginSheet(window, [weak](int) {
        auto self = weak.lock();
        if (!self)
            return;
        // Taken out before the call, so `ended` runs once and may itself begin a new sheet; `self`
        // keeps the controller alive until it returns.
        std::function<void()> ended = std::move(self->m_ended);
        self->m_ended = nullptr;
        if (ended)
            ended();
    });
    m_field->setFocus(Qt::OtherFocusReason);
}

void MacEnterPasswordController::windowDidLoad()
{
    m_cancelButton->setVisible(m_showCancelButton);
    m_hintLabel->hide();
}

bool MacEnterPasswordController::isAttached() const
{
    return m_sheet && m_sheet->isActive();
}

bool MacEnterPasswordController::isWindowLoaded() const
{
    // Stays true after the sheet has ended, since the sheet is kept; isAttached() tells whether it
    // is up.
    return !m_sheet.isNull();
}

QWidget *MacEnterPasswordController::sheetWindow() const
{
    return m_sheet;
}

void MacEnterPasswordController::close()
{
    // Clearing this before endSheet() is what makes the close silent; closePasswordWindow() leaves
    // it in place.
    m_ended = nullptr;
    if (m_sheet)
        m_sheet->endSheet(platform::ui::ModalResponseCancel);
}

bool MacEnterPasswordController::hintShown() const
{
    // Reads the label's own hidden flag instead of isVisible(), which would also depend on the
    // sheet being on screen.
    return m_hintLabel && !m_hintLabel->isHidden();
}

void MacEnterPasswordController::confirmPassword()
{
    if (!isAttached() || !m_field || m_checking)
        return;
    const QString typed = m_field->text();
    if (m_isFileRestore && m_restoreBlock) {
        // The archive's owner judges the password and closes the sheet.
        m_restoreBlock(typed);
        return;
    }
    if (m_check.check(typed, PasscodeLock::storedPasscode()) == PasscodeLock::Entry::Accepted) {
        QDLogInfo(QStringLiteral("Passcode: accepted"));
        // Runs while the sheet is still attached, so success is reported before `ended`.
        if (m_successBlock)
            m_successBlock();
        closePasswordWindow();
        return;
    }
    QDLogInfo(QStringLiteral("Passcode: wrong entry %1").arg(m_check.retryCount()));
    m_field->clear();
    const QString hint = platform::core::UserDefaults::standardUserDefaults()->stringForKey(PasscodeLock::HintKey);
    // m_check belongs to the controller and beginSheet() does not reset it. A hint once shown
    // stays until windowDidLoad() hides it for the next sheet.
    if (m_check.showsHint(hint)) {
        m_hintLabel->setText(hint);
        m_hintLabel->show();
    }
    showAlert(IncorrectPasswordTitle, QString());
}

// Each call with true needs a later one with false, or the user can neither retry nor cancel.
void MacEnterPasswordController::setChecking(bool checking)
{
    m_checking = checking;
    for (QWidget *control : {static_cast<QWidget *>(m_field), static_cast<QWidget *>(m_doneButton),
                             static_cast<QWidget *>(m_cancelButton)})
        if (control)
            control->setEnabled(!checking);
    // The disabled buttons do not stop Escape; the hold does. The cast gives null when there is no
    // sheet.
    if (auto *sheet = dynamic_cast<PasscodeSheetWindow *>(m_sheet.data()))
        sheet->setHeld(checking);
    // A disabled field loses the keyboard focus, so it is handed back for the next try.
    if (!checking && m_field && isAttached())
        m_field->setFocus(Qt::OtherFocusReason);
}

void MacEnterPasswordController::cancelButtonPressed()
{
    // Checked here too, as the method is public and can be called without the disabled button.
    if (m_checking)
        return;
    closePasswordWindow();
}

void MacEnterPasswordController::closePasswordWindow()
{
    // Cancel ends with this same response, and the callback ignores it: `ended` cannot tell the
    // two apart, only the success block marks an accepted passcode.
    if (m_sheet)
        m_sheet->endSheet(platform::ui::ModalResponseOK);
}

// ---- Creating a passcode ----

MacCreatePasswordController::MacCreatePasswordController() = default;

MacCreatePasswordController::~MacCreatePasswordController()
{
    m_ended = nullptr;
    delete m_sheet.data();
}

void MacCreatePasswordController::beginSheet(QWidget *window, std::function<void()> ended)
{
    if (isAttached())
        return;
    delete m_sheet.data();
    m_ended = std::move(ended);
    // A plain Sheet, without the prompt's overrides: reject() keeps its usual effect here.
    auto *sheet = new Sheet;
    sheet->setDeleteOnEnd(false);
    sheet->setObjectName(QStringLiteral("MacCreatePasswordController"));
    sheet->setAccessibleName(QStringLiteral("Create a passcode"));
    m_sheet = sheet;

    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    auto *title = new PlainTextLabel(QStringLiteral("Choose a passcode to lock Quendel"), content);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    layout->addWidget(title);
    auto *form = new QFormLayout;
    m_firstPasswordField = secureField(FirstFieldName, content);
    m_secondPasswordField = secureField(SecondFieldName, content);
    m_hintField = new QLineEdit(content);
    m_hintField->setAccessibleName(HintFieldName);
    m_hintField->setPlaceholderText(QStringLiteral("Optional"));
    form->addRow(QStringLiteral("Passcode:"), m_firstPasswordField);
    form->addRow(QStringLiteral("Repeat:"), m_secondPasswordField);
    form->addRow(QStringLiteral("Hint:"), m_hintField);
    layout->addLayout(form);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), content);
    cancel->setAccessibleName(QStringLiteral("Cancel"));
    cancel->setAutoDefault(false);
    auto *done = new QPushButton(QStringLiteral("Save"), content);
    done->setAccessibleName(QStringLiteral("Save passcode"));
    // With neither button auto-default and returnPressed not connected, Return in a field does not
    // save.
    done->setAutoDefault(false);
    buttons->addWidget(cancel);
    buttons->addWidget(done);
    layout->addLayout(buttons);
    sheet->setContentWidget(content);

    std::weak_ptr<MacCreatePasswordController> weak = weak_from_this();
    QObject::connect(done, &QPushButton::clicked, sheet, [weak] {
        if (auto self = weak.lock())
            self->doneButtonPressed();
    });
    QObject::connect(cancel, &QPushButton::clicked, sheet, [weak] {
        if (auto self = weak.lock())
            self->cancelButtonPressed();
    });
    sheet->beginSheet(window, [weak](int) {
        auto self = weak.lock();
        if (!self)
            return;
        // Same handover as in the prompt: emptied first, then called, so it cannot run twice.
        std::function<void()> ended = std::move(self->m_ended);
        self->m_ended = nullptr;
        if (ended)
            ended();
    });
    m_firstPasswordField->setFocus(Qt::OtherFocusReason);
}

bool MacCreatePasswordController::isAttached() const
{
    return m_sheet && m_sheet->isActive();
}

QWidget *MacCreatePasswordController::sheetWindow() const
{
    return m_sheet;
}

void MacCreatePasswordController::doneButtonPressed()
{
    if (!isAttached())
        return;
    // This sheet compares nothing itself; createPasscode() judges both entries and supplies the
    // error texts.
    const PasscodeLock::CreateResult result = PasscodeLock::createPasscode(
        m_firstPasswordField->text(), m_secondPasswordField->text(), m_hintField->text());
    if (!result.saved) {
        showAlert(result.errorTitle, result.errorText);
        // The sheet stays up with its fields untouched, so the entries can be corrected.
        return;
    }
    closePasswordWindow();
}

void MacCreatePasswordController::cancelButtonPressed()
{
    closePasswordWindow();
}

void MacCreatePasswordController::closePasswordWindow()
{
    // Saving ends with this response as well; `ended` says only that the sheet is gone, not
    // whether a passcode was saved.
    if (m_sheet)
        m_sheet->endSheet(platform::ui::ModalResponseCancel);
}
