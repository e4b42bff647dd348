#pragma once
// calder-cli's command line, parsed by CLI11: the global options, one
// subcommand per command, the help texts and the usage errors in the tool's
// own words (scripts and users match them).

#include "cli/cli.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace CLI {
class ParseError;
}

class CommandLine {
public:
    explicit CommandLine(const CliCommands &commands);
    ~CommandLine();

    enum class Outcome { Run, Help, Version };
    // Parses the arguments (without the program's name) into the commands'
    // members. Throws CliUsageError for a malformed line.
    Outcome parse(const QStringList &args);

    // After Run: the command named, and the options taken anywhere on the line.
    CliCommand &command() const { return *m_command; }
    const QString &folder() const { return m_folder; }
    bool quiet() const { return m_quiet; }

    // The help of the command named on the line, or the overview of all of them.
    QString help() const;

private:
    CliCommand *named() const;
    QString usageMessage(const CLI::ParseError &e, const QStringList &args) const;

    const CliCommands &m_commands;
    std::unique_ptr<CLI::App> m_parser;
    CliCommand *m_command = nullptr;
    QString m_folder;
    bool m_quiet = false;
};
