// The production station: the hot-plug scanning around the module runs.
#include "productionstation.h"

#include "core/monitorports.h"
#include "monitor/chipid.h"

#include <algorithm>

ProductionStation::ProductionStation(LogSink *log, StationFirmware firmware, Options options, QObject *parent)
    : QObject(parent), m_log(log), m_firmware(std::move(firmware)), m_options(std::move(options)),
      m_record(m_options.reportFile, m_options.stationName)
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
        const ModuleRunner &m = *entry.second;
        if (!m.running()) continue;
        ++p.running;
        p.port = entry.first;
        const int maximum = m.progressMaximum();
        if (maximum > 0) sum += 1000 * qint64(std::clamp(m.progressValue(), 0, maximum)) / maximum;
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
    for (const auto &entry : m_modules) n += entry.second->running() ? 1 : 0;
    return n;
}

void ProductionStation::scan()
{
    if (m_stopping) return;
    const QStringList ports = MonitorPorts();
    // A port that went away ends its plug-in: the module may be programmed
    // again when it comes back. A run still under way notices on its own.
    for (auto it = m_modules.begin(); it != m_modules.end();) {
        if (!it->second->running() && !ports.contains(it->first)) it = m_modules.erase(it);
        else ++it;
    }
    for (const QString &port : ports) {
        if (m_modules.count(port)) continue;
        if (m_options.count > 0 && m_started >= m_options.count) break;
        startModule(port);
        if (m_stopping) return;
    }
}

bool ProductionStation::sameChipElsewhere(const ModuleRunner &module, const ChipIdentity &chip) const
{
    if (chip.uniqueId.isEmpty()) return false;
    for (const auto &entry : m_modules) {
        const ModuleRunner &other = *entry.second;
        if (&other != &module && other.running() && other.chip().uniqueId == chip.uniqueId) return true;
    }
    return false;
}

void ProductionStation::startModule(const QString &port)
{
    ModuleRunner::Settings settings;
    settings.port = port;
    settings.oneOfSeveral = true;
    settings.mode = m_firmware.mode;
    settings.record = &m_record;
    settings.recordEveryModule = true;
    settings.configureChannel = m_options.configureChannel;
    auto owned = std::make_unique<ModuleRunner>(m_log, std::move(settings));
    ModuleRunner &m = *owned;
    m_modules[port] = std::move(owned);
    m.describeFirmware(m_firmware.name, m_firmware.oemId);
    ++m_started;
    emit moduleStarted(port);
    connect(&m, &ModuleRunner::finished, this, &ProductionStation::endModule);
    connect(&m, &ModuleRunner::withdrawn, this, [this] {
        // Not one of the modules counted: another takes its place.
        --m_started;
        emit progressChanged();
        finishWhenIdle();
    });
    connect(&m, &ModuleRunner::progressMaximumChanged, this, &ProductionStation::progressChanged);
    connect(&m, &ModuleRunner::progressChanged, this, &ProductionStation::progressChanged);
    emit progressChanged();
    m.programFlash(m_firmware.image, [this, &m](const ChipIdentity &chip) {
        if (!sameChipElsewhere(m, chip)) return true;
        // The same chip under a second port name: it is programmed once.
        m.log().printLog(QStringLiteral("This chip (unique ID %1) is already being programmed on another port")
                             .arg(UniqueIdText(chip)));
        return false;
    });
}

void ProductionStation::endModule(const ModuleRun &run)
{
    m_tally.add(run);
    if (!m_record.error().isEmpty() && !m_recordFailed) {
        // A module programmed without its record line must not pass unnoticed.
        m_recordFailed = true;
        m_log->printLog(m_record.error() + QStringLiteral(" No further module is programmed."));
    }
    emit moduleFinished(run);
    emit progressChanged();
    if (m_recordFailed) stop();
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
