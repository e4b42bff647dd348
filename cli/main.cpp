#include "cli.h"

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

std::vector<CliCommand> allCommands()
{
    std::vector<CliCommand> all;
    for (auto list : {FirmwareCommands(), MonitorCommands(), DeviceCommands(), ReportCommands()})
        for (auto &c : list) all.push_back(std::move(c));
    return all;
}

QString usageText(const std::vector<CliCommand> &commands)
{
    QString text = QStringLiteral("Usage: calder-cli [--folder DIR] COMMAND [ARGS]\n\n"
                                  "DIR is the program folder holding lunivo.ini, params.ini and build.ini\n"
                                  "(default: the folder of this program).\n\nCommands:\n");
    for (const auto &c : commands)
        text += QStringLiteral("  %1 %2\n      %3\n").arg(c.name, c.usage, c.summary);
    text += QStringLiteral("  --help\n      Show this text.\n"
                           "  --version\n      Show the version.\n\n"
                           "Any command takes --quiet: only errors are printed. On a terminal the programming\n"
                           "commands show a progress line on standard error.\n");
    return text;
}

void printErr(const QString &text)
{
    std::fputs(text.toUtf8().constData(), stderr);
    std::fflush(stderr);
}

} // namespace

QString TakeOption(QStringList &args, const QString &name, const QString &def)
{
    const qsizetype i = args.indexOf(name);
    if (i < 0) return def;
    if (i + 1 >= args.size()) throw CliUsageError{QStringLiteral("option %1 needs a value").arg(name)};
    const QString value = args.at(i + 1);
    args.remove(i, 2);
    return value;
}

void ExpectPositional(const QStringList &args, int count, const QString &usage)
{
    for (const QString &a : args)
        if (a.startsWith(QStringLiteral("--"))) throw CliUsageError{QStringLiteral("unknown option %1").arg(a)};
    if (args.size() != count) throw CliUsageError{QStringLiteral("expected: %1").arg(usage)};
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Platform::UseUtf8Console();
    QStringList args = app.arguments().mid(1);
    const auto commands = allCommands();

    if (args.isEmpty() || args.first() == QStringLiteral("--help") || args.first() == QStringLiteral("-h")) {
        const QString text = usageText(commands);
        if (args.isEmpty()) {
            printErr(text);
            return kExitUsage;
        }
        std::fputs(text.toUtf8().constData(), stdout);
        return kExitOk;
    }

    if (args.contains(QStringLiteral("--version"))) {
        std::fputs("calder-cli " CALDER_VERSION "\n", stdout);
        return kExitOk;
    }

    CliContext ctx;
    StepWorker steps;
    ctx.steps = &steps;
    StdoutLogSink sink;
    NullLogSink quietSink;
    ctx.quiet = args.removeAll(QStringLiteral("--quiet")) > 0;
    ctx.log = ctx.quiet ? static_cast<LogSink *>(&quietSink) : &sink;
    ctx.progress = !ctx.quiet && Platform::StderrIsTerminal();
    try {
        const QString folder = TakeOption(args, QStringLiteral("--folder"));
        ctx.folder = folder.isEmpty() ? ProgramFolderFromExecutable() : ProgramFolder(QDir(folder).absolutePath());
        if (args.isEmpty()) throw CliUsageError{QStringLiteral("no command given")};
        const QString name = args.takeFirst();
        auto it = std::find_if(commands.begin(), commands.end(), [&](const CliCommand &c) { return c.name == name; });
        if (it == commands.end()) throw CliUsageError{QStringLiteral("unknown command \"%1\"").arg(name)};
        ctx.args = args;
        ctx.build = BuildSettings::load(ctx.folder);
        if (it->stoppable)
            Platform::CallOnInterrupt(&steps, [&steps] { steps.stop(QStringLiteral("Ctrl-C was pressed")); });
        return it->run(ctx);
    } catch (const CliUsageError &e) {
        printErr(QStringLiteral("calder-cli: %1\n\n").arg(e.message) + usageText(commands));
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
