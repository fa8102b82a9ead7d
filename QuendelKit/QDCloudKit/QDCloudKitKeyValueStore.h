#pragma once

#include "platform/kvstore/KeyValueStore.h"

#include <functional>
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
    // After the configured service changed: the process-wide store moves to the backing the service now names,
    // at once rather than at the next start, taking along every key of this computer's that the new place
    // lacks (what the other computers already keep there wins). The new place is opened and written on a
    // worker, never the window's thread; `done` runs on the main thread once the new store is in use, with
    // whether it moved.
    static void followConfiguredService(std::function<void(bool moved)> done = {});
};
