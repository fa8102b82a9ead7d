#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

namespace quendel::test {

// Watches the window's event loop with a timer on it: the longest time between two of its turns, as a person
// sees the window stand still.
class WindowStillness
{
public:
    explicit WindowStillness(int tickMs = 5)
    {
        m_sinceLastTurn.start();
        QObject::connect(&m_ticker, &QTimer::timeout, [this] {
            m_longest = std::max(m_longest, m_sinceLastTurn.restart());
        });
        m_ticker.start(tickMs);
    }
    // The longest stand-still so far, the one going on now included; the watch stops.
    qint64 stop()
    {
        m_ticker.stop();
        m_longest = std::max(m_longest, m_sinceLastTurn.elapsed());
        return m_longest;
    }

private:
    QElapsedTimer m_sinceLastTurn;
    qint64 m_longest = 0;
    QTimer m_ticker;
};

} // namespace quendel::test
