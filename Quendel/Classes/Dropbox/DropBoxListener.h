#pragma once

#include "platform/core/NotificationCenter.h"
#include "platform/store/ManagedObjectContext.h"

#include <QString>

#include <functional>
#include <memory>

// Counts the saves of the main context made since the last Dropbox save or fetch, keeps the count in the
// data plist ("count_dropbox_unsaved_changes") and shows it in the title of the "Save to Dropbox" command.
// Main thread only.
class DropBoxListener : public std::enable_shared_from_this<DropBoxListener>
{
public:
    using TitleHandler = std::function<void(const QString &title)>;

    static inline const QString CountKey = QStringLiteral("count_dropbox_unsaved_changes");
    // Only a settings file that has this flag set lets the counter count.
    static inline const QString CountingEnabledKey = QStringLiteral("OneTimeUpgradeFrom33To34");
    static inline const QString SaveTitle = QStringLiteral("Save to Dropbox");
    // In the user info of a "DropBoxSaved" change: how many of the counted saves the archive sent holds.
    static inline const QString SavedCountKey = QStringLiteral("SavedCount");

    // The `initWithContext` step: the observers are set up by create(), since they hold the listener weakly.
    static std::shared_ptr<DropBoxListener> create(platform::store::ContextPtr context, TitleHandler titleHandler = {});
    // Only removes the observers: a listener that goes away with the program keeps the count for the next
    // launch. Whoever replaces a listener calls stopListeners() on the old one, which resets the count.
    ~DropBoxListener();

    void startListeners();
    void stopListeners();

    void contextDidSave(const platform::core::Notification &notification);
    void dropBoxChanged(const platform::core::Notification &notification);
    void restored_local_database(const platform::core::Notification &notification);

    void update_counter();
    void reset_counter_to_zero();
    // The saves an archive sent held are no longer unsaved; those made after it was taken still are.
    void take_saved_from_counter(qint64 saved);
    void show_badge_count_at_start();

    // Where the title of item 0 of the Dropbox menu goes.
    void setTitleHandler(TitleHandler handler) { m_titleHandler = std::move(handler); }
    platform::store::ContextPtr context() const { return m_context; }
    static qint64 unsavedCount();
    // "Save to Dropbox  (%i unsaved)" for a count above zero, else "Save to Dropbox".
    static QString titleForCount(qint64 count);

private:
    DropBoxListener(platform::store::ContextPtr context, TitleHandler titleHandler);
    void showTitle(const QString &title);

    platform::store::ContextPtr m_context;
    TitleHandler m_titleHandler;
    platform::core::ScopedObserver m_saveObserver;
    platform::core::ScopedObserver m_changedObserver;
    platform::core::ScopedObserver m_restoredObserver;
    platform::core::ScopedObserver m_preparationObserver;
};
