#pragma once

#include "platform/cloud/CloudService.h"
#include "platform/core/OperationQueue.h"
#include "platform/core/QDError.h"

#include <QDateTime>

#include <memory>

// One request to the cloud database, run as an operation on the engine's queues: it knows the container and
// the database it works on and its configuration (label, quality of service, long-lived), calls the
// synchronous service from the queue's thread, and ends once the service has answered. Callbacks run on that
// thread, before the operation counts as finished, so operations that depend on it see their effects.
class CloudDatabaseOperation : public platform::core::Operation
{
public:
    using ContainerPtr = std::shared_ptr<platform::cloud::CloudService>;

    const ContainerPtr &container() const { return m_container; }
    void setContainer(ContainerPtr container) { m_container = std::move(container); }
    platform::cloud::DatabaseScope database() const { return m_database; }
    void setDatabase(platform::cloud::DatabaseScope database) { m_database = database; }

    platform::cloud::OperationConfiguration &configuration() { return m_configuration; }
    const platform::cloud::OperationConfiguration &configuration() const { return m_configuration; }
    bool isLongLived() const { return m_configuration.longLived; }

    // Long-lived requests are named after the computer that makes them: the cloud database keeps those of every
    // computer of the account, and each computer's launch takes up only its own (another's, replayed here, would
    // merge that computer's old values over what was written since). The name of this computer's requests
    // begins with a tag kept in its settings.
    // A modify request's name also carries when its rows were read from the outgoing queue (this computer's
    // clock), so that its answer, taken up after a restart, settles those rows and none saved after them.
    static QString newLongLivedOperationID(const QDateTime &rowsReadAt = QDateTime());
    static bool isThisComputersOperation(const QString &operationID);
    // Invalid for a name without that time (made before names carried it).
    static QDateTime rowsReadAt(const QString &operationID);

    // The error a run without a container, or a cancelled one, answers with (operation cancelled, 20).
    static platform::core::QDError cancelledError();
    static platform::core::QDError noContainerError();

protected:
    CloudDatabaseOperation() = default;

    // Sends the request and hands the answer to the callbacks. Not called when the operation has no container,
    // or was cancelled after it became ready: failWithoutRequest() answers instead. (One cancelled before it
    // became ready never runs at all, as every operation: only its completion block is called.)
    virtual void runRequest(platform::cloud::CloudService &service) = 0;
    // Answers the callbacks with the error without asking the service.
    virtual void failWithoutRequest(const platform::core::QDError &error) = 0;

    void main() override;

private:
    ContainerPtr m_container;
    platform::cloud::DatabaseScope m_database = platform::cloud::DatabaseScope::Private;
    platform::cloud::OperationConfiguration m_configuration;
};
