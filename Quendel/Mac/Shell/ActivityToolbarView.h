#pragma once

#include <QWidget>

class QLabel;
class QProgressBar;

// The toolbar's activity view: a spinner and a status text, side by side in the toolbar's first item.
// The spinner is on show only while it runs, so an idle view is empty; the text is shown as given, never
// read as markup (it may carry names of files or errors from elsewhere).
class ActivityToolbarView : public QWidget
{
    Q_OBJECT
public:
    static constexpr int Width = 200;
    static constexpr int Height = 32;
    static inline const QString AccessibleViewName = QStringLiteral("Activity");
    static inline const QString AccessibleIndicatorName = QStringLiteral("Activity indicator");
    static inline const QString AccessibleTextName = QStringLiteral("Activity status");

    explicit ActivityToolbarView(QWidget *parent = nullptr);

    void setAnimating(bool animating);
    bool isAnimating() const { return m_animating; }
    void setStatusText(const QString &text);
    QString statusText() const;

    QProgressBar *activityIndicator() const { return m_activityIndicator; }
    QLabel *activityText() const { return m_activityText; }

private:
    QProgressBar *m_activityIndicator = nullptr;
    QLabel *m_activityText = nullptr;
    bool m_animating = false;
};
