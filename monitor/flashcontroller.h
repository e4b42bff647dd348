#pragma once
// Flash controller 0 (EEFC) of the chip, driven over the boot monitor's wire:
// a command written to its command register, its status polled until it is
// ready, its result register read, and the GPNVM bits read, set and cleared.
// A refused command, a locked region or a controller that stays busy ends the
// wire's exchange with a failure that names what was being done. The words
// themselves are eefc.h's.

#include "monitor/monitorprotocol.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>

// Why the controller's status word fails a command, for "... failed: CAUSE
// (FSR 0x...)"; empty when it reports no error. Only FLOCKE means a locked
// region and only FCMDE a refused command; a word with reserved bits set is no
// status the controller gives, so neither is read into it.
QString FlashStatusProblem(uint32_t fsr);

class FlashController : public QObject {
    Q_OBJECT
public:
    // A command that keeps the controller busy longer fails.
    static constexpr int kDefaultReadyTimeoutMs = 1000;
    // Pause between two polls of a busy controller.
    static constexpr int kPollIntervalMs = 1;

    explicit FlashController(MonitorProtocol &wire, QObject *parent = nullptr);

    void setReadyTimeout(int ms) { m_readyTimeoutMs = ms; }

    // Polls the status until FRDY, then then(). A wire reset drops the wait.
    void awaitReady(const QString &what, std::function<void()> then);
    // Writes an FCR word, then awaitReady. False, after the wire's failure,
    // when it could not be written.
    bool command(uint32_t word, const QString &what, std::function<void()> then);
    // The result register (FRR) of the last "get" command, once ready.
    void readResult(std::function<void(uint32_t)> then);
    // The GPNVM bits: the "get" command, FRDY, then the result register.
    void readGpnvm(std::function<void(uint32_t)> then);
    bool setGpnvmBit(uint16_t bit, const QString &what, std::function<void()> then);
    bool clearGpnvmBit(uint16_t bit, const QString &what, std::function<void()> then);

private:
    void poll();
    void onStatus(uint32_t fsr);

    MonitorProtocol &m_wire;
    // The command being waited on: its name for messages, what follows it.
    QString m_what;
    std::function<void()> m_onReady;
    QElapsedTimer m_started;
    QTimer m_pollTimer;
    int m_readyTimeoutMs = kDefaultReadyTimeoutMs;
};
