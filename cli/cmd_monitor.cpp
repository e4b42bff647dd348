#include "cli.h"

#include "cli/firmwarejob.h"
#include "cli/programming.h"
#include "core/errors.h"
#include "jobs/cpldupdate.h"
#include "core/imagefile.h"
#include "core/monitorports.h"
#include "jobs/localsettings.h"
#include "jobs/modulerun.h"
#include "jobs/stationfirmware.h"

#include <QFileInfo>

namespace {

class FlashImage final : public CliCommand {
public:
    FlashImage()
        : CliCommand(QStringLiteral("flash-image"), QStringLiteral("FILE ") + ProgrammingOptionsUsage(),
                     QStringLiteral("Programs a local firmware image through the boot monitor (the maintenance "
                                    "\"Flash\" button)."),
                     true)
    {
    }

    void declare(CLI::App &command) override
    {
        AddPositional(command, "FILE", m_file, "The image to program (a regular file of at most 128 KiB).");
        AddProgrammingOptions(command, m_options);
    }

    int run(CliContext &ctx) override
    {
        CheckProgrammingOptions(m_options);
        // The file comes first: a mistyped path is named as such, not as a missing
        // module (the window asks for the file before it looks for the module too).
        const RunFirmware firmware{QFileInfo(m_file).fileName(), LocalSettings(ctx.folder).readOemId(QString()),
                                   ReadImageFile(m_file)};
        if (m_options.watch) return RunWatchJob(ctx, m_options, firmware);
        return RunImageProgrammingJob(ctx, m_options, [&] { return firmware; });
    }

private:
    QString m_file;
    ProgrammingOptions m_options;
};

class FlashCpu final : public CliCommand {
public:
    FlashCpu()
        : CliCommand(QStringLiteral("flash-cpu"), QStringLiteral("[--cpu NAME] [--cpld NAME] ") + ProgrammingOptionsUsage(),
                     QStringLiteral("Fetches, decrypts and personalizes the CPU firmware with its FPGA block and "
                                    "programs it (\"Flash CPU\")."),
                     true)
    {
    }

    void declare(CLI::App &command) override
    {
        AddFirmwareChoice(command, m_choice, true);
        AddProgrammingOptions(command, m_options);
    }

    int run(CliContext &ctx) override
    {
        CheckProgrammingOptions(m_options);
        const UpdateSelection selection = LoadUpdateSelection(ctx, m_choice, true);
        if (m_options.watch) {
            // One download for the whole session: every module gets the same image.
            CliUpdateHost host(ctx, selection, nullptr);
            StationFirmware firmware;
            UpdateOutcome outcome;
            if (!PrepareCpuFirmware(host, selection.remote, firmware, outcome)) QueuedOrThrow(outcome);
            return RunWatchJob(ctx, m_options, RunFirmware{firmware.name, selection.oemId, firmware.image});
        }
        // Each module gets its own update from the start: nothing is shared but the selection.
        return RunProgrammingJob(ctx, m_options, [&ctx, selection](ModuleRunner &module) {
            CliUpdateHost host(ctx, selection, &module);
            const bool queued = QueuedOrThrow(RunCpuUpdate(host, selection.remote, false));
            module.describeFirmware(host.firmwareName(), selection.oemId);
            return queued;
        });
    }

private:
    FirmwareChoice m_choice;
    ProgrammingOptions m_options;
};

class FlashCpld final : public CliCommand {
public:
    FlashCpld()
        : CliCommand(QStringLiteral("flash-cpld"), QStringLiteral("[--cpld NAME] ") + ProgrammingOptionsUsage(),
                     QStringLiteral("Fetches and decrypts the CPLD firmware and programs it (\"Flash CPLD\")."), true)
    {
    }

    void declare(CLI::App &command) override
    {
        AddFirmwareChoice(command, m_choice, false);
        AddProgrammingOptions(command, m_options);
    }

    int run(CliContext &ctx) override
    {
        CheckProgrammingOptions(m_options);
        const UpdateSelection selection = LoadUpdateSelection(ctx, m_choice, false);
        if (m_options.watch) {
            CliUpdateHost host(ctx, selection, nullptr);
            StationFirmware firmware;
            CpldOutcome outcome;
            if (!PrepareCpldFirmware(host, selection.remote.config, firmware, outcome)) QueuedOrThrow(outcome);
            const int result = RunWatchJob(ctx, m_options, RunFirmware{firmware.name, selection.oemId, firmware.image});
            ctx.log->printLog(CpldDescription(selection.remote.config, selection.cpld));
            return result;
        }
        const int result = RunProgrammingJob(ctx, m_options, [&ctx, selection](ModuleRunner &module) {
            CliUpdateHost host(ctx, selection, &module);
            const CpldOutcome outcome = RunCpldUpdate(host, selection.remote.config);
            module.describeFirmware(outcome.fileName, selection.oemId);
            return QueuedOrThrow(outcome);
        });
        // What to do with the module now that the CPLD firmware is in.
        ctx.log->printLog(CpldDescription(selection.remote.config, selection.cpld));
        return result;
    }

private:
    FirmwareChoice m_choice;
    ProgrammingOptions m_options;
};

// Names the chip behind one boot monitor; the reads change nothing on the chip.
QString identify(const CliContext &ctx, LogSink *log, const QString &port)
{
    const QString chip = DescribeModuleBlocking(log, port, LocalSettings(ctx.folder).readDeviceIdentity());
    if (chip.isEmpty()) throw CalderError(NoMonitorMessage());
    return chip;
}

class Info final : public CliCommand {
public:
    Info()
        : CliCommand(QStringLiteral("info"), QStringLiteral("[--port PORT | --all]"),
                     QStringLiteral("Names the chip, its flash and the boot monitor's version of each attached module, "
                                    "changing nothing."))
    {
    }

    void declare(CLI::App &command) override
    {
        AddOption(command, "--port", m_port, "PORT", "The boot monitor's port (default: the one attached).");
        AddFlag(command, "--all", m_all, "Every attached boot monitor.");
    }

    int run(CliContext &ctx) override
    {
        if (m_all && !m_port.isEmpty())
            throw CliUsageError{QStringLiteral("--all names every attached boot monitor; it cannot be given with --port")};
        if (!m_all) {
            ctx.log->printLog(identify(ctx, ctx.log, m_port));
            return kExitOk;
        }
        ctx.log->printLog(QStringLiteral("Looking for device..."));
        QStringList ports = MonitorPorts();
        ports.sort();
        if (ports.isEmpty()) NoMonitorFound(ctx);
        int failed = 0;
        for (const QString &p : ports) {
            PortLogSink log(ctx.log, p);
            try {
                log.printLog(identify(ctx, &log, p));
            } catch (const CalderError &e) {
                ++failed;
                log.printLog(e.message());
            }
        }
        if (failed)
            throw CalderError(
                QStringLiteral("%1 of %2 modules did not identify their chip").arg(failed).arg(ports.size()));
        return kExitOk;
    }

private:
    QString m_port;
    bool m_all = false;
};

} // namespace

CliCommands MonitorCommands() { return MakeCommands<FlashImage, FlashCpu, FlashCpld, Info>(); }
