// The programming options as the command line reads them, without running anything.
#include "cli/commandline.h"
#include "cli/programming.h"

#include <gtest/gtest.h>

namespace {

// The smallest command that carries the programming options: declare() binds them to the options
// member and run() does nothing, so a test parses a whole command line and then reads the parsed
// values from the object.
class WatchCommand : public CliCommand {
public:
    WatchCommand() : CliCommand(QStringLiteral("flash-image"), QStringLiteral("FILE"), QStringLiteral("s")) {}
    void declare(CLI::App &app) override { AddProgrammingOptions(app, options); }
    int run(CliContext &) override { return 0; }
    ProgrammingOptions options;
};

// A count is a number of modules, in decimal whatever its leading zeros.
TEST(CommandLineCount, TheCountIsReadInDecimal)
{
    // Detecting the base from the prefix would read 010 as octal 8 and choke on 08, so these rows
    // tell plain decimal reading from that.
    const struct {
        const char *text;
        int count;
    } table[] = {{"010", 10}, {"08", 8}, {"7", 7}, {"0012", 12}};
    for (const auto &row : table) {
        SCOPED_TRACE(row.text);
        CliCommands commands = MakeCommands<WatchCommand>();
        CommandLine line(commands);
        ASSERT_EQ(line.parse({QStringLiteral("flash-image"), QStringLiteral("--watch"), QStringLiteral("--count"),
                              QString::fromLatin1(row.text)}),
                  CommandLine::Outcome::Run);
        // The cast holds because WatchCommand is the sole command registered in commands.
        EXPECT_EQ(static_cast<WatchCommand &>(line.command()).options.count, row.count);
    }
}

TEST(CommandLineCount, ACountThatIsNoDecimalNumberAboveZeroIsRefused)
{
    // As a floating-point number 1e3 would be 1000, and 0x10 would be 16 in hexadecimal; both must
    // be refused, not converted.
    for (const char *text : {"0x10", "0", "-3", "six", "1e3"}) {
        SCOPED_TRACE(text);
        CliCommands commands = MakeCommands<WatchCommand>();
        CommandLine line(commands);
        try {
            line.parse({QStringLiteral("flash-image"), QStringLiteral("--watch"), QStringLiteral("--count"),
                        QString::fromLatin1(text)});
            // Reached just when parse() did not throw; the message then shows the value it took.
            ADD_FAILURE() << "taken as " << static_cast<WatchCommand &>(line.command()).options.count;
        } catch (const CliUsageError &e) {
            EXPECT_EQ(e.message, QStringLiteral("--count wants a number of modules above 0"));
        }
    }
}

} // namespace
