#include "deviceactions.h"

#include "device/devicecommands.h"
#include "device/i2ctable.h"
#include "device/useroptions.h"
#include "jobs/deviceimage.h"
#include "jobs/localsettings.h"
#include "monitor/monitorchannel.h"

#include <utility>

namespace {

DeviceResult resultOf(const DeviceOutcome &outcome)
{
    DeviceResult r;
    r.kind = outcome.kind == DeviceOutcome::Done     ? DeviceResult::Done
             : outcome.kind == DeviceOutcome::Failed ? DeviceResult::Failed
                                                     : DeviceResult::NotFound;
    r.status = outcome.status;
    r.identity = outcome.identity;
    r.note = outcome.note;
    return r;
}

} // namespace

bool DeviceResult::plainNotFound() const
{
    return kind == NotFound && status == QLatin1String(kStatusNotFound);
}

ImageBuilder DeviceImageBuilder(const QString &folder, std::function<UserOptions()> options)
{
    return [folder, options = std::move(options)](std::span<uint8_t, USER_OPTIONS_IMAGE_SIZE> image) {
        CollectI2CActions(LocalSettings(folder), image);
        CollectUserOptions(options(), image);
    };
}

UserOptions StoredUserOptions(const QString &folder, LogSink &log)
{
    QStringList problems;
    const LocalSettings settings(folder);
    UserOptions options = UserOptionsFromStored(settings.readUserOptionValues(), &problems);
    options.bitOffset = settings.readBitOffset();
    for (const QString &p : problems) log.printLog(p);
    return options;
}

QByteArray DeviceImageBytes(const QString &folder, const UserOptions &options)
{
    I2C_ARRAY image{};
    DeviceImageBuilder(folder, [&options] { return options; })(image);
    return QByteArray(reinterpret_cast<const char *>(image.data()), qsizetype(image.size()));
}

DeviceResult WriteDeviceImageBlocking(const QString &folder, const QString &identity,
                                      std::function<UserOptions()> options)
{
    return resultOf(WriteFlash(identity, DeviceImageBuilder(folder, std::move(options))));
}

DeviceResult SendTestBlocking(const QString &identity, int eventIndex)
{
    return resultOf(SendTestCommand(identity, eventIndex));
}

QString NoMonitorAdvice(const QString &identity)
{
    // Without a boot monitor the module either runs its firmware or is not there.
    const QString attached = AttachedAudioIdentity(identity);
    return attached.isEmpty()
               ? QStringLiteral("Neither the boot monitor nor the module's audio device is attached: plug the module "
                                "in (or unplug it and plug it in again), then program it again.")
               : QStringLiteral("The module's audio device (%1) is attached, so it runs its firmware: press "
                                "\"Erase\" to restart it in its boot monitor, then program it again.")
                     .arg(attached);
}

bool ConnectMonitorOrAdvise(MonitorChannel &channel, LogSink &log, const QString &identity)
{
    if (channel.connectMonitor()) return true;
    log.printLog(NoMonitorAdvice(identity));
    return false;
}

DeviceResult EraseDeviceBlocking(const QString &identity)
{
    return resultOf(EraseDevice(identity));
}

DeviceCommandOperation::DeviceCommandOperation(QString folder, DeviceCommand command, QString identity,
                                               UserOptions options, int eventIndex, Report report)
    : m_folder(std::move(folder)), m_command(command), m_identity(std::move(identity)), m_options(std::move(options)),
      m_eventIndex(eventIndex), m_report(std::move(report))
{
}

void DeviceCommandOperation::work(WorkContext &)
{
    if (m_command == DeviceCommand::Erase) {
        m_results.append({DeviceCommand::Erase, EraseDeviceBlocking(m_identity)});
        return;
    }
    m_results.append(
        {DeviceCommand::WriteFlash, WriteDeviceImageBlocking(m_folder, m_identity, [this] { return m_options; })});
    if (m_command == DeviceCommand::Test)
        m_results.append({DeviceCommand::Test, SendTestBlocking(m_identity, m_eventIndex)});
}

void DeviceCommandOperation::finish()
{
    for (const auto &[command, result] : m_results) m_report(command, result);
}
