#pragma once

#include <QString>

// What the toolbar's activity view shows: one status text and a spinner that runs or not. The backups,
// the save listener and the sync front-ends tell the user about work in progress through this and nothing
// else; the application delegate answers it and the view follows. Main thread only.
class ActivityStatusDisplay
{
public:
    virtual ~ActivityStatusDisplay() = default;
    virtual QString activityText() const = 0;
    // An empty text leaves the view without words (the spinner may still run).
    virtual void setActivityText(const QString &text) = 0;
    virtual bool isActivityIndicatorAnimating() const = 0;
    virtual void setActivityIndicatorAnimating(bool animating) = 0;
};
