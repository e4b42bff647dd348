#pragma once
// The wire to the boot monitor: its command protocol in binary mode over a
// MonitorPort. Commands and their raw answers are exchanged on the event
// loop, with the ROM's packet rule (below) kept for every write. It knows
// nothing of the flash controller, the chip or the run: the units above it
// build those from its exchanges.
//
// An exchange that fails calls the failure handler once with the cause and
// its kind; reset() then drops whatever is still under way.

#include "monitor/monitorport.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>

// What made an exchange fail, for what the user is told to do next: the
// monitor went quiet (no answer, or what was written not taken, in time), or
// it answered with what the exchange cannot accept.
enum class ExchangeFault { Silent, Refused };

// True when the last command in data is one that closes a transfer (the
// packet rule, below).
bool ClosesTransfer(const QByteArray &data);

// How a request's answer is waited for.
struct ReplyWait {
    int timeoutMs = -1;                    // default: the reply time-out
    std::function<void()> onTimeout = {};  // else no answer fails the exchange
    // Line ends that arrive before the answer are the monitor's own output
    // (its answer to "N#" may still be on its way); for answers whose first
    // byte is never one.
    bool afterLineEnds = false;
};

class MonitorProtocol : public QObject {
    Q_OBJECT
public:
    static constexpr int kDefaultWriteTimeoutMs = 30000;
    // An answer that does not come within this time fails the exchange.
    static constexpr int kDefaultReplyTimeoutMs = 5000;

    // The packet rule. Over USB one write is one transfer, cut into 64-byte
    // packets, and Qt joins writes queued together into one. The ROM's
    // handlers of "V#", "G...#" and "S...#", and the end of an upload's data,
    // return without reading the rest of the packet that carried them: what
    // shares it is lost ("S" data in the command's own packet confuses the
    // monitor too). So each of these closes a transfer: the next bytes go
    // out only once it has left the computer (Qt's buffer and the driver's
    // queue empty) and this gap has passed. Every write keeps the rule here.
    static constexpr int kPacketGapMs = 2;

    using ReplyHandler = std::function<void(const QByteArray &)>;
    using FailureHandler = std::function<void(const QString &cause, ExchangeFault fault)>;

    explicit MonitorProtocol(QObject *parent = nullptr);
    ~MonitorProtocol() override;

    MonitorPort &port() { return *m_port; }
    const MonitorPort &port() const { return *m_port; }
    // Another port (a driver's faults in a test); the protocol owns it.
    void setPort(std::unique_ptr<MonitorPort> port);
    // The port was opened under this name: messages name it, the count of
    // bytes sent starts again and the port counts as there until it goes.
    void portOpened(const QString &name);
    const QString &portName() const { return m_name; }
    // The port went away (portGone) since it was opened.
    bool portIsGone() const { return m_portGone; }
    // Every write goes through this (default: the port's own write).
    void setWriter(std::function<qint64(const QByteArray &)> writer) { m_writer = std::move(writer); }
    void setFailureHandler(FailureHandler onFailure) { m_onFailure = std::move(onFailure); }
    // What arrives while no answer is awaited: the monitor's own output.
    void setOutputHandler(std::function<void(const QByteArray &)> onOutput) { m_onOutput = std::move(onOutput); }
    // While held, arriving data stay in the port for a reader of its own.
    void holdInput(bool hold) { m_inputHeld = hold; }

    void setWriteTimeout(int ms) { m_writeTimeoutMs = ms; }
    int writeTimeout() const { return m_writeTimeoutMs; }
    void setReplyTimeout(int ms) { m_replyTimeoutMs = ms; }

    // Drops every exchange under way: nothing of it is sent or called later
    // (dropped tells the units that wait on it).
    void reset();
    // Ends what is under way with this cause, as the wire's own failures do:
    // reset, then the failure handler.
    void fail(const QString &cause, ExchangeFault fault = ExchangeFault::Silent);
    bool awaitingAnswer() const { return bool(m_onReply); }
    // Bytes handed to the port since it was opened.
    qint64 bytesSent() const { return m_bytesSent; }
    // True when a write has been pending longer than the write time-out.
    bool writeTimedOut() const;

    // True once the last transfer a write closed has ended: its bytes have
    // left the port and the gap has passed. Asks without waiting.
    bool transferEnded();

    // Writes through the writer at once and counts what the port took; the
    // bytes taken, or -1. Nothing fails here: for a caller with its own
    // account, which waits for the end of a closed transfer first.
    qint64 write(const QByteArray &data, bool closesTransfer = false);
    // One write, held back while a closed transfer has not ended; false,
    // after the failure handler, when the port did not take it whole.
    // closesTransfer: the data of an upload.
    bool send(const QByteArray &data, bool closesTransfer = false);
    // True when nothing is held back or still in Qt's buffer.
    bool idle() const { return m_held.isEmpty() && m_port->bytesToWrite() == 0; }
    // Sends a command whose answer is replySize raw bytes and hands it to
    // onReply, waiting for it as wait says.
    void request(const QByteArray &command, qsizetype replySize, ReplyHandler onReply, ReplyWait wait = {});
    // "S" and its data, in transfers of their own.
    void upload(uint32_t address, const QByteArray &data, std::function<void()> then);
    // Reads a register whose value is known and skips whatever arrives
    // before that value: late answers of an applet that was given up on.
    void resynchronize(uint32_t address, uint32_t value, std::function<void()> then);

Q_SIGNALS:
    // Once per opening of the port.
    void portGone();
    void writeFailed(const QString &why);
    void dropped();

private:
    bool writeNow(const QByteArray &data, bool closesTransfer);
    void releaseHeld();
    void onReadyRead();
    void onReplyTimeout();
    void onPortGone();

    std::unique_ptr<MonitorPort> m_port;
    QString m_name;
    std::function<qint64(const QByteArray &)> m_writer;
    FailureHandler m_onFailure;
    std::function<void(const QByteArray &)> m_onOutput;
    bool m_inputHeld = false;
    bool m_portGone = false;
    // The answer awaited: its size, what to do with it, and without it.
    ReplyHandler m_onReply;
    std::function<void()> m_onReplyTimeout;
    qsizetype m_replySize = 0;
    bool m_afterLineEnds = false;
    quint64 m_requestCount = 0;
    QByteArray m_rx;
    // While set, the answer awaited ends with these bytes; what comes before is stale.
    QByteArray m_syncTo;
    QTimer m_replyTimer;
    QElapsedTimer m_writeStarted;
    qint64 m_bytesSent = 0;
    // A write that closes a transfer went out and its end has not been seen;
    // the time since its bytes were seen to have left.
    bool m_transferClosed = false;
    QElapsedTimer m_closedAt;
    QElapsedTimer m_leftAt;
    struct HeldWrite {
        QByteArray data;
        bool closesTransfer;
    };
    QList<HeldWrite> m_held;
    QTimer m_releaseTimer;
    int m_writeTimeoutMs = kDefaultWriteTimeoutMs;
    int m_replyTimeoutMs = kDefaultReplyTimeoutMs;
};
