#pragma once

#include <QPointer>
#include <QString>

class QLabel;
class QWidget;

namespace platform::ui {
class Sheet;
}

// The progress sheet of a long transfer ("Saving to Dropbox", "Fetching from Dropbox"): a text and a
// spinning bar, no buttons. Whoever ends the activity closes it; Escape does not, since the transfer goes
// on whatever the sheet does. One controller per activity.
class QDProgressWindowController
{
public:
    static inline const QString AccessibleName = QStringLiteral("Progress");

    QDProgressWindowController();
    ~QDProgressWindowController();
    QDProgressWindowController(const QDProgressWindowController &) = delete;
    QDProgressWindowController &operator=(const QDProgressWindowController &) = delete;

    // Set before the sheet is shown; a later change does not reach a sheet already on show.
    void setLabelText(const QString &text) { m_labelText = text; }
    QString labelText() const { return m_labelText; }

    void beginSheet(QWidget *window);
    void closeProgressWindow();
    bool isProgressShowing() const;
    platform::ui::Sheet *sheet() const { return m_sheet; }

private:
    QString m_labelText;
    QPointer<platform::ui::Sheet> m_sheet;
};
