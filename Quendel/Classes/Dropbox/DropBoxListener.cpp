/*
 * Keeps the number of unsaved changes in step with what happens to the main context and to
 * Dropbox. A save of the observed context adds one through contextDidSave();
 * DropBoxChangedNotification lowers or clears the count, or starts and stops the observing. A
 * database restore drops the old context first and hands over the new one afterwards. The count
 * lives in the data plist rather than in the object, so a new listener picks up where an earlier
 * one left off unless stopListeners() cleared it.
 */
#include "Classes/Dropbox/DropBoxListener.h"

#include "Classes/CoreDataControllerShared.h"

#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/Dispatch.h"
#include "platform/store/StoreNotifications.h"

#include <algorithm>

using platform::core::Notification;
using platform::core::ScopedObserver;
using platform::store::ContextPtr;
using platform::store::ManagedObjectContext;

namespace {
const QString DropBoxChangedNotification = QStringLiteral("DropBoxChangedNotification");
}

std::shared_ptr<DropBoxListener> DropBoxListener::create(ContextPtr context, TitleHandler titleHandler)
{
    std::shared_ptr<DropBoxListener> listener(new DropBoxListener(std::move(context), std::move(titleHandler)));
    std::weak_ptr<DropBoxListener> weak = listener;
    // The listener owns its observers, so a shared pointer captured here would form a cycle and
    // keep it alive for good. These three observers are installed even while Dropbox is off, so
    // that a later "DropBoxLinked" can start the counting.
    listener->m_changedObserver = ScopedObserver(DropBoxChangedNotification, nullptr, [weak](const Notification &n) {
        if (auto self = weak.lock())
            self->dropBoxChanged(n);
    });
    listener->m_restoredObserver =
        ScopedObserver(CoreDataControllerShared::RestoreDBNotification, nullptr, [weak](const Notification &n) {
            if (auto self = weak.lock())
                self->restored_local_database(n);
        });
    // The old main context goes away during a restore; nobody may keep it.
    listener->m_preparationObserver =
        ScopedObserver(CoreDataControllerShared::RestoreDBPreparationNotification, nullptr, [weak](const Notification &) {
            if (auto self = weak.lock()) {
                self->m_saveObserver.reset();
                self->m_context.reset();
            }
        });
    if (SharedSettingController::sharedSettings().isDropboxEnabled()) {
        listener->show_badge_count_at_start();
        listener->startListeners();
    }
    return listener;
}

DropBoxListener::DropBoxListener(ContextPtr context, TitleHandler titleHandler)
    : m_context(std::move(context)), m_titleHandler(std::move(titleHandler))
{
}

DropBoxListener::~DropBoxListener() = default;

void DropBoxListener::startListeners()
{
    // During a restore there is no context to observe; restored_local_database() calls this again
    // once there is one.
    if (!m_context)
        return;
    std::weak_ptr<DropBoxListener> weak = weak_from_this();
    // Bound to this one context, so saves of other contexts are not counted.
    m_saveObserver = ScopedObserver(platform::store::ManagedObjectContextDidSaveNotification, m_context.get(),
                                    [weak](const Notification &n) {
                                        if (auto self = weak.lock())
                                            self->contextDidSave(n);
                                    });
}

void DropBoxListener::stopListeners()
{
    m_saveObserver.reset();
    reset_counter_to_zero();
}

void DropBoxListener::contextDidSave(const Notification &)
{
    if (!dataPlistValues().boolValue(CountingEnabledKey) || !SharedSettingController::sharedSettings().isDropboxEnabled())
        return;
    // Changes the plist in memory only; the save that follows puts the new count on disk.
    update_counter();
    SharedSettingController::sharedSettings().saveDataPlist();
}

void DropBoxListener::dropBoxChanged(const Notification &notification)
{
    const QVariantMap &info = notification.userInfo;
    // The branch with a count must come first: a "DropBoxSaved" without one falls through to the
    // next branch and clears everything.
    if (info.contains(QStringLiteral("DropBoxSaved")) && info.contains(SavedCountKey))
        take_saved_from_counter(info.value(SavedCountKey).toLongLong());
    else if (info.contains(QStringLiteral("DropBoxSaved")) || info.contains(QStringLiteral("DropBoxFetched")))
        reset_counter_to_zero();
    else if (info.contains(QStringLiteral("DropBoxLinked")))
        startListeners();
    else if (info.contains(QStringLiteral("DropBoxUnlinked")))
        stopListeners();
}

void DropBoxListener::restored_local_database(const Notification &notification)
{
    stopListeners();
    // The notification's object must be the new ManagedObjectContext, already owned by a shared
    // pointer. With a null object nothing is observed until a context arrives.
    auto *context = static_cast<ManagedObjectContext *>(const_cast<void *>(notification.object));
    m_context = context ? context->shared_from_this() : nullptr;
    startListeners();
}

void DropBoxListener::update_counter()
{
    qint64 count = 0;
    dataPlistValues().update([&](QVariantMap &plist) {
        count = DataPlistValues::toInteger(plist.value(CountKey)) + 1;
        plist.insert(CountKey, count);
    });
    std::weak_ptr<DropBoxListener> weak = weak_from_this();
    // The title is set on a later turn of the main queue, with the count as it was at this save.
    platform::core::dispatchAsyncMain([weak, count] {
        if (auto self = weak.lock())
            self->showTitle(titleForCount(count));
    });
}

void DropBoxListener::reset_counter_to_zero()
{
    // Written only when it changes: a save or fetch with nothing counted pays for no write of the settings.
    if (!dataPlistValues().contains(CountKey) || unsavedCount() != 0) {
        dataPlistValues().setValue(CountKey, qint64(0));
        SharedSettingController::sharedSettings().saveDataPlist();
    }
    showTitle(SaveTitle);
}

void DropBoxListener::take_saved_from_counter(qint64 saved)
{
    // Clamped at both ends: with 5 unsaved and 3 in the archive, 2 are left; a saved count of 7
    // leaves 0, and a negative one takes nothing off.
    const qint64 left = std::max<qint64>(0, unsavedCount() - std::max<qint64>(0, saved));
    if (left == 0) {
        reset_counter_to_zero();
        return;
    }
    dataPlistValues().setValue(CountKey, left);
    SharedSettingController::sharedSettings().saveDataPlist();
    showTitle(titleForCount(left));
}

void DropBoxListener::show_badge_count_at_start()
{
    const qint64 count = unsavedCount();
    // At zero the handler is not called, so the command keeps the title it has.
    if (SharedSettingController::sharedSettings().isDropboxEnabled() && count > 0)
        showTitle(titleForCount(count));
}

qint64 DropBoxListener::unsavedCount()
{
    return dataPlistValues().integerValue(CountKey);
}

QString DropBoxListener::titleForCount(qint64 count)
{
    if (count <= 0)
        return SaveTitle;
    return QStringLiteral("Save to Dropbox  (%1 unsaved)").arg(count);
}

void DropBoxListener::showTitle(const QString &title)
{
    // Calling an empty std::function would throw; without a handler the count is still kept.
    if (m_titleHandler)
        m_titleHandler(title);
}
