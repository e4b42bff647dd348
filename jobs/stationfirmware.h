#pragma once
// The firmware a station programs into every module, made once before the
// first one: the CPU or CPLD update runs to the image it would program, with
// a host that captures the image instead of looking for a module.

#include "jobs/cpldupdate.h"
#include "jobs/cpuupdate.h"
#include "jobs/runrecord.h"

#include <QByteArray>

#include <memory>

// A station's firmware is made once, before the first module: the update runs
// to the image it would program (log lines as usual, without looking for a
// module) and keeps it. The stages are the update's; firmware() is filled
// once finish() has run with the image made.
class StationFirmwareJob : public Operation {
public:
    // The CPU update with the remote configuration in force.
    StationFirmwareJob(CpuUpdateHost &host, const RemoteConfig &remote);
    // The CPLD update with the configuration in force.
    StationFirmwareJob(UpdateHost &host, const OemConfig &config);
    ~StationFirmwareJob() override;

    bool start() override;
    void work(WorkContext &context) override;
    void finish() override;

    // True once the image is made; otherwise outcome() says why not.
    bool ready() const { return m_ready; }
    const StationFirmware &firmware() const { return m_firmware; }
    const UpdateOutcome &outcome() const;

private:
    // What the update "programmed"; declared before the host that fills it.
    QByteArray m_image;
    bool m_captured = false;
    std::unique_ptr<UpdateHost> m_capture;
    std::unique_ptr<CpuUpdate> m_cpu;
    std::unique_ptr<CpldUpdate> m_cpld;
    Operation *m_update = nullptr;
    StationFirmware m_firmware;
    bool m_ready = false;
};

// The job's stages one after the other, the host being the work's context.
// False with the outcome's failure (image not available); throws as the
// update does.
bool PrepareCpuFirmware(CpuUpdateHost &host, const RemoteConfig &remote, StationFirmware &firmware,
                        UpdateOutcome &outcome);
bool PrepareCpldFirmware(UpdateHost &host, const OemConfig &config, StationFirmware &firmware, CpldOutcome &outcome);
