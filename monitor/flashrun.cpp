// One programming run's state machine: the paced or fast stream, the boot
// bit, the restart wait and the run's end.
#include "flashrun.h"

#include "core/errors.h"

namespace {

const QString kSeparator(46, QLatin1Char('-'));

RunEnd endOf(ExchangeFault fault)
{
    return fault == ExchangeFault::Refused ? RunEnd::Refused : RunEnd::Silent;
}

} // namespace

FlashRun::FlashRun(MonitorProtocol &wire, FlashController &flash, LogSink *log, QObject *parent)
    : QObject(parent), m_wire(wire), m_flash(flash), m_log(log),
      m_applets(wire, {.pagesWritten = [this](int pages) { onPagesWritten(pages); },
                       .failed = [this](const QString &cause, ExchangeFault fault) { fail(cause, endOf(fault)); },
                       .log = [this](const QString &line) { m_log->printLog(line); }}),
      m_verifier(wire, m_applets,
                 {.progressed = [this](int batches) { advanceProgress(batches); },
                  .verified =
                      [this] {
                          m_verifyPending = false;
                          prepareBootBit();
                      },
                  .differs = [this](const QString &cause) { fail(cause, RunEnd::Mismatch); },
                  .log = [this](const QString &line) { m_log->printLog(line); }}),
      m_bootBit(flash, log, [this](const QString &cause) { fail(cause, RunEnd::Refused); })
{
    m_ticks.setParent(this);  // found by its name from above
    m_ticks.setObjectName(QStringLiteral("pacingTimer"));
    m_ticks.setInterval(kTickMs);
    // The pace is the point of this timer; a coarse timer may drift by 5 %.
    m_ticks.setTimerType(Qt::PreciseTimer);
    connect(&m_ticks, &QTimer::timeout, this, &FlashRun::tick);
    m_restartTimer.setSingleShot(true);
    connect(&m_restartTimer, &QTimer::timeout, this, &FlashRun::onRestartTimeout);
    // A new run or a failure stops it first.
    m_restarted.setSingleShot(true);
    connect(&m_restarted, &QTimer::timeout, this, &FlashRun::finish);
    // Closed from the event loop: a failure may come from inside the port's own notifier.
    m_failed.setSingleShot(true);
    connect(&m_failed, &QTimer::timeout, this, [this] {
        m_wire.port().close();
        m_failing = false;
        emit finished(false);
    });
    m_wire.setFailureHandler([this](const QString &cause, ExchangeFault fault) { fail(cause, endOf(fault)); });
    connect(&m_wire, &MonitorProtocol::writeFailed, this, [this](const QString &why) {
        if (isRunning()) fail(QStringLiteral("Write to %1 failed: %2").arg(m_wire.portName(), why), RunEnd::Silent);
    });
}

FlashRun::~FlashRun()
{
    m_ticks.stop();
}

void FlashRun::startFlash(const FlashPlan &plan, uint32_t cidr, const QByteArray &image,
                          const QList<QByteArray> &items)
{
    if (!plan.refusal.isEmpty()) throw CalderError(plan.refusal);
    if (!plan.note.isEmpty()) m_log->printLog(plan.note);
    m_runApplets = plan.applets.has_value();
    if (plan.applets) m_applets.setLayout(*plan.applets);
    m_cidr = cidr;
    m_verifyPending = plan.verify;
    m_programmed = ProgrammedBytes(image);
    m_runBytes = (image.size() + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES;
    m_log->printLog(QStringLiteral("Start flash programming"));
    start(items, plan.fast);
}

void FlashRun::startItems(const QList<QByteArray> &items)
{
    m_verifyPending = false;
    m_programmed.clear();
    m_runBytes = 0;
    start(items, false);
}

void FlashRun::start(const QList<QByteArray> &items, bool fast)
{
    m_ticks.stop();
    m_restartTimer.stop();
    m_restarted.stop();
    m_wire.reset();
    m_pending = items;
    m_fast = fast;
    m_bootPrepared = false;
    m_bootBitSent = false;
    m_bootBitSeen = false;
    m_phase = Phase::Idle;
    const int reads = m_verifyPending ? FlashVerifier::batches(uint32_t(m_programmed.size())) : 0;
    // The bar follows the bytes into the flash and back: it is full once the
    // last page is written (and read back), before the boot bit and the
    // reset, so that the read-back's line follows the last progress line.
    qsizetype tail = 0;
    while (tail < m_pending.size()) {
        const StreamItem::Kind kind = ClassifyStreamItem(m_pending.at(m_pending.size() - 1 - tail)).kind;
        if (kind != StreamItem::BootBit && kind != StreamItem::Reset) break;
        ++tail;
    }
    if (tail == m_pending.size()) tail = 0;
    m_progressMax = int(m_pending.size() - tail + reads);
    emit progressMaximumChanged(m_progressMax);
    m_lastError.clear();
    if (m_fast) sendNextItem();
    else m_ticks.start();
}

void FlashRun::tick()
{
    if (m_failing) return;
    // The flash controller is being asked, or the chip is restarting: the ticks wait.
    if (m_phase != Phase::Idle) return;
    // A tick that comes while the previous item is still on its way is served
    // later, so items stay one per tick and in order without blocking the loop.
    if (m_wire.port().isOpen() && !m_wire.idle()) {
        if (m_wire.writeTimedOut())
            fail(QStringLiteral("Write to %1 failed: timed out").arg(m_wire.portName()), RunEnd::Silent);
        return;
    }
    sendNextItem();
}

// The next item of the run, and what must follow it before the one after.
void FlashRun::sendNextItem()
{
    if (m_pending.isEmpty()) {
        finish();
        return;
    }
    const StreamItem next = ClassifyStreamItem(m_pending.first());
    // Fast mode hands the pages to the programming applet on the chip.
    if (next.kind == StreamItem::PageData && m_fast && m_runApplets && !m_programmed.isEmpty()) {
        m_phase = Phase::Busy;
        // A status read first: the monitor's line end after "N#" may still be
        // on its way, and only a status answer can tell it apart (an applet's
        // argument read back could begin with the same bytes).
        m_flash.awaitReady(QStringLiteral("Preparing the flash controller"),
                           [this] { m_applets.program(m_programmed, [this] { proceed(); }); });
        return;
    }
    // Verify, and make sure the chip will start from bank 0, before the boot bit.
    if (next.kind == StreamItem::BootBit && !m_bootPrepared) {
        m_phase = Phase::Busy;
        prepareBootBit();
        return;
    }
    if (next.kind == StreamItem::BootBit) {
        // The queued item is this very command: the controller writes it. It
        // may be out even when its write failed.
        m_pending.removeFirst();
        m_bootBitSent = true;
        m_phase = Phase::Busy;
        const bool sent = m_bootBit.set([this] {
            m_bootBitSeen = true;
            proceed();
        });
        if (sent) advanceProgress();
        return;
    }
    if (!m_wire.send(m_pending.takeFirst())) return;
    advanceProgress();
    switch (next.kind) {
    case StreamItem::PageCommand:
        m_phase = Phase::Busy;
        m_flash.awaitReady(QStringLiteral("Programming page %1").arg(next.page), [this] { proceed(); });
        return;
    case StreamItem::Reset:
        awaitRestart();
        return;
    default:
        proceed();
        return;
    }
}

// The run may go on: on the next tick, or in fast mode at once.
void FlashRun::proceed()
{
    m_phase = Phase::Idle;
    if (m_fast && !m_failing) sendNextItem();
}

// Before the boot bit: the read-back of verify and fast mode, then the
// GPNVM bits made so that the boot bit alone chooses.
void FlashRun::prepareBootBit()
{
    if (m_verifyPending) {
        m_verifier.verify(m_programmed, m_cidr, m_runApplets);
        return;
    }
    m_bootBit.prepare([this] {
        m_bootPrepared = true;
        proceed();
    });
}

// The reset went out: the run is done once the chip has restarted, which
// its monitor's port going away shows.
void FlashRun::awaitRestart()
{
    m_phase = Phase::Restart;
    if (m_wire.portIsGone() && m_wire.port().bytesToWrite() == 0) {
        m_restarted.start(0);
        return;
    }
    m_restartTimer.start(m_restartTimeoutMs);
}

void FlashRun::onRestartTimeout()
{
    if (m_failing || m_phase != Phase::Restart) return;
    fail(QStringLiteral("The module on %1 did not restart after the reset: its boot monitor is still there after %2 "
                        "ms. Unplug the module and plug it in again.")
             .arg(m_wire.portName())
             .arg(m_restartTimeoutMs));
}

bool FlashRun::portGone()
{
    if (!isRunning()) return false;
    if (m_phase == Phase::Restart && m_wire.port().bytesToWrite() == 0) {
        // The reset went out and the monitor went away as it should.
        m_restarted.start(0);
        return true;
    }
    fail(ModuleAdvice(RunEnd::Unplugged, phase(), m_wire.portName()));
    return true;
}

// The chunk's items are done: its data and page commands.
void FlashRun::onPagesWritten(int pages)
{
    for (int i = 0; i < 2 * pages && !m_pending.isEmpty(); ++i) m_pending.removeFirst();
    advanceProgress(2 * pages);
}

void FlashRun::finish()
{
    m_ticks.stop();
    m_restartTimer.stop();
    m_restarted.stop();
    m_wire.reset();
    m_phase = Phase::Idle;
    // A run without a reset ends on a tick: what it wrote must reach the
    // module, but Qt drops on close what it still buffers, and some drivers
    // drop what they still hold.
    MonitorPort &port = m_wire.port();
    if (port.isOpen() && !m_wire.portIsGone() && !port.drain(m_wire.writeTimeout())) {
        fail(QStringLiteral("Write to %1 failed: the last command did not leave within %2 ms")
                 .arg(m_wire.portName())
                 .arg(m_wire.writeTimeout()),
             RunEnd::Silent);
        return;
    }
    m_log->printLog(QStringLiteral("Done"));
    m_log->appendRaw(kSeparator);
    m_log->appendRaw(QStringLiteral(" "));
    port.close();
    emit finished(true);
}

void FlashRun::stop(const QString &why)
{
    if (!isRunning() || m_failing) return;
    fail(ModuleAdvice(RunEnd::Stopped, phase(), m_wire.portName(), why));
}

void FlashRun::fail(const QString &cause, std::optional<RunEnd> advice)
{
    if (m_failing) return;
    m_failing = true;
    const RunPhase left = phase();
    m_ticks.stop();
    m_restartTimer.stop();
    m_restarted.stop();
    m_wire.reset();
    m_phase = Phase::Idle;
    m_verifyPending = false;
    m_pending.clear();
    m_lastError = cause;
    m_log->printLog(cause);
    if (advice) m_log->printLog(ModuleAdvice(*advice, left, m_wire.portName()));
    m_failed.start(0);
}
