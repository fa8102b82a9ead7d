#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quendel::test {

// A gate the test opens; threads wait on it with a bound, so that a fault fails the test instead of hanging it.
class Gate
{
public:
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_cond.notify_all();
    }
    bool wait(int ms = 5000)
    {
        std::unique_lock lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_open = false;
};

} // namespace quendel::test
