#pragma once
// The command-line tool: the window's operations without a window.

#include "core/buildsettings.h"
#include "core/logsink.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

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
    bool quiet = false;    // --quiet: only errors are printed
    bool progress = false; // a progress line on standard error (a terminal, not quiet)
    // Runs the blocking steps; Ctrl-C stops it for the commands that can stop cleanly.
    StepWorker *steps = nullptr;
};

// Thrown for a malformed command line; main prints the message and the usage.
struct CliUsageError {
    QString message;
};

// One command. Its arguments are members of the command that declare() binds
// to the command's own parser; run() reads them once the whole line has been
// parsed, and returns the exit code (kExitOk) or throws.
class CliCommand {
public:
    CliCommand(QString name, QString usage, QString summary, bool stoppable = false)
        : name(std::move(name)), usage(std::move(usage)), summary(std::move(summary)), stoppable(stoppable)
    {
    }
    virtual ~CliCommand() = default;

    virtual void declare(CLI::App &) {}
    virtual int run(CliContext &ctx) = 0;

    const QString name;
    const QString usage;   // arguments, e.g. "FILE [--key TEXT]"
    const QString summary; // for --help; lines apart by "\n"
    // Ctrl-C stops its download or programming run cleanly, with a log line
    // (otherwise Ctrl-C ends the program at once, as usual).
    const bool stoppable;
};

using CliCommands = std::vector<std::unique_ptr<CliCommand>>;

template <typename... Command>
CliCommands MakeCommands()
{
    CliCommands list;
    (list.push_back(std::make_unique<Command>()), ...);
    return list;
}

// Each subsystem lists its own commands.
CliCommands FirmwareCommands();
CliCommands MonitorCommands();
CliCommands DeviceCommands();
CliCommands ReportCommands();

// The arguments a command declares, each with the line its --help shows. A
// check returns the message that refuses a value (empty: the value is taken);
// the parse then ends with that message as a usage error.
using UsageCheck = std::function<QString(const QString &value)>;
// A positional argument that must be given.
void AddPositional(CLI::App &command, const char *name, QString &value, const std::string &help, const UsageCheck &check = {});
// "--name VALUE"; the value stays as it was when the option is not given.
void AddOption(CLI::App &command, const char *name, QString &value, const char *valueName, const std::string &help);
void AddOption(CLI::App &command, const char *name, std::optional<QString> &value, const char *valueName,
               const std::string &help);
void AddOption(CLI::App &command, const char *name, int &value, const char *valueName, const std::string &help,
               const UsageCheck &check);
void AddFlag(CLI::App &command, const char *name, bool &value, const std::string &help);
// A positional argument that may be left out.
void AddOptionalPositional(CLI::App &command, const char *name, QString &value, const std::string &help);
// "--name [VALUE]": value is set once the option is given, empty when it came without a value.
void AddOptionWithOptionalValue(CLI::App &command, const char *name, std::optional<QString> &value,
                                const char *valueName, const std::string &help);
