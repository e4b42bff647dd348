#include "cpuupdate.h"

#include "core/errors.h"
#include "core/oemconfig.h"
#include "firmware/cipher.h"
#include "firmware/personalize.h"
#include "jobs/firmwarefetch.h"

#include <QBuffer>

#include <utility>

bool FetchFirmwareFile(WorkContext &context, const BuildSettings &build, const QString &fileName, DownloadKind kind,
                       QByteArray &data, QString &why)
{
    bool ok = false;
    QByteArray fetched;
    QString cause;
    context.runBlocking([&] {
        QBuffer buffer(&fetched);
        buffer.open(QIODevice::ReadWrite);
        ok = DownloadFirmwareFile(build, fileName, buffer, kind, &cause);
    });
    why = cause;
    if (ok) data = fetched;
    return ok;
}

namespace {

// The update ends without its firmware: the failure line, then its cause.
void ReportUnavailable(LogSink &log, const QString &line, const QString &why, UpdateOutcome &outcome)
{
    outcome.result = UpdateResult::ImageUnavailable;
    outcome.message = line;
    outcome.cause = why;
    log.printLog(line);
    if (!why.isEmpty()) log.printLog(CauseSentence(why));
}

// An empty CPU list comes from a start-up that loaded no configuration; the
// file the update then asks for is only the default name.
QString EmptyListLine(const RemoteConfig &remote)
{
    QString cause = remote.name;
    if (!remote.failure.isEmpty()) cause += (cause.isEmpty() ? QString() : QStringLiteral(": ")) + remote.failure;
    return QStringLiteral("The CPU firmware list is empty because the OEM configuration could not be loaded at "
                          "start-up%1. Restart the program to fetch it again.")
        .arg(cause.isEmpty() ? QString() : QStringLiteral(" (") + cause + u')');
}

} // namespace

bool FetchFirmwareImage(WorkContext &context, const BuildSettings &build, const QString &fileName,
                        const QString &unavailableLine, UpdateOutcome &outcome, QByteArray &image)
{
    QByteArray encrypted;
    QString why;
    if (!FetchFirmwareFile(context, build, fileName, DownloadKind::Image, encrypted, why)) {
        ReportUnavailable(context.log(), unavailableLine, why, outcome);
        return false;
    }
    QBuffer src(&encrypted), dst(&image);
    DecryptFirmware(src, dst, build.firmwarePassphrase);
    return true;
}

bool ProgramOnMonitor(UpdateHost &host, const QByteArray &image)
{
    if (!host.monitorOpen() && !host.connectMonitor()) return false;
    host.programFlash(image);
    return true;
}

CpuUpdate::CpuUpdate(CpuUpdateHost &host, RemoteConfig remote, bool saveOnly)
    : m_host(host), m_remote(std::move(remote)), m_saveOnly(saveOnly)
{
}

bool CpuUpdate::start()
{
    m_host.saveParameters();
    m_host.showProgrammingPage();
    if (!m_saveOnly && !m_host.connectMonitor()) {
        m_outcome.result = UpdateResult::NoDevice;
        return false;
    }
    if (m_saveOnly && !m_host.chooseSaveFile(m_saveName)) {
        m_outcome.result = UpdateResult::Cancelled;
        return false;
    }
    m_host.log().printLog(QStringLiteral("Please Wait..."));
    m_host.selectFirstCpuWhenNoneSelected();
    m_build = m_host.buildSettings();
    m_request = m_host.request();
    m_firmwareName = m_request.firmwareName;
    return true;
}

void CpuUpdate::work(WorkContext &context)
{
    LogSink &log = context.log();

    // The firmware map is the OEM's configuration, fetched anew.
    PatchOffsets offsets;
    QByteArray mapData;
    QString why;
    if (FetchFirmwareFile(context, m_build, m_remote.name, DownloadKind::Config, mapData, why)) {
        log.printLog(QStringLiteral("Firmware map available"));
        const OemConfig map = OemConfig::fromData(mapData);
        const FirmwareMap entry = map.firmwareMap(m_request.cpu, m_request.oemId != QLatin1String(kSandboxOemId));
        offsets = entry.offsets;
        m_firmwareName = entry.fileName;
        context.onFrontEnd([this, name = entry.fileName] { m_host.setFirmwareName(name); });
    } else {
        // The update goes on with the file of the last map that was read, as it
        // always has; the user has to know that it is not this map's choice.
        log.printLog(QStringLiteral("The firmware map is not available%1; the file \"%2\" is used instead, "
                                    "without personalization.")
                         .arg(why.isEmpty() ? QString() : QStringLiteral(" (") + why + u')', m_firmwareName));
    }

    if (!FetchFirmwareImage(context, m_build, m_firmwareName, QLatin1String(kFirmwareUnavailable), m_outcome,
                            m_image)) {
        if (!m_remote.config.loaded()) log.printLog(EmptyListLine(m_remote));
        return;
    }
    PersonalizeImage(m_image, offsets, m_request.fields, log);
    log.printLog(QStringLiteral("Firmware received"));
    const FpgaBlockResult block = AddFpgaBlock(
        m_image, m_build, m_remote.config, m_request.cpld, m_request.fpgaBitmap, log,
        [&context](const std::function<void()> &step) { context.runBlocking(step); },
        [this, &context] { context.onFrontEnd([this] { m_host.showProgrammingPage(); }); });
    if (block.kind == FpgaBlockResult::NotDownloaded) {
        ReportUnavailable(log, QLatin1String(kFirmwareUnavailable), block.cause, m_outcome);
        return;
    }
    m_withBlock = block.kind == FpgaBlockResult::BuiltIn;
    m_imageReady = true;
}

void CpuUpdate::finish()
{
    if (!m_imageReady) return;
    LogSink &log = m_host.log();
    // A module running garbage no longer shows up on USB; only its erase pin
    // would bring it back. Saving is harmless, so it only warns.
    const QString problem = ImageVectorProblem(m_image, m_withBlock);
    if (m_saveOnly) {
        if (!problem.isEmpty()) log.printLog(QStringLiteral("Warning: ") + problem);
        m_host.saveFlash(m_saveName, m_image);
        log.printLog(QStringLiteral("Firmware saved as ") + m_saveName);
        m_outcome.result = UpdateResult::Saved;
        m_outcome.fileName = m_saveName;
        return;
    }
    if (!problem.isEmpty()) throw CalderError(problem + QStringLiteral(" Nothing was programmed."));
    m_outcome.result = ProgramOnMonitor(m_host, m_image) ? UpdateResult::Queued : UpdateResult::NoDevice;
}

UpdateOutcome RunCpuUpdate(CpuUpdateHost &host, const RemoteConfig &remote, bool saveOnly)
{
    CpuUpdate update(host, remote, saveOnly);
    RunOperation(update, host);
    return update.outcome();
}
