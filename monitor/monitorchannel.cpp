#include "monitorchannel.h"

#include "core/errors.h"
#include "core/hex.h"
#include "core/monitorports.h"
#include "monitor/applets/applets.h"
#include "monitor/eefc.h"
#include "monitor/flashprogram.h"
#include "monitor/runadvice.h"

#include <QScopeGuard>
#include <QThread>


namespace {
const QString kSeparator(46, QLatin1Char('-'));
// After an identification that went quiet: the chip's flash is as it was.
const QString kNothingWrittenReplug =
    QStringLiteral(". Nothing was written to it: unplug the module, plug it in again and program it again.");
} // namespace

// One identification under way: the exchange, its clocks, and a request that
// waits for the line to end the transfer before it.
struct MonitorChannel::Identification {
    IdentificationExchange exchange;
    QString what;
    QElapsedTimer clock;
    QElapsedTimer quiet;
    qsizetype arrived = 0;
    QByteArray request;
    // The asynchronous run's wake-up and its ends.
    QTimer wake;
    QMetaObject::Connection input;
    bool known = false;  // the chip was identified before: nothing to exchange
    std::function<void(const ChipIdentity &)> done;
    std::function<void(const QString &)> failed;
};

MonitorChannel::MonitorChannel(LogSink *log, QObject *parent)
    : QObject(parent),
      m_applets(m_protocol, {.pagesWritten = [this](int pages) { onPagesWritten(pages); },
                             .failed = [this](const QString &cause, ExchangeFault fault) { failRun(cause, endOf(fault)); },
                             .log = [this](const QString &line) { m_log->printLog(line); }}),
      m_log(log)
{
    preparePacingTimer(m_ownTimer);
    connect(&m_ownTimer, &QTimer::timeout, this, &MonitorChannel::pacingTick);
    m_protocol.setWriter([this](const QByteArray &data) { return writeToPort(data); });
    m_protocol.setFailureHandler([this](const QString &cause, ExchangeFault fault) { failRun(cause, endOf(fault)); });
    m_protocol.setOutputHandler([this](const QByteArray &data) { onMonitorOutput(data); });
    connect(&m_protocol, &MonitorProtocol::portGone, this, &MonitorChannel::onPortGone);
    connect(&m_protocol, &MonitorProtocol::writeFailed, this, &MonitorChannel::onWriteFailed);
    m_restartTimer.setSingleShot(true);
    connect(&m_restartTimer, &QTimer::timeout, this, &MonitorChannel::onRestartTimeout);
}

MonitorChannel::~MonitorChannel()
{
    m_timer->stop();
    m_restartTimer.stop();
    m_protocol.port().close();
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
    m_timer = timer ? timer : &m_ownTimer;
    preparePacingTimer(*m_timer);
    if (running) m_timer->start();
}

bool MonitorChannel::ConnectMonitor()
{
    m_log->printLog(QStringLiteral("Looking for device..."));
    QString name = m_portOverride;
    if (name.isEmpty()) {
        const QStringList ports = MonitorPorts();
        if (ports.isEmpty()) {
            m_log->printLog(QStringLiteral("Please Erase the Device."));
            return false;
        }
        name = ports.first();
    }
    setProgressValue(0);
    openPort(name);
    return true;
}

void MonitorChannel::openPort(const QString &name)
{
    if (m_protocol.port().isOpen()) return;
    m_deviceName = name;
    QString error;
    if (!m_protocol.port().open(name, &error)) throw CalderError(error);
    m_protocol.setPortName(name);
    m_portGone = false;
    m_chipKnown = false;
    m_protocol.clearBytesSent();
}

void MonitorChannel::setPort(std::unique_ptr<MonitorPort> port)
{
    m_protocol.setPort(std::move(port));
}

std::unique_ptr<MonitorChannel::Identification> MonitorChannel::beginIdentification()
{
    auto id = std::make_unique<Identification>();
    id->what = QStringLiteral("The boot monitor on %1 did not identify its chip").arg(m_deviceName);
    if (!m_protocol.port().isOpen()) throw CalderError(id->what + QStringLiteral(": the port is not open"));
    // The identification reads its answers itself.
    m_protocol.holdInput(true);
    // What the monitor said before belongs to the log, not to the answer.
    const QByteArray before = m_protocol.port().readAll();
    if (!before.isEmpty()) m_log->appendRaw(QString::fromLatin1(before));
    id->request = IdentificationExchange::start();
    id->clock.start();
    id->quiet.start();
    return id;
}

// One step of the exchange, never waiting: writes the request that waits
// once the line allows, takes what arrived and works out the next request.
// Waiting comes with how long to wait at most for something to happen.
MonitorChannel::IdentifyStep MonitorChannel::stepIdentification(Identification &id, int &waitMs)
{
    const qint64 left = m_identifyTimeoutMs - id.clock.elapsed();
    if (!id.request.isEmpty()) {
        // Each step goes out only once the answer to the one before is in
        // and the transfer before it has ended: the monitor may lose what
        // shares a packet with "V#".
        if (!m_protocol.transferEnded()) {
            if (left <= 0)
                throw CalderError(id.what
                                  + QStringLiteral(": the request was not taken within %1 ms").arg(m_identifyTimeoutMs)
                                  + kNothingWrittenReplug);
            waitMs = 1;
            return IdentifyStep::Waiting;
        }
        const qint64 written = m_protocol.write(id.request);
        if (written != id.request.size())
            throw CalderError(id.what + (written < 0 ? QStringLiteral(": the request could not be written (%1)")
                                                           .arg(m_protocol.port().errorString())
                                                     : QStringLiteral(": only %1 of %2 bytes of the request were taken")
                                                           .arg(written)
                                                           .arg(id.request.size())));
        id.request.clear();
    }
    const QByteArray rx = m_protocol.port().readAll();
    id.arrived += rx.size();
    if (!rx.isEmpty()) id.quiet.start();
    IdentificationExchange::Status status = id.exchange.take(rx, &id.request);
    // A version without a line end is whole once the line has gone quiet.
    if (status == IdentificationExchange::Status::Waiting && id.request.isEmpty() && id.exchange.awaitingVersion()
        && id.arrived > 0 && id.quiet.elapsed() >= kVersionQuietMs)
        status = id.exchange.lineQuiet(&id.request);
    if (status == IdentificationExchange::Status::Complete) return IdentifyStep::Complete;
    if (status == IdentificationExchange::Status::Failed)
        throw CalderError(id.what + QStringLiteral(": ") + id.exchange.failure());
    if (!id.request.isEmpty()) {
        waitMs = 0;
        return IdentifyStep::Waiting;
    }
    if (m_portGone || !m_protocol.port().isOpen())
        throw CalderError(id.what + QStringLiteral(": the device was unplugged. Nothing was written to it."));
    if (left <= 0) {
        if (m_protocol.port().bytesToWrite() > 0)
            throw CalderError(id.what + QStringLiteral(": the request was not taken within %1 ms").arg(m_identifyTimeoutMs)
                              + kNothingWrittenReplug);
        if (id.exchange.waitingForReady())
            throw CalderError(id.what + QStringLiteral(": its flash controller was not ready within %1 ms")
                                            .arg(m_identifyTimeoutMs)
                              + kNothingWrittenReplug);
        throw CalderError(id.what + QStringLiteral(": no answer within %1 ms (%2 bytes arrived)")
                                        .arg(m_identifyTimeoutMs)
                                        .arg(id.arrived)
                          + kNothingWrittenReplug);
    }
    waitMs = int(id.exchange.awaitingVersion() && id.arrived > 0 ? std::min<qint64>(left, kVersionQuietMs) : left);
    return IdentifyStep::Waiting;
}

const ChipIdentity &MonitorChannel::endIdentification(Identification &id)
{
    m_protocol.holdInput(false);
    if (!id.exchange.leftover().isEmpty()) m_log->appendRaw(QString::fromLatin1(id.exchange.leftover()));
    m_chip = id.exchange.identity();
    m_chipKnown = true;
    return m_chip;
}

ChipIdentity MonitorChannel::IdentifyChip()
{
    if (m_chipKnown) return m_chip;
    const std::unique_ptr<Identification> id = beginIdentification();
    auto release = qScopeGuard([this] { m_protocol.holdInput(false); });
    for (;;) {
        int waitMs = 0;
        if (stepIdentification(*id, waitMs) == IdentifyStep::Complete) break;
        if (waitMs <= 0) continue;
        if (m_protocol.port().bytesToWrite() > 0) m_protocol.port().waitForBytesWritten(waitMs);
        else if (!id->request.isEmpty()) QThread::msleep(uint(waitMs));
        else m_protocol.port().waitForReadyRead(waitMs);
    }
    release.dismiss();
    return endIdentification(*id);
}

void MonitorChannel::identifyChipLater(std::function<void(const ChipIdentity &)> done,
                                       std::function<void(const QString &)> failed)
{
    if (m_identification) {
        QMetaObject::invokeMethod(this, [failed, what = m_deviceName] {
            failed(QStringLiteral("The boot monitor on %1 is already being identified").arg(what));
        }, Qt::QueuedConnection);
        return;
    }
    std::unique_ptr<Identification> id;
    if (m_chipKnown) {
        // Known since the port was opened: answered from the event loop all the same.
        id = std::make_unique<Identification>();
        id->known = true;
    } else {
        try {
            id = beginIdentification();
        } catch (const CalderError &e) {
            QMetaObject::invokeMethod(this, [failed, message = e.message()] { failed(message); }, Qt::QueuedConnection);
            return;
        }
        id->input = connect(&m_protocol.port(), &MonitorPort::readyRead, this,
                            &MonitorChannel::continueIdentification, Qt::QueuedConnection);
    }
    id->done = std::move(done);
    id->failed = std::move(failed);
    id->wake.setSingleShot(true);
    connect(&id->wake, &QTimer::timeout, this, &MonitorChannel::continueIdentification);
    m_identification = std::move(id);
    // The first step runs from the event loop: the caller hears back only later.
    m_identification->wake.start(0);
}

void MonitorChannel::continueIdentification()
{
    if (!m_identification) return;
    Identification &id = *m_identification;
    if (id.known) {
        const std::unique_ptr<Identification> ended = std::move(m_identification);
        ended->done(m_chip);
        return;
    }
    int waitMs = 0;
    QString failure;
    try {
        // Steps that need no wait follow each other at once.
        IdentifyStep step;
        while ((step = stepIdentification(id, waitMs)) == IdentifyStep::Waiting && waitMs == 0) {}
        if (step == IdentifyStep::Waiting) {
            id.wake.start(waitMs);
            return;
        }
    } catch (const CalderError &e) {
        failure = e.message();
    }
    std::unique_ptr<Identification> ended = std::move(m_identification);
    disconnect(ended->input);
    if (!failure.isEmpty()) {
        m_protocol.holdInput(false);
        ended->failed(failure);
        return;
    }
    ended->done(endIdentification(*ended));
}

void MonitorChannel::cancelIdentification()
{
    if (!m_identification) return;
    disconnect(m_identification->input);
    m_identification.reset();
    m_protocol.holdInput(false);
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
    startFlashRun(chip, image, items);
}

void MonitorChannel::programFlashLater(const QByteArray &image, std::function<void(const QString &)> refused)
{
    const QList<QByteArray> items = BuildFlashCommands(image);
    const bool known = m_chipKnown;
    identifyChipLater(
        [this, image, items, known, refused](const ChipIdentity &chip) {
            if (!known) m_log->printLog(DescribeChip(chip));
            try {
                startFlashRun(chip, image, items);
            } catch (const CalderError &e) {
                refused(e.message());
            }
        },
        refused);
}

void MonitorChannel::startFlashRun(const ChipIdentity &chip, const QByteArray &image, const QList<QByteArray> &items)
{
    const QString refusal = CheckChipForImage(chip, image.size());
    if (!refusal.isEmpty()) throw CalderError(refusal);
    const ProgrammingMode mode = m_modeSource ? m_modeSource() : m_mode;
    m_runApplets = m_appletsEnabled;
    if (m_runApplets) {
        const std::optional<AppletLayout> layout = AppletLayoutFor(chip.cidr);
        if (layout) {
            m_applets.setLayout(*layout);
        } else {
            m_runApplets = false;
            if (mode.verifies())
                m_log->printLog(QStringLiteral("The chip table does not know the %1 (CIDR 0x%2), so no applet can be "
                                               "placed in its SRAM: the pages go out on the 50 ms ticks and are read "
                                               "back word by word")
                                    .arg(ChipName(chip.cidr), PaddedHex(chip.cidr)));
        }
    }
    m_verifyPending = mode.verifies();
    m_programmed = ProgrammedBytes(image);
    m_expected = m_verifyPending ? m_programmed : QByteArray();
    m_reads = m_verifyPending ? PlanWordReads(START_ADDRESS, uint32_t(m_expected.size())) : QList<ReadChunk>();
    m_runBytes = (image.size() + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES;
    m_log->printLog(QStringLiteral("Start flash programming"));
    // Without applets a fast run falls back to the paced stream.
    startRun(items, mode.fast && (m_runApplets || !m_appletsEnabled));
}

void MonitorChannel::RunCommands(const QList<QByteArray> &items)
{
    m_verifyPending = false;
    m_reads.clear();
    m_programmed.clear();
    m_runBytes = 0;
    startRun(items, false);
}

void MonitorChannel::startRun(const QList<QByteArray> &items, bool fast)
{
    m_timer->stop();
    m_restartTimer.stop();
    m_protocol.reset();
    ++m_runId;
    m_pending = items;
    m_fastRun = fast;
    m_bootPrepared = false;
    m_bootBitSent = false;
    m_bootBitSeen = false;
    m_phase = Phase::Idle;
    m_narrowing = false;
    m_readIndex = 0;
    m_progressStep = 1;
    m_progressMax = int(m_pending.size() + m_reads.size());
    emit progressMaximumChanged(m_progressMax);
    m_lastError.clear();
    if (m_fastRun) sendNextItem();
    else m_timer->start();
}

void MonitorChannel::advanceProgress(int steps)
{
    setProgressValue(std::min(m_progressValue + steps * m_progressStep, m_progressMax));
}

void MonitorChannel::pacingTick()
{
    if (m_failing) return;
    // The flash controller is being asked, or the chip is restarting: the ticks wait.
    if (m_phase != Phase::Idle) return;
    // A tick that comes while the previous item is still on its way is served
    // later, so items stay one per tick and in order without blocking the loop.
    if (m_protocol.port().isOpen() && !m_protocol.idle()) {
        if (m_protocol.writeTimedOut())
            failRun(QStringLiteral("Write to %1 failed: timed out").arg(m_deviceName), RunEnd::Silent);
        return;
    }
    sendNextItem();
}

// The next item of the run, and what must follow it before the one after.
void MonitorChannel::sendNextItem()
{
    if (m_pending.isEmpty()) {
        finishRun();
        return;
    }
    const StreamItem next = ClassifyStreamItem(m_pending.first());
    // Fast mode hands the pages to the programming applet on the chip.
    if (next.kind == StreamItem::PageData && m_fastRun && m_runApplets && !m_programmed.isEmpty()) {
        m_phase = Phase::Busy;
        // A status read first: the monitor's line end after "N#" may still be
        // on its way, and only a status answer can tell it apart (an applet's
        // argument read back could begin with the same bytes).
        m_protocol.awaitReady(QStringLiteral("Preparing the flash controller"),
                              [this] { m_applets.program(m_programmed, [this] { proceed(); }); });
        return;
    }
    // Verify, and make sure the chip will start from bank 0, before the boot bit.
    if (next.kind == StreamItem::BootBit && !m_bootPrepared) {
        m_phase = Phase::Busy;
        prepareBootBit();
        return;
    }
    if (!m_protocol.send(m_pending.takeFirst())) return;
    advanceProgress();
    switch (next.kind) {
    case StreamItem::PageCommand:
        m_phase = Phase::Busy;
        m_protocol.awaitReady(QStringLiteral("Programming page %1").arg(next.page), [this] { proceed(); });
        return;
    case StreamItem::BootBit:
        m_bootBitSent = true;
        m_phase = Phase::Busy;
        m_protocol.awaitReady(QStringLiteral("Setting the boot bit"), [this] {
            m_protocol.readGpnvm([this](uint32_t bits) { checkBootBits(bits); });
        });
        return;
    case StreamItem::Reset:
        awaitRestart();
        return;
    case StreamItem::PageData:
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

// Before the boot bit: the read-back of verify and fast mode, then the GPNVM
// bits. Bit 2 set elsewhere would start the chip from bank 1, where the new
// firmware is not: it is cleared first.
void MonitorChannel::prepareBootBit()
{
    if (m_verifyPending) {
        if (m_runApplets) checkWithApplet();
        else verifyByWords(START_ADDRESS, uint32_t(m_expected.size()));
        return;
    }
    m_protocol.readGpnvm([this](uint32_t bits) {
        if (!(bits & GPNVM_BOOT_FROM_BANK1)) {
            m_bootPrepared = true;
            proceed();
            return;
        }
        m_log->printLog(QStringLiteral("GPNVM bit 2 is set, so the chip would start from flash bank 1: clearing it"));
        const uint32_t clear = EfcCommandWord(EfcCommand::ClearGpnvmBit, GPNVM_BIT_BOOT_FROM_BANK1);
        m_protocol.flashCommand(clear, QStringLiteral("Clearing GPNVM bit 2"), [this] {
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
                    .arg(QString::number(bits, 16).toUpper()),
                RunEnd::Refused);
        return;
    }
    m_bootBitSeen = true;
    proceed();
}

// The reset went out: the run is done once the chip has restarted, which
// its monitor's port going away shows.
void MonitorChannel::awaitRestart()
{
    m_phase = Phase::Restart;
    if (m_portGone && m_protocol.port().bytesToWrite() == 0) {
        QMetaObject::invokeMethod(this, [this, run = m_runId] {
            if (run == m_runId && m_phase == Phase::Restart && !m_failing) finishRun();
        }, Qt::QueuedConnection);
        return;
    }
    m_restartTimer.start(m_restartTimeoutMs);
}

void MonitorChannel::finishRun()
{
    m_timer->stop();
    m_restartTimer.stop();
    m_protocol.reset();
    m_phase = Phase::Idle;
    // A run without a reset ends on a tick: what it wrote must reach the
    // module, but Qt drops on close what it still buffers, and some drivers
    // drop what they still hold.
    if (m_protocol.port().isOpen() && !m_portGone && !m_protocol.port().drain(m_protocol.writeTimeout())) {
        failRun(QStringLiteral("Write to %1 failed: the last command did not leave within %2 ms")
                    .arg(m_deviceName)
                    .arg(m_protocol.writeTimeout()),
                RunEnd::Silent);
        return;
    }
    ++m_runId;
    m_log->printLog(QStringLiteral("Done"));
    m_log->appendRaw(kSeparator);
    m_log->appendRaw(QStringLiteral(" "));
    m_protocol.port().close();
    m_portGone = false;
    m_chipKnown = false;
    emit runFinished(true);
}

void MonitorChannel::requestRead()
{
    const ReadChunk &chunk = m_reads.at(m_readIndex);
    m_protocol.request(WordReadsCommand(chunk), chunk.size, [this](const QByteArray &reply) { onBlock(reply); });
}

void MonitorChannel::onBlock(const QByteArray &data)
{
    const ReadChunk &chunk = m_reads.at(m_readIndex);
    const qsizetype offset = qsizetype(chunk.address - START_ADDRESS);
    const QByteArray expected = m_expected.mid(offset, chunk.size);
    const qsizetype diff = FirstDifference(expected, data);
    if (diff >= 0) {
        failRun(QStringLiteral("Verify failed at address 0x%1: expected 0x%2, read 0x%3")
                    .arg(PaddedHex(chunk.address + uint32_t(diff)), PaddedHex(uint8_t(expected[diff]), 2),
                         PaddedHex(uint8_t(data[diff]), 2)),
                RunEnd::Mismatch);
        return;
    }
    advanceProgress();
    if (++m_readIndex < m_reads.size()) {
        requestRead();
        return;
    }
    if (m_narrowing) {
        // The chip's checksum of the page differed, its words read back do not.
        failRun(QStringLiteral("Verify failed at address 0x%1: the chip's checksum of this page differs from the "
                               "image's, its words read back do not")
                    .arg(PaddedHex(m_reads.first().address)),
                RunEnd::Mismatch);
        return;
    }
    m_verifyPending = false;
    m_log->printLog(QStringLiteral("%1 bytes verified").arg(m_expected.size()));
    prepareBootBit();
}

// The chunk's items are done: its data and page commands.
void MonitorChannel::onPagesWritten(int pages)
{
    for (int i = 0; i < 2 * pages && !m_pending.isEmpty(); ++i) m_pending.removeFirst();
    advanceProgress(2 * pages);
}

// The chip's checksum against the image's; the page it narrows a mismatch
// to has its words read back, to name the first differing address.
void MonitorChannel::checkWithApplet()
{
    const uint32_t length = uint32_t(m_expected.size());
    m_applets.check(m_expected, m_chip.cidr,
                    {.matches =
                         [this, length] {
                             advanceProgress(int(m_reads.size()));
                             m_verifyPending = false;
                             m_log->printLog(QStringLiteral("%1 bytes verified").arg(length));
                             prepareBootBit();
                         },
                     .differs =
                         [this](uint32_t page) {
                             m_narrowing = true;
                             verifyByWords(page, PAGE_BYTES);
                         },
                     .silent = [this, length] { verifyByWords(START_ADDRESS, length); }});
}

// Verification over the line: the ROM's block read cannot read the flash, so
// words are read, many to a write.
void MonitorChannel::verifyByWords(uint32_t address, uint32_t length)
{
    m_reads = PlanWordReads(address, length);
    m_readIndex = 0;
    requestRead();
}

void MonitorChannel::onRestartTimeout()
{
    if (m_failing || m_phase != Phase::Restart) return;
    failRun(QStringLiteral("The module on %1 did not restart after the reset: its boot monitor is still there "
                           "after %2 ms. Unplug the module and plug it in again.")
                .arg(m_deviceName)
                .arg(m_restartTimeoutMs));
}

qint64 MonitorChannel::writeToPort(const QByteArray &data)
{
    return m_protocol.port().write(data);
}

void MonitorChannel::onMonitorOutput(const QByteArray &data)
{
    if (!m_failing) m_log->appendRaw(QString::fromLatin1(data));
}

void MonitorChannel::sendConsoleText(const QString &text)
{
    if (!m_protocol.port().isOpen()) return;
    m_protocol.port().write(text.toUtf8());
}

void MonitorChannel::setProgressValue(int value)
{
    m_progressValue = value;
    emit progressValueChanged(value);
}

void MonitorChannel::onPortGone()
{
    if (m_portGone) return;
    m_portGone = true;
    const bool running = isRunning();
    if (running && m_phase == Phase::Restart && m_protocol.port().bytesToWrite() == 0) {
        // The reset went out and the monitor went away as it should.
        QMetaObject::invokeMethod(this, [this, run = m_runId] {
            if (run == m_runId && m_phase == Phase::Restart && !m_failing) finishRun();
        }, Qt::QueuedConnection);
        return;
    }
    if (running) {
        failRun(ModuleAdvice(RunEnd::Unplugged, runPhase(), m_deviceName));
    } else {
        m_log->printLog(QStringLiteral("The device was unplugged"));
        // Closed from the event loop: the news may come from inside the port's own notifier.
        QMetaObject::invokeMethod(this, [this] { m_protocol.port().close(); }, Qt::QueuedConnection);
    }
}

RunPhase MonitorChannel::runPhase() const
{
    if (m_phase == Phase::Restart) return RunPhase::Restarting;
    if (m_bootBitSeen) return RunPhase::BootBitSet;
    if (m_bootBitSent) return RunPhase::SettingBootBit;
    return RunPhase::Programming;
}

RunEnd MonitorChannel::endOf(ExchangeFault fault)
{
    return fault == ExchangeFault::Refused ? RunEnd::Refused : RunEnd::Silent;
}

void MonitorChannel::onWriteFailed(const QString &why)
{
    if (isRunning()) failRun(QStringLiteral("Write to %1 failed: %2").arg(m_deviceName, why), RunEnd::Silent);
}

void MonitorChannel::stopRun(const QString &why)
{
    // Nothing was written yet: the identification just ends.
    cancelIdentification();
    if (!isRunning() || m_failing) return;
    failRun(ModuleAdvice(RunEnd::Stopped, runPhase(), m_deviceName, why));
}

void MonitorChannel::failRun(const QString &message, std::optional<RunEnd> advice)
{
    if (m_failing) return;
    m_failing = true;
    const RunPhase phase = runPhase();
    ++m_runId;
    m_timer->stop();
    m_restartTimer.stop();
    m_protocol.reset();
    m_phase = Phase::Idle;
    m_verifyPending = false;
    m_pending.clear();
    m_lastError = message;
    m_log->printLog(message);
    // The cause alone does not say what to do with the module.
    if (advice) m_log->printLog(ModuleAdvice(*advice, phase, m_deviceName));
    // Closed from the event loop: the error may come from inside the port's own notifier.
    QMetaObject::invokeMethod(this, [this] {
        m_protocol.port().close();
        m_chipKnown = false;
        m_failing = false;
        emit runFinished(false);
    }, Qt::QueuedConnection);
}
