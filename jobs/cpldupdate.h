#pragma once
// "Flash CPLD": the CPLD firmware chosen from the remote configuration is an
// encrypted image for the microcontroller, programmed like a CPU firmware but
// without personalization.

#include "jobs/cpuupdate.h"

#include <QString>

inline constexpr const char *kCpldFirmwareUnavailable = "The CPLD firmware cannot be downloaded!";
inline constexpr const char *kDefaultCpldDescription =
    "When Done Unplug - Replug Wait 3 seconds - Unplug Replug and FLASH CPU";

struct CpldOutcome : UpdateOutcome {
    QString description; // XC2Description: what to do once the run is done
};

// The entry's description in the remote configuration, or the default instruction.
QString CpldDescription(const OemConfig &config, const QString &cpldName);

// Connects, fetches the file that section "xc2c64a" of config names for the
// host's CPLD entry ("xc3.html" by default), decrypts it, checks its vector
// table and queues it. Results NoDevice, ImageUnavailable (line logged) or
// Queued; throws CalderError for an implausible image (nothing queued) and
// for port failures.
CpldOutcome RunCpldUpdate(UpdateHost &host, const OemConfig &config);
