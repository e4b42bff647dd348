#include "cpuupdate.h"

#include "core/errors.h"
#include "firmware/cipher.h"
#include "firmware/oemconfig.h"

#include <QBuffer>

bool FetchFirmwareFile(UpdateHost &host, const QString &fileName, DownloadKind kind, QByteArray &data,
                       QString &why)
{
    bool ok = false;
    QByteArray fetched;
    QString cause;
    host.runBlocking([&] {
        QBuffer buffer(&fetched);
        buffer.open(QIODevice::ReadWrite);
        ok = DownloadFirmwareFile(host.buildSettings(), fileName, buffer, kind, &cause);
    });
    why = cause;
    if (ok) data = fetched;
    return ok;
}

bool FetchFirmwareImage(UpdateHost &host, const QString &fileName, const QString &unavailableLine,
                        UpdateOutcome &outcome, QByteArray &image)
{
    QByteArray encrypted;
    QString why;
    if (!FetchFirmwareFile(host, fileName, DownloadKind::Image, encrypted, why)) {
        outcome.result = UpdateResult::ImageUnavailable;
        outcome.message = unavailableLine;
        outcome.cause = why;
        host.log().printLog(unavailableLine);
        if (!why.isEmpty()) host.log().printLog(CauseSentence(why));
        return false;
    }
    QBuffer src(&encrypted), dst(&image);
    DecryptFirmware(src, dst, host.buildSettings().firmwarePassphrase);
    return true;
}

bool ProgramOnMonitor(UpdateHost &host, const QByteArray &image)
{
    if (!host.monitorOpen() && !host.connectMonitor()) return false;
    host.programFlash(image);
    return true;
}

UpdateOutcome RunCpuUpdate(CpuUpdateHost &host, const RemoteConfig &remote, bool saveOnly)
{
    LogSink &log = host.log();
    UpdateOutcome outcome;

    host.saveParameters();
    host.showProgrammingPage();
    if (!saveOnly && !host.connectMonitor()) {
        outcome.result = UpdateResult::NoDevice;
        return outcome;
    }
    QString saveName;
    if (saveOnly && !host.chooseSaveFile(saveName)) {
        outcome.result = UpdateResult::Cancelled;
        return outcome;
    }
    log.printLog(QStringLiteral("Please Wait..."));
    host.selectFirstCpuWhenNoneSelected();

    // The firmware map is the OEM's configuration, fetched anew.
    PatchOffsets offsets;
    QByteArray mapData;
    QString why;
    if (FetchFirmwareFile(host, remote.name, DownloadKind::Config, mapData, why)) {
        log.printLog(QStringLiteral("Firmware map available"));
        const OemConfig map = OemConfig::fromData(mapData);
        const QString cpu = host.cpuText();
        const FirmwareMap entry = map.firmwareMap(cpu, host.oemDisplay() != QLatin1String(kSandboxOemId));
        offsets = entry.offsets;
        host.setFirmwareName(entry.fileName);
    } else {
        // The update goes on with the file of the last map that was read, as it
        // always has; the user has to know that it is not this map's choice.
        log.printLog(QStringLiteral("The firmware map is not available%1; the file \"%2\" is used instead, "
                                    "without personalization.")
                         .arg(why.isEmpty() ? QString() : QStringLiteral(" (") + why + u')', host.firmwareName()));
    }

    QByteArray image;
    if (!FetchFirmwareImage(host, host.firmwareName(), QLatin1String(kFirmwareUnavailable), outcome, image))
        return outcome;
    PersonalizeImage(image, offsets, host.patchTexts(), log);
    log.printLog(QStringLiteral("Firmware received"));
    const bool withBlock = AddFpgaBlock(
        image, host.buildSettings(), remote.config, host.cpldText(), host.fpgaBitmap(), log,
        [&host](const std::function<void()> &step) { host.runBlocking(step); },
        [&host] { host.showProgrammingPage(); });

    // A module running garbage no longer shows up on USB; only its erase pin
    // would bring it back. Saving is harmless, so it only warns.
    const QString problem = ImageVectorProblem(image, withBlock);
    if (saveOnly) {
        if (!problem.isEmpty()) log.printLog(QStringLiteral("Warning: ") + problem);
        host.saveFlash(saveName, image);
        log.printLog(QStringLiteral("Firmware saved as ") + saveName);
        outcome.result = UpdateResult::Saved;
        outcome.fileName = saveName;
        return outcome;
    }
    if (!problem.isEmpty()) throw CalderError(problem + QStringLiteral(" Nothing was programmed."));
    outcome.result = ProgramOnMonitor(host, image) ? UpdateResult::Queued : UpdateResult::NoDevice;
    return outcome;
}
