// Every file writer on a nearly full file system: the failure is reported
// with its cause and the older file stays exactly as it was.
#include "core/errors.h"
#include "core/inifile.h"
#include "firmware/cipher.h"
#include "jobs/oemid.h"
#include "monitor/flashprogram.h"
#include "support/testutil.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <sys/mount.h>

namespace {

struct Outcome {
    bool failed = false;
    QString message;
};

struct Writer {
    const char *name;
    const char *output; // file name on the small file system
    // Runs the writer; inside is the small file system, outside a normal folder.
    std::function<Outcome(const QString &inside, const QString &outside)> run;
    friend void PrintTo(const Writer &w, std::ostream *os) { *os << w.name; }
};

const QByteArray kPayload(8192 + 100, 'p');

Outcome caught(const std::function<void()> &f)
{
    try {
        f();
        return {};
    } catch (const CalderError &e) {
        return {true, e.message()};
    }
}

const Writer kWriters[] = {
    {"Decrypt", "plain.bin",
     [](const QString &inside, const QString &outside) {
         WriteFileBytes(outside + QStringLiteral("/in.enc"), kPayload);
         const ProcessResult r = RunCli({QStringLiteral("decrypt"), outside + QStringLiteral("/in.enc"),
                                         inside + QStringLiteral("/plain.bin")},
                                        {.folder = outside, .timeoutMs = 30000});
         EXPECT_FALSE(r.timedOut);
         return Outcome{r.exitCode != 0, r.err};
     }},
    {"Encrypt", "fw.bin.enc",
     [](const QString &inside, const QString &) {
         return caught([&] { EncryptFile(inside + QStringLiteral("/fw.bin"), QStringLiteral("key")); });
     }},
    {"SaveFlash", "image.bin",
     [](const QString &inside, const QString &) {
         return caught([&] { SaveFlash(inside + QStringLiteral("/image.bin"), kPayload); });
     }},
    // Leaving the device identity field: nothing thrown, the cause in the line it gives for the log.
    {"DeviceIdentity", "lunivo.ini",
     [](const QString &inside, const QString &) {
         const QString line = StoreIdentity(inside + u'/', QString(8192, u'o'), QStringLiteral("vid_16d0&pid_0e3c"));
         return Outcome{!line.isEmpty(), line};
     }},
    {"SettingsFile", "lunivo.ini",
     [](const QString &inside, const QString &) {
         return caught([&] {
             IniFile ini = IniFile::load(inside + QStringLiteral("/lunivo.ini"));
             ini.writeString(QStringLiteral("Notes"), QStringLiteral("Long"), QString(8192, u'n'));
             ini.save(inside + QStringLiteral("/lunivo.ini"));
         });
     }},
};

class FullDisk : public ::testing::TestWithParam<std::tuple<Writer, int>> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(base.isValid());
        mountPoint = base.filePath(QStringLiteral("small"));
        ASSERT_TRUE(QDir().mkpath(mountPoint));
        if (::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755")
            != 0)
            GTEST_SKIP() << "cannot mount a 64 KiB tmpfs here (" << std::strerror(errno)
                         << "); a full file system is tested only where mounting is permitted, e.g. as root";
        mounted = true;
    }
    void TearDown() override
    {
        if (mounted) ::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH);
    }

    // Fills the file system up to `left` bytes of free space.
    void fillLeaving(qint64 left)
    {
        QFile filler(mountPoint + QStringLiteral("/filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray page(4096, 'f');
        while (filler.write(page) == page.size()) {
        }
        filler.close();
        // Give back whole pages until `left` bytes are free.
        const qint64 size = QFileInfo(filler.fileName()).size();
        ASSERT_TRUE(filler.resize(std::max<qint64>(0, size - left)));
    }

    QTemporaryDir base;
    QString mountPoint;
    bool mounted = false;
};

TEST_P(FullDisk, FailureIsReportedWithItsCauseAndTheOldFileStays)
{
    const auto &[writer, left] = GetParam();
    QTemporaryDir outside;
    const QString target = mountPoint + u'/' + QString::fromLatin1(writer.output);
    const QByteArray older = "[OEM]\nID=the older file\n";
    WriteFileBytes(target, older);
    WriteFileBytes(mountPoint + QStringLiteral("/fw.bin"), kPayload);
    fillLeaving(left);

    const Outcome out = writer.run(mountPoint, outside.path());

    EXPECT_TRUE(out.failed) << writer.name << " reported success on a full disk";
    EXPECT_TRUE(out.message.contains(QStringLiteral("No space left on device"))) << out.message.toStdString();
    EXPECT_FALSE(out.message.contains(QStringLiteral("Unknown error"))) << out.message.toStdString();
    EXPECT_EQ(ReadFileBytes(target), older);
    // No temporary file is left behind to fill the disk further.
    const QStringList left_over = QDir(mountPoint).entryList(QDir::Files);
    EXPECT_EQ(left_over.size(), 3) << left_over.join(u' ').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Writers, FullDisk, ::testing::Combine(::testing::ValuesIn(kWriters), ::testing::Values(0, 4096)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                 std::to_string(std::get<1>(info.param)) + "BytesFree";
                         });

} // namespace
