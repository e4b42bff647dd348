#include "productionstation.h"

#include "core/errors.h"
#include "core/monitorports.h"
#include "monitor/monitorchannel.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QSysInfo>

#include <algorithm>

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

void CheckRecordFile(const QString &file)
{
    if (file.isEmpty()) return;
    QFile f(file);
    if (!f.open(QIODevice::Append))
        throw CalderError(QStringLiteral("The production record %1 cannot be opened for writing: %2. Nothing was "
                                         "programmed.")
                              .arg(file, f.errorString()));
}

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

QString StationName(const QString &configured)
{
    const QString name = configured.trimmed();
    return name.isEmpty() ? QSysInfo::machineHostName() : name;
}

ProductionRecord MakeRecord(const StationFirmware &firmware, const ModuleRun &run, const QDateTime &whenUtc,
                            const QString &station)
{
    ProductionRecord r;
    r.when = whenUtc;
    r.tool = QStringLiteral(CALDER_VERSION);
    r.computer = QSysInfo::machineHostName();
    r.port = run.port;
    if (run.chip.cidr != 0) {
        r.chip = ChipName(run.chip.cidr);
        r.cidr = run.chip.cidr;
        r.uid = UniqueIdText(run.chip);
        r.monitor = run.chip.monitorVersion;
    }
    r.oem = firmware.oemId;
    r.firmware = firmware.name;
    r.size = firmware.image.size();
    // A run that ended before its image was made (a download that failed) names none.
    if (!firmware.image.isEmpty())
        r.sha256 = QString::fromLatin1(QCryptographicHash::hash(firmware.image, QCryptographicHash::Sha256).toHex());
    r.mode = RecordModeName(firmware.mode.verify, firmware.mode.fast);
    // Only a run that ended well got past its read-back.
    r.verified = run.ok && firmware.mode.verifies();
    r.durationMs = run.durationMs;
    r.ok = run.ok;
    r.cause = run.ok ? QString() : run.cause;
    r.eventId = NewEventId();
    r.station = StationName(station);
    return r;
}

void StationTally::add(const ModuleRun &run)
{
    if (run.ok) {
        ++programmed;
        return;
    }
    ++failed;
    for (auto &cause : causes)
        if (cause.first == run.cause) {
            ++cause.second;
            return;
        }
    causes.append({run.cause, 1});
}

QStringList StationTally::summaryLines() const
{
    QStringList lines{QStringLiteral("Summary: %1 programmed, %2 failed").arg(programmed).arg(failed)};
    for (const auto &cause : causes) lines << QStringLiteral("Failed: %1 × %2").arg(cause.second).arg(cause.first);
    return lines;
}

struct ProductionStation::Module {
    QString port;
    std::unique_ptr<PortLogSink> log;
    std::unique_ptr<MonitorChannel> channel;
    QElapsedTimer clock;
    ChipIdentity chip;
    bool running = false;
};

ProductionStation::ProductionStation(LogSink *log, StationFirmware firmware, Options options, QObject *parent)
    : QObject(parent), m_log(log), m_firmware(std::move(firmware)), m_options(std::move(options))
{
    m_poll.setInterval(m_options.pollMs);
    connect(&m_poll, &QTimer::timeout, this, &ProductionStation::scan);
}

ProductionStation::~ProductionStation() = default;

QString StationProgress::text() const
{
    if (running == 0) return QStringLiteral("Waiting for a module");
    const QString percent = QStringLiteral("%1%").arg(permille / 10);
    if (running == 1) return port + QStringLiteral(": ") + percent;
    return QStringLiteral("%1 modules: %2").arg(running).arg(percent);
}

StationProgress ProductionStation::progress() const
{
    StationProgress p;
    qint64 sum = 0;
    for (const auto &entry : m_modules) {
        const Module &m = *entry.second;
        if (!m.running) continue;
        ++p.running;
        p.port = m.port;
        if (!m.channel) continue;
        const int maximum = m.channel->progressMaximum();
        if (maximum > 0) sum += 1000 * qint64(std::clamp(m.channel->progressValue(), 0, maximum)) / maximum;
    }
    if (p.running > 0) p.permille = int(sum / p.running);
    if (p.running != 1) p.port.clear();
    return p;
}

void ProductionStation::start()
{
    m_log->printLog(m_options.count > 0
                        ? QStringLiteral("Waiting for boot monitors: %1 modules to program").arg(m_options.count)
                        : QStringLiteral("Waiting for boot monitors: each module is programmed as it is plugged in"));
    m_poll.start();
    emit progressChanged();
    scan();
}

void ProductionStation::stop()
{
    if (m_stopping) return;
    m_stopping = true;
    m_poll.stop();
    if (const int n = runningCount())
        m_log->printLog(QStringLiteral("Stopping: waiting for the %1 runs under way").arg(n));
    finishWhenIdle();
}

int ProductionStation::runningCount() const
{
    int n = 0;
    for (const auto &entry : m_modules) n += entry.second->running ? 1 : 0;
    return n;
}

void ProductionStation::scan()
{
    if (m_stopping) return;
    const QStringList ports = MonitorPorts();
    // A port that went away ends its plug-in: the module may be programmed
    // again when it comes back. A run still under way notices on its own.
    for (auto it = m_modules.begin(); it != m_modules.end();) {
        if (!it->second->running && !ports.contains(it->first)) it = m_modules.erase(it);
        else ++it;
    }
    for (const QString &port : ports) {
        if (m_modules.count(port)) continue;
        if (m_options.count > 0 && m_started >= m_options.count) break;
        startModule(port);
        if (m_stopping) return;
    }
}

bool ProductionStation::sameChipElsewhere(const Module &module) const
{
    if (module.chip.uniqueId.isEmpty()) return false;
    for (const auto &entry : m_modules) {
        const Module &other = *entry.second;
        if (&other != &module && other.running && other.chip.uniqueId == module.chip.uniqueId) return true;
    }
    return false;
}

void ProductionStation::startModule(const QString &port)
{
    auto owned = std::make_unique<Module>();
    Module &m = *owned;
    m_modules[port] = std::move(owned);
    m.port = port;
    m.log = std::make_unique<PortLogSink>(m_log, port);
    m.channel = std::make_unique<MonitorChannel>(m.log.get());
    m.channel->setPortOverride(port);
    m.channel->setProgrammingMode(m_firmware.mode);
    if (m_options.configureChannel) m_options.configureChannel(*m.channel);
    m.clock.start();
    m.running = true;
    ++m_started;
    emit moduleStarted(port);
    connect(m.channel.get(), &MonitorChannel::runFinished, this,
            [this, &m](bool ok) { endModule(m, ok, ok ? QString() : m.channel->lastError()); });
    connect(m.channel.get(), &MonitorChannel::progressMaximumChanged, this, &ProductionStation::progressChanged);
    connect(m.channel.get(), &MonitorChannel::progressValueChanged, this, &ProductionStation::progressChanged);
    emit progressChanged();
    try {
        if (!m.channel->connectMonitor()) {
            endModule(m, false, QStringLiteral("its boot monitor went away before it could be opened"));
            return;
        }
    } catch (const CalderError &e) {
        endModule(m, false, e.message());
        return;
    }
    // Identified as its answers arrive: several modules plugged in at once,
    // and the window, go on meanwhile.
    m.channel->identifyChip([this, &m](const ChipIdentity &chip) { programModule(m, chip); },
                            [this, &m](const QString &failure) { endModule(m, false, failure); });
}

void ProductionStation::programModule(Module &m, const ChipIdentity &chip)
{
    m.chip = chip;
    m.log->printLog(DescribeChip(m.chip));
    if (sameChipElsewhere(m)) {
        // The same chip under a second port name: it is programmed once.
        m.log->printLog(QStringLiteral("This chip (unique ID %1) is already being programmed on another port")
                            .arg(UniqueIdText(m.chip)));
        m.running = false;
        --m_started;
        // Called from the channel: it goes once it has returned.
        m.channel.release()->deleteLater();
        emit progressChanged();
        finishWhenIdle();
        return;
    }
    try {
        m.channel->programFlashBlocking(m_firmware.image);
    } catch (const CalderError &e) {
        endModule(m, false, e.message());
    }
}

void ProductionStation::endModule(Module &m, bool ok, const QString &cause)
{
    if (!m.running) return;
    m.running = false;
    ModuleRun run;
    run.port = m.port;
    run.chip = m.channel ? m.channel->lastIdentifiedChip() : m.chip;
    run.ok = ok;
    run.cause = cause;
    run.durationMs = m.clock.elapsed();
    // The channel lets the port go now; the entry stays until the port does.
    if (m.channel) m.channel.release()->deleteLater();
    m_tally.add(run);
    m.log->printLog(ok ? QStringLiteral("Result: programmed") : QStringLiteral("Result: FAILED: %1").arg(cause));

    if (!m_options.reportFile.isEmpty() && m_recordError.isEmpty()) {
        try {
            AppendRecord(m_options.reportFile,
                         MakeRecord(m_firmware, run, QDateTime::currentDateTimeUtc(), m_options.stationName));
        } catch (const CalderError &e) {
            // A module programmed without its record line must not pass unnoticed.
            m_recordError = e.message();
            m_log->printLog(e.message() + QStringLiteral(" No further module is programmed."));
        }
    }
    emit moduleFinished(run);
    emit progressChanged();
    if (!m_recordError.isEmpty()) stop();
    if (m_options.count > 0 && m_tally.total() >= m_options.count) stop();
    finishWhenIdle();
}

void ProductionStation::finishWhenIdle()
{
    if (!m_stopping || m_finished || runningCount() > 0) return;
    m_finished = true;
    // Queued: the run that ended last is still inside its own signal.
    QMetaObject::invokeMethod(this, &ProductionStation::finished, Qt::QueuedConnection);
}
