#pragma once
// What the programming commands (flash-cpu, flash-cpld, flash-image) share:
// their options and the wait for the end of a run.

#include "cli/cli.h"
#include "jobs/localsettings.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class ModuleRunner;
class RecordSender;

struct ProgrammingOptions {
    QString port;          // --port: skips detection
    ProgrammingMode mode;  // --verify, --fast
    bool all = false;      // --all: every attached boot monitor at once
    bool watch = false;    // --watch: each boot monitor as it appears, until Ctrl-C
    int count = 0;         // --count N: with --watch, ends after N modules
    QString report;        // --report FILE: a record line per module run
};

// Declares the programming options on the command.
void AddProgrammingOptions(CLI::App &command, ProgrammingOptions &options);
// Throws CliUsageError for options that exclude each other.
void CheckProgrammingOptions(const ProgrammingOptions &options);

// What a prepared image programs, for the record lines of its runs.
struct RunFirmware {
    QString name;      // file name on the server, or of the local file
    QString oemId;
    QByteArray image;  // as programmed
};

// Runs one programming job: start() connects and queues the module's run (it
// returns false when no boot monitor was found, after the runner has logged
// "Please Erase the Device."), then the event loop runs until the last
// command has been sent. Returns kExitOk after "Done"; throws CalderError with
// the cause on every failure. With --all, start() runs once for each attached
// boot monitor on a runner of its own, and all of them run at once; each
// module's lines name its port, and each ends with its result line. start()
// logs through the runner's log(), and names the firmware to it for the
// record line. With --report, each module's run ends with its record line; a
// line that cannot be written fails the job, naming the file and why.
using ProgrammingStart = std::function<bool(ModuleRunner &)>;
int RunProgrammingJob(CliContext &ctx, const ProgrammingOptions &options, const ProgrammingStart &start);

// The same for a job whose image does not depend on the module: connects
// (one port, or with --all every attached boot monitor), then prepares the
// image once with prepare() and programs it on every module.
int RunImageProgrammingJob(CliContext &ctx, const ProgrammingOptions &options,
                           const std::function<RunFirmware()> &prepare);

// --watch: programs the firmware into each boot monitor as it appears, until
// Ctrl-C or --count modules, then prints the summary. Exits 0 when no module
// failed and every record line was written.
int RunWatchJob(CliContext &ctx, const ProgrammingOptions &options, const RunFirmware &firmware);

// "Please Erase the Device." with what was looked for and what to do.
QString NoMonitorMessage();
// When detection found no boot monitor: logs "Please Erase the Device." and
// the line after it, what of the module is attached, then throws
// CalderError(NoMonitorMessage()).
[[noreturn]] void NoMonitorFound(CliContext &ctx);

// The usage text of the options, for the commands' usage lines.
QString ProgrammingOptionsUsage();

// The send of a one-shot job's record lines, when "build.ini" names a
// database. Made before the job's first module starts, so that the database
// driver is loaded while no run has a thread of its own.
class OneShotRecordSend {
public:
    OneShotRecordSend(CliContext &ctx, const ProgrammingOptions &options);
    ~OneShotRecordSend();
    // After the job's record lines: sends the lines of the --report file the
    // database does not hold yet, waiting a few seconds at most
    // (kOneShotSendMs). Never throws: the run's exit code stays the run's.
    void afterRun();

private:
    CliContext &m_ctx;
    std::unique_ptr<RecordSender> m_sender;
};
