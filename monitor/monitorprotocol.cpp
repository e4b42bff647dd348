// The wire to the boot monitor: writes under the packet rule, requests and
// their raw answers, uploads.
#include "monitorprotocol.h"

#include "core/hex.h"
#include "monitor/applets/applets.h"
#include "monitor/flashprogram.h"
#include "monitor/flashverify.h"

#include <utility>


// Carries commands to the boot monitor and matches the raw bytes that come back to the one request
// awaiting them. Outgoing data passes through send, which writes at once or queues it in m_held
// until the previous closed transfer has ended; a 1 ms timer then drains the queue in order.
// request arms a handler and a timer, and either onReadyRead completes the answer or
// onReplyTimeout ends the wait. Failures go through fail, which clears the shared exchange state
// before reporting.
MonitorProtocol::MonitorProtocol(QObject *parent)
    : QObject(parent)
{
    m_replyTimer.setSingleShot(true);
    connect(&m_replyTimer, &QTimer::timeout, this, &MonitorProtocol::onReplyTimeout);
    m_releaseTimer.setSingleShot(true);
    m_releaseTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_releaseTimer, &QTimer::timeout, this, &MonitorProtocol::releaseHeld);
    setPort(std::make_unique<SerialMonitorPort>());
}

MonitorProtocol::~MonitorProtocol()
{
    m_replyTimer.stop();
    m_releaseTimer.stop();
    m_port->close();
}

// The new port must not be null, since it is used at once. The old one is closed, then destroyed
// by the assignment, which also ends its connections.
void MonitorProtocol::setPort(std::unique_ptr<MonitorPort> port)
{
    if (m_port) m_port->close();
    m_port = std::move(port);
    // The unique_ptr is the sole owner; a QObject parent would delete the port a second time.
    m_port->setParent(nullptr);
    connect(m_port.get(), &MonitorPort::readyRead, this, &MonitorProtocol::onReadyRead);
    connect(m_port.get(), &MonitorPort::gone, this, &MonitorProtocol::onPortGone);
    connect(m_port.get(), &MonitorPort::writeFailed, this, &MonitorProtocol::writeFailed);
}

void MonitorProtocol::portOpened(const QString &name)
{
    m_name = name;
    m_portGone = false;
    m_bytesSent = 0;
}

void MonitorProtocol::onPortGone()
{
    // One unplugging can raise several port errors; only the first is passed on until portOpened
    // clears the flag.
    if (std::exchange(m_portGone, true)) return;
    emit portGone();
}

void MonitorProtocol::reset()
{
    m_replyTimer.stop();
    // The closed transfer's state stays: it is what the wire holds.
    m_held.clear();
    m_releaseTimer.stop();
    m_onReply = nullptr;
    m_onReplyTimeout = nullptr;
    m_afterLineEnds = false;
    m_syncTo.clear();
    m_rx.clear();
    emit dropped();
}

void MonitorProtocol::fail(const QString &cause, ExchangeFault fault)
{
    reset();
    // Called after the reset, so the handler finds no exchange pending and may start a new one.
    if (m_onFailure) m_onFailure(cause, fault);
}

bool MonitorProtocol::writeTimedOut() const
{
    return m_port->bytesToWrite() > 0 && m_writeStarted.isValid() && m_writeStarted.elapsed() > m_writeTimeoutMs;
}

bool ClosesTransfer(const QByteArray &data)
{
    if (data.size() < 2 || !data.endsWith('#')) return false;
    // Finds the start of the last command by searching for the '#' before the final one. In "N#V#"
    // that is index 1, so the letter is 'V'; in "V#" the search gives -1 and the letter is at 0.
    const char letter = data.at(data.lastIndexOf('#', data.size() - 2) + 1);
    return letter == 'V' || letter == 'G' || letter == 'S';
}

qint64 MonitorProtocol::write(const QByteArray &data, bool closesTransfer)
{
    const qint64 written = m_writer ? m_writer(data) : m_port->write(data);
    if (written > 0) m_bytesSent += written;
    // Even a partial write counts as closing, because its bytes are on the way. Clearing m_leftAt
    // makes the gap be measured afresh for this transfer.
    if (written > 0 && (closesTransfer || ClosesTransfer(data))) {
        m_transferClosed = true;
        m_closedAt.start();
        m_leftAt.invalidate();
    }
    return written;
}

// The end of a closed transfer: its bytes have left Qt's buffer and the
// driver's queue, and the gap has passed since that was first seen.
bool MonitorProtocol::transferEnded()
{
    if (!m_transferClosed) return true;
    // A driver queue of -1 (cannot tell) is treated as empty, so the gap alone then decides.
    if (m_port->bytesToWrite() > 0 || m_port->driverQueue() > 0) {
        m_leftAt.invalidate();
        return false;
    }
    // The first call that sees the queues empty only starts the clock and returns false; a later
    // call, at least kPacketGapMs on, reports the end.
    if (!m_leftAt.isValid()) m_leftAt.start();
    if (m_leftAt.elapsed() < kPacketGapMs) return false;
    m_transferClosed = false;
    return true;
}

bool MonitorProtocol::send(const QByteArray &data, bool closesTransfer)
{
    if (!m_port->isOpen()) {
        fail(QStringLiteral("Write to %1 failed: the port is not open").arg(m_name));
        return false;
    }
    // Once anything is held, later writes must queue behind it too, or they would overtake it.
    // True here means accepted, not yet written.
    if (!m_held.isEmpty() || !transferEnded()) {
        m_held.append({data, closesTransfer});
        if (!m_releaseTimer.isActive()) m_releaseTimer.start(1);
        return true;
    }
    return writeNow(data, closesTransfer);
}

bool MonitorProtocol::writeNow(const QByteArray &data, bool closesTransfer)
{
    const qint64 written = write(data, closesTransfer);
    if (written != data.size()) {
        fail(written < 0 ? QStringLiteral("Write to %1 failed: %2").arg(m_name, m_port->errorString())
                         : QStringLiteral("Write to %1 failed: only %2 of %3 bytes were taken")
                               .arg(m_name)
                               .arg(written)
                               .arg(data.size()));
        return false;
    }
    // Restarted by each write, so writeTimedOut counts from the latest one.
    m_writeStarted.start();
    return true;
}

// Writes what was held back, up to the next write that closes a transfer.
void MonitorProtocol::releaseHeld()
{
    while (!m_held.isEmpty()) {
        if (!m_port->isOpen()) {
            fail(QStringLiteral("Write to %1 failed: the port is not open").arg(m_name));
            return;
        }
        if (!transferEnded()) {
            // Counted from the write that closed the transfer, so a port that never empties ends
            // in a failure instead of endless polling.
            if (m_closedAt.elapsed() > m_writeTimeoutMs) {
                fail(QStringLiteral("Write to %1 failed: timed out").arg(m_name));
                return;
            }
            m_releaseTimer.start(1);
            return;
        }
        const HeldWrite next = m_held.takeFirst();
        if (!writeNow(next.data, next.closesTransfer)) return;
    }
}

void MonitorProtocol::request(const QByteArray &command, qsizetype replySize, ReplyHandler onReply, ReplyWait wait)
{
    if (!send(command)) return;
    ++m_requestCount;
    m_onReply = std::move(onReply);
    m_onReplyTimeout = std::move(wait.onTimeout);
    m_afterLineEnds = wait.afterLineEnds;
    m_replySize = replySize;
    m_rx.clear();
    // The wait starts now even if the command is still held back, so that delay counts against it.
    // A timeoutMs of 0 is taken literally; only negative values select the default.
    m_replyTimer.start(wait.timeoutMs >= 0 ? wait.timeoutMs : m_replyTimeoutMs);
}

// "S" and its data travel apart: the ROM gets confused when they share a
// USB packet, and loses what follows the data in their last one.
void MonitorProtocol::upload(uint32_t address, const QByteArray &data, std::function<void()> then)
{
    if (!send(SendCommand(address, uint32_t(data.size())))) return;
    // The flag is needed because raw data cannot be recognised by its last command letter. then
    // runs as soon as both writes are accepted, possibly while the data is still held.
    if (!send(data, true)) return;
    then();
}

void MonitorProtocol::resynchronize(uint32_t address, uint32_t value, std::function<void()> then)
{
    QByteArray expected(4, '\0');
    // Least significant byte first, as the answer arrives: 0x12345678 becomes 78 56 34 12.
    for (int i = 0; i < 4; ++i) expected[i] = char(uint8_t(value >> (8 * i)));
    request(WordReadCommand(address), 4, [then = std::move(then)](const QByteArray &) { then(); });
    m_syncTo = expected;
}

void MonitorProtocol::onReplyTimeout()
{
    if (!m_onReply) return;
    // The loop may have been kept busy elsewhere (other modules starting):
    // an answer that arrived meanwhile is taken before judging.
    if (m_port->isOpen()) {
        // The wait below can run onReadyRead, whose handler may issue another request. A changed
        // count shows that this timeout belongs to an exchange already finished, and the new one
        // must not be touched.
        const quint64 request = m_requestCount;
        m_port->waitForReadyRead(0);
        if (request != m_requestCount || !m_onReply) return;
    }
    // With bytes still unsent, the monitor may not have had the whole command, so the write is
    // blamed rather than the answer.
    if (m_port->bytesToWrite() > 0) {
        fail(QStringLiteral("Write to %1 failed: timed out").arg(m_name));
        return;
    }
    if (m_onReplyTimeout) {
        // Moved out and cleared before the call, so that a request made inside it is not wiped
        // afterwards.
        auto onTimeout = std::move(m_onReplyTimeout);
        m_onReplyTimeout = nullptr;
        m_onReply = nullptr;
        m_afterLineEnds = false;
        m_rx.clear();
        onTimeout();
        return;
    }
    fail(QStringLiteral("No answer from the boot monitor on %1: %2 of %3 bytes arrived")
             .arg(m_name)
             .arg(m_rx.size())
             .arg(m_replySize));
}

void MonitorProtocol::onReadyRead()
{
    if (m_inputHeld) return;
    QByteArray data = m_port->readAll();
    if (data.isEmpty()) return;
    if (!m_onReply) {
        if (m_onOutput) m_onOutput(data);
        return;
    }
    // Checked only until the first answer byte is stored; a chunk of nothing but line ends leaves
    // m_rx empty, and the next chunk is stripped as well.
    if (m_rx.isEmpty() && m_afterLineEnds) {
        qsizetype text = 0;
        while (text < data.size() && (data[text] == '\n' || data[text] == '\r')) ++text;
        if (text > 0 && m_onOutput) m_onOutput(data.left(text));
        data.remove(0, text);
    }
    m_rx += data;
    if (!m_syncTo.isEmpty()) {
        const qsizetype at = m_rx.indexOf(m_syncTo);
        if (at < 0) {
            // A flood without the value: only its last bytes can begin it.
            if (m_rx.size() >= m_syncTo.size()) m_rx.remove(0, m_rx.size() - m_syncTo.size() + 1);
            return;
        }
        m_rx.remove(0, at);
        m_syncTo.clear();
    }
    if (m_rx.size() < m_replySize) return;
    const QByteArray reply = m_rx.left(m_replySize);
    const QByteArray extra = m_rx.mid(m_replySize);
    // The state is cleared before the handler runs, since it may send the next request at once.
    ReplyHandler handler = std::move(m_onReply);
    m_onReply = nullptr;
    m_onReplyTimeout = nullptr;
    m_afterLineEnds = false;
    m_rx.clear();
    m_replyTimer.stop();
    // Nothing else was asked for: whatever follows is the monitor's own output.
    if (!extra.isEmpty() && m_onOutput) m_onOutput(extra);
    handler(reply);
}
