/*
 * Answers questions about the host and the program from Qt and from Linux's firmware files,
 * falling back where a source is empty. The folder of the older shared store lives in the user
 * defaults: the setter writes it and ubiquityContainerPath reads it back. The name order comes
 * from the installed SettingsEnvironment, so replacing that changes the answer.
 */
#include "Settings/SettingsServices.h"

#include "Settings/QuendelVersion.h"

#include "Settings/DataPlistValues.h"
#include "Settings/SharedSettingController.h"

#include "platform/core/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QSysInfo>
#include <QVersionNumber>

QString SettingsEnvironment::hostName() const
{
    return QSysInfo::machineHostName();
}

QString SettingsEnvironment::hardwareModel() const
{
    // The firmware names the machine on most PCs; virtual machines and boards may not.
    for (const char *path : {"/sys/devices/virtual/dmi/id/product_name", "/sys/firmware/devicetree/base/model"}) {
        QFile f(QString::fromLatin1(path));
        if (f.open(QIODevice::ReadOnly)) {
            // The device-tree model ends in a zero byte, which would otherwise stay in the text.
            const QString model = QString::fromUtf8(f.readAll()).remove(QChar(0)).trimmed();
            if (!model.isEmpty())
                return model;
        }
    }
    return QSysInfo::currentCpuArchitecture();
}

QString SettingsEnvironment::operatingSystemVersion() const
{
    // "22.04" comes out as "22.4.0". A system without a numeric version uses the kernel's, so
    // "6.8.0-45-generic" becomes "6.8.0".
    QVersionNumber v = QVersionNumber::fromString(QSysInfo::productVersion());
    if (v.isNull())
        v = QVersionNumber::fromString(QSysInfo::kernelVersion());
    return QStringLiteral("%1.%2.%3").arg(v.majorVersion()).arg(v.minorVersion()).arg(v.microVersion());
}

QString SettingsEnvironment::bundleDisplayName() const
{
    // Only a GUI application has a display name; a console program, or no application object,
    // gives the plain name.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return QGuiApplication::applicationDisplayName();
    return QCoreApplication::applicationName();
}

QString SettingsEnvironment::bundleShortVersion() const
{
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QuendelVersion::shortVersion() : version;
}

QString SettingsEnvironment::bundleVersion() const
{
    return QuendelVersion::buildNumber();
}

QString SettingsEnvironment::ubiquityContainerPath(const QString &identifier) const
{
    const QString chosen =
        platform::core::UserDefaults::standardUserDefaults()->stringForKey(ContainerFolderDefaultsKey);
    // Only a folder the user chose: one inside the data folder would never leave this machine, and would
    // make the shared store look available when it is not.
    Q_UNUSED(identifier);
    return chosen.isEmpty() ? QString() : QDir::cleanPath(chosen);
}

void SettingsEnvironment::setUbiquityContainerFolder(const QString &path)
{
    auto defaults = platform::core::UserDefaults::standardUserDefaults();
    // Removing the key makes ubiquityContainerPath return null again, which callers take as no
    // store.
    if (path.isEmpty())
        defaults->removeObjectForKey(ContainerFolderDefaultsKey);
    else
        defaults->setObject(QDir::cleanPath(path), ContainerFolderDefaultsKey);
}

void SettingsContactsBridge::initDeDupeMatchingIDs()
{
    dedupeMatchingIDs().clear();
}

qint64 getDefaultContactsSortOrdering()
{
    return 0;
}

qint64 getDefaultNameDisplayOrdering()
{
    return SharedSettingController::environment()->addressBookFirstNameFirst() ? 0 : 1;
}
