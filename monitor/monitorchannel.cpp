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
    connect(&SdpoSerial1, &QSerialPort::bytesWritten, this, &MonitorChannel::onBytesWritten);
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

    const QByteArray request = IdentificationRequest();
    const qint64 written = writeToPort(request);
    if (written > 0) m_bytesSent += written;
    if (written != request.size())
        throw CalderError(what + (written < 0 ? QStringLiteral(": the request could not be written (%1)")
                                                      .arg(SdpoSerial1.errorString())
                                              : QStringLiteral(": only %1 of %2 bytes of the request were taken")
                                                      .arg(written)
                                                      .arg(request.size())));
    QElapsedTimer clock;
    clock.start();
    QByteArray rx;
    ChipIdentity id;
    qsizetype consumed = 0;
    for (;;) {
        rx += SdpoSerial1.readAll();
        const ParseState state = ParseIdentification(rx, &id, &consumed);
        if (state == ParseState::Complete) break;
        if (state == ParseState::Malformed)
            throw CalderError(what + QStringLiteral(": its answer is not the monitor's (%1 bytes: %2)")
                                         .arg(rx.size())
                                         .arg(QString::fromLatin1(rx.left(40).toHex(' '))));
        if (m_portGone || !SdpoSerial1.isOpen()) throw CalderError(what + QStringLiteral(": the device was unplugged"));
        const qint64 left = m_identifyTimeoutMs - clock.elapsed();
        if (left <= 0) {
            if (SdpoSerial1.bytesToWrite() > 0)
                throw CalderError(what + QStringLiteral(": the request was not taken within %1 ms").arg(m_identifyTimeoutMs));
            throw CalderError(what + QStringLiteral(": no answer within %1 ms (%2 bytes arrived)")
                                         .arg(m_identifyTimeoutMs)
                                         .arg(rx.size()));
        }
        if (SdpoSerial1.bytesToWrite() > 0) SdpoSerial1.waitForBytesWritten(int(left));
        else SdpoSerial1.waitForReadyRead(int(left));
    }
    const QByteArray extra = rx.mid(consumed);
    if (!extra.isEmpty()) m_log->appendRaw(QString::fromLatin1(extra));
    m_chip = id;
    m_chipKnown = true;
    return id;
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
    m_timer->stop();
    m_replyTimer.stop();
    CmdList = items;
    m_fastRun = mode.fast;
    m_verifyPending = mode.verifies();
    m_phase = Phase::Idle;
    m_reply = Reply::None;
    m_rx.clear();
    m_page = 0;
    m_readIndex = 0;
    m_expected = m_verifyPending ? ProgrammedBytes(image) : QByteArray();
    m_reads = m_verifyPending ? PlanBlockReads(START_ADDRESS, uint32_t(m_expected.size())) : QList<ReadChunk>();
    m_progressStep = 1;
    m_runBytes = (image.size() + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES;
    m_progressMax = int(CmdList.size() + m_reads.size());
    emit progressMaximumChanged(m_progressMax);
    m_log->printLog(QStringLiteral("Start flash programming"));
    m_lastError.clear();
    if (m_fastRun) startFast();
    else m_timer->start();
}

void MonitorChannel::RunCommands(const QList<QByteArray> &items)
{
    m_replyTimer.stop();
    CmdList = items;
    m_fastRun = false;
    m_verifyPending = false;
    m_phase = Phase::Idle;
    m_reply = Reply::None;
    m_progressStep = 1;
    m_runBytes = 0;
    m_progressMax = int(CmdList.size());
    emit progressMaximumChanged(m_progressMax);
    m_lastError.clear();
    m_timer->start();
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

void MonitorChannel::expect(Reply kind, qsizetype size)
{
    ++m_requestCount;
    m_reply = kind;
    m_replySize = size;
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
    // A paced run reads its flash back between two ticks; the ticks wait.
    if (m_phase != Phase::Idle) return;
    // A tick that comes while the previous item is still on its way is served
    // later, so items stay one per tick and in order without blocking the loop.
    if (SdpoSerial1.isOpen() && SdpoSerial1.bytesToWrite() > 0) {
        if (m_writeStarted.isValid() && m_writeStarted.elapsed() > m_writeTimeoutMs)
            failRun(QStringLiteral("Write to %1 failed: timed out").arg(m_deviceName));
        return;
    }

    // Verify comes after the last page, before the boot bit and the reset.
    if (m_verifyPending && CmdList.size() == 2) {
        beginVerify();
        return;
    }

    if (!CmdList.isEmpty()) {
        if (!send(CmdList.takeFirst())) return;
        advanceProgress();
        return;
    }

    finishRun();
}

void MonitorChannel::finishRun()
{
    m_timer->stop();
    m_replyTimer.stop();
    m_phase = Phase::Idle;
    m_reply = Reply::None;
    // The boot bit and the reset must reach the module: Qt drops on close
    // what it still buffers, and some drivers drop what they still hold.
    if (SdpoSerial1.isOpen() && !m_portGone && !DrainPort(SdpoSerial1, m_writeTimeoutMs)) {
        failRun(QStringLiteral("Write to %1 failed: the last command did not leave within %2 ms")
                    .arg(m_deviceName)
                    .arg(m_writeTimeoutMs));
        return;
    }
    m_log->printLog(QStringLiteral("Done"));
    m_log->appendRaw(kSeparator);
    m_log->appendRaw(QStringLiteral(" "));
    SdpoSerial1.close();
    m_portGone = false;
    m_chipKnown = false;
    emit runFinished(true);
}

// Fast mode: the two set-up items and a read of the mode register just
// written, which both proves the monitor answers in binary mode and lets the
// answer to "N#" pass before the first status read.
void MonitorChannel::startFast()
{
    QByteArray setup = CmdList.takeFirst();
    setup += CmdList.takeFirst();
    m_phase = Phase::Sync;
    if (!send(setup + WordReadCommand(REG_EFC0_FMR))) return;
    advanceProgress(2);
    expect(Reply::Sync, 4);
}

void MonitorChannel::nextPage()
{
    if (CmdList.size() <= 2) {
        beginVerify();
        return;
    }
    const QByteArray data = CmdList.takeFirst();
    const QByteArray command = CmdList.takeFirst();
    m_phase = Phase::Page;
    if (!send(data + command + WordReadCommand(REG_EFC0_FSR))) return;
    m_commandStarted.start();
    advanceProgress(2);
    expect(Reply::Status, 4);
}

void MonitorChannel::pollStatus()
{
    if (m_failing || (m_phase != Phase::Page && m_phase != Phase::Boot)) return;
    if (!send(WordReadCommand(REG_EFC0_FSR))) return;
    expect(Reply::Status, 4);
}

void MonitorChannel::onStatus(uint32_t fsr)
{
    const QString what = m_phase == Phase::Boot ? QStringLiteral("Setting the boot bit")
                                                : QStringLiteral("Programming page %1").arg(m_page);
    if (fsr & (EFC_FSR_FCMDE | EFC_FSR_FLOCKE)) {
        const QString cause = (fsr & EFC_FSR_FLOCKE) ? QStringLiteral("the page lies in a locked region")
                                                     : QStringLiteral("the flash controller refused the command");
        failRun(QStringLiteral("%1 failed: %2 (FSR 0x%3)").arg(what, cause, QString::number(fsr, 16).toUpper()));
        return;
    }
    if (!(fsr & EFC_FSR_FRDY)) {
        if (m_commandStarted.elapsed() > m_readyTimeoutMs) {
            failRun(QStringLiteral("%1 failed: the flash controller was not ready after %2 ms").arg(what).arg(m_readyTimeoutMs));
            return;
        }
        QTimer::singleShot(kPollIntervalMs, Qt::PreciseTimer, this, &MonitorChannel::pollStatus);
        return;
    }
    if (m_phase == Phase::Boot) {
        sendReset();
        return;
    }
    ++m_page;
    nextPage();
}

void MonitorChannel::beginVerify()
{
    m_phase = Phase::Verify;
    m_readIndex = 0;
    requestRead();
}

void MonitorChannel::requestRead()
{
    const ReadChunk &chunk = m_reads.at(m_readIndex);
    if (!send(BlockReadCommand(chunk.address, chunk.size))) return;
    expect(Reply::Block, chunk.size);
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
    if (m_fastRun) {
        sendBoot();
        return;
    }
    // The paced run goes on with the boot bit on its next tick.
    m_phase = Phase::Idle;
}

void MonitorChannel::sendBoot()
{
    m_phase = Phase::Boot;
    if (!send(CmdList.takeFirst() + WordReadCommand(REG_EFC0_FSR))) return;
    m_commandStarted.start();
    advanceProgress();
    expect(Reply::Status, 4);
}

void MonitorChannel::sendReset()
{
    m_phase = Phase::Reset;
    if (!send(CmdList.takeFirst())) return;
    advanceProgress();
    // Done once the port has passed the reset on; the monitor then goes away.
    m_replyTimer.start(m_writeTimeoutMs);
    QMetaObject::invokeMethod(this, &MonitorChannel::onBytesWritten, Qt::QueuedConnection);
}

void MonitorChannel::onBytesWritten()
{
    if (m_phase == Phase::Reset && !m_failing && SdpoSerial1.bytesToWrite() == 0) finishRun();
}

void MonitorChannel::onReplyTimeout()
{
    if (m_failing || m_phase == Phase::Idle) return;
    if (m_phase == Phase::Reset && SdpoSerial1.bytesToWrite() == 0) {
        finishRun();
        return;
    }
    // The loop may have been kept busy elsewhere (other modules starting):
    // an answer that arrived meanwhile is taken before judging.
    if (m_reply != Reply::None && SdpoSerial1.isOpen()) {
        const quint64 request = m_requestCount;
        SdpoSerial1.waitForReadyRead(0);
        if (m_failing || request != m_requestCount || m_reply == Reply::None) return;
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

void MonitorChannel::onReply(Reply kind, const QByteArray &reply)
{
    switch (kind) {
    case Reply::Sync: {
        const uint32_t fmr = LittleEndianWord(reply);
        if (fmr != EFC_FMR_VALUE) {
            failRun(QStringLiteral("The boot monitor on %1 did not answer as expected: the flash mode reads 0x%2")
                        .arg(m_deviceName, QString::number(fmr, 16).toUpper()));
            return;
        }
        nextPage();
        return;
    }
    case Reply::Status:
        onStatus(LittleEndianWord(reply));
        return;
    case Reply::Block:
        onBlock(reply);
        return;
    case Reply::None:
        return;
    }
}

void MonitorChannel::SdpoSerial1RxData()
{
    // The identification reads its answer itself.
    if (m_identifying) return;
    QByteArray data = SdpoSerial1.readAll();
    if (data.isEmpty() || m_failing) return;
    if (m_reply == Reply::None) {
        m_log->appendRaw(QString::fromLatin1(data));
        return;
    }
    if (m_reply == Reply::Sync && m_rx.isEmpty()) {
        // The monitor's line end after "N#" comes first; the mode register's
        // first byte is 00, so the two cannot be mistaken for each other.
        qsizetype text = 0;
        while (text < data.size() && (data[text] == '\n' || data[text] == '\r')) ++text;
        if (text > 0) m_log->appendRaw(QString::fromLatin1(data.left(text)));
        data.remove(0, text);
    }
    m_rx += data;
    if (m_rx.size() < m_replySize) return;
    const QByteArray reply = m_rx.left(m_replySize);
    const QByteArray extra = m_rx.mid(m_replySize);
    const Reply kind = m_reply;
    m_reply = Reply::None;
    m_rx.clear();
    m_replyTimer.stop();
    // Nothing else was asked for: whatever follows is the monitor's own output.
    if (!extra.isEmpty()) m_log->appendRaw(QString::fromLatin1(extra));
    onReply(kind, reply);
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
        if (running && m_phase == Phase::Reset && SdpoSerial1.bytesToWrite() == 0) {
            // Fast mode: the reset went out and the monitor went away as it should.
            QMetaObject::invokeMethod(this, [this] { if (m_phase == Phase::Reset && !m_failing) finishRun(); },
                                      Qt::QueuedConnection);
            return;
        }
        if (running && m_phase == Phase::Idle && CmdList.isEmpty() && SdpoSerial1.bytesToWrite() == 0) {
            // The last item was the reset: the monitor goes away as it should.
            // The next tick ends the run normally.
            QMetaObject::invokeMethod(this, [this] { SdpoSerial1.close(); }, Qt::QueuedConnection);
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
    m_timer->stop();
    m_replyTimer.stop();
    m_phase = Phase::Idle;
    m_reply = Reply::None;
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
