// calder-sim's --hang-after: a module whose boot monitor stops answering
// partway through the pages, its port still there. calder-cli, in each mode,
// fails within the bound, and its last log line says what to do next.

#include "support/testutil.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(CliHungMonitor, EachModeFailsInTimeAndSaysWhatToDoNext)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("fw.bin"));
    WriteFileBytes(file, RandomImage(12 * 256 + 3, 72));
    const QString bootOut = dir.filePath(QStringLiteral("boot.txt"));
    const QString pathOut = dir.filePath(QStringLiteral("path.txt"));
    for (const QStringList &mode : {QStringList{}, QStringList{QStringLiteral("--verify")},
                                    QStringList{QStringLiteral("--fast")}}) {
        SCOPED_TRACE(mode.join(u' ').toStdString());
        QElapsedTimer took;
        took.start();
        // Past the identification, inside the pages.
        const ProcessResult r = RunCli(
            QStringList{QStringLiteral("flash-image"), file} + mode,
            {.folder = dir.path(),
             .timeoutMs = 60000,
             .launcher = {SimProgram(), QStringLiteral("--hang-after"), QStringLiteral("3000"),
                          QStringLiteral("--boot-out"), bootOut, QStringLiteral("--path-out"), pathOut,
                          QStringLiteral("--umockdev"), QStringLiteral("--")}});
        ASSERT_FALSE(r.timedOut);
        EXPECT_LT(took.elapsed(), 30000);
        EXPECT_EQ(r.exitCode, 1) << r.out.toStdString() << r.err.toStdString();
        const QString port = QString::fromLocal8Bit(ReadFileBytes(pathOut)).trimmed();
        ASSERT_TRUE(port.startsWith(QStringLiteral("/dev/"))) << port.toStdString();
        const QStringList lines = StampedTexts(r.out);
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines.last(), QStringLiteral("The boot monitor on %1 stopped answering, so the module did not get its "
                                               "boot bit: unplug it, plug it in again and program it again.")
                                    .arg(port))
            << r.out.toStdString();
        EXPECT_FALSE(lines.contains(QStringLiteral("Done")));
        // The cause stays what standard error and the record say.
        const qsizetype at = r.err.indexOf(QStringLiteral("calder-cli: "));
        ASSERT_GE(at, 0) << r.err.toStdString();
        const QString cause = r.err.mid(at + 12).section(u'\n', 0, 0);
        EXPECT_TRUE(cause.startsWith(QStringLiteral("No answer from the boot monitor on ") + port)) << r.err.toStdString();
        EXPECT_EQ(lines.value(lines.size() - 2), cause) << r.out.toStdString();
        EXPECT_EQ(ReadFileBytes(bootOut), QByteArray("GPNVM 0x0\nRESET 0\n"));
    }
}

} // namespace
