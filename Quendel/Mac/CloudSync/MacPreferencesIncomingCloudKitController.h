#pragma once

#include <QPointer>
#include <QString>

#include <QPlainTextEdit>
class QWidget;

namespace platform::ui {
class Sheet;
}

// The sheet that shows the log of the changes this computer received from CloudSync, newest line first. It
// only reads the log: Reset empties the view, never the file.
class MacPreferencesIncomingCloudKitController
{
public:
    static inline const QString AccessibleName = QStringLiteral("Incoming CloudSync Data");
    static inline const QString TextAccessibleName = QStringLiteral("Incoming changes");

    MacPreferencesIncomingCloudKitController() = default;
    ~MacPreferencesIncomingCloudKitController();
    MacPreferencesIncomingCloudKitController(const MacPreferencesIncomingCloudKitController &) = delete;
    MacPreferencesIncomingCloudKitController &operator=(const MacPreferencesIncomingCloudKitController &) = delete;

    // The file's lines in reverse order, joined by newlines; empty when the file cannot be read.
    static QString reversedLinesOfFile(const QString &path);

    void beginSheet(QWidget *window);
    // Reads the incoming log again.
    void reloadText();
    void resetButtonSelected();
    void doneButtonSelected();

    platform::ui::Sheet *sheet() const { return m_sheet; }
    QPlainTextEdit *textView() const { return m_textView; }

private:
    QPointer<platform::ui::Sheet> m_sheet;
    QPointer<QPlainTextEdit> m_textView;
};
