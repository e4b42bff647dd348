#include "cpldupdate.h"

#include "core/errors.h"
#include "firmware/oemconfig.h"
#include "firmware/personalize.h"


QString CpldDescription(const QString &cpldName)
{
    const QString text = OEM_INI.description(cpldName);
    return text.isEmpty() ? QString::fromLatin1(kDefaultCpldDescription) : text;
}

CpldOutcome RunCpldUpdate(UpdateHost &host)
{
    LogSink &log = host.log();
    CpldOutcome outcome;
    if (!host.connectMonitor()) {
        outcome.result = UpdateResult::NoDevice;
        return outcome;
    }
    log.printLog(QStringLiteral("Please Wait..."));
    const QString entry = host.cpldText();
    const QString XC2C64A = OEM_INI.cpldFileName(entry);
    outcome.description = CpldDescription(entry);
    outcome.fileName = XC2C64A;

    QByteArray image;
    if (!FetchFirmwareImage(host, XC2C64A, QLatin1String(kCpldFirmwareUnavailable), outcome, image)) return outcome;
    host.showProgrammingPage();
    log.printLog(XC2C64A + QStringLiteral(" CPLD Firmware received"));
    const QString problem = ImageVectorProblem(image);
    if (!problem.isEmpty()) throw CalderError(problem + QStringLiteral(" Nothing was programmed."));
    outcome.result = ProgramOnMonitor(host, image) ? UpdateResult::Queued : UpdateResult::NoDevice;
    return outcome;
}
