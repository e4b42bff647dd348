#include "monitorprotocol.h"

#include "core/hex.h"
#include "monitor/applets/applets.h"
#include "monitor/chipid.h"
#include "monitor/eefc.h"
#include "monitor/flashprogram.h"
#include "monitor/flashverify.h"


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

void MonitorProtocol::setPort(std::unique_ptr<MonitorPort> port)
{
    if (m_port) m_port->close();
    m_port = std::move(port);
    m_port->setParent(nullptr);
    connect(m_port.get(), &MonitorPort::readyRead, this, &MonitorProtocol::onReadyRead);
    connect(m_port.get(), &MonitorPort::gone, this, &MonitorProtocol::portGone);
    connect(m_port.get(), &MonitorPort::writeFailed, this, &MonitorProtocol::writeFailed);
}

void MonitorProtocol::reset()
{
    ++m_generation;
    m_replyTimer.stop();
    // The closed transfer's state stays: it is what the wire holds.
    m_held.clear();
    m_releaseTimer.stop();
    m_onReply = nullptr;
    m_onReplyTimeout = nullptr;
    m_onReady = nullptr;
    m_syncTo.clear();
    m_rx.clear();
}

void MonitorProtocol::fail(const QString &cause, ExchangeFault fault)
{
    reset();
    if (m_onFailure) m_onFailure(cause, fault);
}

bool MonitorProtocol::writeTimedOut() const
{
    return m_port->bytesToWrite() > 0 && m_writeStarted.isValid() && m_writeStarted.elapsed() > m_writeTimeoutMs;
}

bool MonitorProtocol::ClosesTransfer(const QByteArray &data)
{
    if (data.size() < 2 || !data.endsWith('#')) return false;
    const char letter = data.at(data.lastIndexOf('#', data.size() - 2) + 1);
    return letter == 'V' || letter == 'G' || letter == 'S';
}

qint64 MonitorProtocol::write(const QByteArray &data, bool closesTransfer)
{
    const qint64 written = m_writer ? m_writer(data) : m_port->write(data);
    if (written > 0) m_bytesSent += written;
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
    if (m_port->bytesToWrite() > 0 || m_port->driverQueue() > 0) {
        m_leftAt.invalidate();
        return false;
    }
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

void MonitorProtocol::request(const QByteArray &command, qsizetype replySize, ReplyHandler onReply, int timeoutMs,
                              std::function<void()> onTimeout)
{
    if (!send(command)) return;
    ++m_requestCount;
    m_onReply = std::move(onReply);
    m_onReplyTimeout = std::move(onTimeout);
    m_replySize = replySize;
    m_rx.clear();
    m_replyTimer.start(timeoutMs >= 0 ? timeoutMs : m_replyTimeoutMs);
}

// "S" and its data travel apart: the ROM gets confused when they share a
// USB packet, and loses what follows the data in their last one.
void MonitorProtocol::upload(uint32_t address, const QByteArray &data, std::function<void()> then)
{
    if (!send(SendCommand(address, uint32_t(data.size())))) return;
    if (!send(data, true)) return;
    then();
}

// The arguments are read back before "G": the answer shows that everything
// before it (the upload too) has been taken, so "G" travels on an idle line.
// "G" closes its transfer, so the results are asked for in a later one; the
// monitor answers once the applet has returned.
void MonitorProtocol::runApplet(const QList<uint32_t> &args, int boundMs,
                                std::function<void(uint32_t, uint32_t)> onResult, std::function<void()> onSilent,
                                bool retried)
{
    QByteArray command;
    for (qsizetype i = 0; i < args.size(); ++i) command += WordCommand(APPLET_ARG0 + uint32_t(4 * i), args[i]);
    const uint32_t last = APPLET_ARG0 + uint32_t(4 * (args.size() - 1));
    // A line that joined these writes to the upload's end after all (a
    // simulated one over a pseudo-terminal keeps no write's bounds) lost
    // them: they are written once more before the exchange fails.
    std::function<void()> again;
    if (!retried)
        again = [this, args, boundMs, onResult, onSilent] { runApplet(args, boundMs, onResult, onSilent, true); };
    request(command + WordReadCommand(last), 4,
            [this, expected = args.last(), last, boundMs, onResult = std::move(onResult),
             onSilent = std::move(onSilent)](const QByteArray &reply) mutable {
                if (LittleEndianWord(reply) != expected) {
                    fail(QStringLiteral("The boot monitor on %1 did not take the applet's arguments: 0x%2 reads 0x%3, "
                                        "not 0x%4")
                             .arg(m_name, PaddedHex(last), PaddedHex(LittleEndianWord(reply)), PaddedHex(expected)),
                         ExchangeFault::Refused);
                    return;
                }
                if (!send(GoCommand(APPLET_ADDRESS))) return;
                pollApplet(boundMs, false, std::move(onResult), std::move(onSilent));
            },
            retried ? -1 : kArgumentsRetryMs, std::move(again));
}

// A request for the results that was lost all the same (a monitor still
// busy with "G" when it came) is asked once more before the applet counts
// as silent.
void MonitorProtocol::pollApplet(int waitMs, bool lastTry, std::function<void(uint32_t, uint32_t)> onResult,
                                 std::function<void()> onSilent)
{
    auto answered = [onResult](const QByteArray &reply) {
        onResult(LittleEndianWord(reply.left(4)), LittleEndianWord(reply.mid(4, 4)));
    };
    request(WordReadCommand(APPLET_RESULT0) + WordReadCommand(APPLET_RESULT1), 8, answered, waitMs,
            [this, lastTry, onResult, onSilent] {
                if (lastTry) onSilent();
                else pollApplet(300, true, onResult, onSilent);
            });
}

void MonitorProtocol::awaitReady(const QString &what, std::function<void()> then)
{
    m_readyWhat = what;
    m_onReady = std::move(then);
    m_commandStarted.start();
    pollStatus();
}

void MonitorProtocol::flashCommand(uint32_t value, const QString &what, std::function<void()> then)
{
    if (!send(WordCommand(REG_EFC0_FCR, value))) return;
    awaitReady(what, std::move(then));
}

void MonitorProtocol::pollStatus()
{
    if (!m_onReady) return;
    request(WordReadCommand(REG_EFC0_FSR), 4, [this](const QByteArray &reply) { onStatus(LittleEndianWord(reply)); });
}

void MonitorProtocol::onStatus(uint32_t fsr)
{
    if (fsr & EFC_FSR_ERRORS) {
        const QString cause = (fsr & EFC_FSR_FLOCKE) ? QStringLiteral("the page lies in a locked region")
                                                     : QStringLiteral("the flash controller refused the command");
        fail(QStringLiteral("%1 failed: %2 (FSR 0x%3)").arg(m_readyWhat, cause, QString::number(fsr, 16).toUpper()),
             ExchangeFault::Refused);
        return;
    }
    if (!(fsr & EFC_FSR_FRDY)) {
        if (m_commandStarted.elapsed() > m_readyTimeoutMs) {
            fail(QStringLiteral("%1 failed: the flash controller was not ready after %2 ms").arg(m_readyWhat).arg(m_readyTimeoutMs));
            return;
        }
        const quint64 generation = m_generation;
        QTimer::singleShot(kPollIntervalMs, Qt::PreciseTimer, this, [this, generation] {
            if (generation == m_generation) pollStatus();
        });
        return;
    }
    auto then = std::move(m_onReady);
    m_onReady = nullptr;
    then();
}

void MonitorProtocol::readGpnvm(std::function<void(uint32_t)> then)
{
    flashCommand(EfcCommandWord(EfcCommand::GetGpnvmBits), QStringLiteral("Reading the GPNVM bits"), [this, then] {
        request(WordReadCommand(REG_EFC0_FRR), 4, [then](const QByteArray &reply) { then(LittleEndianWord(reply)); });
    });
}

void MonitorProtocol::resynchronize(uint32_t address, uint32_t value, std::function<void()> then)
{
    QByteArray expected(4, '\0');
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
        const quint64 request = m_requestCount;
        m_port->waitForReadyRead(0);
        if (request != m_requestCount || !m_onReply) return;
    }
    if (m_port->bytesToWrite() > 0) {
        fail(QStringLiteral("Write to %1 failed: timed out").arg(m_name));
        return;
    }
    if (m_onReplyTimeout) {
        auto onTimeout = std::move(m_onReplyTimeout);
        m_onReplyTimeout = nullptr;
        m_onReply = nullptr;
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
    if (m_rx.isEmpty() && m_onReady) {
        // A status answer may come after the monitor's line end for "N#"; the
        // status register's low byte is never a line end, so the two cannot
        // be mistaken for each other.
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
    ReplyHandler handler = std::move(m_onReply);
    m_onReply = nullptr;
    m_onReplyTimeout = nullptr;
    m_rx.clear();
    m_replyTimer.stop();
    // Nothing else was asked for: whatever follows is the monitor's own output.
    if (!extra.isEmpty() && m_onOutput) m_onOutput(extra);
    handler(reply);
}
