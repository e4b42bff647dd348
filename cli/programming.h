#pragma once
// What the programming commands (flash-cpu, flash-cpld, flash-image) share:
// their options and the wait for the end of a run.

#include "cli/cli.h"
#include "monitor/programmingmode.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

class LogSink;
class MonitorChannel;

struct ProgrammingOptions {
    QString port;          // --port: skips detection
    ProgrammingMode mode;  // --verify, --fast
    bool all = false;      // --all: every attached boot monitor at once
};

// Takes the programming options out of args (throws CliUsageError on a missing
// value or on --all together with --port).
ProgrammingOptions TakeProgrammingOptions(QStringList &args);

// Runs one programming job on a fresh channel: start() connects and queues the
// run (it returns false when no boot monitor was found, after the channel has
// logged "Please Erase the Device."), then the event loop runs until the last
// command has been sent. Returns kExitOk after "Done"; throws CalderError with
// the cause on every failure. With --all, start() runs once for each attached
// boot monitor on a channel of its own, and all of them run at once. start()
// logs through the sink it is given: with --all, that one names the port.
using ProgrammingStart = std::function<bool(MonitorChannel &, LogSink &)>;
int RunProgrammingJob(CliContext &ctx, const ProgrammingOptions &options, const ProgrammingStart &start);

// The same for a job whose image does not depend on the module: connects
// (one port, or with --all every attached boot monitor), then prepares the
// image once with prepare() and programs it through every channel.
int RunImageProgrammingJob(CliContext &ctx, const ProgrammingOptions &options,
                           const std::function<QByteArray()> &prepare);

// "Please Erase the Device." with what was looked for and what to do.
QString NoMonitorMessage();

// The usage text of the options, for the commands' usage lines.
QString ProgrammingOptionsUsage();
