#include "programming.h"

#include "cli/progress.h"
#include "core/errors.h"
#include "core/monitorports.h"
#include "jobs/localsettings.h"
#include "jobs/productionstation.h"
#include "jobs/recordsender.h"
#include "jobs/servicesession.h"
#include "jobs/stepworker.h"

#include <QDateTime>
#include <QElapsedTimer>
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

namespace {

struct Module {
    QString port;
    std::unique_ptr<PortLogSink> log;
    std::unique_ptr<ServiceSession> session;
    bool running = false;
    bool ok = false;
    QString error;
    RunFirmware firmware;
    QElapsedTimer clock;
    bool started = false;  // a run was started or refused: it gets a record line
};

// A session for one module, its lines going to log, on the given port (empty:
// detection), in the command's mode, stopped with the command.
std::unique_ptr<ServiceSession> moduleSession(CliContext &ctx, LogSink *log, const ProgrammingOptions &options,
                                              const QString &port)
{
    auto session = std::make_unique<ServiceSession>(ctx.folder);
    ServiceSession *s = session.get();
    QObject::connect(s, &ServiceSession::logLine, s, [log](const QString &text) { log->printLog(text); });
    QObject::connect(s, &ServiceSession::rawText, s, [log](const QString &text) { log->appendRaw(text); });
    s->setPortOverride(port);
    s->setProgrammingMode(options.mode);
    // The terminal's own progress line says it.
    s->setProgressInLog(false);
    if (ctx.steps)
        QObject::connect(ctx.steps, &StepWorker::stopRequested, s, [s](const QString &why) { s->stopRun(why); });
    return session;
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
    void follow(ServiceSession &session)
    {
        if (!m_on) return;
        QObject::connect(&session, &ServiceSession::progressMaximumChanged, &session, [this, &session](int) {
            if (session.runBytes() > 0) m_progress.start(session.runBytes());
        });
        QObject::connect(&session, &ServiceSession::progressChanged, &session,
                         [this, &session](int value, const QString &) { m_progress.update(value, session.progressMaximum()); });
        QObject::connect(&session, &ServiceSession::runFinished, &session, [this](bool ok) {
            if (ok) m_progress.finish();
            else m_progress.fail();
        });
    }
    ~RunProgress() { m_progress.finish(); }

private:
    TerminalProgress m_progress;
    ProgressLogSink m_sink;
    bool m_on;
};

// Runs the event loop until the module's run ends; true after "Done".
bool waitForRun(ServiceSession &session)
{
    QEventLoop loop;
    bool ok = false;
    QObject::connect(&session, &ServiceSession::runFinished, &loop, [&](bool result) {
        ok = result;
        loop.quit();
    });
    loop.exec();
    return ok;
}

// One session per attached boot monitor. Throws the missing-monitor error
// when there is none.
std::vector<Module> detectModules(CliContext &ctx, const ProgrammingOptions &options)
{
    ctx.log->printLog(QStringLiteral("Looking for device..."));
    QStringList ports = MonitorPorts();
    ports.sort();
    if (ports.isEmpty()) {
        ctx.log->printLog(QStringLiteral("Please Erase the Device."));
        throw CalderError(NoMonitorMessage());
    }
    std::vector<Module> modules;
    for (const QString &port : ports) {
        Module m;
        m.port = port;
        m.log = std::make_unique<PortLogSink>(ctx.log, port);
        m.session = moduleSession(ctx, m.log.get(), options, port);
        modules.push_back(std::move(m));
    }
    for (Module &m : modules)
        QObject::connect(m.session.get(), &ServiceSession::runFinished, m.session.get(), [&m](bool ok) {
            m.running = false;
            m.ok = ok;
            if (!ok) m.error = m.session->runError();
        });
    return modules;
}

// Starts one module's run; a module that cannot start has failed, the others go on.
void startModule(Module &m, const ProgrammingStart &start)
{
    m.clock.start();
    try {
        if (!start(*m.session, *m.log, m.firmware)) {
            m.error = QStringLiteral("no boot monitor answered on this port");
            return;
        }
        m.started = true;
        m.running = m.session->runInProgress();
    } catch (const CalderError &e) {
        m.log->printLog(e.message());
        m.error = e.message();
        m.started = m.session->monitorOpen();
    }
}

// Runs every started module to its end on this one event loop, then prints a
// line per port. Throws when any of them failed.
int finishModules(CliContext &ctx, const ProgrammingOptions &options, std::vector<Module> &modules)
{
    QEventLoop loop;
    auto anyRunning = [&] {
        for (const Module &m : modules)
            if (m.running) return true;
        return false;
    };
    for (Module &m : modules)
        QObject::connect(m.session.get(), &ServiceSession::runFinished, &loop, [&] {
            if (!anyRunning()) loop.quit();
        }, Qt::QueuedConnection);
    if (anyRunning()) loop.exec();

    int failed = 0;
    QStringList recordErrors;
    for (const Module &m : modules) {
        if (m.ok) {
            ctx.log->printLog(QStringLiteral("Result %1: programmed").arg(m.port));
        } else {
            ++failed;
            ctx.log->printLog(QStringLiteral("Result %1: FAILED: %2").arg(m.port, m.error));
        }
        if (!m.started) continue;
        try {
            ModuleRun run = m.session->moduleRun(m.ok, m.error, m.clock.elapsed());
            run.port = m.port;
            AppendRunRecord(options, m.firmware, run, ctx.build.stationName);
        } catch (const CalderError &e) {
            recordErrors << e.message();
        }
    }
    SendRecordAfterRun(ctx, options);
    if (!recordErrors.isEmpty()) throw CalderError(recordErrors.join(u' '));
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
        // Read as CLI11 then converts it (0x for hex).
        const int n = value.toInt(&ok, 0);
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
    if (options.all) {
        std::vector<Module> modules = detectModules(ctx, options);
        for (Module &m : modules) startModule(m, start);
        return finishModules(ctx, options, modules);
    }
    if (options.watch) throw CliUsageError{QStringLiteral("--watch is not offered by this command")};

    RunProgress progress(ctx);
    LogSink *log = progress.log(ctx.log);
    const std::unique_ptr<ServiceSession> session = moduleSession(ctx, log, options, options.port);
    progress.follow(*session);
    RunFirmware firmware;
    QElapsedTimer clock;
    clock.start();
    bool ok = false;
    QString error;
    try {
        if (!start(*session, *log, firmware)) throw CalderError(NoMonitorMessage());
        ok = waitForRun(*session);
        if (!ok) error = session->runError();
    } catch (const CalderError &e) {
        // A refusal before the first write (a wrong chip, say) is a module's run too.
        if (!session->monitorOpen()) throw;
        error = e.message();
    }
    AppendRunRecord(options, firmware, session->moduleRun(ok, error, clock.elapsed()), ctx.build.stationName);
    SendRecordAfterRun(ctx, options);
    if (!ok && ctx.steps && ctx.steps->stopped()) throw OperationCancelled(error);
    if (!ok) throw CalderError(error);
    return kExitOk;
}

int RunImageProgrammingJob(CliContext &ctx, const ProgrammingOptions &options,
                           const std::function<RunFirmware()> &prepare)
{
    if (options.all) {
        CheckRecordFile(options.report);
        std::vector<Module> modules = detectModules(ctx, options);
        bool anyOpen = false;
        for (Module &m : modules) {
            startModule(m, [](ServiceSession &s, LogSink &, RunFirmware &) { return s.connectMonitor(); });
            m.started = false;
            anyOpen = anyOpen || m.session->monitorOpen();
        }
        if (anyOpen) {
            // The image is the same for every module: prepared once.
            const RunFirmware firmware = prepare();
            for (Module &m : modules) {
                if (!m.session->monitorOpen()) continue;
                startModule(m, [&](ServiceSession &s, LogSink &, RunFirmware &out) {
                    out = firmware;
                    s.programFlashBlocking(firmware.image);
                    return true;
                });
            }
        }
        return finishModules(ctx, options, modules);
    }
    return RunProgrammingJob(ctx, options, [&](ServiceSession &session, LogSink &, RunFirmware &out) {
        if (!session.connectMonitor(LocalSettings(ctx.folder).readDeviceIdentity())) return false;
        out = prepare();
        session.programFlashBlocking(out.image);
        return true;
    });
}

void AppendRunRecord(const ProgrammingOptions &options, const RunFirmware &firmware, const ModuleRun &run,
                     const QString &station)
{
    if (options.report.isEmpty()) return;
    const StationFirmware programmed{firmware.image, firmware.oemId, firmware.name, options.mode};
    AppendRecord(options.report, MakeRecord(programmed, run, QDateTime::currentDateTimeUtc(), station));
}

void SendRecordAfterRun(CliContext &ctx, const ProgrammingOptions &options)
{
    try {
        const std::unique_ptr<RecordSender> sender = MakeRecordSender(ctx.log, options.report, ctx.build.recordDatabase);
        if (!sender) return;
        sender->sendSoon();
        if (!sender->waitUntilIdle(kOneShotSendMs))
            ctx.log->printLog(QStringLiteral("The record's lines wait for the database (%1): it did not answer within "
                                             "%2 s; they go with the next run")
                                  .arg(sender->target())
                                  .arg(kOneShotSendMs / 1000));
    } catch (const std::exception &e) {
        ctx.log->printLog(QStringLiteral("The record's lines wait for the database: %1").arg(QString::fromUtf8(e.what())));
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
