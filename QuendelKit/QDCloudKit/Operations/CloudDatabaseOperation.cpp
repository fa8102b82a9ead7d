/*
 * Holds what the cloud requests share: main() turns down a cancelled or container-less run and
 * hands the others to the subclass's runRequest(), while static helpers make and read the names of
 * long-lived requests. A name is a tag, an optional time and a random part, joined by dots. The
 * tag is kept in the user defaults, so names made before a restart are still recognised after it.
 */
#include "QuendelKit/QDCloudKit/Operations/CloudDatabaseOperation.h"

#include "platform/cloud/CloudError.h"
#include "platform/core/UserDefaults.h"

#include <QUuid>

#include <mutex>

using platform::cloud::CloudErrors::make;

namespace {

const QString ComputerTagKey = QStringLiteral("CloudOperationsComputerTag");

// Made the first time this computer sends a long-lived request, and kept. Only asked, it is not made: a computer
// that never sent one owns none.
QString computerTag(bool make = true)
{
    // Held across the read and the write, so two threads asking at once cannot each store a
    // different tag.
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    const auto defaults = platform::core::UserDefaults::standardUserDefaults();
    QString tag = defaults->stringForKey(ComputerTagKey);
    if (tag.isEmpty() && make) {
        tag = QUuid::createUuid().toString(QUuid::WithoutBraces);
        defaults->setObject(tag, ComputerTagKey);
    }
    return tag;
}

} // namespace

QString CloudDatabaseOperation::newLongLivedOperationID(const QDateTime &rowsReadAt)
{
    QString id = computerTag() + QLatin1Char('.');
    if (rowsReadAt.isValid())
        id += QString::number(rowsReadAt.toMSecsSinceEpoch()) + QLatin1Char('.');
    return id + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QDateTime CloudDatabaseOperation::rowsReadAt(const QString &operationID)
{
    // A UUID contains no dot, so three parts mean a time is present: "tag.1500.id" gives 1.5
    // seconds after the epoch, while "tag.id" gives an invalid time.
    const QStringList parts = operationID.split(QLatin1Char('.'));
    bool ok = false;
    const qint64 ms = parts.size() == 3 ? parts.at(1).toLongLong(&ok) : 0;
    return ok ? QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC) : QDateTime();
}

bool CloudDatabaseOperation::isThisComputersOperation(const QString &operationID)
{
    const QString tag = computerTag(false);
    // The dot closes the tag, so a longer tag that merely begins with this one does not match.
    return !tag.isEmpty() && operationID.startsWith(tag + QLatin1Char('.'));
}

platform::core::QDError CloudDatabaseOperation::cancelledError()
{
    return make(platform::cloud::OperationCancelled, QStringLiteral("The operation was cancelled"));
}

platform::core::QDError CloudDatabaseOperation::noContainerError()
{
    return make(platform::cloud::BadContainer, QStringLiteral("No cloud container is open"));
}

void CloudDatabaseOperation::main()
{
    // Tested before the container, so a cancelled run that also lacks a container reports the
    // cancellation.
    if (isCancelled()) {
        failWithoutRequest(cancelledError());
        return;
    }
    if (!m_container) {
        failWithoutRequest(noContainerError());
        return;
    }
    runRequest(*m_container);
}
