#pragma once
// The command-line tool: the window's operations without a window.

#include "core/buildsettings.h"
#include "core/logsink.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitStopped = 130; // Ctrl-C, as a shell reports it

class StepWorker;

struct CliContext {
    QString folder;        // program folder, with trailing separator
    BuildSettings build;   // build settings in force
    LogSink *log = nullptr;
    QStringList args;      // the command's own arguments
    bool quiet = false;    // --quiet: only errors are printed
    bool progress = false; // a progress line on standard error (a terminal, not quiet)
    // Runs the blocking steps; Ctrl-C stops it for the commands that can stop cleanly.
    StepWorker *steps = nullptr;
};

// Thrown for a malformed command line; main prints the message and the usage.
struct CliUsageError {
    QString message;
};

struct CliCommand {
    QString name;
    QString usage;   // arguments, e.g. "FILE [--port PORT]"
    QString summary;
    std::function<int(CliContext &)> run;
    // Ctrl-C stops its download or programming run cleanly, with a log line
    // (otherwise Ctrl-C ends the program at once, as usual).
    bool stoppable = false;
};

// Each subsystem lists its own commands.
std::vector<CliCommand> FirmwareCommands();
std::vector<CliCommand> MonitorCommands();
std::vector<CliCommand> DeviceCommands();
std::vector<CliCommand> ReportCommands();

// Small argument helpers: takes "--name VALUE" out of args (throws CliUsageError
// when the value is missing) and checks the count of what remains.
QString TakeOption(QStringList &args, const QString &name, const QString &def = QString());
void ExpectPositional(const QStringList &args, int count, const QString &usage);
