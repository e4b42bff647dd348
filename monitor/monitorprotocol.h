#pragma once
// The boot monitor's command protocol in binary mode over a MonitorPort:
// commands and their raw answers, exchanged on the event loop, with the ROM's
// behaviours worked around where an exchange meets them (the flash
// controller's result read only once FRDY is back, the packet rule below),
// and the applets' upload and run. The runs are built on it.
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

class MonitorProtocol : public QObject {
    Q_OBJECT
public:
    static constexpr int kDefaultWriteTimeoutMs = 30000;
    // An answer that does not come within this time fails the exchange.
    static constexpr int kDefaultReplyTimeoutMs = 5000;
    // A flash command that keeps the controller busy longer fails.
    static constexpr int kDefaultReadyTimeoutMs = 1000;
    // Pause between two polls of a busy flash controller.
    static constexpr int kPollIntervalMs = 1;

    // The packet rule. Over USB one write is one transfer, cut into 64-byte
    // packets, and Qt joins writes queued together into one. The ROM's
    // handlers of "V#", "G...#" and "S...#", and the end of an upload's data,
    // return without reading the rest of the packet that carried them: what
    // shares it is lost ("S" data in the command's own packet confuses the
    // monitor too). So each of these closes a transfer: the next bytes go
    // out only once it has left the computer (Qt's buffer and the driver's
    // queue empty) and this gap has passed. Every write keeps the rule here.
    static constexpr int kPacketGapMs = 2;
    // How long the applet's arguments are waited for before they are written again.
    static constexpr int kArgumentsRetryMs = 300;
    // True when the last command in data is one that closes a transfer.
    static bool ClosesTransfer(const QByteArray &data);

    using ReplyHandler = std::function<void(const QByteArray &)>;
    using FailureHandler = std::function<void(const QString &cause, ExchangeFault fault)>;

    explicit MonitorProtocol(QObject *parent = nullptr);
    ~MonitorProtocol() override;

    MonitorPort &port() { return *m_port; }
    const MonitorPort &port() const { return *m_port; }
    // Another port (a driver's faults in a test); the protocol owns it.
    void setPort(std::unique_ptr<MonitorPort> port);
    // The port's name, for messages.
    void setPortName(const QString &name) { m_name = name; }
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
    void setReadyTimeout(int ms) { m_readyTimeoutMs = ms; }

    // Drops every exchange under way: nothing of it is sent or called later.
    void reset();
    bool awaitingAnswer() const { return bool(m_onReply); }
    // Bytes handed to the port since the count was last cleared.
    qint64 bytesSent() const { return m_bytesSent; }
    void clearBytesSent() { m_bytesSent = 0; }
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
    // onReply. Without an answer within timeoutMs (default: the reply
    // time-out), onTimeout is called, or the exchange fails.
    void request(const QByteArray &command, qsizetype replySize, ReplyHandler onReply, int timeoutMs = -1,
                 std::function<void()> onTimeout = {});
    // "S" and its data, in transfers of their own.
    void upload(uint32_t address, const QByteArray &data, std::function<void()> then);
    // Writes the applet's arguments, starts it with "G" and hands its two
    // result words to onResult; onSilent when it does not answer within boundMs.
    void runApplet(const QList<uint32_t> &args, int boundMs, std::function<void(uint32_t, uint32_t)> onResult,
                   std::function<void()> onSilent, bool retried = false);
    // Polls the flash controller's status until FRDY, then then(). A refused
    // command, a locked region or no FRDY within the ready time-out fails,
    // naming `what`.
    void awaitReady(const QString &what, std::function<void()> then);
    // A command to flash controller 0, then awaitReady.
    void flashCommand(uint32_t value, const QString &what, std::function<void()> then);
    // The GPNVM bits: the "get" command, FRDY, then the result register.
    void readGpnvm(std::function<void(uint32_t)> then);
    // Reads a register whose value is known and skips whatever arrives
    // before that value: late answers of an applet that was given up on.
    void resynchronize(uint32_t address, uint32_t value, std::function<void()> then);

Q_SIGNALS:
    void portGone();
    void writeFailed(const QString &why);

private:
    void fail(const QString &cause, ExchangeFault fault = ExchangeFault::Silent);
    bool writeNow(const QByteArray &data, bool closesTransfer);
    void releaseHeld();
    void onReadyRead();
    void onReplyTimeout();
    void pollApplet(int waitMs, bool lastTry, std::function<void(uint32_t, uint32_t)> onResult,
                    std::function<void()> onSilent);
    void pollStatus();
    void onStatus(uint32_t fsr);

    std::unique_ptr<MonitorPort> m_port;
    QString m_name;
    std::function<qint64(const QByteArray &)> m_writer;
    FailureHandler m_onFailure;
    std::function<void(const QByteArray &)> m_onOutput;
    bool m_inputHeld = false;
    // Counts resets, so that a delayed step of a dropped exchange does nothing.
    quint64 m_generation = 0;
    // The answer awaited: its size, what to do with it, and without it.
    ReplyHandler m_onReply;
    std::function<void()> m_onReplyTimeout;
    qsizetype m_replySize = 0;
    quint64 m_requestCount = 0;
    QByteArray m_rx;
    // While set, the answer awaited ends with these bytes; what comes before is stale.
    QByteArray m_syncTo;
    QTimer m_replyTimer;
    // The flash command being waited on: its name for messages, what follows it.
    QString m_readyWhat;
    std::function<void()> m_onReady;
    QElapsedTimer m_commandStarted;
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
    int m_readyTimeoutMs = kDefaultReadyTimeoutMs;
};
