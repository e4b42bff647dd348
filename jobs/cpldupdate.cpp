#include "cpldupdate.h"

#include "core/errors.h"
#include "firmware/oemconfig.h"
#include "firmware/personalize.h"

QString CpldDescription(const OemConfig &config, const QString &cpldName)
{
    const QString text = config.description(cpldName);
    return text.isEmpty() ? QString::fromLatin1(kDefaultCpldDescription) : text;
}

CpldOutcome RunCpldUpdate(UpdateHost &host, const OemConfig &config)
{
    LogSink &log = host.log();
    CpldOutcome outcome;
    if (!host.connectMonitor()) {
        outcome.result = UpdateResult::NoDevice;
        return outcome;
    }
    log.printLog(QStringLiteral("Please Wait..."));
    const QString entry = host.cpldText();
    const QString cpldFile = config.cpldFileName(entry);
    outcome.description = CpldDescription(config, entry);
    outcome.fileName = cpldFile;

    QByteArray image;
    if (!FetchFirmwareImage(host, cpldFile, QLatin1String(kCpldFirmwareUnavailable), outcome, image)) return outcome;
    host.showProgrammingPage();
    log.printLog(cpldFile + QStringLiteral(" CPLD Firmware received"));
    const QString problem = ImageVectorProblem(image);
    if (!problem.isEmpty()) throw CalderError(problem + QStringLiteral(" Nothing was programmed."));
    outcome.result = ProgramOnMonitor(host, image) ? UpdateResult::Queued : UpdateResult::NoDevice;
    return outcome;
}
