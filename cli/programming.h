#pragma once
// What the programming commands (flash-cpu, flash-cpld, flash-image) share:
// their options and the wait for the end of a run.

#include "cli/cli.h"

#include <QString>
#include <QStringList>

#include <functional>

class MonitorChannel;

struct ProgrammingOptions {
    QString port; // --port: skips detection
};

// Takes the programming options out of args (throws CliUsageError on a missing value).
ProgrammingOptions TakeProgrammingOptions(QStringList &args);

// Runs one programming job on a fresh channel: start() connects and queues the
// run (it returns false when no boot monitor was found, after the channel has
// logged "Please Erase the Device."), then the event loop runs until the last
// command has been sent. Returns kExitOk after "Done"; throws CalderError with
// the cause on every failure.
int RunProgrammingJob(CliContext &ctx, const ProgrammingOptions &options,
                      const std::function<bool(MonitorChannel &)> &start);

// The usage text of the options, for the commands' usage lines.
QString ProgrammingOptionsUsage();
