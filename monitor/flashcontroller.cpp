// Flash controller 0 over the wire: commands, the wait for FRDY, its result
// register and the GPNVM bits.
#include "flashcontroller.h"

#include "monitor/eefc.h"
#include "monitor/flashprogram.h"
#include "monitor/flashverify.h"

#include <QStringList>

QString FlashStatusProblem(uint32_t fsr)
{
    if (const uint32_t reserved = fsr & ~EFC_FSR_DEFINED)
        return QStringLiteral("the flash controller's status has reserved bits set (0x%1), so the answer is garbled "
                              "or not the controller's")
            .arg(QString::number(reserved, 16).toUpper());
    QStringList causes;
    if (fsr & EFC_FSR_FCMDE) causes << QStringLiteral("the flash controller refused the command");
    if (fsr & EFC_FSR_FLOCKE) causes << QStringLiteral("the page lies in a locked region");
    return causes.join(QStringLiteral(" and "));
}

FlashController::FlashController(MonitorProtocol &wire, QObject *parent)
    : QObject(parent), m_wire(wire)
{
    m_pollTimer.setSingleShot(true);
    m_pollTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_pollTimer, &QTimer::timeout, this, &FlashController::poll);
    connect(&m_wire, &MonitorProtocol::dropped, this, [this] {
        m_pollTimer.stop();
        m_onReady = nullptr;
    });
}

void FlashController::awaitReady(const QString &what, std::function<void()> then)
{
    m_what = what;
    m_onReady = std::move(then);
    m_started.start();
    poll();
}

bool FlashController::command(uint32_t word, const QString &what, std::function<void()> then)
{
    if (!m_wire.send(WordCommand(REG_EFC0_FCR, word))) return false;
    awaitReady(what, std::move(then));
    return true;
}

void FlashController::readResult(std::function<void(uint32_t)> then)
{
    m_wire.request(WordReadCommand(REG_EFC0_FRR), 4,
                   [then = std::move(then)](const QByteArray &reply) { then(LittleEndianWord(reply)); });
}

void FlashController::readGpnvm(std::function<void(uint32_t)> then)
{
    command(EfcCommandWord(EfcCommand::GetGpnvmBits), QStringLiteral("Reading the GPNVM bits"),
            [this, then = std::move(then)] { readResult(then); });
}

bool FlashController::setGpnvmBit(uint16_t bit, const QString &what, std::function<void()> then)
{
    return command(EfcCommandWord(EfcCommand::SetGpnvmBit, bit), what, std::move(then));
}

bool FlashController::clearGpnvmBit(uint16_t bit, const QString &what, std::function<void()> then)
{
    return command(EfcCommandWord(EfcCommand::ClearGpnvmBit, bit), what, std::move(then));
}

// A status answer may come after the monitor's line end for "N#"; the status
// register's low byte is never a line end, so the two cannot be mistaken.
void FlashController::poll()
{
    if (!m_onReady) return;
    m_wire.request(WordReadCommand(REG_EFC0_FSR), 4,
                   [this](const QByteArray &reply) { onStatus(LittleEndianWord(reply)); }, {.afterLineEnds = true});
}

void FlashController::onStatus(uint32_t fsr)
{
    if (const QString cause = FlashStatusProblem(fsr); !cause.isEmpty()) {
        m_wire.fail(QStringLiteral("%1 failed: %2 (FSR 0x%3)").arg(m_what, cause, QString::number(fsr, 16).toUpper()),
                    ExchangeFault::Refused);
        return;
    }
    if (!(fsr & EFC_FSR_FRDY)) {
        if (m_started.elapsed() > m_readyTimeoutMs) {
            m_wire.fail(QStringLiteral("%1 failed: the flash controller was not ready after %2 ms")
                            .arg(m_what)
                            .arg(m_readyTimeoutMs));
            return;
        }
        m_pollTimer.start(kPollIntervalMs);
        return;
    }
    auto then = std::move(m_onReady);
    m_onReady = nullptr;
    then();
}
