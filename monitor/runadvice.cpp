// The advice for a module whose run ended without "Done", one text per end and phase.
#include "runadvice.h"

QString ModuleAdvice(RunEnd end, RunPhase phase, const QString &port, const QString &why)
{
    // The reset only follows a boot bit that was read back set.
    const bool bootBitSet = phase == RunPhase::BootBitSet || phase == RunPhase::Restarting;
    switch (end) {
    case RunEnd::Unplugged:
        if (bootBitSet)
            return QStringLiteral("The device was unplugged. The module on %1 has its firmware and boot bit: unplug it "
                                  "and plug it in again.")
                .arg(port);
        // The command may have been carried out or lost with the line.
        if (phase == RunPhase::SettingBootBit)
            return QStringLiteral("The device was unplugged while its boot bit was being set. The module on %1 has "
                                  "its firmware and may have its boot bit: unplug it and plug it in again; if it "
                                  "comes back in its boot monitor, program it again.")
                .arg(port);
        return QStringLiteral("The device was unplugged. The module on %1 did not get its boot bit and stays in its "
                              "boot monitor: program it again.")
            .arg(port);
    case RunEnd::Stopped:
        // After the reset the firmware is in and starts; only its restart was not seen.
        if (phase == RunPhase::Restarting)
            return QStringLiteral("Programming stopped: %1. The module on %2 was told to restart, but its restart was "
                                  "not seen. If it does not start its firmware, unplug it and plug it in again.")
                .arg(why, port);
        if (phase != RunPhase::Programming)
            return QStringLiteral("Programming stopped: %1. The module on %2 has its firmware and boot bit but was "
                                  "not restarted: unplug it and plug it in again.")
                .arg(why, port);
        return QStringLiteral("Programming stopped: %1. The module on %2 did not get its boot bit and stays in its "
                              "boot monitor: program it again.")
            .arg(why, port);
    case RunEnd::Silent:
        // A monitor that hangs takes nothing more until the chip restarts.
        if (bootBitSet)
            return QStringLiteral("The boot monitor on %1 stopped answering after the boot bit was set, so the module "
                                  "has its firmware and boot bit: unplug it and plug it in again.")
                .arg(port);
        if (phase == RunPhase::SettingBootBit)
            return QStringLiteral("The boot monitor on %1 stopped answering while the boot bit was being set, so the "
                                  "module has its firmware and may have its boot bit: unplug it and plug it in again; "
                                  "if it comes back in its boot monitor, program it again.")
                .arg(port);
        return QStringLiteral("The boot monitor on %1 stopped answering, so the module did not get its boot bit: "
                              "unplug it, plug it in again and program it again.")
            .arg(port);
    case RunEnd::Refused:
        if (bootBitSet)
            return QStringLiteral("The chip on %1 refused a command after the boot bit was set, so the module has its "
                                  "firmware and boot bit: unplug it and plug it in again.")
                .arg(port);
        if (phase == RunPhase::SettingBootBit)
            return QStringLiteral("The chip on %1 did not take the boot bit, so the module has its firmware but will "
                                  "not start it: program it again; if it fails the same way again, set the module "
                                  "aside.")
                .arg(port);
        return QStringLiteral("The chip on %1 refused a command, so the module did not get its boot bit and stays in "
                              "its boot monitor: program it again; if it fails the same way again, set the module "
                              "aside.")
            .arg(port);
    case RunEnd::Mismatch:
        // Verification comes before the boot bit, whatever the mode.
        return QStringLiteral("The flash of the module on %1 does not hold the image, so the module did not get its "
                              "boot bit and stays in its boot monitor: program it again; if it fails the same way "
                              "again, set the module aside.")
            .arg(port);
    }
    return {};
}
