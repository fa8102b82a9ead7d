#include "Classes/FileViewer.h"

#include "QuendelKit/Infra/QDLog.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QUrl>

namespace FileViewer {

namespace {

Revealer &revealerSlot()
{
    static Revealer revealer;
    return revealer;
}

// Whether a file manager answers on the session bus now, or the bus can start one.
bool fileManagerOnBus(QDBusConnection &bus)
{
    QDBusConnectionInterface *busInterface = bus.interface();
    if (!busInterface)
        return false;
    if (busInterface->isServiceRegistered(FileManagerService).value())
        return true;
    const QDBusReply<QStringList> activatable =
        busInterface->call(QStringLiteral("ListActivatableNames"));
    return activatable.isValid() && activatable.value().contains(FileManagerService);
}

} // namespace

bool revealFile(const QString &path)
{
    if (const Revealer &revealer = revealerSlot())
        return revealer(path);
    const QFileInfo file(path);
    if (!file.exists())
        return false;
    // Without a screen there is no file manager to show anything in.
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        return false;

    const QString folder = file.absolutePath();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !fileManagerOnBus(bus))
        return openFolder(folder);

    QDBusMessage showItems = QDBusMessage::createMethodCall(FileManagerService, QStringLiteral("/org/freedesktop/FileManager1"),
                                                            FileManagerService, QStringLiteral("ShowItems"));
    showItems << QStringList{QUrl::fromLocalFile(file.absoluteFilePath()).toString()} << QString();
    // A file manager that must first start answers late: the program does not wait for it.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(showItems), qApp);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, folder] {
        if (watcher->isError()) {
            QDLogInfo(QStringLiteral("FileViewer: ShowItems failed (%1) - opening the folder").arg(watcher->error().message()));
            openFolder(folder);
        }
        watcher->deleteLater();
    });
    return true;
}

bool openFolder(const QString &folder)
{
    // Without a screen there is nothing to open it on.
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        return false;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

void setRevealer(Revealer revealer)
{
    revealerSlot() = std::move(revealer);
}

} // namespace FileViewer
