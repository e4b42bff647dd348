#include "cli.h"
#include "commandline.h"

#include "core/errors.h"
#include "core/interrupt.h"
#include "core/paths.h"
#include "core/platform.h"
#include "jobs/stepworker.h"

#include <QCoreApplication>
#include <QDir>
#include <QTextStream>

#include <cstdio>

namespace {

CliCommands allCommands()
{
    CliCommands all;
    for (CliCommands (*list)() : {FirmwareCommands, MonitorCommands, DeviceCommands, ReportCommands})
        for (auto &c : list()) all.push_back(std::move(c));
    return all;
}

void printOut(const QString &text) { std::fputs(text.toUtf8().constData(), stdout); }

void printErr(const QString &text)
{
    std::fputs(text.toUtf8().constData(), stderr);
    std::fflush(stderr);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Platform::UseUtf8Console();
    const QStringList args = app.arguments().mid(1);
    const CliCommands commands = allCommands();
    CommandLine line(commands);
    if (args.isEmpty()) {
        printErr(line.help());
        return kExitUsage;
    }

    CliContext ctx;
    StepWorker steps;
    ctx.steps = &steps;
    StdoutLogSink sink;
    NullLogSink quietSink;
    try {
        switch (line.parse(args)) {
        case CommandLine::Outcome::Help:
            printOut(line.help());
            return kExitOk;
        case CommandLine::Outcome::Version:
            printOut(QStringLiteral("calder-cli " CALDER_VERSION "\n"));
            return kExitOk;
        case CommandLine::Outcome::Run:
            break;
        }
        ctx.quiet = line.quiet();
        ctx.log = ctx.quiet ? static_cast<LogSink *>(&quietSink) : &sink;
        ctx.progress = !ctx.quiet && Platform::StderrIsTerminal();
        ctx.folder = line.folder().isEmpty() ? ProgramFolderFromExecutable()
                                             : ProgramFolder(QDir(line.folder()).absolutePath());
        ctx.build = BuildSettings::load(ctx.folder);
        CliCommand &command = line.command();
        if (command.stoppable)
            Platform::CallOnInterrupt(&steps, [&steps] { steps.stop(QStringLiteral("Ctrl-C was pressed")); });
        return command.run(ctx);
    } catch (const CliUsageError &e) {
        printErr(QStringLiteral("calder-cli: %1\n\n").arg(e.message) + line.help());
        return kExitUsage;
    } catch (const OperationCancelled &e) {
        printErr(QStringLiteral("calder-cli: %1\n").arg(e.message()));
        return kExitStopped;
    } catch (const CalderError &e) {
        printErr(QStringLiteral("calder-cli: %1\n").arg(e.message()));
        return kExitFailure;
    } catch (const std::exception &e) {
        printErr(QStringLiteral("calder-cli: %1\n").arg(QString::fromUtf8(e.what())));
        return kExitFailure;
    }
}
