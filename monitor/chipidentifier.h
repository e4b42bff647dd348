#pragma once
// Identifies the chip on the boot monitor's open port, once per opening:
// drives chipid.h's IdentificationExchange over the wire as the answers
// arrive on the event loop, bounded in time, and keeps what it read until the
// port is closed. The blocking call waits on the same exchange.

#include "core/chipidentity.h"
#include "core/logsink.h"
#include "monitor/chipid.h"
#include "monitor/monitorprotocol.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class ChipIdentifier : public QObject {
    Q_OBJECT
public:
    // The identification must be answered within this time.
    static constexpr int kDefaultTimeoutMs = 1000;
    // A version answer without a line end is taken once the line has been
    // quiet this long.
    static constexpr int kVersionQuietMs = 100;

    // What arrives before the exchange goes to log as the monitor's output.
    ChipIdentifier(MonitorProtocol &wire, LogSink *log, QObject *parent = nullptr);
    ~ChipIdentifier() override;

    void setTimeout(int ms) { m_timeoutMs = ms; }

    // Reads the chip identification, the flash descriptor and the monitor's
    // version on the open port, in whichever mode (terminal or binary) the
    // monitor is in. done or failed (with the message naming the cause) is
    // called from the event loop, never from within this call. One at a
    // time; a chip identified since the port was opened is not asked again.
    void identify(std::function<void(const ChipIdentity &)> done, std::function<void(const QString &)> failed);
    // The same, waiting for it on an event loop of its own. Throws
    // CalderError with failed's message, or OperationCancelled when cancel
    // ended it.
    ChipIdentity identifyBlocking();
    // Ends the identification under way: nothing more is written, neither
    // of its ends is called; a blocking one throws the stop, saying why.
    void cancel(const QString &why);

    bool busy() const { return m_pending != nullptr; }
    // Identified since the port was opened.
    bool known() const { return m_known; }
    // What the last identification read (cidr 0: none yet); kept after the
    // port closes, for the record of a run.
    const ChipIdentity &chip() const { return m_chip; }
    // The port was opened or closed: the next run asks again.
    void forget() { m_known = false; }

private:
    struct Pending;
    enum class Step { Waiting, Complete };
    std::unique_ptr<Pending> begin();
    Step step(Pending &id, int &waitMs);
    void proceed();
    void end(std::unique_ptr<Pending> ended, const QString &failure);

    MonitorProtocol &m_wire;
    LogSink *m_log;
    int m_timeoutMs = kDefaultTimeoutMs;
    bool m_known = false;
    ChipIdentity m_chip;
    std::unique_ptr<Pending> m_pending;
};
