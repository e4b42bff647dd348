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

// "Flash CPLD" for the host's CPLD entry.
//   start:  connects, logs "Please Wait..." and takes the file that section
//           "xc2c64a" of config names for the entry ("xc3.html" by default);
//   work:   fetches and deciphers it;
//   finish: checks its vector table and queues it.
// Results NoDevice, ImageUnavailable (line logged) or Queued; throws
// CalderError for an implausible image (nothing queued) and for port failures.
class CpldUpdate : public Operation {
public:
    CpldUpdate(UpdateHost &host, OemConfig config);

    bool start() override;
    void work(WorkContext &context) override;
    void finish() override;

    const CpldOutcome &outcome() const { return m_outcome; }

private:
    UpdateHost &m_host;
    OemConfig m_config;
    BuildSettings m_build;
    QByteArray m_image;
    bool m_imageReady = false;
    CpldOutcome m_outcome;
};

// The stages one after the other, the host being the work's context.
CpldOutcome RunCpldUpdate(UpdateHost &host, const OemConfig &config);
