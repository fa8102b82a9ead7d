/*
 * Keeps one process-wide alert service behind a mutex and supplies a default that writes to the
 * log. Callers get their own shared_ptr, so a service in use stays alive when another is
 * installed.
 */
#include "Settings/QDAlertDisplay.h"

#include "Infra/QDLog.h"

#include <mutex>

namespace {
std::mutex g_mutex;
std::shared_ptr<QDAlertDisplay> g_alert;
} // namespace

std::shared_ptr<QDAlertDisplay> QDAlertDisplay::sharedAlert()
{
    std::lock_guard lock(g_mutex);
    // Made on demand, so storing null through setSharedAlert brings a fresh logging default at the
    // next call.
    if (!g_alert)
        g_alert = std::make_shared<QDAlertDisplay>();
    return g_alert;
}

void QDAlertDisplay::setSharedAlert(std::shared_ptr<QDAlertDisplay> alert)
{
    std::lock_guard lock(g_mutex);
    g_alert = std::move(alert);
}

void QDAlertDisplay::showCoreDataError(const QString &errorString, const platform::core::QDError &error)
{
    QDLogError(QStringLiteral("🚨🚨 showCoreDataError = errorString: %1 - error = %2 🚨🚨")
                   .arg(errorString, error.isNull() ? QStringLiteral("(null)") : error.toString()));
}

void QDAlertDisplay::showAlertWithTitle(const QString &title, const QString &message)
{
    // Without the application's window there is no one to show it to; the log keeps it.
    QDLogError(QStringLiteral("Alert: %1").arg(title));
}
