// The command-line tool's frame: help, usage errors and exit codes.
#include "support/testutil.h"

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
