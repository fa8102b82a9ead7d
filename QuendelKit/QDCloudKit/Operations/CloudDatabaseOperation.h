#pragma once

#include "platform/cloud/CloudService.h"
#include "platform/core/OperationQueue.h"
#include "platform/core/QDError.h"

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
