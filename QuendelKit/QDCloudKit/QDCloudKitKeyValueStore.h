#pragma once

#include "platform/kvstore/KeyValueStore.h"

#include <memory>

// The key-value store belongs to the cloud account like the synced data: when CloudSync's service is a
// PostgreSQL server, the store lives in that server with the account, so the user's other machines see
// its keys; with the embedded file (the default) it stays the folder store.
class QDCloudKitKeyValueStore
{
public:
    // The backing for the service the settings name (the environment's address wins); null for the folder.
    static std::shared_ptr<platform::kvstore::KeyValueBacking> backingForConfiguredService();
    // Makes the process-wide store take its backing from the configured service when it is first made.
    static void install();
};
