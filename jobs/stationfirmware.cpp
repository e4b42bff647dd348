// The firmware a station prepares: the update's stages with a host that
// keeps the image it would program.
#include "stationfirmware.h"

namespace {

// Passes everything to the front end's host but the module: the update
// "programs" into a buffer, and no port is looked for.
template <class Host>
class CapturingHost : public Host {
public:
    CapturingHost(UpdateHost &inner, QByteArray &image, bool &captured)
        : m_inner(inner), m_image(image), m_captured(captured)
    {
    }

    LogSink &log() override { return m_inner.log(); }
    void runBlocking(const std::function<void()> &step) override { m_inner.runBlocking(step); }
    void onFrontEnd(std::function<void()> action) override { m_inner.onFrontEnd(std::move(action)); }
    const BuildSettings &buildSettings() const override { return m_inner.buildSettings(); }
    UpdateRequest request() const override { return m_inner.request(); }
    void showProgrammingPage() override { m_inner.showProgrammingPage(); }
    bool connectMonitor() override { return true; }
    void programFlash(const QByteArray &data) override
    {
        m_image = data;
        m_captured = true;
    }
    bool monitorOpen() const override { return true; }

private:
    UpdateHost &m_inner;
    QByteArray &m_image;
    bool &m_captured;
};

// The CPU update also stores its parameters and follows the lists; it never saves a file.
class CapturingCpuHost final : public CapturingHost<CpuUpdateHost> {
public:
    CapturingCpuHost(CpuUpdateHost &inner, QByteArray &image, bool &captured)
        : CapturingHost(inner, image, captured), m_cpu(inner)
    {
    }

    void saveParameters() override { m_cpu.saveParameters(); }
    bool chooseSaveFile(QString &) override { return false; }
    void selectFirstCpuWhenNoneSelected() override { m_cpu.selectFirstCpuWhenNoneSelected(); }
    void setFirmwareName(const QString &name) override { m_cpu.setFirmwareName(name); }
    void saveFlash(const QString &, const QByteArray &) override {}

private:
    CpuUpdateHost &m_cpu;
};

} // namespace

StationFirmwareJob::StationFirmwareJob(CpuUpdateHost &host, const RemoteConfig &remote)
{
    auto capture = std::make_unique<CapturingCpuHost>(host, m_image, m_captured);
    m_cpu = std::make_unique<CpuUpdate>(*capture, remote, false);
    m_capture = std::move(capture);
    m_update = m_cpu.get();
}

StationFirmwareJob::StationFirmwareJob(UpdateHost &host, const OemConfig &config)
    : m_capture(std::make_unique<CapturingHost<UpdateHost>>(host, m_image, m_captured)),
      m_cpld(std::make_unique<CpldUpdate>(*m_capture, config)), m_update(m_cpld.get())
{
}

StationFirmwareJob::~StationFirmwareJob() = default;

bool StationFirmwareJob::start()
{
    return m_update->start();
}

void StationFirmwareJob::work(WorkContext &context)
{
    m_update->work(context);
}

void StationFirmwareJob::finish()
{
    m_update->finish();
    if (!m_captured) return;
    m_firmware.image = m_image;
    m_firmware.name = m_cpu ? m_cpu->firmwareName() : m_cpld->outcome().fileName;
    m_ready = true;
}

const UpdateOutcome &StationFirmwareJob::outcome() const
{
    return m_cpu ? m_cpu->outcome() : m_cpld->outcome();
}

bool PrepareCpuFirmware(CpuUpdateHost &host, const RemoteConfig &remote, StationFirmware &firmware,
                        UpdateOutcome &outcome)
{
    StationFirmwareJob job(host, remote);
    RunOperation(job, host);
    outcome = job.outcome();
    if (job.ready()) firmware = job.firmware();
    return job.ready();
}

bool PrepareCpldFirmware(UpdateHost &host, const OemConfig &config, StationFirmware &firmware, CpldOutcome &outcome)
{
    StationFirmwareJob job(host, config);
    RunOperation(job, host);
    outcome = static_cast<const CpldOutcome &>(job.outcome());
    if (job.ready()) firmware = job.firmware();
    return job.ready();
}
