#pragma once

#include <cstddef>
#include <vector>

namespace platform::core::detail {

class DispatchQueueState;

// The queues whose blocks the calling thread runs. A thread that blocks until another thread has run a block
// for it lends them to that thread for the block's length, so that the block may use them as the waiting
// thread could. Only one of the two threads runs meanwhile, so a serial queue still runs one thing at a time,
// and the block does not wait for a queue its own waiter holds.
using HeldQueues = std::vector<const DispatchQueueState *>;
HeldQueues heldQueuesOfThisThread();

class LentQueues
{
public:
    explicit LentQueues(const HeldQueues &queues);
    ~LentQueues();
    LentQueues(const LentQueues &) = delete;
    LentQueues &operator=(const LentQueues &) = delete;

private:
    std::size_t m_count;
};

} // namespace platform::core::detail
