// Reading a local image file: regular files only, never more than one byte
// past the flash.
#include "core/errors.h"
#include "jobs/localimage.h"
#include "monitor/flashprogram.h"
#include "sim/monitorsim.h"
#include "support/testutil.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

QString readError(const QString &path)
{
    try {
        ReadImageFile(path);
        return QString();
    } catch (const CalderError &e) {
        return e.message();
    }
}

TEST(ReadImageFile, RefusesWhatIsNoRegularFileAtOnce)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("pipe"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    for (const QString &path : {fifo, QStringLiteral("/dev/zero"), dir.path()}) {
        QElapsedTimer t;
        t.start();
        const QString message = readError(path);
        EXPECT_LT(t.elapsed(), 1000) << path.toStdString();
        EXPECT_EQ(message, QStringLiteral("Cannot open file \"%1\". It is not a regular file.").arg(path));
    }
    EXPECT_TRUE(readError(dir.filePath(QStringLiteral("none.bin"))).contains(QStringLiteral("No such file")));
}

TEST(ReadImageFile, AcceptsUpToTheFlashAndRefusesOneByteMore)
{
    QTemporaryDir dir;
    const QString fits = dir.filePath(QStringLiteral("fits.bin"));
    const QByteArray image(FLASH_BANK0_SIZE, '\x5a');
    WriteFileBytes(fits, image);
    EXPECT_EQ(ReadImageFile(fits), image);

    // A huge sparse file: only the limit and one byte are read before refusing.
    const QString huge = dir.filePath(QStringLiteral("huge.bin"));
    QFile f(huge);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_TRUE(f.resize(qint64(8) * 1024 * 1024 * 1024));
    f.close();
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(readError(huge),
              QStringLiteral("The file \"%1\" is larger than the flash (131072 bytes).").arg(huge));
    EXPECT_LT(t.elapsed(), 1000);

    const QString over = dir.filePath(QStringLiteral("over.bin"));
    WriteFileBytes(over, QByteArray(FLASH_BANK0_SIZE + 1, 'x'));
    EXPECT_FALSE(readError(over).isEmpty());
}

// A mistyped path is named as such before any module is looked for.
TEST(CliFlashImage, AMissingFileIsNamedBeforeTheModuleIsLookedFor)
{
    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("fw-typo.bin"));
    for (const QStringList &where : {QStringList{}, QStringList{QStringLiteral("--all")}}) {
        const ProcessResult r = RunProcess(QStringLiteral(CALDER_CLI_EXE),
                                           QStringList{QStringLiteral("--folder"), dir.path(),
                                                       QStringLiteral("flash-image"), missing}
                                               + where);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.contains(missing)) << r.err.toStdString();
        EXPECT_FALSE(r.err.contains(QStringLiteral("Please Erase the Device"))) << r.err.toStdString();
        EXPECT_FALSE(r.out.contains(QStringLiteral("Looking for device"))) << r.out.toStdString();
    }
}

TEST(CliFlashImage, AFifoReturnsAtOnceWithAMessage)
{
    BootMonitorSim sim;
    ASSERT_TRUE(sim.start());
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("pipe"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    QProcess cli;
    QElapsedTimer t;
    t.start();
    cli.start(QStringLiteral(CALDER_CLI_EXE), {QStringLiteral("--folder"), dir.path(), QStringLiteral("flash-image"),
                                               fifo, QStringLiteral("--port"), sim.slavePath()});
    cli.closeWriteChannel();
    ASSERT_TRUE(cli.waitForFinished(10000)) << "flash-image hangs on a FIFO";
    EXPECT_LT(t.elapsed(), 5000);
    EXPECT_NE(cli.exitCode(), 0);
    const QString err = QString::fromUtf8(cli.readAllStandardError());
    EXPECT_TRUE(err.contains(QStringLiteral("It is not a regular file."))) << err.toStdString();
    EXPECT_FALSE(QString::fromUtf8(cli.readAllStandardOutput()).contains(QStringLiteral("Start flash programming")));
}

} // namespace
