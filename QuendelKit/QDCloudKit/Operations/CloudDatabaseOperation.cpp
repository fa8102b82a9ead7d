#include "QuendelKit/QDCloudKit/Operations/CloudDatabaseOperation.h"

#include "platform/cloud/CloudError.h"

using platform::cloud::CloudErrors::make;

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
