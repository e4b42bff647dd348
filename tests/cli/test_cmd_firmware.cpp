#include "firmware/cipher.h"
#include "support/https_server.h"
#include "support/testutil.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

class CliFirmwareTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        WriteFileBytes(dir.filePath(QStringLiteral("build.ini")), BuildIniFor(server, QStringLiteral("cli passphrase")));
        // Each file name the server holds, and 404 for every other one.
        server.setHandler([this](const QByteArray &request) {
            const auto it = files.find(RequestPath(request));
            return it == files.end() ? TestResponse{.status = 404} : TestResponse{.body = it->second};
        });
        server.start();
    }

    ProcessResult run(const QStringList &args)
    {
        const ProcessResult r = RunCli(args, {.folder = dir.path(), .timeoutMs = 60000});
        EXPECT_FALSE(r.timedOut);
        return r;
    }

    QTemporaryDir dir;
    HttpsTestServer server;
    std::map<QByteArray, QByteArray> files;
};

const QByteArray kConfig = "[list]\nMain FW=main.enc\nBeta FW=beta.enc\n"
                           "[xc2c64a]\nCPLD 1=cpld1.enc\n"
                           "[Main FW]\nDescription=Stable release\n"
                           "[Options]\nFlatCpu=1\ncpldon=0\nbitson=1\ni2con=0\nparmson=1\n";

TEST_F(CliFirmwareTest, ListShowsTheOemsConfiguration)
{
    WriteFileBytes(dir.filePath(QStringLiteral("lunivo.ini")), "[OEM]\nID=Acme\n");
    files["/fwdepot/Acme.ini"] = kConfig;
    const ProcessResult r = run({QStringLiteral("list")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(server.requestPaths(), QStringList{QStringLiteral("/fwdepot/Acme.ini")});
    for (const char *line : {"Configuration: Acme.ini", "  Main FW = main.enc", "  Beta FW = beta.enc",
                             "  CPLD 1 = cpld1.enc", "CPU description: Stable release", "Save As button: shown",
                             "Flash CPLD button and CPLD list: hidden", "I2C Actions Setup page: shown",
                             "Advanced page: hidden", "Configuration bits page: shown"})
        EXPECT_TRUE(r.out.contains(QString::fromLatin1(line))) << line << "\n" << r.out.toStdString();
    EXPECT_LT(r.out.indexOf(QStringLiteral("Main FW")), r.out.indexOf(QStringLiteral("Beta FW")));
}

TEST_F(CliFirmwareTest, ListFallsBackToTheDefaultConfiguration)
{
    struct Case {
        const char *lunivo; // null: no file
        QStringList expected;
    };
    const Case cases[] = {
        {"[OEM]\nID=Missing\n", {QStringLiteral("/fwdepot/Missing.ini"), QStringLiteral("/fwdepot/config_oem.ini")}},
        {"[OEM]\nID=\n", {QStringLiteral("/fwdepot/config_oem.ini")}},
        {nullptr, {QStringLiteral("/fwdepot/config_oem.ini")}},
    };
    files["/fwdepot/config_oem.ini"] = kConfig;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lunivo ? c.lunivo : "(no file)");
        QFile::remove(dir.filePath(QStringLiteral("lunivo.ini")));
        if (c.lunivo) WriteFileBytes(dir.filePath(QStringLiteral("lunivo.ini")), c.lunivo);
        const int before = server.requestCount();
        const ProcessResult r = run({QStringLiteral("list")});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_TRUE(r.out.contains(QStringLiteral("Configuration: config_oem.ini")));
        EXPECT_EQ(server.requestPaths().mid(before), c.expected);
    }
}

TEST_F(CliFirmwareTest, ListFailsWhenNeitherConfigurationIsAvailable)
{
    const ProcessResult r = run({QStringLiteral("list")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(QStringLiteral("Remote config not available, try later!"))) << r.err.toStdString();
    // The default is asked for a second time even when it was the first name.
    EXPECT_EQ(server.requestPaths(),
              (QStringList{QStringLiteral("/fwdepot/config_oem.ini"), QStringLiteral("/fwdepot/config_oem.ini")}));
}

TEST_F(CliFirmwareTest, EncryptAndDecryptRoundTrip)
{
    QByteArray plain(20000, '\0');
    for (int k = 0; k < plain.size(); ++k) plain[k] = char(k * 7 + k / 300);
    const QString fw = dir.filePath(QStringLiteral("fw.bin"));
    WriteFileBytes(fw, plain);

    ASSERT_EQ(run({QStringLiteral("encrypt"), fw}).exitCode, 0);
    const QByteArray withBuildKey = ReadFileBytes(fw + QStringLiteral(".enc"));
    const ProcessResult dec = run({QStringLiteral("decrypt"), fw + QStringLiteral(".enc"), dir.filePath(QStringLiteral("out.bin"))});
    ASSERT_EQ(dec.exitCode, 0) << dec.err.toStdString();
    EXPECT_EQ(ReadFileBytes(dir.filePath(QStringLiteral("out.bin"))), plain);

    ASSERT_EQ(run({QStringLiteral("encrypt"), fw, QStringLiteral("--key"), QStringLiteral("other key")}).exitCode, 0);
    const QByteArray withOtherKey = ReadFileBytes(fw + QStringLiteral(".enc"));
    QByteArray expected = plain;
    FirmwareCipher c;
    c.initFromPassphrase(QStringLiteral("other key"));
    c.process(expected);
    EXPECT_EQ(withOtherKey, expected);
    EXPECT_NE(withOtherKey, withBuildKey);

    const ProcessResult missing = run({QStringLiteral("encrypt"), dir.filePath(QStringLiteral("none.bin"))});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(missing.err.contains(QStringLiteral("File IO error")));
}

// A FIFO would wait for a writer forever, a device would never end.
TEST_F(CliFirmwareTest, EncryptAndDecryptRefuseWhatIsNoRegularFile)
{
    const QString fifo = dir.filePath(QStringLiteral("pipe"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const struct {
        QStringList args;
        const char *message;
    } table[] = {
        {{QStringLiteral("decrypt"), fifo, dir.filePath(QStringLiteral("out.bin"))}, "Cannot read "},
        {{QStringLiteral("decrypt"), QStringLiteral("/dev/zero"), dir.filePath(QStringLiteral("out.bin"))},
         "Cannot read "},
        {{QStringLiteral("encrypt"), fifo}, "File IO error"},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.args.join(u' ').toStdString());
        QElapsedTimer clock;
        clock.start();
        const ProcessResult r = run(row.args);
        EXPECT_LT(clock.elapsed(), 10000);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.contains(QString::fromLatin1(row.message))) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QStringLiteral("not a regular file"))) << r.err.toStdString();
    }
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("out.bin"))));
    EXPECT_FALSE(QFile::exists(fifo + QStringLiteral(".enc")));
}

TEST_F(CliFirmwareTest, ListNamesAMissingCaFileBesideTheSpecifiedLine)
{
    WriteFileBytes(dir.filePath(QStringLiteral("build.ini")),
                   "[Build]\nFirmwareHost=" + server.hostPort().toUtf8() + "\nCaFile=missing-ca.pem\n");
    files["/fwdepot/config_oem.ini"] = kConfig;
    const ProcessResult r = run({QStringLiteral("list")});
    EXPECT_EQ(r.exitCode, 1);
    const QStringList lines = r.err.trimmed().split(u'\n');
    ASSERT_GE(lines.size(), 2) << r.err.toStdString();
    EXPECT_EQ(lines.at(0), QStringLiteral("calder-cli: Remote config not available, try later!"));
    EXPECT_TRUE(r.err.contains(dir.filePath(QStringLiteral("missing-ca.pem")))) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("No such file or directory"))) << r.err.toStdString();
    // Nothing was tried that could not have worked.
    EXPECT_EQ(server.connectionCount(), 0);
}

TEST_F(CliFirmwareTest, ListRefusesAnEmptyOrOversizedConfiguration)
{
    const struct {
        const char *name;
        TestResponse response;
        const char *cause;
    } cases[] = {
        {"empty", TestResponse{.body = ""}, "The configuration config_oem.ini cannot be fetched: the server sent an empty file."},
        {"2 GB of zeros", TestResponse{.zeroBodySize = 2'000'000'000},
         "The configuration config_oem.ini cannot be fetched: the file is larger than 1048576 bytes."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.setHandler([&](const QByteArray &) { return c.response; });
        QElapsedTimer t;
        t.start();
        const ProcessResult r = run({QStringLiteral("list")});
        EXPECT_LT(t.elapsed(), 10000);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.startsWith(QStringLiteral("calder-cli: Remote config not available, try later!\n")))
            << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QString::fromLatin1(c.cause))) << r.err.toStdString();
        EXPECT_FALSE(r.out.contains(QStringLiteral("CPU firmware:")));
    }
}

} // namespace
