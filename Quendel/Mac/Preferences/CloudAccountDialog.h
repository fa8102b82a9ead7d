#pragma once

#include <functional>
#include <optional>
#include <utility>

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace platform::ui {
class Sheet;
}

// Where CloudSync keeps the data, for a user who points several computers at one server: the service
// address (empty: the cloud file every Quendel of this user on this computer shares, which needs no
// set-up), the account's password (kept in the keychain, never in the settings) and a test of the
// connection that answers in plain words. OK writes the address; Cancel changes nothing.
class CloudAccountDialog : public QWidget
{
    Q_OBJECT
public:
    static inline const QString Title = QStringLiteral("Cloud account");

    // Opens on the address given, or on the one set when none is given.
    explicit CloudAccountDialog(QWidget *parent = nullptr, const std::optional<QString> &address = std::nullopt);

    // Shows the dialog as a sheet on `window`; it ends (and goes) with OK or Cancel. `done` learns whether
    // the address was taken (OK).
    static CloudAccountDialog *beginSheet(QWidget *window, std::function<void(bool taken)> done = {},
                                          const std::optional<QString> &address = std::nullopt);

    // CloudSync is pointed at the address: the next time it starts, with the shared settings of that account.
    static void useAddress(const QString &url);

    QLineEdit *addressField() const { return m_addressField; }
    QLineEdit *passwordField() const { return m_passwordField; }
    QLabel *statusLabel() const { return m_statusLabel; }

private:
    void testConnection();
    void accept();
    platform::ui::Sheet *sheet() const;

    QLineEdit *m_addressField = nullptr;
    QLineEdit *m_passwordField = nullptr;
    QPushButton *m_testButton = nullptr;
    QLabel *m_statusLabel = nullptr;
    int m_testsRunning = 0;
    // The address and password whose last test failed: OK does not take them as they are.
    std::optional<std::pair<QString, QString>> m_failedTest;
    QString m_lastTestAnswer;
};
