#include "commandline.h"

#include <CLI/CLI.hpp>

#include <algorithm>

namespace {

std::string text(const QString &s) { return s.toStdString(); }

QString overview(const CliCommands &commands)
{
    QString out = QStringLiteral("Usage: calder-cli [--folder DIR] COMMAND [ARGS]\n\n"
                                 "DIR is the program folder holding lunivo.ini, params.ini and build.ini\n"
                                 "(default: the folder of this program).\n\nCommands:\n");
    for (const auto &c : commands) {
        out += QStringLiteral("  %1").arg(c->name);
        if (!c->usage.isEmpty()) out += u' ' + c->usage;
        out += QStringLiteral("\n      %1\n").arg(QString(c->summary).replace(u'\n', QStringLiteral("\n      ")));
    }
    out += QStringLiteral("  --help\n      Show this text; after a command, that command's arguments.\n"
                          "  --version\n      Show the version.\n\n"
                          "Any command takes --quiet: only errors are printed. On a terminal the programming\n"
                          "commands show a progress line on standard error.\n");
    return out;
}

// calder-cli --help is the overview; COMMAND --help is the command's usage
// line, its summary and one line for each of its arguments.
class HelpFormatter : public CLI::Formatter {
public:
    explicit HelpFormatter(const CliCommands &commands) : m_commands(commands)
    {
        column_width(26);
        label("Positionals", "Arguments");
    }

    std::string make_help(const CLI::App *app, std::string, CLI::AppFormatMode mode) const override
    {
        const auto it = std::find_if(m_commands.begin(), m_commands.end(),
                                     [app](const auto &c) { return text(c->name) == app->get_name(); });
        if (!app->get_parent() || it == m_commands.end()) return text(overview(m_commands));
        const CliCommand &c = **it;
        std::string out = text(QStringLiteral("Usage: calder-cli %1 %2").arg(c.name, c.usage).trimmed());
        out += "\n\n" + text(c.summary) + "\n";
        out += make_positionals(app);
        out += make_groups(app, mode);
        out += "\nAny command also takes --folder DIR and --quiet (see calder-cli --help).\n";
        return out;
    }

    // A positional is named alone; an option with the name of its value.
    std::string make_option_opts(const CLI::Option *opt) const override
    {
        return opt->get_positional() ? std::string() : CLI::Formatter::make_option_opts(opt);
    }

private:
    const CliCommands &m_commands;
};

// An argument's check, run by CLI11 before it converts the value. The
// refusal leaves the parse as it stands, in the tool's words (CLI11 would
// put the option's name and its own wording before them).
CLI::Validator usageValidator(const UsageCheck &check)
{
    return CLI::Validator(
        [check](std::string &value) {
            const QString refused = check(QString::fromStdString(value));
            if (!refused.isEmpty()) throw CliUsageError{refused};
            return std::string();
        },
        std::string());
}

const CLI::Option *findOption(const CLI::App &app, const std::function<bool(const CLI::Option *)> &match)
{
    const auto options = app.get_options(match);
    return options.empty() ? nullptr : options.front();
}

// A text argument, taken as UTF-8 (as parse() hands it over) into value.
template <typename Text>
CLI::Option *addText(CLI::App &command, const char *name, Text &value, const std::string &help)
{
    return command.add_option_function<std::string>(
        name, [&value](const std::string &v) { value = QString::fromStdString(v); }, help);
}

} // namespace

void AddPositional(CLI::App &command, const char *name, QString &value, const std::string &help, const UsageCheck &check)
{
    CLI::Option *opt = addText(command, name, value, help)->required();
    if (check) opt->check(usageValidator(check));
}

void AddOption(CLI::App &command, const char *name, QString &value, const char *valueName, const std::string &help)
{
    addText(command, name, value, help)->type_name(valueName);
}

void AddOption(CLI::App &command, const char *name, std::optional<QString> &value, const char *valueName,
               const std::string &help)
{
    addText(command, name, value, help)->type_name(valueName);
}

void AddOption(CLI::App &command, const char *name, int &value, const char *valueName, const std::string &help,
               const UsageCheck &check)
{
    // Read in decimal, as the check reads it: CLI11 would take "010" for octal 8 and refuse "08".
    command
        .add_option_function<std::string>(
            name, [&value](const std::string &v) { value = QString::fromStdString(v).trimmed().toInt(nullptr, 10); },
            help)
        ->type_name(valueName)
        ->check(usageValidator(check));
}

void AddFlag(CLI::App &command, const char *name, bool &value, const std::string &help)
{
    command.add_flag(name, value, help);
}

void AddOptionalPositional(CLI::App &command, const char *name, QString &value, const std::string &help)
{
    addText(command, name, value, help);
}

void AddOptionWithOptionalValue(CLI::App &command, const char *name, std::optional<QString> &value,
                                const char *valueName, const std::string &help)
{
    // Without a value CLI11 hands over an empty text.
    addText(command, name, value, help)->expected(0, 1)->type_name(valueName);
}

CommandLine::CommandLine(const CliCommands &commands)
    : m_commands(commands), m_parser(std::make_unique<CLI::App>(std::string(), "calder-cli"))
{
    CLI::App &p = *m_parser;
    p.formatter(std::make_shared<HelpFormatter>(commands));
    p.set_help_flag("-h,--help", "Show this text.");
    p.set_version_flag("--version", std::string(), "Show the version.");
    AddOption(p, "--folder", m_folder, "DIR", "The program folder holding lunivo.ini, params.ini and build.ini.");
    AddFlag(p, "--quiet", m_quiet, "Only errors are printed.");
    p.require_subcommand(0, 1);
    // Options start with "-" on Windows too: "/x" stays an argument, as a path.
    p.allow_windows_style_options(false);
    // A command hands the options it does not declare to the tool's own:
    // --folder, --quiet and --version are taken anywhere on the line.
    p.fallthrough();
    for (const auto &c : commands) c->declare(*p.add_subcommand(text(c->name), text(c->summary)));
}

CommandLine::~CommandLine() = default;

QString CommandLine::help() const { return QString::fromStdString(m_parser->help()); }

CliCommand *CommandLine::named() const
{
    const std::vector<CLI::App *> named = m_parser->get_subcommands();
    if (named.empty()) return nullptr;
    const auto it = std::find_if(m_commands.begin(), m_commands.end(),
                                 [&](const auto &c) { return text(c->name) == named.front()->get_name(); });
    return it == m_commands.end() ? nullptr : it->get();
}

// CLI11's verdict on a line, in the words scripts and users match.
QString CommandLine::usageMessage(const CLI::ParseError &e, const QStringList &args) const
{
    const CLI::App &parser = *m_parser;
    const std::vector<std::string> extras = parser.remaining(true);
    // An option that nothing declares is the likeliest cause of whatever else is wrong.
    for (const std::string &x : extras)
        if (x.size() > 1 && x[0] == '-' && x != "--") return QStringLiteral("unknown option %1").arg(QString::fromStdString(x));

    const CliCommand *command = named();
    const CLI::App *own = command ? parser.get_subcommand(text(command->name)) : &parser;
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&e)) {
        // The line ends where an option wants its value ("--name" or "--name=")...
        const std::string last = args.isEmpty() ? std::string() : text(args.last());
        const auto atEnd = [name = last.substr(0, last.find('='))](const CLI::Option *o) { return o->check_name(name); };
        // ... or an option that takes a value is given twice.
        const auto twice = [](const CLI::Option *o) { return o->get_type_size() != 0 && o->count() > 1; };
        for (const CLI::App *app : {own, &parser})
            if (const CLI::Option *o = findOption(*app, atEnd))
                return QStringLiteral("option %1 needs a value").arg(QString::fromStdString(o->get_name()));
        for (const CLI::App *app : {own, &parser})
            if (const CLI::Option *o = findOption(*app, twice))
                return QStringLiteral("option %1 is given more than once").arg(QString::fromStdString(o->get_name()));
    }
    if (dynamic_cast<const CLI::RequiredError *>(&e) || dynamic_cast<const CLI::ExtrasError *>(&e)) {
        if (command) return QStringLiteral("expected: %1 %2").arg(command->name, command->usage).trimmed();
        if (!extras.empty()) return QStringLiteral("unknown command \"%1\"").arg(QString::fromStdString(extras.front()));
    }
    return QString::fromStdString(e.what());
}

CommandLine::Outcome CommandLine::parse(const QStringList &args)
{
    // The arguments as Qt has them (on Windows the wide command line), in
    // UTF-8 for CLI11, which takes them last first.
    std::vector<std::string> reversed;
    reversed.reserve(size_t(args.size()));
    for (auto it = args.crbegin(); it != args.crend(); ++it) reversed.push_back(text(*it));
    try {
        m_parser->parse(reversed);
    } catch (const CLI::CallForHelp &) {
        return Outcome::Help;
    } catch (const CLI::CallForVersion &) {
        return Outcome::Version;
    } catch (const CLI::ParseError &e) {
        throw CliUsageError{usageMessage(e, args)};
    }
    m_command = named();
    if (!m_command) throw CliUsageError{QStringLiteral("no command given")};
    return Outcome::Run;
}
