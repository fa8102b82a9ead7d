#include "ApplicationMain.h"

#include "AppDelegate.h"
#include "Classes/QuitSignalWatcher.h"
#include "Classes/SingleInstanceGuard.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/QDCloudKitKeyValueStore.h"

#include "platform/core/StandardPaths.h"
#include "platform/maps/GeoPackage.h"
#include "platform/ui/AlertPresenter.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>

#include <cstdio>

namespace {

inline constexpr const char *DesktopFileName = "com.quendel.Quendel";

// The window, the dock and the task switcher show the icon the menus show; the desktop entry's name lets a
// Wayland desktop match the window to that entry.
void useApplicationIcon()
{
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256, 512})
        icon.addFile(QStringLiteral(":/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(QLatin1String(DesktopFileName)),
                     QSize(size, size));
    QGuiApplication::setWindowIcon(icon);
    QGuiApplication::setDesktopFileName(QLatin1String(DesktopFileName));
}

// An installed program reads its own data from the prefix it was installed into, found from where the program
// lies, so a staged or relocated installation works as well as the packaged one. A program run from its build
// folder has none there and reads the system's copy.
QString useInstalledData()
{
    const QString data = QDir::cleanPath(QDir(QCoreApplication::applicationDirPath()).filePath(
        QStringLiteral(QUENDEL_DATA_FROM_BIN)));
    const QString worldMap = QDir(data).filePath(QStringLiteral("world_map.gpkg"));
    if (QFileInfo(worldMap).isFile())
        platform::maps::GeoPackage::setDefaultWorldMapPath(worldMap);
    return platform::maps::GeoPackage::defaultWorldMapPath();
}

} // namespace

ApplicationMain::ApplicationMain(LaunchServiceFactory services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
{
}

ApplicationMain::~ApplicationMain()
{
    // The delegate saves and lets go of the store before the data folder is free for another program.
    m_delegate.reset();
    m_signals.reset();
    m_guard.reset();
}

bool ApplicationMain::start()
{
    QCoreApplication::setOrganizationDomain(QStringLiteral("quendel.com"));
    QCoreApplication::setApplicationName(QStringLiteral("Quendel"));
    useApplicationIcon();
    const QString worldMap = useInstalledData();

    // A signal that comes while the program starts waits in the watcher until the event loop runs.
    m_signals = std::make_unique<QuitSignalWatcher>();

    m_guard = std::make_unique<SingleInstanceGuard>(platform::core::StandardPaths::dataFolder());
    switch (m_guard->acquire()) {
    case SingleInstanceGuard::Outcome::HandedOver:
        std::fprintf(stderr, "Quendel is already running on this data folder; its window was brought forward.\n");
        m_exitCode = 0;
        return false;
    case SingleInstanceGuard::Outcome::HeldElsewhere: {
        std::fprintf(stderr, "Quendel is already running on this data folder but does not answer.\n");
        platform::ui::AlertSpec spec;
        spec.style = platform::ui::AlertStyle::Critical;
        spec.messageText = QStringLiteral("Quendel Is Already Running");
        spec.informativeText = QStringLiteral("Another Quendel is working with your data but does not answer. Quit "
                                              "it, or wait until it has finished starting, and try again.");
        spec.buttonTitles = {QStringLiteral("Quit")};
        platform::ui::AlertPresenter::shared().runModalBlocking(spec);
        m_exitCode = 1;
        return false;
    }
    case SingleInstanceGuard::Outcome::Acquired:
    case SingleInstanceGuard::Outcome::Unavailable:
        break;
    }

    // Before anything reads the key-value store: it lives with the cloud account on a server.
    QDCloudKitKeyValueStore::install();
    m_delegate = std::make_unique<AppDelegate>(m_services);
    AppDelegate *delegate = m_delegate.get();
    // An end asked for while the launch runs (a quit signal answered inside a launch alert's event loop)
    // must outlast that loop: main's own loop has not started yet and would forget it.
    delegate->setExitHandler([this](int code) {
        m_exitRequested = true;
        m_exitCode = code;
        if (QCoreApplication *application = QCoreApplication::instance())
            QMetaObject::invokeMethod(application, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
    });
    connect(m_signals.get(), &QuitSignalWatcher::quitRequested, delegate,
            [delegate](int signalNumber) { delegate->quitOnSignal(signalNumber); });
    connect(m_guard.get(), &SingleInstanceGuard::activationRequested, delegate,
            [delegate] { delegate->bringWindowForward(); });
    delegate->launch();
    QDLogInfo(QStringLiteral("ApplicationMain: start - base map %1").arg(worldMap));
    if (delegate->launchFailed()) {
        // The user was told why the program cannot run; there is nothing to wait for.
        m_exitCode = 1;
        return false;
    }
    if (m_exitRequested)
        return false;
    return true;
}
