// The boot-monitor channel: finds and opens the port and hands the work to
// the units below it.
#include "monitorchannel.h"

#include "core/errors.h"
#include "core/monitorports.h"
#include "monitor/chipid.h"
#include "monitor/flashprogram.h"

MonitorChannel::MonitorChannel(LogSink *log, QObject *parent)
    : QObject(parent), m_log(log), m_identifier(m_wire, log), m_run(m_wire, m_flash, log, this)
{
    m_wire.setWriter([this](const QByteArray &data) { return writeToPort(data); });
    m_wire.setOutputHandler([this](const QByteArray &data) { onMonitorOutput(data); });
    connect(&m_wire, &MonitorProtocol::portGone, this, &MonitorChannel::onPortGone);
    connect(&m_run, &FlashRun::progressMaximumChanged, this, &MonitorChannel::progressMaximumChanged);
    connect(&m_run, &FlashRun::progressValueChanged, this, &MonitorChannel::progressValueChanged);
    connect(&m_run, &FlashRun::finished, this, [this](bool ok) {
        // The port is closed: a chip on it next time is identified again.
        m_identifier.forget();
        emit runFinished(ok);
    });
}

MonitorChannel::~MonitorChannel()
{
    m_identifier.cancel(QString());
    m_wire.port().close();
}

bool MonitorChannel::connectMonitor()
{
    m_log->printLog(QStringLiteral("Looking for device..."));
    QString name = m_portOverride;
    if (name.isEmpty()) {
        const QStringList ports = MonitorPorts();
        if (ports.isEmpty()) {
            m_log->printLog(QStringLiteral("Please Erase the Device."));
            return false;
        }
        name = ports.first();
    }
    m_run.setProgressValue(0);
    openPort(name);
    return true;
}

void MonitorChannel::openPort(const QString &name)
{
    if (m_wire.port().isOpen()) return;
    m_deviceName = name;
    QString error;
    if (!m_wire.port().open(name, &error)) throw CalderError(error);
    m_wire.portOpened(name);
    m_identifier.forget();
}

void MonitorChannel::identifyChip(std::function<void(const ChipIdentity &)> done,
                                  std::function<void(const QString &)> failed)
{
    m_identifier.identify(std::move(done), std::move(failed));
}

ChipIdentity MonitorChannel::identifyChipBlocking()
{
    return m_identifier.identifyBlocking();
}

void MonitorChannel::programFlash(const QByteArray &image, std::function<void(const QString &)> refused)
{
    // Built first: a refused image leaves a running queue untouched.
    const QList<QByteArray> items = BuildFlashCommands(image);
    const bool known = m_identifier.known();
    m_identifier.identify(
        [this, image, items, known, refused](const ChipIdentity &chip) {
            try {
                startFlashRun(chip, known, image, items);
            } catch (const CalderError &e) {
                refused(e.message());
            }
        },
        refused);
}

void MonitorChannel::programFlashBlocking(const QByteArray &image)
{
    const QList<QByteArray> items = BuildFlashCommands(image);
    // A run that replaces a running one keeps the identification made when
    // the port was opened: the chip cannot have changed on the same port.
    const bool known = m_identifier.known();
    startFlashRun(m_identifier.identifyBlocking(), known, image, items);
}

void MonitorChannel::startFlashRun(const ChipIdentity &chip, bool known, const QByteArray &image,
                                   const QList<QByteArray> &items)
{
    if (!known) m_log->printLog(DescribeChip(chip));
    const ProgrammingMode mode = m_modeSource ? m_modeSource() : m_mode;
    m_run.startFlash(PlanFlashRun(chip, image.size(), mode, m_appletsEnabled), chip.cidr, image, items);
}

void MonitorChannel::stopRun(const QString &why)
{
    // Nothing was written yet: the identification just ends.
    m_identifier.cancel(why);
    m_run.stop(why);
}

qint64 MonitorChannel::writeToPort(const QByteArray &data)
{
    return m_wire.port().write(data);
}

void MonitorChannel::onMonitorOutput(const QByteArray &data)
{
    if (!m_run.failing()) m_log->appendRaw(QString::fromLatin1(data));
}

void MonitorChannel::sendConsoleText(const QString &text)
{
    if (!m_wire.port().isOpen()) return;
    m_wire.port().write(text.toUtf8());
}

void MonitorChannel::onPortGone()
{
    if (m_run.portGone()) return;
    m_log->printLog(QStringLiteral("The device was unplugged"));
    // Closed from the event loop: the news may come from inside the port's own notifier.
    QMetaObject::invokeMethod(this, [this] { m_wire.port().close(); }, Qt::QueuedConnection);
}
