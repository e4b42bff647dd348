// The boot bit, GPNVM bit 1: bit 2 cleared before it, the bits read back after it.
#include "bootbit.h"

#include "monitor/eefc.h"

BootBit::BootBit(FlashController &flash, LogSink *log, std::function<void(const QString &cause)> refused)
    : m_flash(flash), m_log(log), m_refused(std::move(refused))
{
}

void BootBit::prepare(std::function<void()> then)
{
    m_flash.readGpnvm([this, then = std::move(then)](uint32_t bits) {
        if (!(bits & GPNVM_BOOT_FROM_BANK1)) {
            then();
            return;
        }
        m_log->printLog(QStringLiteral("GPNVM bit 2 is set, so the chip would start from flash bank 1: clearing it"));
        m_flash.clearGpnvmBit(GPNVM_BIT_BOOT_FROM_BANK1, QStringLiteral("Clearing GPNVM bit 2"), then);
    });
}

bool BootBit::set(std::function<void()> then)
{
    return m_flash.setGpnvmBit(GPNVM_BIT_BOOT_FROM_FLASH, QStringLiteral("Setting the boot bit"),
                               [this, then = std::move(then)] {
                                   m_flash.readGpnvm([this, then](uint32_t bits) {
                                       if (!(bits & GPNVM_BOOT_FROM_FLASH) || (bits & GPNVM_BOOT_FROM_BANK1)) {
                                           m_refused(QStringLiteral("Setting the boot bit failed: the GPNVM bits read "
                                                                    "0x%1 after it, so the chip would not start its "
                                                                    "firmware from flash bank 0")
                                                         .arg(QString::number(bits, 16).toUpper()));
                                           return;
                                       }
                                       then();
                                   });
                               });
}
