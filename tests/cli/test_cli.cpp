// The command-line tool's frame: help, usage errors and exit codes.
#include "support/testutil.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(Cli, HelpListsTheCommandsAndSucceeds)
{
    const ProcessResult r = RunCli({QStringLiteral("--help")});
    EXPECT_EQ(r.exitCode, 0);
    for (const char *command : {"list", "encrypt", "decrypt", "flash-image"})
        EXPECT_TRUE(r.out.contains(QString::fromLatin1(command))) << command;
    EXPECT_TRUE(r.err.isEmpty());
}

TEST(Cli, UsageErrorsExitWithTwoAndSayWhatWasWrong)
{
    QTemporaryDir dir;
    const struct {
        QStringList args;
        const char *message;
    } table[] = {
        {{}, "Usage:"},
        {{QStringLiteral("frobnicate")}, "unknown command \"frobnicate\""},
        {{QStringLiteral("--folder"), dir.path(), QStringLiteral("frobnicate")}, "unknown command"},
        {{QStringLiteral("--folder")}, "option --folder needs a value"},
        {{QStringLiteral("--folder"), dir.path()}, "no command given"},
        {{QStringLiteral("decrypt"), QStringLiteral("only-one")}, "expected:"},
        {{QStringLiteral("encrypt"), QStringLiteral("f"), QStringLiteral("--bogus")}, "unknown option --bogus"},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.args.join(u' ').toStdString());
        const ProcessResult r = RunCli(row.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.err.contains(QString::fromLatin1(row.message))) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    }
}

// Each fault is named first, then the usage of the command it was found in
// (of the whole tool when no command was named), and nothing is run.
TEST(Cli, UsageErrorsNameTheFaultThenTheUsage)
{
    QTemporaryDir dir;
    const QString program = QStringLiteral("Usage: calder-cli [--folder DIR] COMMAND [ARGS]\n");
    auto usageOf = [](const char *command) { return QStringLiteral("Usage: calder-cli %1").arg(QLatin1String(command)); };
    const QString flashImage = usageOf("flash-image")
                               + QStringLiteral(" FILE [--port PORT | --all | --watch [--count N]] [--verify] [--fast] "
                                                "[--report FILE]\n");
    const struct {
        QStringList args;
        const char *message;
        QString usage; // how the usage after the message starts
    } table[] = {
        {{QStringLiteral("flash-image")},
         "expected: flash-image FILE [--port PORT | --all | --watch [--count N]] [--verify] [--fast] [--report FILE]",
         flashImage},
        {{QStringLiteral("flash-image"), QStringLiteral("f"), QStringLiteral("--port")}, "option --port needs a value",
         flashImage},
        {{QStringLiteral("flash-image"), QStringLiteral("f"), QStringLiteral("--report=")}, "option --report needs a value",
         flashImage},
        {{QStringLiteral("flash-image"), QStringLiteral("f"), QStringLiteral("--watch"), QStringLiteral("--count"),
          QStringLiteral("six")},
         "--count wants a number of modules above 0", flashImage},
        {{QStringLiteral("flash-image"), QStringLiteral("f"), QStringLiteral("--watch"), QStringLiteral("--all")},
         "--watch takes each boot monitor as it appears; it cannot be given with --port or --all", flashImage},
        {{QStringLiteral("flash-image"), QStringLiteral("f"), QStringLiteral("--count"), QStringLiteral("2")},
         "--count is given with --watch", flashImage},
        {{QStringLiteral("flash-cpld"), QStringLiteral("--cpu"), QStringLiteral("x")}, "unknown option --cpu",
         usageOf("flash-cpld [--cpld NAME] ")},
        {{QStringLiteral("flash-cpu"), QStringLiteral("--all"), QStringLiteral("--port"), QStringLiteral("p")},
         "--all programs every attached boot monitor; it cannot be given with --port", usageOf("flash-cpu [--cpu NAME] ")},
        {{QStringLiteral("save-image"), QStringLiteral("f"), QStringLiteral("--cpu")}, "option --cpu needs a value",
         usageOf("save-image FILE [--cpu NAME] [--cpld NAME]\n")},
        {{QStringLiteral("info"), QStringLiteral("--all"), QStringLiteral("--port"), QStringLiteral("p")},
         "--all names every attached boot monitor; it cannot be given with --port", usageOf("info [--port PORT | --all]\n")},
        {{QStringLiteral("encrypt"), QStringLiteral("f"), QStringLiteral("--key"), QStringLiteral("a"), QStringLiteral("--key"),
          QStringLiteral("b")},
         "option --key is given more than once", usageOf("encrypt FILE [--key TEXT]\n")},
        {{QStringLiteral("encrypt"), QStringLiteral("--bogus")}, "unknown option --bogus", usageOf("encrypt FILE")},
        // A second command's name is an argument too many, not a command.
        {{QStringLiteral("decrypt"), QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("list")},
         "expected: decrypt FILE OUT", usageOf("decrypt FILE OUT\n")},
        {{QStringLiteral("list"), QStringLiteral("extra")}, "expected: list", usageOf("list\n")},
        // On Windows as well: "/x" is an argument (a path), not an option.
        {{QStringLiteral("list"), QStringLiteral("/x")}, "expected: list", usageOf("list\n")},
        {{QStringLiteral("erase"), QStringLiteral("-x")}, "unknown option -x", usageOf("erase\n")},
        {{QStringLiteral("device-image")}, "expected: device-image OUT", usageOf("device-image OUT\n")},
        {{QStringLiteral("test"), QStringLiteral("OnNothing")},
         "unknown event \"OnNothing\"; events: OnReset On384Set On352Set On192Set On176Set On96Set On88Set On48Set "
         "On44Set OnDSD64 OnDSD128 OnDSD256 OnDSD512 OnMute OnUnMute OnVolume",
         usageOf("test EVENT\n")},
        {{QStringLiteral("report"), QStringLiteral("r"), QStringLiteral("--csv")}, "option --csv needs a value",
         usageOf("report FILE [--csv OUT] | --database [CONNINFO] [--csv OUT] [--html OUT]\n")},
        // The tool's own options, before or after the command.
        {{QStringLiteral("report"), QStringLiteral("r"), QStringLiteral("--folder")}, "option --folder needs a value",
         usageOf("report FILE")},
        {{QStringLiteral("--bogus"), QStringLiteral("list")}, "unknown option --bogus", usageOf("list\n")},
        {{QStringLiteral("list"), QStringLiteral("--folder=")}, "option --folder needs a value", usageOf("list\n")},
        {{QStringLiteral("--quiet")}, "no command given", program},
        {{QStringLiteral("--folder"), dir.path(), QStringLiteral("Report")}, "unknown command \"Report\"", program},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.args.join(u' ').toStdString());
        const ProcessResult r = RunCli(row.args);
        EXPECT_EQ(r.exitCode, 2);
        const QString head = QStringLiteral("calder-cli: %1\n\n").arg(QLatin1String(row.message));
        EXPECT_TRUE(r.err.startsWith(head + row.usage)) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    }
}

// The commands as the overview lists them.
QStringList CommandNames()
{
    const ProcessResult r = RunCli({QStringLiteral("--help")});
    QStringList names;
    static const QRegularExpression line(QStringLiteral("^  ([a-z][a-z-]*)( |$)"), QRegularExpression::MultilineOption);
    for (auto it = line.globalMatch(r.out); it.hasNext();) names << it.next().captured(1);
    return names;
}

// Each command's --help is its usage line, its summary and a line for every
// option its usage line names, and it runs nothing: a required argument may be missing.
TEST(Cli, EachCommandHasItsOwnHelp)
{
    const QStringList names = CommandNames();
    for (const char *known : {"list", "flash-image", "flash-cpu", "info", "test", "report"})
        EXPECT_TRUE(names.contains(QLatin1String(known))) << known << " in " << names.join(u' ').toStdString();
    static const QRegularExpression option(QStringLiteral("--[a-z-]+"));
    for (const QString &name : names) {
        for (const char *flag : {"--help", "-h"}) {
            SCOPED_TRACE((name + u' ' + QLatin1String(flag)).toStdString());
            const ProcessResult r = RunCli({name, QLatin1String(flag)});
            EXPECT_EQ(r.exitCode, 0);
            EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
            const QString usage = r.out.section(u'\n', 0, 0);
            EXPECT_TRUE(usage == QStringLiteral("Usage: calder-cli ") + name
                        || usage.startsWith(QStringLiteral("Usage: calder-cli %1 ").arg(name)))
                << usage.toStdString();
            for (auto it = option.globalMatch(usage); it.hasNext();) {
                const QString opt = it.next().captured();
                EXPECT_TRUE(r.out.contains(QRegularExpression(QStringLiteral("\n  %1( |\n)").arg(opt))))
                    << opt.toStdString() << " has no line in\n" << r.out.toStdString();
            }
            EXPECT_TRUE(r.out.contains(QStringLiteral("\n  -h,--help ")));
            EXPECT_TRUE(r.out.contains(QStringLiteral("--folder DIR and --quiet")));
        }
    }
}

// --folder and --quiet are the tool's: taken before the command, after it or
// after its arguments, and as --folder=DIR.
TEST(Cli, FolderAndQuietAreTakenAnywhereOnTheLine)
{
    QTemporaryDir dir;
    WriteFileBytes(dir.filePath(QStringLiteral("build.ini")), "[Build]\nFirmwarePassphrase=the folder's passphrase\n");
    const QByteArray plain(300, 'p');
    auto file = [&](const QString &name) {
        const QString path = dir.filePath(name);
        WriteFileBytes(path, plain);
        return path;
    };
    const QString reference = file(QStringLiteral("reference.bin"));
    ASSERT_EQ(RunCli({QStringLiteral("encrypt"), reference, QStringLiteral("--key"), QStringLiteral("the folder's passphrase")})
                  .exitCode,
              0);
    const QByteArray expected = ReadFileBytes(reference + QStringLiteral(".enc"));
    ASSERT_FALSE(expected.isEmpty());

    const QString folder = dir.path();
    const QString f[] = {file(QStringLiteral("a.bin")), file(QStringLiteral("b.bin")), file(QStringLiteral("c.bin")),
                         file(QStringLiteral("d.bin"))};
    const QStringList lines[] = {
        {QStringLiteral("--folder"), folder, QStringLiteral("encrypt"), f[0]},
        {QStringLiteral("encrypt"), QStringLiteral("--folder"), folder, f[1]},
        {QStringLiteral("encrypt"), f[2], QStringLiteral("--quiet"), QStringLiteral("--folder"), folder},
        {QStringLiteral("--quiet"), QStringLiteral("encrypt"), f[3], QStringLiteral("--folder=") + folder},
    };
    for (size_t i = 0; i < std::size(lines); ++i) {
        SCOPED_TRACE(lines[i].join(u' ').toStdString());
        const ProcessResult r = RunCli(lines[i]);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(ReadFileBytes(f[i] + QStringLiteral(".enc")), expected);
    }

    const QString port = dir.filePath(QStringLiteral("no-such-port"));
    const QString image = f[0];
    for (const QStringList &args :
         {QStringList{QStringLiteral("--quiet"), QStringLiteral("flash-image"), image, QStringLiteral("--port"), port},
          QStringList{QStringLiteral("flash-image"), QStringLiteral("--quiet"), image, QStringLiteral("--port"), port}}) {
        SCOPED_TRACE(args.join(u' ').toStdString());
        const ProcessResult r = RunCli(args, {.folder = folder});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
        EXPECT_TRUE(r.err.contains(QStringLiteral("Could not open device ") + port)) << r.err.toStdString();
    }
}

TEST(Cli, VersionPrintsTheVersion)
{
    for (const QStringList &args : {QStringList{QStringLiteral("--version")},
                                    QStringList{QStringLiteral("list"), QStringLiteral("--version")}}) {
        const ProcessResult r = RunCli(args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, QStringLiteral("calder-cli " CALDER_VERSION "\n"));
        EXPECT_TRUE(r.err.isEmpty());
    }
}

TEST(Cli, QuietKeepsOnlyTheErrors)
{
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("fw.bin"));
    WriteFileBytes(image, QByteArray(300, 'x'));
    const QString port = dir.filePath(QStringLiteral("no-such-port"));
    const QStringList args{QStringLiteral("--folder"), dir.path(), QStringLiteral("flash-image"), image,
                           QStringLiteral("--port"), port};

    const ProcessResult loud = RunCli(args);
    EXPECT_EQ(loud.exitCode, 1);
    EXPECT_TRUE(loud.out.contains(QStringLiteral("Looking for device..."))) << loud.out.toStdString();
    EXPECT_TRUE(loud.err.contains(QStringLiteral("Could not open device ") + port)) << loud.err.toStdString();

    const ProcessResult quiet = RunCli(QStringList(args) << QStringLiteral("--quiet"));
    EXPECT_EQ(quiet.exitCode, 1);
    EXPECT_TRUE(quiet.out.isEmpty()) << quiet.out.toStdString();
    EXPECT_EQ(quiet.err, loud.err);
}

} // namespace
