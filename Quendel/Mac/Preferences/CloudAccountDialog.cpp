/*
 * Shows a form for the address and password of the sync service, tests them on request and stores
 * them on OK. beginSheet puts the form in a sheet and turns its end code into a bool. A test runs
 * on a queue and reports on the main thread, where a failing pair of address and password is
 * remembered in m_failedTest. accept refuses that same pair, then saves the password, switches the
 * service through useAddress and closes the sheet, in that order.
 */
#include "Mac/Preferences/CloudAccountDialog.h"

#include "Mac/Shell/PlainTextLabel.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Settings/SharedSettingController.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitKeyValueStore.h"
#include "QuendelKit/QDCloudKit/QDCloudServiceAccount.h"

#include "platform/core/Dispatch.h"
#include "platform/core/OperationQueue.h"
#include "platform/ui/Sheet.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

// The configured address is used only when none is passed. An empty string that is passed counts
// as an address and leaves the field empty.
CloudAccountDialog::CloudAccountDialog(QWidget *parent, const std::optional<QString> &address) : QWidget(parent)
{
    setAccessibleName(Title);
    auto *layout = new QVBoxLayout(this);
    auto *intro = new QLabel(QStringLiteral("CloudSync keeps your data in a cloud service. Leave the address empty to "
                                            "use the service file shared by Quendel on this computer, or give the "
                                            "address of a server (postgresql://account@host/database) to sync with "
                                            "your other computers."),
                             this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto *form = new QFormLayout;
    m_addressField = new QLineEdit(address.value_or(QDCloudServiceAccount::configuredURL()), this);
    m_addressField->setAccessibleName(QStringLiteral("Service address"));
    m_addressField->setPlaceholderText(QStringLiteral("The service file on this computer"));
    m_addressField->setMinimumWidth(380);
    form->addRow(QStringLiteral("Service address:"), m_addressField);
    m_passwordField = new QLineEdit(this);
    m_passwordField->setEchoMode(QLineEdit::Password);
    m_passwordField->setAccessibleName(QStringLiteral("Password"));
    m_passwordField->setPlaceholderText(QStringLiteral("Only for a server"));
    // Looked up after the address field is filled, and with the same trimming as accept, so the
    // key matches the one the password was saved under.
    m_passwordField->setText(QDCloudServiceAccount::passwordForURL(m_addressField->text().trimmed()));
    form->addRow(QStringLiteral("Password:"), m_passwordField);
    layout->addLayout(form);

    auto *testRow = new QHBoxLayout;
    m_testButton = new QPushButton(QStringLiteral("Test connection"), this);
    m_testButton->setAccessibleName(QStringLiteral("Test connection"));
    // Buttons in a dialog can take over the Return key when focused; with this off, Return stays
    // with OK.
    m_testButton->setAutoDefault(false);
    connect(m_testButton, &QPushButton::clicked, this, &CloudAccountDialog::testConnection);
    testRow->addWidget(m_testButton);
    testRow->addStretch();
    layout->addLayout(testRow);
    m_statusLabel = new PlainTextLabel(this);
    m_statusLabel->setWordWrap(true);
    m_statusLabel->setAccessibleDescription(QStringLiteral("Connection status"));
    // Room for two lines is kept from the start, so short messages do not shift the layout.
    m_statusLabel->setMinimumHeight(m_statusLabel->fontMetrics().lineSpacing() * 2);
    layout->addWidget(m_statusLabel);

    auto *buttons = new QDialogButtonBox(this);
    QPushButton *ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    ok->setAccessibleName(QStringLiteral("OK"));
    ok->setDefault(true);
    QPushButton *cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    cancel->setAccessibleName(QStringLiteral("Cancel"));
    connect(ok, &QPushButton::clicked, this, &CloudAccountDialog::accept);
    connect(cancel, &QPushButton::clicked, this, [this] {
        // Code 0 reports a cancel. Outside a sheet there is nothing to end and the click has no
        // effect.
        if (platform::ui::Sheet *owner = sheet())
            owner->endSheet(0);
    });
    layout->addWidget(buttons);
}

// The form is created without a parent and handed to the sheet as its content; sheet() depends on
// finding that sheet among its parents later. The returned pointer lets the caller reach the form
// while it is open.
CloudAccountDialog *CloudAccountDialog::beginSheet(QWidget *window, std::function<void(bool)> done,
                                                   const std::optional<QString> &address)
{
    auto *sheet = new platform::ui::Sheet(window);
    sheet->setWindowTitle(Title);
    sheet->setAccessibleName(Title);
    auto *dialog = new CloudAccountDialog(nullptr, address);
    sheet->setContentWidget(dialog);
    // Only code 1, which accept sends, becomes true; any other way of ending the sheet reports
    // false. An empty done is allowed.
    sheet->beginSheet(window, [done](int code) {
        if (done)
            done(code == 1);
    });
    return dialog;
}

// The address is stored first, because followConfiguredService is given none and has to find the
// new one in the configuration.
void CloudAccountDialog::useAddress(const QString &url)
{
    QDCloudServiceAccount::setConfiguredURL(url);
    // CloudSync opens the new service the next time it starts.
    QDCloudKitDatabaseInformation::forgetOpenedContainer();
    // The shared settings belong to the account as well, and move with it now: a setting changed before the
    // next start would otherwise stay on this computer.
    QDCloudKitKeyValueStore::followConfiguredService([](bool moved) {
        // When nothing moved, the shared settings keep their current store and need no notice.
        if (moved)
            SharedSettingController::sharedSettings().keyValueStoreReplaced();
    });
}

// Searches upwards, since there may be other widgets between the form and its sheet. Gives null
// when the form is shown on its own, which callers must check.
platform::ui::Sheet *CloudAccountDialog::sheet() const
{
    for (QWidget *up = parentWidget(); up; up = up->parentWidget()) {
        if (auto *owner = qobject_cast<platform::ui::Sheet *>(up))
            return owner;
    }
    return nullptr;
}

void CloudAccountDialog::testConnection()
{
    // Both fields are read here, on the window's thread. The copies also tie the answer to what
    // was tested, even if the user edits the fields meanwhile.
    const QString url = m_addressField->text().trimmed();
    const QString password = m_passwordField->text();
    m_statusLabel->setText(QStringLiteral("Testing the connection…"));
    m_testButton->setEnabled(false);
    // Counts tests still under way, so the button returns only with the last answer: with two
    // running, the first takes the count from 2 to 1 and the button stays disabled.
    ++m_testsRunning;
    QPointer<CloudAccountDialog> self(this);
    // A server may take up to its connect timeout to answer: the window stays usable meanwhile.
    static platform::core::OperationQueue tests(QStringLiteral("CloudAccountTestQueue"));
    // The queue is static and outlives the dialog, so the task works on copies and leaves self to
    // the main-thread part.
    tests.addOperation([self, url, password] {
        bool ok = false;
        const QString answer = QDCloudServiceAccount::testConnection(url, password, &ok);
        QDLogInfo(QStringLiteral("CloudAccount: test connection - %1").arg(answer));
        platform::core::dispatchAsyncMain([self, answer, ok, url, password] {
            if (!self)
                return;
            self->m_statusLabel->setText(answer);
            self->m_lastTestAnswer = answer;
            if (ok) {
                // A pass clears the failure only for the very pair that failed. If A failed and B
                // then passes, going back to A is still refused until A passes.
                if (self->m_failedTest == std::pair(url, password))
                    self->m_failedTest.reset();
            } else {
                // Only the latest failed pair is kept; an earlier one is forgotten and would be
                // accepted again.
                self->m_failedTest = std::pair(url, password);
            }
            if (--self->m_testsRunning == 0)
                self->m_testButton->setEnabled(true);
        });
    });
}

void CloudAccountDialog::accept()
{
    const QString url = m_addressField->text().trimmed();
    // An empty m_failedTest equals no pair, so values that were never tested are accepted.
    // Changing either the address or the password is enough to get past this check.
    if (m_failedTest == std::pair(url, m_passwordField->text())) {
        // The test's answer stays readable; CloudSync is not pointed at a service known not to answer.
        m_statusLabel->setText(QStringLiteral("%1\n\nThis address did not pass its test: change it, or test it again.")
                                   .arg(m_lastTestAnswer));
        return;
    }
    platform::core::QDError error;
    // Saved before the address is switched, so a failure here leaves the configured service as it
    // was and the sheet open for another try.
    if (!QDCloudServiceAccount::setPasswordForURL(url, m_passwordField->text(), &error)) {
        // Nothing is written: the address without its password would not open.
        m_statusLabel->setText(QStringLiteral("The password cannot be kept in the keychain: %1")
                                   .arg(error.localizedDescription()));
        return;
    }
    useAddress(url);
    // Code 1 is what beginSheet reports to its caller as true.
    if (platform::ui::Sheet *owner = sheet())
        owner->endSheet(1);
}
