#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <thread>

namespace quendel::test {

// A file of a shared folder standing for a network share that stopped answering: a pipe no one writes takes its
// place, so a read of it waits as a read of such a share does. After `silentMs` the share answers again: every
// read gets the file's bytes, until answerForGood() (or the end) puts the file back whole. Reads that wait at
// once share one answer: one gets the bytes and the others find the file empty, as a file a sync client is still
// writing in place reads.
class SilentShareFile
{
public:
    SilentShareFile(const QString &path, int silentMs)
        : m_path(path)
    {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            m_bytes = file.readAll();
        file.close();
        const QByteArray name = QFile::encodeName(path);
        // Put in the file's place at once: the file is never missing, as it never is on the share.
        const QByteArray pipe = name + ".silent";
        ::unlink(pipe.constData());
        m_made = !m_bytes.isEmpty() && ::mkfifo(pipe.constData(), 0644) == 0
            && ::rename(pipe.constData(), name.constData()) == 0;
        if (!m_made)
            return;
        m_share = std::thread([this, name, silentMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(silentMs));
            while (!m_done) {
                // Opened only while something waits to read it.
                if (const int fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK); fd >= 0) {
                    m_answered = true;
                    [[maybe_unused]] const auto written = ::write(fd, m_bytes.constData(), size_t(m_bytes.size()));
                    ::close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~SilentShareFile() { answerForGood(); }
    SilentShareFile(const SilentShareFile &) = delete;
    SilentShareFile &operator=(const SilentShareFile &) = delete;

    // Whether the pipe stands in the file's place.
    bool made() const { return m_made; }
    // Whether anything has read it since the share answered.
    bool answered() const { return m_answered; }

    void answerForGood()
    {
        if (!m_made || m_done.exchange(true))
            return;
        m_share.join();
        const QByteArray name = QFile::encodeName(m_path);
        // The pipe is held open while the file goes back in its place: a read that reached it before is answered,
        // and one that reaches it meanwhile finds it open, so none is left waiting for good.
        const int fd = ::open(name.constData(), O_RDWR | O_NONBLOCK);
        QFile file(m_path + QStringLiteral(".whole"));
        if (file.open(QIODevice::WriteOnly) && file.write(m_bytes) == m_bytes.size()) {
            file.close();
            ::rename(QFile::encodeName(file.fileName()).constData(), name.constData());
        }
        if (fd >= 0) {
            [[maybe_unused]] const auto written = ::write(fd, m_bytes.constData(), size_t(m_bytes.size()));
            ::close(fd);
        }
    }

private:
    QString m_path;
    QByteArray m_bytes;
    bool m_made = false;
    std::atomic<bool> m_answered{false};
    std::atomic<bool> m_done{false};
    std::thread m_share;
};

} // namespace quendel::test
