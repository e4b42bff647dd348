#include "monitorchannel.h"

#include "core/errors.h"
#include "core/platform.h"
#include "device/usbtalk.h"
#include "monitor/flashprogram.h"
#include "monitor/portdrain.h"

#include <QScopeGuard>

#include <cstring>

namespace {
const QString kSeparator(46, QLatin1Char('-'));
} // namespace

MonitorChannel::MonitorChannel(LogSink *log, QObject *parent)
    : QObject(parent), m_log(log)
{
    preparePacingTimer(Timer1);
    connect(&Timer1, &QTimer::timeout, this, &MonitorChannel::Timer1Timer);
    connect(&SdpoSerial1, &QSerialPort::readyRead, this, &MonitorChannel::SdpoSerial1RxData);
    connect(&SdpoSerial1, &QSerialPort::errorOccurred, this, &MonitorChannel::onPortError);
    m_replyTimer.setSingleShot(true);
    connect(&m_replyTimer, &QTimer::timeout, this, &MonitorChannel::onReplyTimeout);
}

MonitorChannel::~MonitorChannel()
{
    m_timer->stop();
    m_replyTimer.stop();
    SdpoSerial1.close();
}

void MonitorChannel::preparePacingTimer(QTimer &timer)
{
    timer.setInterval(kTickMs);
    // The pace is the point of this timer; a coarse timer may drift by 5 %.
    timer.setTimerType(Qt::PreciseTimer);
}

void MonitorChannel::setPacingTimer(QTimer *timer)
{
    const bool running = m_timer->isActive();
    m_timer->stop();
    m_timer = timer ? timer : &Timer1;
    preparePacingTimer(*m_timer);
    if (running) m_timer->start();
}

bool MonitorChannel::ConnectMonitor()
{
    return ConnectMonitor([](const std::function<void()> &search) { search(); });
}

bool MonitorChannel::ConnectMonitor(const std::function<void(const std::function<void()> &)> &runSearch)
{
    m_log->printLog(QStringLiteral("Looking for device..."));
    QString name = m_portOverride;
    if (name.isEmpty()) {
        char buffer[USBTALK_NAME_BUFFER];
        std::memset(buffer, 0, sizeof buffer);
        bool found = false;
        runSearch([&buffer, &found] { found = DetectDevice(buffer); });
        if (!found) {
            m_log->printLog(QStringLiteral("Please Erase the Device."));
            return false;
        }
        name = QString::fromLocal8Bit(buffer, qsizetype(strnlen(buffer, sizeof buffer)));
    }
    setProgressValue(0);
    openPort(name);
    return true;
}

QString PortOpenFailureMessage(const QString &name, QSerialPort::SerialPortError error, const QString &errorText)
{
    const QString head = QStringLiteral("Could not open device ") + name;
    switch (error) {
    case QSerialPort::PermissionError:
        // Busy ports report this too; both causes and their fixes are named.
        return head + QStringLiteral(": permission denied, or the port is in use by another program. ")
               + Platform::SerialPortAccessHint();
    case QSerialPort::DeviceNotFoundError:
        return head + QStringLiteral(": the port does not exist (was the module unplugged?).");
    case QSerialPort::NoError:
        return head;
    default:
        return errorText.isEmpty() ? head : head + QStringLiteral(": ") + errorText;
    }
}

void MonitorChannel::openPort(const QString &name)
{
    if (SdpoSerial1.isOpen()) return;
    m_deviceName = name;
    SdpoSerial1.setPortName(name);
    SdpoSerial1.setBaudRate(QSerialPort::Baud115200);
    SdpoSerial1.setDataBits(QSerialPort::Data8);
    SdpoSerial1.setParity(QSerialPort::NoParity);
    SdpoSerial1.setStopBits(QSerialPort::OneStop);
    SdpoSerial1.setFlowControl(QSerialPort::NoFlowControl);
    m_opening = true;
    const bool ok = SdpoSerial1.open(QIODevice::ReadWrite);
    if (ok) {
        // Virtual ports without modem lines refuse these; that is harmless.
        SdpoSerial1.setDataTerminalReady(true);
        SdpoSerial1.setRequestToSend(true);
        SdpoSerial1.clear();
    }
    const QSerialPort::SerialPortError error = SdpoSerial1.error();
    const QString errorText = SdpoSerial1.errorString();
    SdpoSerial1.clearError();
    m_opening = false;
    if (!ok) throw CalderError(PortOpenFailureMessage(name, error, errorText));
    m_portGone = false;
    m_chipKnown = false;
    m_bytesSent = 0;
}

void MonitorChannel::writeForIdentification(const QByteArray &data, const QString &what)
{
    const qint64 written = writeToPort(data);
    if (written > 0) m_bytesSent += written;
    if (written != data.size())
        throw CalderError(what + (written < 0 ? QStringLiteral(": the request could not be written (%1)")
                                                      .arg(SdpoSerial1.errorString())
                                              : QStringLiteral(": only %1 of %2 bytes of the request were taken")
                                                      .arg(written)
                                                      .arg(data.size())));
}

ChipIdentity MonitorChannel::IdentifyChip()
{
    if (m_chipKnown) return m_chip;
    const QString what = QStringLiteral("The boot monitor on %1 did not identify its chip").arg(m_deviceName);
    if (!SdpoSerial1.isOpen()) throw CalderError(what + QStringLiteral(": the port is not open"));
    m_identifying = true;
    const auto done = qScopeGuard([this] { m_identifying = false; });
    // What the monitor said before belongs to the log, not to the answer.
    const QByteArray before = SdpoSerial1.readAll();
    if (!before.isEmpty()) m_log->appendRaw(QString::fromLatin1(before));

    IdentificationExchange exchange;
    writeForIdentification(IdentificationExchange::start(), what);
    QElapsedTimer clock;
    clock.start();
    qsizetype arrived = 0;
    for (;;) {
        const QByteArray rx = SdpoSerial1.readAll();
        arrived += rx.size();
        QByteArray next;
        const IdentificationExchange::Status status = exchange.take(rx, &next);
        if (status == IdentificationExchange::Status::Complete) break;
        if (status == IdentificationExchange::Status::Failed) throw CalderError(what + QStringLiteral(": ") + exchange.failure());
        // Each step goes out only once the answer to the one before is in:
        // the monitor may lose what shares a packet with "V#".
        if (!next.isEmpty()) {
            writeForIdentification(next, what);
            continue;
        }
        if (m_portGone || !SdpoSerial1.isOpen()) throw CalderError(what + QStringLiteral(": the device was unplugged"));
        const qint64 left = m_identifyTimeoutMs - clock.elapsed();
        if (left <= 0) {
            if (SdpoSerial1.bytesToWrite() > 0)
                throw CalderError(what + QStringLiteral(": the request was not taken within %1 ms").arg(m_identifyTimeoutMs));
            if (exchange.waitingForReady())
                throw CalderError(what + QStringLiteral(": its flash controller was not ready within %1 ms")
                                             .arg(m_identifyTimeoutMs));
            throw CalderError(what + QStringLiteral(": no answer within %1 ms (%2 bytes arrived)")
                                         .arg(m_identifyTimeoutMs)
                                         .arg(arrived));
        }
        if (SdpoSerial1.bytesToWrite() > 0) SdpoSerial1.waitForBytesWritten(int(left));
        else SdpoSerial1.waitForReadyRead(int(left));
    }
    if (!exchange.leftover().isEmpty()) m_log->appendRaw(QString::fromLatin1(exchange.leftover()));
    m_chip = exchange.identity();
    m_chipKnown = true;
    return m_chip;
}

void MonitorChannel::ProgramFlash(const QByteArray &image)
{
    // Built first: a refused image leaves a running queue untouched.
    const QList<QByteArray> items = BuildFlashCommands(image);
    // A run that replaces a running one keeps the identification made when
    // the port was opened: the chip cannot have changed on the same port.
    const bool known = m_chipKnown;
    const ChipIdentity chip = IdentifyChip();
    if (!known) m_log->printLog(DescribeChip(chip));
    const QString refusal = CheckChipForImage(chip, image.size());
    if (!refusal.isEmpty()) throw CalderError(refusal);
    const ProgrammingMode mode = m_modeSource ? m_modeSource() : m_mode;
    m_verifyPending = mode.verifies();
    m_expected = m_verifyPending ? ProgrammedBytes(image) : QByteArray();
    m_reads = m_verifyPending ? PlanWordReads(START_ADDRESS, uint32_t(m_expected.size())) : QList<ReadChunk>();
    m_runBytes = (image.size() + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES;
    m_log->printLog(QStringLiteral("Start flash programming"));
    startRun(items, mode.fast);
}

void MonitorChannel::RunCommands(const QList<QByteArray> &items)
{
    m_verifyPending = false;
    m_reads.clear();
    m_runBytes = 0;
    startRun(items, false);
}

void MonitorChannel::startRun(const QList<QByteArray> &items, bool fast)
{
    m_timer->stop();
    m_replyTimer.stop();
    ++m_runId;
    CmdList = items;
    m_fastRun = fast;
    m_bootPrepared = false;
    m_phase = Phase::Idle;
    m_onReply = nullptr;
    m_onReady = nullptr;
    m_rx.clear();
    m_readIndex = 0;
    m_progressStep = 1;
    m_progressMax = int(CmdList.size() + m_reads.size());
    emit progressMaximumChanged(m_progressMax);
    m_lastError.clear();
    if (m_fastRun) sendNextItem();
    else m_timer->start();
}

qint64 MonitorChannel::writeToPort(const QByteArray &data)
{
    return SdpoSerial1.write(data);
}

// One write of a run; a write the port does not take whole fails the run
// (false), so nothing after it is sent.
bool MonitorChannel::send(const QByteArray &data)
{
    if (!SdpoSerial1.isOpen()) {
        failRun(QStringLiteral("Write to %1 failed: the port is not open").arg(m_deviceName));
        return false;
    }
    const qint64 written = writeToPort(data);
    if (written > 0) m_bytesSent += written;
    if (written != data.size()) {
        failRun(written < 0 ? QStringLiteral("Write to %1 failed: %2").arg(m_deviceName, SdpoSerial1.errorString())
                            : QStringLiteral("Write to %1 failed: only %2 of %3 bytes were taken")
                                  .arg(m_deviceName)
                                  .arg(written)
                                  .arg(data.size()));
        return false;
    }
    m_writeStarted.start();
    return true;
}

// Sends a command whose answer is replySize raw bytes (binary mode) and hands
// the answer to onReply. A status reply may be preceded by the monitor's line
// end after "N#": the status register's low byte is never a line end.
void MonitorChannel::request(const QByteArray &command, qsizetype replySize, bool statusReply, ReplyHandler onReply)
{
    if (!send(command)) return;
    ++m_requestCount;
    m_onReply = std::move(onReply);
    m_replySize = replySize;
    m_statusReply = statusReply;
    m_rx.clear();
    m_replyTimer.start(m_replyTimeoutMs);
}

void MonitorChannel::advanceProgress(int steps)
{
    setProgressValue(std::min(m_progressValue + steps * m_progressStep, m_progressMax));
}

void MonitorChannel::WriteCmd()
{
    if (m_failing) return;
    // The flash controller is being asked, or the chip is restarting: the ticks wait.
    if (m_phase != Phase::Idle) return;
    // A tick that comes while the previous item is still on its way is served
    // later, so items stay one per tick and in order without blocking the loop.
    if (SdpoSerial1.isOpen() && SdpoSerial1.bytesToWrite() > 0) {
        if (m_writeStarted.isValid() && m_writeStarted.elapsed() > m_writeTimeoutMs)
            failRun(QStringLiteral("Write to %1 failed: timed out").arg(m_deviceName));
        return;
    }
    sendNextItem();
}

// The next item of the run, and what must follow it before the one after.
void MonitorChannel::sendNextItem()
{
    if (CmdList.isEmpty()) {
        finishRun();
        return;
    }
    const StreamItem next = ClassifyStreamItem(CmdList.first());
    // Verify, and make sure the chip will start from bank 0, before the boot bit.
    if (next.kind == StreamItem::BootBit && !m_bootPrepared) {
        m_phase = Phase::Busy;
        prepareBootBit();
        return;
    }
    if (!send(CmdList.takeFirst())) return;
    advanceProgress();
    switch (next.kind) {
    case StreamItem::PageCommand:
        m_phase = Phase::Busy;
        awaitReady(QStringLiteral("Programming page %1").arg(next.page), [this] { proceed(); });
        return;
    case StreamItem::BootBit:
        m_phase = Phase::Busy;
        awaitReady(QStringLiteral("Setting the boot bit"), [this] {
            readGpnvm([this](uint32_t bits) { checkBootBits(bits); });
        });
        return;
    case StreamItem::Reset:
        awaitRestart();
        return;
    case StreamItem::Other:
        proceed();
        return;
    }
}

// The run may go on: on the next tick, or in fast mode at once.
void MonitorChannel::proceed()
{
    m_phase = Phase::Idle;
    if (m_fastRun && !m_failing) sendNextItem();
}

// Polls the flash controller's status until FRDY. A refused command, a
// locked region or no FRDY within the ready timeout fails the run, naming what.
void MonitorChannel::awaitReady(const QString &what, std::function<void()> then)
{
    m_readyWhat = what;
    m_onReady = std::move(then);
    m_commandStarted.start();
    pollStatus();
}

void MonitorChannel::flashCommand(uint32_t value, const QString &what, std::function<void()> then)
{
    if (!send(WordCommand(REG_EFC0_FCR, value))) return;
    awaitReady(what, std::move(then));
}

void MonitorChannel::pollStatus()
{
    if (m_failing || !m_onReady) return;
    request(WordReadCommand(REG_EFC0_FSR), 4, true, [this](const QByteArray &reply) { onStatus(LittleEndianWord(reply)); });
}

void MonitorChannel::onStatus(uint32_t fsr)
{
    if (fsr & (EFC_FSR_FCMDE | EFC_FSR_FLOCKE)) {
        const QString cause = (fsr & EFC_FSR_FLOCKE) ? QStringLiteral("the page lies in a locked region")
                                                     : QStringLiteral("the flash controller refused the command");
        failRun(QStringLiteral("%1 failed: %2 (FSR 0x%3)").arg(m_readyWhat, cause, QString::number(fsr, 16).toUpper()));
        return;
    }
    if (!(fsr & EFC_FSR_FRDY)) {
        if (m_commandStarted.elapsed() > m_readyTimeoutMs) {
            failRun(QStringLiteral("%1 failed: the flash controller was not ready after %2 ms").arg(m_readyWhat).arg(m_readyTimeoutMs));
            return;
        }
        const quint64 run = m_runId;
        QTimer::singleShot(kPollIntervalMs, Qt::PreciseTimer, this, [this, run] {
            if (run == m_runId) pollStatus();
        });
        return;
    }
    auto then = std::move(m_onReady);
    m_onReady = nullptr;
    then();
}

// The GPNVM bits: the "get" command, FRDY, then the result register.
void MonitorChannel::readGpnvm(std::function<void(uint32_t)> then)
{
    flashCommand(EFC_FCR_KEY | EFC_CMD_GGPB, QStringLiteral("Reading the GPNVM bits"), [this, then] {
        request(WordReadCommand(REG_EFC0_FRR), 4, false, [then](const QByteArray &reply) { then(LittleEndianWord(reply)); });
    });
}

// Before the boot bit: the read-back of verify and fast mode, then the GPNVM
// bits. Bit 2 set elsewhere would start the chip from bank 1, where the new
// firmware is not: it is cleared first.
void MonitorChannel::prepareBootBit()
{
    if (m_verifyPending) {
        m_readIndex = 0;
        requestRead();
        return;
    }
    readGpnvm([this](uint32_t bits) {
        if (!(bits & GPNVM_BOOT_FROM_BANK1)) {
            m_bootPrepared = true;
            proceed();
            return;
        }
        m_log->printLog(QStringLiteral("GPNVM bit 2 is set, so the chip would start from flash bank 1: clearing it"));
        flashCommand(EFC_FCR_KEY | (2u << 8) | EFC_CMD_CGPB, QStringLiteral("Clearing GPNVM bit 2"), [this] {
            m_bootPrepared = true;
            proceed();
        });
    });
}

void MonitorChannel::checkBootBits(uint32_t bits)
{
    if (!(bits & GPNVM_BOOT_FROM_FLASH) || (bits & GPNVM_BOOT_FROM_BANK1)) {
        failRun(QStringLiteral("Setting the boot bit failed: the GPNVM bits read 0x%1 after it, so the chip would not "
                               "start its firmware from flash bank 0")
                    .arg(QString::number(bits, 16).toUpper()));
        return;
    }
    proceed();
}

// The reset went out: the run is done once the chip has restarted, which
// its monitor's port going away shows.
void MonitorChannel::awaitRestart()
{
    m_phase = Phase::Restart;
    if (m_portGone && SdpoSerial1.bytesToWrite() == 0) {
        QMetaObject::invokeMethod(this, [this, run = m_runId] {
            if (run == m_runId && m_phase == Phase::Restart && !m_failing) finishRun();
        }, Qt::QueuedConnection);
        return;
    }
    m_replyTimer.start(m_restartTimeoutMs);
}

void MonitorChannel::finishRun()
{
    m_timer->stop();
    m_replyTimer.stop();
    m_phase = Phase::Idle;
    m_onReply = nullptr;
    // A run without a reset ends on a tick: what it wrote must reach the
    // module, but Qt drops on close what it still buffers, and some drivers
    // drop what they still hold.
    if (SdpoSerial1.isOpen() && !m_portGone && !DrainPort(SdpoSerial1, m_writeTimeoutMs)) {
        failRun(QStringLiteral("Write to %1 failed: the last command did not leave within %2 ms")
                    .arg(m_deviceName)
                    .arg(m_writeTimeoutMs));
        return;
    }
    ++m_runId;
    m_log->printLog(QStringLiteral("Done"));
    m_log->appendRaw(kSeparator);
    m_log->appendRaw(QStringLiteral(" "));
    SdpoSerial1.close();
    m_portGone = false;
    m_chipKnown = false;
    emit runFinished(true);
}

void MonitorChannel::requestRead()
{
    const ReadChunk &chunk = m_reads.at(m_readIndex);
    request(WordReadsCommand(chunk), chunk.size, false, [this](const QByteArray &reply) { onBlock(reply); });
}

void MonitorChannel::onBlock(const QByteArray &data)
{
    const ReadChunk &chunk = m_reads.at(m_readIndex);
    const qsizetype offset = qsizetype(chunk.address - START_ADDRESS);
    const QByteArray expected = m_expected.mid(offset, chunk.size);
    const qsizetype diff = FirstDifference(expected, data);
    if (diff >= 0) {
        auto hex = [](uint32_t v, int digits) { return QString::number(v, 16).toUpper().rightJustified(digits, QLatin1Char('0')); };
        failRun(QStringLiteral("Verify failed at address 0x%1: expected 0x%2, read 0x%3")
                    .arg(hex(chunk.address + uint32_t(diff), 8), hex(uint8_t(expected[diff]), 2),
                         hex(uint8_t(data[diff]), 2)));
        return;
    }
    advanceProgress();
    if (++m_readIndex < m_reads.size()) {
        requestRead();
        return;
    }
    m_verifyPending = false;
    m_log->printLog(QStringLiteral("%1 bytes verified").arg(m_expected.size()));
    prepareBootBit();
}

void MonitorChannel::onReplyTimeout()
{
    if (m_failing) return;
    if (m_phase == Phase::Restart) {
        failRun(QStringLiteral("The module on %1 did not restart after the reset: its boot monitor is still there "
                               "after %2 ms. Unplug the module and plug it in again.")
                    .arg(m_deviceName)
                    .arg(m_restartTimeoutMs));
        return;
    }
    if (!m_onReply) return;
    // The loop may have been kept busy elsewhere (other modules starting):
    // an answer that arrived meanwhile is taken before judging.
    if (SdpoSerial1.isOpen()) {
        const quint64 request = m_requestCount;
        SdpoSerial1.waitForReadyRead(0);
        if (m_failing || request != m_requestCount || !m_onReply) return;
    }
    if (SdpoSerial1.bytesToWrite() > 0) {
        failRun(QStringLiteral("Write to %1 failed: timed out").arg(m_deviceName));
        return;
    }
    failRun(QStringLiteral("No answer from the boot monitor on %1: %2 of %3 bytes arrived")
                .arg(m_deviceName)
                .arg(m_rx.size())
                .arg(m_replySize));
}

void MonitorChannel::SdpoSerial1RxData()
{
    // The identification reads its answer itself.
    if (m_identifying) return;
    QByteArray data = SdpoSerial1.readAll();
    if (data.isEmpty() || m_failing) return;
    if (!m_onReply) {
        m_log->appendRaw(QString::fromLatin1(data));
        return;
    }
    if (m_statusReply && m_rx.isEmpty()) {
        // The monitor's line end after "N#" may come first; the status
        // register's low byte is never a line end, so the two cannot be
        // mistaken for each other.
        qsizetype text = 0;
        while (text < data.size() && (data[text] == '\n' || data[text] == '\r')) ++text;
        if (text > 0) m_log->appendRaw(QString::fromLatin1(data.left(text)));
        data.remove(0, text);
    }
    m_rx += data;
    if (m_rx.size() < m_replySize) return;
    const QByteArray reply = m_rx.left(m_replySize);
    const QByteArray extra = m_rx.mid(m_replySize);
    ReplyHandler handler = std::move(m_onReply);
    m_onReply = nullptr;
    m_rx.clear();
    m_replyTimer.stop();
    // Nothing else was asked for: whatever follows is the monitor's own output.
    if (!extra.isEmpty()) m_log->appendRaw(QString::fromLatin1(extra));
    handler(reply);
}

void MonitorChannel::sendConsoleText(const QString &text)
{
    if (!SdpoSerial1.isOpen()) return;
    SdpoSerial1.write(text.toUtf8());
}

void MonitorChannel::setProgressValue(int value)
{
    m_progressValue = value;
    emit progressValueChanged(value);
}

void MonitorChannel::onPortError(QSerialPort::SerialPortError error)
{
    if (m_opening || error == QSerialPort::NoError) return;
    const bool running = isRunning();
    switch (error) {
    case QSerialPort::ResourceError:
    case QSerialPort::ReadError:
        if (m_portGone) return;
        m_portGone = true;
        if (running && m_phase == Phase::Restart && SdpoSerial1.bytesToWrite() == 0) {
            // The reset went out and the monitor went away as it should.
            QMetaObject::invokeMethod(this, [this, run = m_runId] {
                if (run == m_runId && m_phase == Phase::Restart && !m_failing) finishRun();
            }, Qt::QueuedConnection);
            return;
        }
        if (running) {
            failRun(QStringLiteral("The device was unplugged"));
        } else {
            m_log->printLog(QStringLiteral("The device was unplugged"));
            QMetaObject::invokeMethod(this, [this] { SdpoSerial1.close(); }, Qt::QueuedConnection);
        }
        return;
    case QSerialPort::WriteError:
        if (running) failRun(QStringLiteral("Write to %1 failed: %2").arg(m_deviceName, SdpoSerial1.errorString()));
        return;
    default:
        return;
    }
}

void MonitorChannel::failRun(const QString &message)
{
    if (m_failing) return;
    m_failing = true;
    ++m_runId;
    m_timer->stop();
    m_replyTimer.stop();
    m_phase = Phase::Idle;
    m_onReply = nullptr;
    m_onReady = nullptr;
    m_verifyPending = false;
    CmdList.clear();
    m_lastError = message;
    m_log->printLog(message);
    // Closed from the event loop: the error may come from inside the port's own notifier.
    QMetaObject::invokeMethod(this, [this] {
        SdpoSerial1.close();
        m_chipKnown = false;
        m_failing = false;
        emit runFinished(false);
    }, Qt::QueuedConnection);
}
