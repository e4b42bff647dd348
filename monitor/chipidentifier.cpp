// Chip identification over the wire, once per opening of the port: the
// exchange stepped on the event loop, and the blocking wait on it.
#include "chipidentifier.h"

#include "core/errors.h"
#include "monitor/runadvice.h"

#include <QEventLoop>

namespace {

// After an identification that went quiet: the chip's flash is as it was.
const QString kNothingWrittenReplug =
    QStringLiteral(". Nothing was written to it: unplug the module, plug it in again and program it again.");

} // namespace

// One identification under way: the exchange, its clocks, a request that
// waits for the line to end the transfer before it, and its ends.
struct ChipIdentifier::Pending {
    IdentificationExchange exchange;
    QString what;
    QElapsedTimer clock;
    QElapsedTimer quiet;
    qsizetype arrived = 0;
    QByteArray request;
    QTimer wake;
    QMetaObject::Connection input;
    bool known = false;  // the chip was identified before: nothing to exchange
    std::function<void(const ChipIdentity &)> done;
    std::function<void(const QString &)> failed;
    std::function<void(const QString &)> stopped;  // a blocking wait's
};

ChipIdentifier::ChipIdentifier(MonitorProtocol &wire, LogSink *log, QObject *parent)
    : QObject(parent), m_wire(wire), m_log(log)
{
}

ChipIdentifier::~ChipIdentifier()
{
    if (m_pending) disconnect(m_pending->input);
}

std::unique_ptr<ChipIdentifier::Pending> ChipIdentifier::begin()
{
    auto id = std::make_unique<Pending>();
    id->what = QStringLiteral("The boot monitor on %1 did not identify its chip").arg(m_wire.portName());
    if (!m_wire.port().isOpen()) throw CalderError(id->what + QStringLiteral(": the port is not open"));
    // The identification reads its answers itself.
    m_wire.holdInput(true);
    // What the monitor said before belongs to the log, not to the answer.
    const QByteArray before = m_wire.port().readAll();
    if (!before.isEmpty()) m_log->appendRaw(QString::fromLatin1(before));
    id->request = IdentificationExchange::start();
    id->clock.start();
    id->quiet.start();
    return id;
}

// One step of the exchange, never waiting: writes the request that waits
// once the line allows, takes what arrived and works out the next request.
// Waiting comes with how long to wait at most for something to happen.
ChipIdentifier::Step ChipIdentifier::step(Pending &id, int &waitMs)
{
    const qint64 left = m_timeoutMs - id.clock.elapsed();
    const QString notTaken = id.what + QStringLiteral(": the request was not taken within %1 ms").arg(m_timeoutMs)
                           + kNothingWrittenReplug;
    const QString unplugged = id.what + QStringLiteral(": the device was unplugged. Nothing was written to it.");
    if (!id.request.isEmpty()) {
        // The news of an unplugged module may have closed the port meanwhile.
        if (m_wire.portIsGone() || !m_wire.port().isOpen()) throw CalderError(unplugged);
        // Each step goes out only once the answer to the one before is in
        // and the transfer before it has ended: the monitor may lose what
        // shares a packet with "V#".
        if (!m_wire.transferEnded()) {
            if (left <= 0) throw CalderError(notTaken);
            waitMs = 1;
            return Step::Waiting;
        }
        const qint64 written = m_wire.write(id.request);
        if (written != id.request.size())
            throw CalderError(id.what + (written < 0 ? QStringLiteral(": the request could not be written (%1)")
                                                           .arg(m_wire.port().errorString())
                                                     : QStringLiteral(": only %1 of %2 bytes of the request were taken")
                                                           .arg(written)
                                                           .arg(id.request.size())));
        id.request.clear();
    }
    const QByteArray rx = m_wire.port().isOpen() ? m_wire.port().readAll() : QByteArray();
    id.arrived += rx.size();
    if (!rx.isEmpty()) id.quiet.start();
    IdentificationExchange::Status status = id.exchange.take(rx, &id.request);
    // A version without a line end is whole once the line has gone quiet.
    if (status == IdentificationExchange::Status::Waiting && id.request.isEmpty() && id.exchange.awaitingVersion()
        && id.arrived > 0 && id.quiet.elapsed() >= kVersionQuietMs)
        status = id.exchange.lineQuiet(&id.request);
    if (status == IdentificationExchange::Status::Complete) return Step::Complete;
    if (status == IdentificationExchange::Status::Failed)
        throw CalderError(id.what + QStringLiteral(": ") + id.exchange.failure());
    if (!id.request.isEmpty()) {
        waitMs = 0;
        return Step::Waiting;
    }
    if (m_wire.portIsGone() || !m_wire.port().isOpen()) throw CalderError(unplugged);
    if (left <= 0) {
        if (m_wire.port().bytesToWrite() > 0) throw CalderError(notTaken);
        if (id.exchange.waitingForReady())
            throw CalderError(id.what + QStringLiteral(": its flash controller was not ready within %1 ms").arg(m_timeoutMs)
                              + kNothingWrittenReplug);
        throw CalderError(id.what
                          + QStringLiteral(": no answer within %1 ms (%2 bytes arrived)").arg(m_timeoutMs).arg(id.arrived)
                          + kNothingWrittenReplug);
    }
    waitMs = int(id.exchange.awaitingVersion() && id.arrived > 0 ? std::min<qint64>(left, kVersionQuietMs) : left);
    return Step::Waiting;
}

void ChipIdentifier::identify(std::function<void(const ChipIdentity &)> done,
                              std::function<void(const QString &)> failed)
{
    if (m_pending) {
        QMetaObject::invokeMethod(this, [failed, what = m_wire.portName()] {
            failed(QStringLiteral("The boot monitor on %1 is already being identified").arg(what));
        }, Qt::QueuedConnection);
        return;
    }
    std::unique_ptr<Pending> id;
    if (m_known) {
        // Known since the port was opened: answered from the event loop all the same.
        id = std::make_unique<Pending>();
        id->known = true;
    } else {
        try {
            id = begin();
        } catch (const CalderError &e) {
            QMetaObject::invokeMethod(this, [failed, message = e.message()] { failed(message); }, Qt::QueuedConnection);
            return;
        }
        id->input = connect(&m_wire.port(), &MonitorPort::readyRead, this, &ChipIdentifier::proceed,
                            Qt::QueuedConnection);
    }
    id->done = std::move(done);
    id->failed = std::move(failed);
    id->wake.setSingleShot(true);
    connect(&id->wake, &QTimer::timeout, this, &ChipIdentifier::proceed);
    m_pending = std::move(id);
    // The first step runs from the event loop: the caller hears back only later.
    m_pending->wake.start(0);
}

void ChipIdentifier::proceed()
{
    if (!m_pending) return;
    Pending &id = *m_pending;
    if (id.known) {
        end(std::move(m_pending), QString());
        return;
    }
    int waitMs = 0;
    QString failure;
    try {
        // Steps that need no wait follow each other at once.
        Step next;
        while ((next = step(id, waitMs)) == Step::Waiting && waitMs == 0) {}
        if (next == Step::Waiting) {
            id.wake.start(waitMs);
            return;
        }
    } catch (const CalderError &e) {
        failure = e.message();
    }
    end(std::move(m_pending), failure);
}

void ChipIdentifier::end(std::unique_ptr<Pending> ended, const QString &failure)
{
    disconnect(ended->input);
    if (ended->known) {
        ended->done(m_chip);
        return;
    }
    m_wire.holdInput(false);
    if (!failure.isEmpty()) {
        ended->failed(failure);
        return;
    }
    if (!ended->exchange.leftover().isEmpty()) m_log->appendRaw(QString::fromLatin1(ended->exchange.leftover()));
    m_chip = ended->exchange.identity();
    m_known = true;
    ended->done(m_chip);
}

void ChipIdentifier::cancel(const QString &why)
{
    if (!m_pending) return;
    const std::unique_ptr<Pending> ended = std::move(m_pending);
    disconnect(ended->input);
    if (!ended->known) m_wire.holdInput(false);
    if (ended->stopped)
        ended->stopped(ModuleAdvice(RunEnd::Stopped, RunPhase::Programming, m_wire.portName(), why));
}

ChipIdentity ChipIdentifier::identifyBlocking()
{
    if (m_known) return m_chip;
    if (m_pending)
        throw CalderError(QStringLiteral("The boot monitor on %1 is already being identified").arg(m_wire.portName()));
    QEventLoop loop;
    bool ended = false;
    QString failure;
    QString stop;
    const auto finish = [&](QString *into, const QString &text) {
        if (into) *into = text;
        ended = true;
        loop.quit();
    };
    identify([&](const ChipIdentity &) { finish(nullptr, QString()); },
             [&](const QString &why) { finish(&failure, why); });
    if (m_pending) m_pending->stopped = [&](const QString &line) { finish(&stop, line); };
    if (!ended) loop.exec();
    if (!ended) {
        // The program's event loops were told to end.
        cancel(QString());
        throw CalderError(QStringLiteral("The boot monitor on %1 did not identify its chip: the program is ending")
                              .arg(m_wire.portName()));
    }
    if (!stop.isEmpty()) throw OperationCancelled(stop);
    if (!failure.isEmpty()) throw CalderError(failure);
    return m_chip;
}
