// One module's programming run: its channel, its lines, its end.
#include "modulerun.h"

#include "core/errors.h"
#include "jobs/deviceactions.h"
#include "monitor/monitorchannel.h"

ModuleRunner::ModuleRunner(LogSink *log, Settings settings, QObject *parent)
    : QObject(parent), m_settings(std::move(settings))
{
    if (m_settings.oneOfSeveral) m_portLog = std::make_unique<PortLogSink>(log, m_settings.port);
    m_log = m_portLog ? m_portLog.get() : log;
    m_firmware.mode = m_settings.mode;
    m_channel = std::make_unique<MonitorChannel>(m_log);
    m_channel->setPortOverride(m_settings.port);
    m_channel->setProgrammingMode(m_settings.mode);
    if (m_settings.configureChannel) m_settings.configureChannel(*m_channel);
    connect(m_channel.get(), &MonitorChannel::progressMaximumChanged, this, &ModuleRunner::progressMaximumChanged);
    connect(m_channel.get(), &MonitorChannel::progressValueChanged, this, &ModuleRunner::progressChanged);
    connect(m_channel.get(), &MonitorChannel::runFinished, this, [this, channel = m_channel.get()](bool ok) {
        // A run that was queued is a module's run, whatever stopped it.
        end(ok, ok ? QString() : channel->lastError(), true);
    });
    m_clock.start();
}

ModuleRunner::~ModuleRunner() = default;

QString ModuleRunner::port() const
{
    if (!m_settings.port.isEmpty()) return m_settings.port;
    return m_channel ? m_channel->portName() : m_port;
}

void ModuleRunner::describeFirmware(const QString &name, const QString &oemId)
{
    m_firmware.name = name;
    m_firmware.oemId = oemId;
}

bool ModuleRunner::connectMonitor(const QString &deviceIdentity)
{
    return m_channel && ConnectMonitorOrAdvise(*m_channel, *m_log, deviceIdentity);
}

void ModuleRunner::programFlashBlocking(const QByteArray &image)
{
    if (!m_channel) throw CalderError(QStringLiteral("The run on %1 has ended already.").arg(port()));
    // What the record names: the image handed over, also when the chip refuses it.
    m_firmware.image = image;
    m_channel->programFlashBlocking(image);
}

bool ModuleRunner::monitorOpen() const
{
    return m_channel && m_channel->isOpen();
}

void ModuleRunner::programFlash(const QByteArray &image, std::function<bool(const ChipIdentity &)> accept)
{
    m_firmware.image = image;
    m_accept = std::move(accept);
    try {
        if (!m_channel->connectMonitor()) {
            fail(QStringLiteral("its boot monitor went away before it could be opened"));
            return;
        }
    } catch (const CalderError &e) {
        fail(e.message());
        return;
    }
    // Identified as its answers arrive: several modules plugged in at once,
    // and the window, go on meanwhile.
    m_channel->identifyChip([this](const ChipIdentity &chip) { identified(chip); },
                            [this](const QString &failure) { fail(failure); });
}

void ModuleRunner::identified(const ChipIdentity &chip)
{
    m_log->printLog(DescribeChip(chip));
    if (m_accept && !m_accept(chip)) {
        m_state = State::Withdrawn;
        releaseChannel();
        emit withdrawn();
        return;
    }
    try {
        m_channel->programFlashBlocking(m_firmware.image);
    } catch (const CalderError &e) {
        fail(e.message());
    }
}

void ModuleRunner::fail(const QString &cause)
{
    end(false, cause, m_settings.recordEveryModule || monitorOpen());
}

void ModuleRunner::stop(const QString &why)
{
    if (m_channel) m_channel->stopRun(why);
}

bool ModuleRunner::runUnderWay() const
{
    return m_channel && (m_channel->isRunning() || m_channel->identifying());
}

const ChipIdentity &ModuleRunner::chip() const
{
    return m_channel ? m_channel->lastIdentifiedChip() : m_chip;
}

qint64 ModuleRunner::runBytes() const
{
    return m_channel ? m_channel->runBytes() : m_runBytes;
}

int ModuleRunner::progressMaximum() const
{
    return m_channel ? m_channel->progressMaximum() : m_progressMaximum;
}

int ModuleRunner::progressValue() const
{
    return m_channel ? m_channel->progressValue() : m_progressValue;
}

void ModuleRunner::end(bool ok, const QString &cause, bool recorded)
{
    if (m_state != State::Running) return;
    m_state = State::Ended;
    m_result.port = port();
    m_result.chip = chip();
    m_result.ok = ok;
    m_result.cause = cause;
    m_result.durationMs = m_clock.elapsed();
    // The port is let go now: a station keeps the module listed until it is unplugged.
    releaseChannel();
    if (m_settings.oneOfSeveral)
        m_log->printLog(ok ? QStringLiteral("Result: programmed") : QStringLiteral("Result: FAILED: %1").arg(cause));
    if (recorded && m_settings.record) m_settings.record->append(m_firmware, m_result);
    emit finished(m_result);
}

void ModuleRunner::releaseChannel()
{
    if (!m_channel) return;
    m_port = port();
    m_chip = m_channel->lastIdentifiedChip();
    m_runBytes = m_channel->runBytes();
    m_progressMaximum = m_channel->progressMaximum();
    m_progressValue = m_channel->progressValue();
    // Often called from within the channel's own signal: it goes from the
    // event loop, or with the runner if that comes first.
    m_retired = std::move(m_channel);
    QMetaObject::invokeMethod(this, [this] { m_retired.reset(); }, Qt::QueuedConnection);
}

QString DescribeModuleBlocking(LogSink *log, const QString &port, const QString &deviceIdentity)
{
    MonitorChannel channel(log);
    channel.setPortOverride(port);
    if (!ConnectMonitorOrAdvise(channel, *log, deviceIdentity)) return QString();
    return DescribeChip(channel.identifyChipBlocking());
}
