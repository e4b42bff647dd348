#include "programming.h"

#include "cli/progress.h"
#include "core/errors.h"
#include "core/monitorports.h"
#include "jobs/deviceactions.h"
#include "jobs/localsettings.h"
#include "jobs/modulerun.h"
#include "jobs/productionstation.h"
#include "jobs/recordsender.h"
#include "jobs/stepworker.h"

#include <QEventLoop>

#include <memory>
#include <vector>

QString NoMonitorMessage()
{
    return QStringLiteral(
        "Please Erase the Device. No boot monitor was found (USB serial device 03EB:6124): erase the module "
        "(\"Erase\" in the window or \"calder-cli erase\") so that it starts in its boot monitor, "
        "or name its serial port with --port.");
}

void NoMonitorFound(CliContext &ctx)
{
    ctx.log->printLog(QStringLiteral("Please Erase the Device."));
    ctx.log->printLog(NoMonitorAdvice(LocalSettings(ctx.folder).readDeviceIdentity()));
    throw CalderError(NoMonitorMessage());
}

namespace {

// A runner for one module of the command, its lines going to log, on the
// given port (empty: detection), in the command's mode, stopped with the command.
std::unique_ptr<ModuleRunner> moduleRunner(CliContext &ctx, LogSink *log, const ProgrammingOptions &options,
                                           RunRecord &record, const QString &port, bool oneOfSeveral)
{
    ModuleRunner::Settings settings;
    settings.port = port;
    settings.oneOfSeveral = oneOfSeveral;
    settings.mode = options.mode;
    settings.record = &record;
    auto module = std::make_unique<ModuleRunner>(log, std::move(settings));
    ModuleRunner *m = module.get();
    if (ctx.steps)
        QObject::connect(ctx.steps, &StepWorker::stopRequested, m, [m](const QString &why) { m->stop(why); });
    return module;
}

// Log lines of a run that shows a progress line on the same terminal: the
// progress line steps aside for each of them.
class ProgressLogSink : public LogSink {
public:
    ProgressLogSink(LogSink *inner, TerminalProgress &progress) : m_inner(inner), m_progress(progress) {}
    void printLog(const QString &text) override
    {
        m_progress.clear();
        m_inner->printLog(text);
        m_progress.redraw();
    }
    void appendRaw(const QString &text) override
    {
        m_progress.clear();
        m_inner->appendRaw(text);
        m_progress.redraw();
    }

private:
    LogSink *m_inner;
    TerminalProgress &m_progress;
};

// One module's run with a progress line on standard error, when the CLI shows one.
class RunProgress {
public:
    RunProgress(CliContext &ctx) : m_progress(stderr), m_sink(ctx.log, m_progress), m_on(ctx.progress) {}
    LogSink *log(LogSink *plain) { return m_on ? &m_sink : plain; }
    void follow(ModuleRunner &module)
    {
        if (!m_on) return;
        QObject::connect(&module, &ModuleRunner::progressMaximumChanged, &module, [this, &module](int) {
            if (module.runBytes() > 0) m_progress.start(module.runBytes());
        });
        QObject::connect(&module, &ModuleRunner::progressChanged, &module,
                         [this, &module](int value) { m_progress.update(value, module.progressMaximum()); });
        QObject::connect(&module, &ModuleRunner::finished, &module, [this](const ModuleRun &run) {
            if (run.ok) m_progress.finish();
            else m_progress.fail();
        });
    }
    ~RunProgress() { m_progress.finish(); }

private:
    TerminalProgress m_progress;
    ProgressLogSink m_sink;
    bool m_on;
};

using Modules = std::vector<std::unique_ptr<ModuleRunner>>;

// Runs the event loop until the run of every module has ended. A module whose
// start returned without queuing a run has failed.
void waitForRuns(const Modules &modules)
{
    auto waiting = [&] {
        for (const auto &m : modules)
            if (m->running() && m->runUnderWay()) return true;
        return false;
    };
    QEventLoop loop;
    for (const auto &m : modules)
        QObject::connect(m.get(), &ModuleRunner::finished, &loop, [&] {
            if (!waiting()) loop.quit();
        }, Qt::QueuedConnection);
    if (waiting()) loop.exec();
    for (const auto &m : modules)
        if (m->running()) m->fail(QStringLiteral("no run was started on this port"));
}

// One runner per attached boot monitor. Throws the missing-monitor error
// when there is none.
Modules attachedModules(CliContext &ctx, const ProgrammingOptions &options, RunRecord &record)
{
    ctx.log->printLog(QStringLiteral("Looking for device..."));
    QStringList ports = MonitorPorts();
    ports.sort();
    if (ports.isEmpty()) NoMonitorFound(ctx);
    Modules modules;
    for (const QString &port : ports) modules.push_back(moduleRunner(ctx, ctx.log, options, record, port, true));
    return modules;
}

// One step of a module's start; a module whose step fails has failed, the
// others go on. False then.
bool startStep(ModuleRunner &module, const std::function<bool()> &step)
{
    try {
        if (step()) return true;
        module.fail(QStringLiteral("no boot monitor answered on this port"));
    } catch (const CalderError &e) {
        module.log().printLog(e.message());
        module.fail(e.message());
    }
    return false;
}

// Runs every started module to its end on this one event loop. Throws when
// any of them failed or a record line could not be written.
int jobOutcome(CliContext &ctx, OneShotRecordSend &send, const Modules &modules, const RunRecord &record)
{
    waitForRuns(modules);
    send.afterRun();
    if (!record.error().isEmpty()) throw CalderError(record.error());
    qsizetype failed = 0;
    for (const auto &m : modules) failed += m->result().ok ? 0 : 1;
    if (failed) {
        const QString message = QStringLiteral("%1 of %2 modules failed").arg(failed).arg(modules.size());
        if (ctx.steps && ctx.steps->stopped()) throw OperationCancelled(message);
        throw CalderError(message);
    }
    return kExitOk;
}

} // namespace

void AddProgrammingOptions(CLI::App &command, ProgrammingOptions &o)
{
    AddOption(command, "--port", o.port, "PORT", "The boot monitor's port (default: the one attached).");
    AddFlag(command, "--all", o.all, "Every attached boot monitor at once.");
    AddFlag(command, "--watch", o.watch, "Each boot monitor as it appears, until Ctrl-C.");
    AddOption(command, "--count", o.count, "N", "With --watch: ends after N modules.", [](const QString &value) {
        bool ok = false;
        const int n = value.trimmed().toInt(&ok, 10);
        return ok && n > 0 ? QString() : QStringLiteral("--count wants a number of modules above 0");
    });
    AddFlag(command, "--verify", o.mode.verify, "Checks the flash before the boot bit and the reset.");
    AddFlag(command, "--fast", o.mode.fast,
            "Programs the pages on the chip instead of one step per 50 ms,\nand always verifies.");
    AddOption(command, "--report", o.report, "FILE", "Appends one record line per module run to FILE.");
}

void CheckProgrammingOptions(const ProgrammingOptions &o)
{
    if (o.all && !o.port.isEmpty())
        throw CliUsageError{QStringLiteral("--all programs every attached boot monitor; it cannot be given with --port")};
    if (o.watch && (o.all || !o.port.isEmpty()))
        throw CliUsageError{QStringLiteral("--watch takes each boot monitor as it appears; it cannot be given with "
                                           "--port or --all")};
    if (o.count && !o.watch) throw CliUsageError{QStringLiteral("--count is given with --watch")};
}

QString ProgrammingOptionsUsage()
{
    return QStringLiteral("[--port PORT | --all | --watch [--count N]] [--verify] [--fast] [--report FILE]");
}

int RunProgrammingJob(CliContext &ctx, const ProgrammingOptions &options, const ProgrammingStart &start)
{
    CheckRecordFile(options.report);
    RunRecord record(options.report, ctx.build.stationName);
    OneShotRecordSend send(ctx, options);
    if (options.all) {
        const Modules modules = attachedModules(ctx, options, record);
        for (const auto &m : modules) startStep(*m, [&] { return start(*m); });
        return jobOutcome(ctx, send, modules, record);
    }
    if (options.watch) throw CliUsageError{QStringLiteral("--watch is not offered by this command")};

    RunProgress progress(ctx);
    Modules modules;
    modules.push_back(moduleRunner(ctx, progress.log(ctx.log), options, record, options.port, false));
    ModuleRunner &module = *modules.front();
    progress.follow(module);
    try {
        if (!start(module)) throw CalderError(NoMonitorMessage());
    } catch (const CalderError &e) {
        // A refusal before the first write (a wrong chip, say) is a module's run too.
        if (!module.monitorOpen()) throw;
        module.fail(e.message());
    }
    waitForRuns(modules);
    send.afterRun();
    if (!record.error().isEmpty()) throw CalderError(record.error());
    const ModuleRun &run = module.result();
    if (!run.ok && ctx.steps && ctx.steps->stopped()) throw OperationCancelled(run.cause);
    if (!run.ok) throw CalderError(run.cause);
    return kExitOk;
}

int RunImageProgrammingJob(CliContext &ctx, const ProgrammingOptions &options,
                           const std::function<RunFirmware()> &prepare)
{
    auto program = [](ModuleRunner &module, const RunFirmware &firmware) {
        module.describeFirmware(firmware.name, firmware.oemId);
        module.programFlashBlocking(firmware.image);
        return true;
    };
    if (options.all) {
        CheckRecordFile(options.report);
        RunRecord record(options.report, ctx.build.stationName);
        OneShotRecordSend send(ctx, options);
        const Modules modules = attachedModules(ctx, options, record);
        bool anyOpen = false;
        for (const auto &m : modules)
            if (startStep(*m, [&] { return m->connectMonitor(); })) anyOpen = true;
        if (anyOpen) {
            // The image is the same for every module: prepared once.
            const RunFirmware firmware = prepare();
            for (const auto &m : modules)
                if (m->monitorOpen()) startStep(*m, [&] { return program(*m, firmware); });
        }
        return jobOutcome(ctx, send, modules, record);
    }
    return RunProgrammingJob(ctx, options, [&](ModuleRunner &module) {
        return module.connectMonitor(LocalSettings(ctx.folder).readDeviceIdentity()) && program(module, prepare());
    });
}

OneShotRecordSend::OneShotRecordSend(CliContext &ctx, const ProgrammingOptions &options) : m_ctx(ctx)
{
    try {
        m_sender = MakeRecordSender(ctx.log, options.report, ctx.build.recordDatabase);
    } catch (const std::exception &e) {
        ctx.log->printLog(QStringLiteral("The record's lines wait for the database: %1").arg(QString::fromUtf8(e.what())));
    }
}

OneShotRecordSend::~OneShotRecordSend() = default;

void OneShotRecordSend::afterRun()
{
    if (!m_sender) return;
    try {
        m_sender->sendSoon();
        if (!m_sender->waitUntilIdle(kOneShotSendMs))
            m_ctx.log->printLog(QStringLiteral("The record's lines wait for the database (%1): it did not answer within "
                                               "%2 s; they go with the next run")
                                    .arg(m_sender->target())
                                    .arg(kOneShotSendMs / 1000));
    } catch (const std::exception &e) {
        m_ctx.log->printLog(QStringLiteral("The record's lines wait for the database: %1").arg(QString::fromUtf8(e.what())));
    }
}

int RunWatchJob(CliContext &ctx, const ProgrammingOptions &options, const RunFirmware &firmware)
{
    CheckRecordFile(options.report);
    ProductionStation::Options stationOptions;
    stationOptions.count = options.count;
    stationOptions.reportFile = options.report;
    stationOptions.stationName = ctx.build.stationName;
    ProductionStation station(ctx.log, StationFirmware{firmware.image, firmware.oemId, firmware.name, options.mode},
                              stationOptions);
    // The lines that wait go now, then after each module's run.
    const std::unique_ptr<RecordSender> sender = MakeRecordSender(ctx.log, options.report, ctx.build.recordDatabase);
    if (sender) {
        QObject::connect(&station, &ProductionStation::moduleFinished, sender.get(), &RecordSender::sendSoon);
        sender->sendSoon();
    }
    QEventLoop loop;
    QObject::connect(&station, &ProductionStation::finished, &loop, &QEventLoop::quit);
    // The runs under way finish first.
    if (ctx.steps)
        QObject::connect(ctx.steps, &StepWorker::stopRequested, &station, [&station, &ctx] {
            ctx.log->printLog(QStringLiteral("Interrupted: no further module is taken (Ctrl-C again ends at once)"));
            station.stop();
        });
    station.start();
    loop.exec();
    if (sender && !sender->waitUntilIdle(kOneShotSendMs))
        ctx.log->printLog(QStringLiteral("The record's lines wait for the database (%1): it did not answer within %2 s; "
                                         "they go when the station starts again")
                              .arg(sender->target())
                              .arg(kOneShotSendMs / 1000));

    for (const QString &line : station.tally().summaryLines()) ctx.log->printLog(line);
    if (!station.recordError().isEmpty()) throw CalderError(station.recordError());
    if (const int failed = station.tally().failed)
        throw CalderError(QStringLiteral("%1 of %2 modules failed").arg(failed).arg(station.tally().total()));
    return kExitOk;
}
