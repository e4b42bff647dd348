#include "monitorserver.h"

#include <QFile>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <termios.h>
#include <unistd.h>

BootMonitorServer::BootMonitorServer()
{
    m_model.setPageProgramTimeUs(kDefaultPageProgramTimeUs);
}

BootMonitorServer::~BootMonitorServer()
{
    stop();
}

bool BootMonitorServer::start(QString *error)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (error) *error = QStringLiteral("cannot open a pseudo-terminal: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        if (master >= 0) ::close(master);
        return false;
    }
    m_master = master;
    m_ownsMaster = true;
    return begin(error);
}

bool BootMonitorServer::startOnMaster(int masterFd, std::function<void()> onHangUp, QString *error)
{
    m_master = masterFd;
    m_ownsMaster = false;
    // A program started later must not inherit the master end: it would keep
    // the line up after the device has gone.
    ::fcntl(masterFd, F_SETFD, ::fcntl(masterFd, F_GETFD) | FD_CLOEXEC);
    m_onHangUp = std::move(onHangUp);
    return begin(error);
}

bool BootMonitorServer::begin(QString *error)
{
    char name[128];
    if (ptsname_r(m_master, name, sizeof name) != 0) {
        if (error) *error = QStringLiteral("not a pseudo-terminal master");
        return false;
    }
    m_slavePath = QString::fromLocal8Bit(name);
    // Holding the slave open keeps the master readable between the tool's
    // open and close; raw mode keeps the monitor's CR/LF bytes intact.
    m_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_slave < 0) {
        if (error) *error = QStringLiteral("cannot open %1: %2").arg(m_slavePath, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    termios tio{};
    if (tcgetattr(m_slave, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetspeed(&tio, B115200);
        tcsetattr(m_slave, TCSANOW, &tio);
    }
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (error) *error = QStringLiteral("cannot create a pipe");
        return false;
    }
    {
        std::lock_guard guard(m_lock);
        m_model.restart();
        m_hungUp = false;
        m_hung = false;
        m_received = 0;
    }
    m_hangUpRequested = false;
    m_drain = false;
    m_stop = false;
    m_thread = std::thread([this] { run(); });
    return true;
}

void BootMonitorServer::stop(bool drainFirst)
{
    std::lock_guard stopping(m_stopLock);
    m_drain = drainFirst;
    m_stop = true;
    wake();
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard guard(m_lock);
    if (m_ownsMaster && m_master >= 0) ::close(m_master);
    m_master = -1;
    if (m_slave >= 0) ::close(m_slave);
    m_slave = -1;
    for (int &fd : m_wake) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void BootMonitorServer::wake()
{
    {
        std::lock_guard guard(m_inboxLock);
        ++m_inboxChanges;
    }
    m_inboxChanged.notify_all();
    wakeReader();
}

void BootMonitorServer::wakeReader()
{
    if (m_wake[1] >= 0) {
        const char c = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &c, 1);
    }
}

void BootMonitorServer::hangUp()
{
    m_hangUpRequested = true;
    wake();
}

void BootMonitorServer::setReadPaused(bool paused)
{
    m_paused = paused;
    wake();
}

void BootMonitorServer::hangUpAfterCommand(const QString &command)
{
    std::lock_guard guard(m_lock);
    m_hangUpCommand = command;
}

void BootMonitorServer::hangAfterCommand(const QString &command)
{
    std::lock_guard guard(m_lock);
    m_hangCommand = command;
}

void BootMonitorServer::setPageProgramTimeUs(int64_t us)
{
    std::lock_guard guard(m_lock);
    m_model.setPageProgramTimeUs(us);
}

void BootMonitorServer::setChip(const BootMonitorModel::Chip &chip)
{
    std::lock_guard guard(m_lock);
    m_model.setChip(chip);
}

void BootMonitorServer::setSilent(bool silent)
{
    std::lock_guard guard(m_lock);
    m_model.setSilent(silent);
}

void BootMonitorServer::configure(const std::function<void(BootMonitorModel &)> &change)
{
    std::lock_guard guard(m_lock);
    change(m_model);
}

void BootMonitorServer::setRomBehaviour(const RomBehaviour &rom)
{
    std::lock_guard guard(m_lock);
    m_model.setRomBehaviour(rom);
}

void BootMonitorServer::setVersionText(const QByteArray &text)
{
    std::lock_guard guard(m_lock);
    m_model.setVersionText(text);
}

void BootMonitorServer::setLockBits(uint32_t bits)
{
    std::lock_guard guard(m_lock);
    m_model.setLockBits(bits);
}

void BootMonitorServer::setUniqueId(const QByteArray &id)
{
    std::lock_guard guard(m_lock);
    m_model.setUniqueId(id);
}

void BootMonitorServer::eraseChip()
{
    std::lock_guard guard(m_lock);
    m_model.eraseChip();
}

void BootMonitorServer::setGpnvmBit(int bit, bool on)
{
    std::lock_guard guard(m_lock);
    const uint32_t mask = 1u << bit;
    m_model.setGpnvm(on ? (m_model.gpnvm() | mask) : (m_model.gpnvm() & ~mask));
}

void BootMonitorServer::setFlashSize(uint32_t bytes)
{
    std::lock_guard guard(m_lock);
    m_model.setFlashSize(bytes);
}

void BootMonitorServer::setStuckBits(uint32_t offset, uint8_t mask)
{
    std::lock_guard guard(m_lock);
    m_model.setStuckBits(offset, mask);
}

int BootMonitorServer::commandsLostWhileBusy() const
{
    std::lock_guard guard(m_lock);
    return m_model.commandsLostWhileBusy();
}

void BootMonitorServer::setAppletInstructionBound(uint64_t instructions)
{
    std::lock_guard guard(m_lock);
    m_model.setAppletInstructionBound(instructions);
}

QStringList BootMonitorServer::appletFaults() const
{
    std::lock_guard guard(m_lock);
    return m_model.appletFaults();
}

namespace {
int64_t nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

// Bytes the client writes are read at once by a thread that does nothing
// else: a pseudo-terminal keeps no write's bounds, so a monitor that read
// late (busy with an applet, or held back by the scheduler) would see a later
// write joined to an earlier one, which no USB link does. It runs at
// real-time priority where the system allows that; elsewhere a heavily
// loaded host may still join two writes now and then.
void BootMonitorServer::readLine(Inbox &inbox)
{
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    // Refused without the right to it: the thread keeps its normal priority.
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    char buffer[4096];
    for (;;) {
        bool room = false;
        {
            std::lock_guard guard(m_inboxLock);
            if (inbox.stopReading) return;
            room = inbox.unread < kMaxUnread;
        }
        const bool reading = room && !m_paused;
        pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {m_master, short(reading ? POLLIN : 0), 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            while (::read(m_wake[0], buffer, sizeof buffer) > 0) {}
        }
        if (!reading || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t got = ::read(m_master, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Our own slave descriptor keeps the line up, so an end is unexpected.
        if (got <= 0) break;
        {
            std::lock_guard guard(m_inboxLock);
            inbox.reads.emplace_back(buffer, got);
            inbox.unread += got;
            inbox.lastReadUs = nowUs();
            ++m_inboxChanges;
        }
        m_inboxChanged.notify_all();
    }
    {
        std::lock_guard guard(m_inboxLock);
        inbox.lineDown = true;
        ++m_inboxChanges;
    }
    m_inboxChanged.notify_all();
}

// A full-speed USB link carries 64-byte packets. What was read is carried out
// at the line's rate, one packet at a time, so that commands run when they
// arrive; a reply holds the monitor until the line has carried it.
void BootMonitorServer::run()
{
    constexpr qsizetype kPacket = 64;
    // Sleeps stay coarse: a packet is due up to this much early.
    constexpr int64_t kSlackUs = 2000;
    // A stop with draining reads on until the line has been quiet this long.
    constexpr int64_t kQuietUs = 50'000;
    constexpr int64_t kDrainLimitUs = 2'000'000;
    Inbox inbox;
    std::thread reader([this, &inbox] { readLine(inbox); });
    std::deque<QByteArray> reads;
    qsizetype offset = 0;
    int64_t inFree = 0, outFree = 0;
    int64_t packetDue = -1;  // when the packet at the front has crossed the line
    QByteArray reply;        // waits until the line has carried it
    int64_t replyDue = 0;
    int64_t drainSince = 0;
    bool ended = false;
    const auto ratedUs = [this](qsizetype bytes) { return int64_t(bytes) * 1'000'000 / m_lineRate; };
    const auto frontPacketDue = [&](int64_t now) {
        const qsizetype n = m_lineRate > 0 ? std::min<qsizetype>(kPacket, reads.front().size() - offset) : 0;
        return m_lineRate > 0 ? std::max(inFree, now) + ratedUs(n) : now;
    };
    for (;;) {
        uint64_t changes = 0;
        bool lineDown = false;
        int64_t lastReadUs = 0;
        {
            std::lock_guard guard(m_inboxLock);
            for (QByteArray &r : inbox.reads) reads.push_back(std::move(r));
            inbox.reads.clear();
            changes = m_inboxChanges;
            lineDown = inbox.lineDown;
            lastReadUs = inbox.lastReadUs;
        }
        const bool draining = m_stop && m_drain;
        if (m_stop && !draining) break;
        if (m_hangUpRequested || lineDown) {
            ended = true;
            break;
        }
        int64_t now = nowUs();
        if (draining) {
            if (drainSince == 0) drainSince = now;
            if (now - drainSince > kDrainLimitUs) break;
            if (reads.empty() && reply.isEmpty() && now - std::max(drainSince, lastReadUs) >= kQuietUs) break;
        }

        if (!reply.isEmpty() && now >= replyDue - kSlackUs) {
            writeOut(reply);
            reply.clear();
        }
        while (reply.isEmpty() && !reads.empty() && !m_paused && !ended) {
            if (packetDue < 0) packetDue = frontPacketDue(now);
            if (packetDue - kSlackUs > now) break;
            const QByteArray &front = reads.front();
            const qsizetype n = m_lineRate > 0 ? std::min<qsizetype>(kPacket, front.size() - offset) : front.size();
            const QByteArray packet = front.mid(offset, n);
            inFree = packetDue;
            packetDue = -1;
            offset += n;
            if (offset == front.size()) {
                reads.pop_front();
                offset = 0;
            }
            bool roomAgain = false;
            {
                std::lock_guard guard(m_inboxLock);
                roomAgain = inbox.unread >= kMaxUnread && inbox.unread - n < kMaxUnread;
                inbox.unread -= n;
            }
            if (roomAgain) wakeReader();
            bool reset = false;
            {
                std::lock_guard guard(m_lock);
                m_chunks << packet;
                const qsizetype logged = m_model.commandLog().size();
                // A hung monitor still takes bytes off the line, so the tool's
                // writes do not back up, but no longer acts on them.
                qsizetype live = m_hung ? 0 : n;
                if (!m_hung && m_hangAfter > 0 && m_received + n >= m_hangAfter) {
                    live = qsizetype(std::max<qint64>(0, m_hangAfter - m_received));
                    m_hung = true;
                }
                reply = live > 0 ? m_model.feed(packet.left(live)) : QByteArray();
                reset = m_model.resetReceived();
                m_received += n;
                if (!m_hangUpCommand.isEmpty() && m_model.commandLog().indexOf(m_hangUpCommand, logged) >= 0)
                    m_hangUpRequested = true;
                if (!m_hangCommand.isEmpty() && m_model.commandLog().indexOf(m_hangCommand, logged) >= 0) m_hung = true;
            }
            m_ended.notify_all();
            if (!reply.isEmpty()) {
                if (m_lineRate > 0) outFree = std::max(outFree, now) + ratedUs(reply.size());
                replyDue = m_lineRate > 0 ? outFree : now;
                if (replyDue - kSlackUs <= now) {
                    writeOut(reply);
                    reply.clear();
                }
            }
            if (m_hangUpAfter > 0 && m_received >= m_hangUpAfter) m_hangUpRequested = true;
            // After a reset the chip restarts into its firmware: its serial port goes away.
            ended = reset || m_hangUpRequested;
        }
        if (ended) break;

        // Sleeps until something arrives or changes, or the next packet or
        // reply is due.
        now = nowUs();
        int64_t dueUs = -1;
        if (!reply.isEmpty()) dueUs = replyDue - kSlackUs;
        else if (!reads.empty() && !m_paused) {
            if (packetDue < 0) packetDue = frontPacketDue(now);
            dueUs = packetDue - kSlackUs;
        }
        if (draining) {
            const int64_t quietEnd = std::max(drainSince, lastReadUs) + kQuietUs;
            dueUs = dueUs < 0 ? quietEnd : std::min(dueUs, quietEnd);
        }
        std::unique_lock guard(m_inboxLock);
        const auto changed = [&] { return m_inboxChanges != changes; };
        if (dueUs < 0) m_inboxChanged.wait(guard, changed);
        else if (dueUs > now) m_inboxChanged.wait_for(guard, std::chrono::microseconds(dueUs - now), changed);
    }
    {
        std::lock_guard guard(m_inboxLock);
        inbox.stopReading = true;
    }
    wakeReader();
    reader.join();
    if (ended) {
        if (!reply.isEmpty()) writeOut(reply);
        endSession();
    }
}

void BootMonitorServer::writeOut(const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::write(m_master, bytes.constData() + done, size_t(bytes.size() - done));
        if (w < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += w;
    }
}

void BootMonitorServer::endSession()
{
    if (m_onHangUp) m_onHangUp();
    {
        std::lock_guard guard(m_lock);
        if (m_ownsMaster && m_master >= 0) {
            ::close(m_master);
            m_master = -1;
        } else if (m_master >= 0) {
            // The master belongs to the testbed, which closes it later. Its
            // number is pointed at /dev/null instead: the pseudo-terminal
            // loses its last master and the tool's side hangs up, as a USB
            // serial port does when its device goes away.
            const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (null >= 0) {
                ::dup2(null, m_master);
                ::close(null);
            }
            m_master = -1;
        }
        if (m_slave >= 0) {
            ::close(m_slave);
            m_slave = -1;
        }
        m_hungUp = true;
    }
    m_ended.notify_all();
}

bool BootMonitorServer::waitForHangUp(int timeoutMs)
{
    std::unique_lock guard(m_lock);
    return m_ended.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return m_hungUp; });
}

bool BootMonitorServer::waitForReceived(qint64 bytes, int timeoutMs)
{
    std::unique_lock guard(m_lock);
    return m_ended.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return m_received >= bytes; });
}

qint64 BootMonitorServer::received() const
{
    std::lock_guard guard(m_lock);
    return m_received;
}

QByteArray BootMonitorServer::flash() const
{
    std::lock_guard guard(m_lock);
    return m_model.flash();
}

uint32_t BootMonitorServer::gpnvm() const
{
    std::lock_guard guard(m_lock);
    return m_model.gpnvm();
}

bool BootMonitorServer::resetReceived() const
{
    std::lock_guard guard(m_lock);
    return m_model.resetReceived();
}

bool BootMonitorServer::hungUp() const
{
    std::lock_guard guard(m_lock);
    return m_hungUp;
}

bool BootMonitorServer::hung() const
{
    std::lock_guard guard(m_lock);
    return m_hung;
}

QStringList BootMonitorServer::commandLog() const
{
    std::lock_guard guard(m_lock);
    return m_model.commandLog();
}

QList<QByteArray> BootMonitorServer::chunks() const
{
    std::lock_guard guard(m_lock);
    return m_chunks;
}

bool BootMonitorServer::saveState(const QString &flashFile, const QString &bootFile, const QString &logFile) const
{
    QByteArray flashData, bootData, logData;
    {
        std::lock_guard guard(m_lock);
        flashData = m_model.flash();
        bootData = "GPNVM 0x" + QByteArray::number(m_model.gpnvm(), 16) + "\nRESET "
                 + QByteArray(m_model.resetReceived() ? "1" : "0") + "\n";
        for (const QString &c : m_model.commandLog()) logData += c.toLatin1() + '\n';
    }
    auto save = [](const QString &name, const QByteArray &data) {
        if (name.isEmpty()) return true;
        QSaveFile f(name);
        return f.open(QIODevice::WriteOnly) && f.write(data) == data.size() && f.commit();
    };
    return save(flashFile, flashData) && save(bootFile, bootData) && save(logFile, logData);
}
