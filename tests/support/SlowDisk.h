#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace quendel::test {

// A writer's hook that holds each write as a busy machine's disk can (its sync taking seconds): until released,
// and three seconds at most.
struct SlowDisk
{
    std::atomic<bool> released{false};
    std::atomic<int> writes{0};

    std::function<void()> hook()
    {
        return [this] {
            ++writes;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (!released.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
    }
    // Until a write has begun (and is being held).
    void waitForAWrite() const
    {
        while (writes.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

} // namespace quendel::test
