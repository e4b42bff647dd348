// calder-cli save-image, flash-cpu and flash-cpld against the TLS test server
// and the simulated boot monitor on a pseudo-terminal.
#include "sim/monitorserver.h"
#include "sim/usbtestbed.h"
#include "support/https_server.h"
#include "support/images.h"
#include "support/testbed.h"
#include "support/testutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace {

const QString kPassphrase = QStringLiteral("cli passphrase");
// The CPU images' reset entry, which the FPGA block's start address replaces.
constexpr quint32 kCpuReset = 0x80201;

const QByteArray kConfig = "[list]\nMain=main.enc\nOther=missing.enc\n"
                           "[xc2c64a]\nCPLD A=cpld.enc\n"
                           "[ice40]\nCPLD A=blk.bin\n"
                           "[Main]\nManufacturer=0x100\nDeviceName=0x140\nPID=0x180\nFeedBack1=0x1A0\n"
                           "[CPLD A]\nDescription=Replug the module now\n";

class CliUpdateTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    HttpsTestServer server;
    std::map<QByteArray, QByteArray> files;
    // Answers that are not a plain file, by path: checked first.
    std::map<QByteArray, TestResponse> answers;
    // When set, the configuration is served as in files once (the start-up)
    // and then so (the firmware map fetched anew).
    std::optional<TestResponse> laterMap;
    int mapRequests = 0;
    // Files the server sends one byte at a time, 200 ms apart.
    std::vector<QByteArray> slowFiles;
    QByteArray plain = PlainImage(0x300, 3, kCpuReset);
    QByteArray block;
    // The module on a pseudo-terminal, once startMonitor() started it.
    BootMonitorServer sim;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        WriteFileBytes(dir.filePath(QStringLiteral("build.ini")), BuildIniFor(server, kPassphrase));
        WriteFileBytes(dir.filePath(QStringLiteral("lunivo.ini")), "[OEM]\nID=acme\n");
        WriteFileBytes(dir.filePath(QStringLiteral("params.ini")),
                       "[Parameters]\nManufacturer=ACME\nDeviceName=Box\nPID=0x0e3b\n");
        server.setHandler([this](const QByteArray &request) {
            const QByteArray path = RequestPath(request);
            if (path == "/fwdepot/acme.ini" && laterMap && mapRequests++ > 0) return *laterMap;
            if (const auto answer = answers.find(path); answer != answers.end()) return answer->second;
            const auto it = files.find(path);
            if (it == files.end()) return TestResponse{.status = 404};
            if (std::find(slowFiles.begin(), slowFiles.end(), path) != slowFiles.end())
                return TestResponse{.body = it->second, .trickleInterval = std::chrono::milliseconds(200)};
            return TestResponse{.body = it->second};
        });
        server.start();
        block = QByteArray(0x200, char(0x5C));
        PutBytes(block, 0, Word32(0x20004000) + Word32(0x88101));
        files["/fwdepot/acme.ini"] = kConfig;
        files["/fwdepot/main.enc"] = EncipheredImage(plain, kPassphrase);
        files["/fwdepot/blk.bin"] = block;
    }

    void startMonitor()
    {
        QString error;
        ASSERT_TRUE(sim.start(&error)) << error.toStdString();
    }

    // Runs the CLI with @PORT standing for the simulated monitor's port and @OUT for out.bin.
    ProcessResult runOnSim(QStringList args)
    {
        args.replaceInStrings(QStringLiteral("@PORT"), sim.slavePath());
        args.replaceInStrings(QStringLiteral("@OUT"), path("out.bin"));
        return run(args);
    }

    ProcessResult run(const QStringList &args,
                      const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
    {
        const ProcessResult r = RunCli(args, {.folder = dir.path(), .env = env});
        EXPECT_FALSE(r.timedOut);
        return r;
    }
    QString path(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }

    QByteArray expectedImage() const
    {
        QByteArray image = plain;
        PutBytes(image, 0x100, QByteArray("\x0A\x03" "A\0C\0M\0E\0\0\0", 12));
        PutBytes(image, 0x140, QByteArray("\x08\x03" "B\0o\0x\0", 8));
        PutBytes(image, 0x180, QByteArray("\x3B\x0E", 2));
        PutBytes(image, 4, Word32(0x88101));
        QByteArray placed = block;
        PutBytes(placed, 4, Word32(0x80201));
        PutBytes(image, 0x8000, placed);
        return image;
    }
};

TEST_F(CliUpdateTest, SaveImageAndFlashCpuLeaveTheSameBytes)
{
    const ProcessResult saved = run({QStringLiteral("save-image"), path("out.bin")});
    ASSERT_EQ(saved.exitCode, 0) << saved.err.toStdString() << saved.out.toStdString();
    EXPECT_EQ(ReadFileBytes(path("out.bin")), expectedImage());
    EXPECT_EQ(StampedTexts(saved.out),
              (QStringList{QStringLiteral("Please Wait..."), QStringLiteral("Firmware map available"),
                           QStringLiteral("Manufacturer:ACME"), QStringLiteral("Device Name:Box"),
                           QStringLiteral("PID:0x0e3b"), QStringLiteral("Firmware received"),
                           QStringLiteral("blk.bin 80201-88101"), QStringLiteral("Firmware saved as ") + path("out.bin")}));

    ASSERT_NO_FATAL_FAILURE(startMonitor());
    const ProcessResult flashed = run({QStringLiteral("flash-cpu"), QStringLiteral("--port"), sim.slavePath()});
    ASSERT_EQ(flashed.exitCode, 0) << flashed.err.toStdString() << flashed.out.toStdString();
    const QByteArray image = ReadFileBytes(path("out.bin"));
    EXPECT_EQ(sim.flash().left(image.size()), image);
    EXPECT_TRUE(sim.resetReceived());
    const QStringList texts = StampedTexts(flashed.out);
    ASSERT_GE(texts.size(), 4);
    EXPECT_EQ(texts.mid(0, 3), (QStringList{QStringLiteral("Looking for device..."), QStringLiteral("Please Wait..."),
                                            QStringLiteral("Firmware map available")}));
    EXPECT_EQ(texts.mid(texts.size() - 2),
              (QStringList{QStringLiteral("Start flash programming"), QStringLiteral("Done")}));
}

TEST_F(CliUpdateTest, CtrlCStopsTheImageDownloadAndProgramsNothing)
{
    slowFiles = {"/fwdepot/main.enc"}; // a few minutes at this pace
    ASSERT_NO_FATAL_FAILURE(startMonitor());
    const ProcessResult r = RunCli({QStringLiteral("flash-cpu"), QStringLiteral("--port"), sim.slavePath()},
                                   {.folder = dir.path(), .interruptWhen = QStringLiteral("Firmware map available"),
                                    .interruptDelayMs = 300});
    EXPECT_EQ(r.exitCode, 130) << r.err.toStdString() << r.out.toStdString();
    EXPECT_GE(r.msAfterInterrupt, 0);
    EXPECT_LT(r.msAfterInterrupt, 3000);
    const QStringList texts = StampedTexts(r.out);
    ASSERT_FALSE(texts.isEmpty());
    EXPECT_EQ(texts.last(), QStringLiteral("Stopped: Ctrl-C was pressed."));
    EXPECT_FALSE(texts.contains(QStringLiteral("The firmware cannot be downloaded!")));
    EXPECT_EQ(r.err, QStringLiteral("calder-cli: Stopped: Ctrl-C was pressed.\n"));
    EXPECT_EQ(sim.flash().left(plain.size()), QByteArray(plain.size(), char(0xFF)));
    EXPECT_FALSE(sim.resetReceived());
}

TEST_F(CliUpdateTest, FlashCpldWithAnEmptyListProgramsXc3AndPrintsTheInstructionLast)
{
    files["/fwdepot/acme.ini"] = "[list]\nMain=main.enc\n";
    const QByteArray cpld = PlainImage(0x120, 7, kCpuReset);
    files["/fwdepot/xc3.html"] = EncipheredImage(cpld, kPassphrase);
    ASSERT_NO_FATAL_FAILURE(startMonitor());
    const ProcessResult r = run({QStringLiteral("flash-cpld"), QStringLiteral("--port"), sim.slavePath()});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString() << r.out.toStdString();
    EXPECT_EQ(sim.flash().left(cpld.size()), cpld);
    EXPECT_EQ(StampedTexts(r.out),
              (QStringList{QStringLiteral("Looking for device..."), QStringLiteral("Please Wait..."),
                           QStringLiteral("xc3.html CPLD Firmware received"),
                           // the chip identification, before the run's own lines
                           QStringLiteral("Chip ATSAM3U4E (CIDR 0x28100960), flash 256 KiB, bank 0 128 KiB in 256-byte "
                                          "pages, monitor v1.1 Calder boot monitor (simulated), unique ID "
                                          "3C5A2E7104B19F68D20B4E87A1F6530C"),
                           QStringLiteral("Start flash programming"), QStringLiteral("Done"),
                           QStringLiteral("When Done Unplug - Replug Wait 3 seconds - Unplug Replug and FLASH CPU")}));
    EXPECT_TRUE(r.out.contains(QString(46, u'-')));
}

TEST_F(CliUpdateTest, CpuAndCpldOptionsNameListEntries)
{
    files["/fwdepot/cpld.enc"] = EncipheredImage(PlainImage(0x100, 1, kCpuReset), kPassphrase);
    ASSERT_NO_FATAL_FAILURE(startMonitor());
    const ProcessResult r = run({QStringLiteral("flash-cpld"), QStringLiteral("--cpld"), QStringLiteral("CPLD A"),
                                 QStringLiteral("--port"), sim.slavePath()});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(StampedTexts(r.out).contains(QStringLiteral("cpld.enc CPLD Firmware received")));
    EXPECT_EQ(StampedTexts(r.out).last(), QStringLiteral("Replug the module now"));
}

struct FailureCase {
    const char *name;
    QStringList args;
    QByteArray params;       // empty: the fixture's
    const char *serveImage;  // "garbage": main.enc with the wrong key; "none": no main.enc; null: as set up
    const char *message;     // on standard error
    bool savedFile = false;  // save-image still writes the file (implausible image)
};

class CliFailureTest : public CliUpdateTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CliFailureTest, ExitsNonZeroWithTheMessage)
{
    const FailureCase &c = GetParam();
    if (!c.params.isEmpty()) WriteFileBytes(path("params.ini"), c.params);
    if (c.serveImage && QByteArray(c.serveImage) == "garbage")
        files["/fwdepot/main.enc"] = EncipheredImage(plain, QStringLiteral("another key"));
    if (c.serveImage && QByteArray(c.serveImage) == "none") files.erase("/fwdepot/main.enc");
    if (c.serveImage && QByteArray(c.serveImage) == "noconfig") files.clear();
    if (c.serveImage && QByteArray(c.serveImage) == "evenreset") {
        // The image's own reset entry is kept in the FPGA block once that is built in.
        QByteArray image = plain;
        PutBytes(image, 4, Word32(0x80200));
        files["/fwdepot/main.enc"] = EncipheredImage(image, kPassphrase);
    }
    if (c.serveImage && QByteArray(c.serveImage) == "cpldgarbage")
        files["/fwdepot/cpld.enc"] = EncipheredImage(PlainImage(0x100, 1, kCpuReset), QStringLiteral("another key"));

    ASSERT_NO_FATAL_FAILURE(startMonitor());
    const ProcessResult r = runOnSim(c.args);
    EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
    EXPECT_TRUE(r.err.contains(QString::fromUtf8(c.message))) << r.err.toStdString();
    EXPECT_EQ(QFile::exists(path("out.bin")), c.savedFile);
    // Nothing reached the module's flash.
    EXPECT_EQ(sim.flash().left(16), QByteArray(16, char(0xFF)));
}

const QStringList kFlash = {QStringLiteral("flash-cpu"), QStringLiteral("--port"), QStringLiteral("@PORT")};
const QStringList kSave = {QStringLiteral("save-image"), QStringLiteral("@OUT")};

INSTANTIATE_TEST_SUITE_P(
    Rows, CliFailureTest,
    ::testing::Values(
        FailureCase{"ImageMissing", kFlash, {}, "none", "The firmware cannot be downloaded!"},
        FailureCase{"ImageMissingSave", kSave, {}, "none", "The firmware cannot be downloaded!"},
        FailureCase{"InvalidHex", kFlash, "[Parameters]\nDeviceName=Box\nPID=0e3b\n", nullptr,
                    "Please insert a valid Hex Value"},
        FailureCase{"InvalidHexSave", kSave, "[Parameters]\nDeviceName=Box\nPID=0e3b\n", nullptr,
                    "Please insert a valid Hex Value"},
        FailureCase{"FeedbackZero", kSave, "[Parameters]\nDeviceName=Box\nFeedBack1=0\n", nullptr, "\"Feedback\""},
        FailureCase{"ImplausibleImage", kFlash, {}, "garbage", "not a firmware for this module"},
        FailureCase{"ImplausibleCpuStartInTheFpgaBlock", kFlash, {}, "evenreset", "CPU start address 0x00080200"},
        FailureCase{"ImplausibleCpldImage",
                    {QStringLiteral("flash-cpld"), QStringLiteral("--cpld"), QStringLiteral("CPLD A"),
                     QStringLiteral("--port"), QStringLiteral("@PORT")},
                    {}, "cpldgarbage", "not a firmware for this module"},
        FailureCase{"UnknownCpuEntry",
                    {QStringLiteral("save-image"), QStringLiteral("@OUT"), QStringLiteral("--cpu"),
                     QStringLiteral("Nope")},
                    {}, nullptr, "No CPU firmware entry \"Nope\""},
        FailureCase{"OtherEntryMissing",
                    {QStringLiteral("flash-cpu"), QStringLiteral("--cpu"), QStringLiteral("Other"),
                     QStringLiteral("--port"), QStringLiteral("@PORT")},
                    {}, nullptr, "The firmware cannot be downloaded!"},
        FailureCase{"CpldMissing",
                    {QStringLiteral("flash-cpld"), QStringLiteral("--port"), QStringLiteral("@PORT")}, {}, nullptr,
                    "The CPLD firmware cannot be downloaded!"},
        FailureCase{"NoConfiguration", kFlash, {}, "noconfig", "Remote config not available, try later!"}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

// What the update says when a part of it is missing or unusable: which
// failures stop it, which it goes on from, and that causes read as sentences
// and the passphrase never shows.
struct SayCase {
    const char *name;
    QStringList args;
    const char *laterMap = nullptr;   // "404" or "empty": the firmware map fetched anew
    int blockSize = 0;                // FPGA block: 0 as set up, -1 absent, else this many bytes
    int blockStatus = 0;              // FPGA block: the server answers this status instead
    bool blockCutShort = false;       // FPGA block: its transfer ends before its announced length
    const char *absent = nullptr;     // a file the server does not have
    const char *buildLine = nullptr;  // appended to build.ini (as line 5)
    int exitCode = 0;
    QStringList lines;                // consecutive log texts that must appear
    const char *error = nullptr;      // on standard error
    const char *never = nullptr;      // neither on standard output nor on standard error
};

class CliSaysTest : public CliUpdateTest, public ::testing::WithParamInterface<SayCase> {};

TEST_P(CliSaysTest, RefusesOrGoesOnAndSaysWhy)
{
    const SayCase &c = GetParam();
    if (c.laterMap)
        laterMap = QByteArray(c.laterMap) == "404" ? TestResponse{.status = 404} : TestResponse{.body = QByteArray()};
    files["/fwdepot/index.html"] = EncipheredImage(plain, kPassphrase);
    if (c.blockSize < 0) files.erase("/fwdepot/blk.bin");
    if (c.blockSize > 0) files["/fwdepot/blk.bin"] = block.leftJustified(c.blockSize, char(0x5C), true);
    if (c.blockStatus) answers["/fwdepot/blk.bin"] = TestResponse{.status = c.blockStatus};
    if (c.blockCutShort)
        answers["/fwdepot/blk.bin"] = TestResponse{.body = block.left(0x80), .announcedLength = block.size()};
    if (c.absent) files.erase(QByteArray(c.absent));
    if (c.buildLine) {
        QFile f(path("build.ini"));
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(QByteArray(c.buildLine) + "\n");
    }

    ASSERT_NO_FATAL_FAILURE(startMonitor());
    const ProcessResult r = runOnSim(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString() << r.out.toStdString();
    const QStringList texts = StampedTexts(r.out);
    if (!c.lines.isEmpty()) {
        const qsizetype at = texts.indexOf(c.lines.first());
        ASSERT_GE(at, 0) << texts.join(u'\n').toStdString();
        EXPECT_EQ(texts.mid(at, c.lines.size()), c.lines);
    }
    if (c.error) {
        EXPECT_TRUE(r.err.contains(QString::fromUtf8(c.error))) << r.err.toStdString();
    }
    if (c.never) {
        EXPECT_FALSE(r.out.contains(QString::fromUtf8(c.never))) << r.out.toStdString();
        EXPECT_FALSE(r.err.contains(QString::fromUtf8(c.never))) << r.err.toStdString();
    }
    if (c.exitCode != 0) {
        // A refusal leaves nothing behind.
        EXPECT_FALSE(QFile::exists(path("out.bin")));
        EXPECT_EQ(sim.flash().left(16), QByteArray(16, char(0xFF)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CliSaysTest,
    ::testing::Values(
        SayCase{.name = "MapUnavailable",
                .args = kSave,
                .laterMap = "404",
                .lines = {QStringLiteral("Please Wait..."),
                          QStringLiteral("The firmware map is not available (the server answered 404); the file "
                                         "\"index.html\" is used instead, without personalization."),
                          QStringLiteral("Firmware received")},
                .never = "Manufacturer:"},
        SayCase{.name = "MapEmpty",
                .args = kFlash,
                .laterMap = "empty",
                .lines = {QStringLiteral("The firmware map is not available (the server sent an empty file); the "
                                         "file \"index.html\" is used instead, without personalization.")}},
        SayCase{.name = "BlockMissingGoesOn",
                .args = kSave,
                .blockSize = -1,
                .lines = {QStringLiteral("Firmware received"), QStringLiteral("no Lattice."),
                          QStringLiteral("The server answered 404.")}},
        SayCase{.name = "BlockGoneGoesOn",
                .args = kFlash,
                .blockStatus = 410,
                .lines = {QStringLiteral("Firmware received"), QStringLiteral("no Lattice."),
                          QStringLiteral("The server answered 410.")}},
        // A block that exists but did not arrive is no missing block: the
        // module would run without the FPGA code its CPLD entry needs.
        SayCase{.name = "BlockCutShortStops",
                .args = kFlash,
                .blockCutShort = true,
                .exitCode = 1,
                .lines = {QStringLiteral("Firmware received"), QStringLiteral("The firmware cannot be downloaded!")},
                .error = "The firmware cannot be downloaded! (the FPGA block blk.bin of the CPLD entry \"CPLD A\" "
                         "did not arrive: the file arrived incomplete: ",
                .never = "no Lattice."},
        SayCase{.name = "BlockRefusedStops",
                .args = kSave,
                .blockStatus = 403,
                .exitCode = 1,
                .lines = {QStringLiteral("Firmware received"), QStringLiteral("The firmware cannot be downloaded!"),
                          QStringLiteral("The FPGA block blk.bin of the CPLD entry \"CPLD A\" did not arrive: the "
                                         "server answered 403. Nothing was programmed or saved; try again.")},
                .never = "no Lattice."},
        SayCase{.name = "BlockTooLargeStops",
                .args = kSave,
                .blockSize = 96 * 1024 + 1,
                .exitCode = 1,
                .error = "The FPGA block blk.bin of the CPLD entry \"CPLD A\" cannot be used: the file is larger "
                         "than 98304 bytes.",
                .never = "no Lattice."},
        SayCase{.name = "BlockTooShortStops",
                .args = kFlash,
                .blockSize = 5,
                .exitCode = 1,
                .error = "The FPGA block blk.bin is 5 bytes long, too short for its start address.",
                .never = "no Lattice."},
        SayCase{.name = "ImageMissingCauseIsASentence",
                .args = kFlash,
                .absent = "/fwdepot/main.enc",
                .exitCode = 1,
                .lines = {QStringLiteral("The firmware cannot be downloaded!"),
                          QStringLiteral("The server answered 404.")}},
        SayCase{.name = "BuildIniLineNamedNotShown",
                .args = kSave,
                .buildLine = "FirmwarePassphrase Open Sesame 42",
                .exitCode = 1,
                .error = "line 5 is not understood (it names the key FirmwarePassphrase",
                .never = "Sesame"}),
    [](const ::testing::TestParamInfo<SayCase> &info) { return std::string(info.param.name); });

// flash-cpu --all: every line of each module's update names its port, the
// update's own lines included.
TEST_F(CliUpdateTest, FlashCpuAllNamesThePortOnEveryLine)
{
    UsbTestbed bed;
    std::vector<std::unique_ptr<BootMonitorServer>> sims;
    QStringList ports;
    for (int i = 0; i < 2; ++i) {
        sims.push_back(std::make_unique<BootMonitorServer>());
        ASSERT_NO_FATAL_FAILURE(PlugBootMonitor(bed, *sims.back(), i));
        ports << BootMonitorPort(i);
    }
    const ProcessResult r = run({QStringLiteral("flash-cpu"), QStringLiteral("--all")}, bed.childEnvironment());
    for (auto &m : sims) m->stop();
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString() << r.out.toStdString();
    for (const QString &port : ports) {
        SCOPED_TRACE(port.toStdString());
        QStringList own;
        for (const QString &t : StampedTexts(r.out))
            if (t.startsWith(port + QStringLiteral(": "))) own << t.mid(port.size() + 2);
        EXPECT_EQ(own.mid(0, 4), (QStringList{QStringLiteral("Looking for device..."), QStringLiteral("Please Wait..."),
                                              QStringLiteral("Firmware map available"),
                                              QStringLiteral("Manufacturer:ACME")}));
        EXPECT_TRUE(own.contains(QStringLiteral("Firmware received"))) << own.join(u'\n').toStdString();
        EXPECT_TRUE(own.contains(QStringLiteral("blk.bin 80201-88101"))) << own.join(u'\n').toStdString();
        EXPECT_EQ(own.mid(own.size() - 2), (QStringList{QStringLiteral("Done"), QStringLiteral("Result: programmed")}));
    }
    // Apart from the search, no line goes without a port.
    for (const QString &t : StampedTexts(r.out)) {
        if (t == QStringLiteral("Looking for device...")) continue;
        EXPECT_TRUE(t.startsWith(ports[0] + QStringLiteral(": ")) || t.startsWith(ports[1] + QStringLiteral(": ")))
            << t.toStdString();
    }
    EXPECT_EQ(sims[0]->flash().left(expectedImage().size()), expectedImage());
    EXPECT_EQ(sims[1]->flash().left(expectedImage().size()), expectedImage());
}

TEST_F(CliUpdateTest, SaveImageOfAnImplausibleImageSavesWithTheWarning)
{
    files["/fwdepot/main.enc"] = EncipheredImage(plain, QStringLiteral("another key"));
    const ProcessResult r = run({QStringLiteral("save-image"), path("out.bin")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(QFile::exists(path("out.bin")));
    const QStringList texts = StampedTexts(r.out);
    ASSERT_GE(texts.size(), 2);
    EXPECT_TRUE(texts[texts.size() - 2].startsWith(QStringLiteral("Warning: The image is not a firmware")));
}

// A "params.ini" that is there but cannot be read holds the maker's identity
// all the same: the CPU update must not go on with the demo one. It stops
// before anything is fetched, programmed or saved.
TEST_F(CliUpdateTest, UnreadableParametersStopTheCpuUpdateWithNothingWritten)
{
    int requests = 0;
    server.setHandler([this, &requests](const QByteArray &request) {
        ++requests;
        const auto it = files.find(RequestPath(request));
        return it == files.end() ? TestResponse{.status = 404} : TestResponse{.body = it->second};
    });
    const QString params = path("params.ini");
    const struct {
        const char *name;
        std::function<void()> make;
        const char *cause;
    } cases[] = {
        {"folder", [&] { ASSERT_TRUE(QDir().mkpath(params + QStringLiteral("/inner"))); }, "it is not a regular file"},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(params).constData(), 0600), 0); }, "it is not a regular file"},
        {"oversized",
         [&] {
             QFile f(params);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             ASSERT_TRUE(f.resize(16 * 1024 * 1024 + 1)); // sparse
         },
         "too large for a settings file"},
        // Regular, but reading its first byte fails (EIO).
        {"read error", [&] { ASSERT_TRUE(QFile::link(QStringLiteral("/proc/self/mem"), params)); }, "Input/output error"},
    };
    ASSERT_NO_FATAL_FAILURE(startMonitor());
    const QByteArray blank = sim.flash();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(params);
        QDir(params).removeRecursively();
        ASSERT_NO_FATAL_FAILURE(c.make());
        for (const QStringList &args : {QStringList{QStringLiteral("save-image"), path("out.bin")},
                                        QStringList{QStringLiteral("flash-cpu"), QStringLiteral("--port"), sim.slavePath()}}) {
            SCOPED_TRACE(args.first().toStdString());
            const ProcessResult r = run(args);
            EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
            EXPECT_TRUE(r.err.startsWith(QStringLiteral("calder-cli: Cannot read %1: ").arg(params))) << r.err.toStdString();
            EXPECT_TRUE(r.err.contains(QLatin1String(c.cause))) << r.err.toStdString();
            EXPECT_TRUE(r.err.contains(QStringLiteral(" Nothing was programmed or saved: replace it with a settings file or "
                                                      "remove it, then run the command again.")))
                << r.err.toStdString();
            EXPECT_EQ(StampedTexts(r.out), QStringList());
        }
        EXPECT_FALSE(QFile::exists(path("out.bin")));
        EXPECT_EQ(sim.flash(), blank);
        EXPECT_FALSE(sim.resetReceived());
        EXPECT_EQ(requests, 0);
    }
    EXPECT_TRUE(QFileInfo(params).isSymLink()); // the last case's file is left as it was

    // The CPLD update has no use for the file and goes on.
    files["/fwdepot/cpld.enc"] = EncipheredImage(PlainImage(0x100, 1, kCpuReset), kPassphrase);
    const ProcessResult cpld = run({QStringLiteral("flash-cpld"), QStringLiteral("--port"), sim.slavePath()});
    EXPECT_EQ(cpld.exitCode, 0) << cpld.err.toStdString();

    // Without the file the update runs with empty fields: no personalization.
    QFile::remove(params);
    const ProcessResult none = run({QStringLiteral("save-image"), path("out.bin")});
    ASSERT_EQ(none.exitCode, 0) << none.err.toStdString();
    EXPECT_EQ(StampedTexts(none.out),
              (QStringList{QStringLiteral("Please Wait..."), QStringLiteral("Firmware map available"),
                           QStringLiteral("Firmware received"), QStringLiteral("blk.bin 80201-88101"),
                           QStringLiteral("Firmware saved as ") + path("out.bin")}));
}

TEST_F(CliUpdateTest, WithoutABootMonitorEachCommandNamesTheCauseAndWhatIsAttached)
{
    // No --port: detection finds no boot monitor on this machine, one port or all of them.
    for (const QStringList &args : {QStringList{QStringLiteral("flash-cpu")},
                                    QStringList{QStringLiteral("flash-cpu"), QStringLiteral("--all")},
                                    QStringList{QStringLiteral("info")},
                                    QStringList{QStringLiteral("info"), QStringLiteral("--all")}}) {
        SCOPED_TRACE(args.join(u' ').toStdString());
        const ProcessResult r = run(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.contains(QStringLiteral("Please Erase the Device."))) << r.err.toStdString();
        EXPECT_EQ(StampedTexts(r.out),
                  (QStringList{QStringLiteral("Looking for device..."), QStringLiteral("Please Erase the Device."),
                               QStringLiteral("Neither the boot monitor nor the module's audio device is attached: "
                                              "plug the module in (or unplug it and plug it in again), then program "
                                              "it again.")}));
    }
}

} // namespace
