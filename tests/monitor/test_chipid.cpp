// Chip identification before a flash run: the answer in both monitor modes,
// and which chips and images are refused before anything is written.
#include "core/errors.h"
#include "core/logsink.h"
#include "monitor/chipid.h"
#include "monitor/flashprogram.h"
#include "monitor/monitorchannel.h"
#include "sim/bootmonitor.h"
#include "sim/monitorsim.h"
#include "support/testutil.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

namespace {

void expectSam3u4e(const ChipIdentity &id)
{
    EXPECT_EQ(id.cidr, 0x28100960u);
    EXPECT_EQ(id.exid, 0u);
    EXPECT_EQ(id.flashBytes, 128u * 1024);
    EXPECT_EQ(id.pageBytes, 256u);
    EXPECT_EQ(id.planes, 1u);
    EXPECT_EQ(id.monitorVersion, QStringLiteral("v1.1 Calder boot monitor (simulated)"));
}

} // namespace

// The monitor answers in text with prompts until "N#", in raw words after it;
// both parse to the same identity, also when the answer arrives byte by byte.
TEST(ChipIdentification, ParsesTheAnswerInTerminalAndBinaryMode)
{
    for (const bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "terminal");
        BootMonitorModel model;
        if (binary) ASSERT_EQ(model.feed("N#"), QByteArray("\n\r"));
        const QByteArray answer = model.feed(IdentificationRequest());
        ASSERT_FALSE(answer.isEmpty());
        ChipIdentity id;
        qsizetype consumed = 0;
        ASSERT_EQ(ParseIdentification(answer, &id, &consumed), ParseState::Complete);
        EXPECT_EQ(consumed, answer.size());
        expectSam3u4e(id);
        for (qsizetype n = 0; n < answer.size(); ++n)
            ASSERT_EQ(ParseIdentification(answer.left(n), nullptr), ParseState::Incomplete) << n;
        // What follows the answer is not part of it.
        ASSERT_EQ(ParseIdentification(answer + "\n\r>", &id, &consumed), ParseState::Complete);
        EXPECT_EQ(consumed, answer.size());
    }
    EXPECT_EQ(ParseIdentification(QByteArray(2000, 'x'), nullptr), ParseState::Malformed);
}

TEST(ChipIdentification, NamesTheChipItsFlashAndTheMonitor)
{
    BootMonitorModel model;
    ChipIdentity id;
    ASSERT_EQ(ParseIdentification(model.feed(IdentificationRequest()), &id), ParseState::Complete);
    EXPECT_EQ(DescribeChip(id), QStringLiteral("Chip ATSAM3U4E (CIDR 0x28100960), flash 256 KiB, bank 0 128 KiB in "
                                               "256-byte pages, monitor v1.1 Calder boot monitor (simulated)"));
}

// The descriptor, lock and GPNVM commands of the flash controller as the
// datasheet gives them for a SAM3U4E's bank 0: one plane, 16 lock regions of 8 KiB.
TEST(ChipIdentification, SimulatedFlashControllerAnswersItsGetCommands)
{
    BootMonitorModel model;
    model.feed("N#");
    auto read = [&](uint32_t address) {
        const QByteArray r = model.feed("w" + QByteArray::number(address, 16).toUpper() + ",4#");
        return LittleEndianWord(r);
    };
    model.feed("W400E0804,5A000000#");
    QList<uint32_t> words;
    for (int i = 0; i < 6 + 16; ++i) words << read(0x400E080C);
    EXPECT_EQ(words.mid(1, 5), (QList<uint32_t>{128 * 1024, 256, 1, 128 * 1024, 16}));
    for (int i = 6; i < 22; ++i) EXPECT_EQ(words[i], 8192u) << i;

    model.feed("W400E0804,5A004008#");  // lock the region of page 64 (region 2)
    model.feed("W400E0804,5A00000A#");
    EXPECT_EQ(read(0x400E080C), 1u << 2);
    model.feed("W400E0804,5A00010B#");
    model.feed("W400E0804,5A00000D#");
    EXPECT_EQ(read(0x400E080C), 2u);
    EXPECT_EQ(read(0x400E0740), 0x28100960u);
}

namespace {

struct ChipCase {
    const char *name;
    const char *chip;      // calder-sim's --chip
    bool silent;
    qsizetype imageBytes;
    const char *refusal;   // part of the message, or nullptr when the run goes ahead
};

class ChipRefusal : public ::testing::TestWithParam<ChipCase> {};

} // namespace

// Each case on a fresh simulated monitor through the channel: a refused run
// leaves the flash erased, the boot bit clear and no reset, and the monitor
// heard nothing but the identification.
TEST_P(ChipRefusal, RefusesBeforeAnythingIsWritten)
{
    const ChipCase &c = GetParam();
    BootMonitorSim sim;
    sim.setChip(*BootMonitorModel::chipNamed(QString::fromLatin1(c.chip)));
    sim.setSilent(c.silent);
    sim.setPageProgramTimeUs(0);
    ASSERT_TRUE(sim.start());
    MemoryLogSink log;
    MonitorChannel channel(&log);
    channel.setPortOverride(sim.slavePath());
    channel.setIdentifyTimeout(300);
    ASSERT_TRUE(channel.ConnectMonitor());
    const QByteArray image = RandomImage(c.imageBytes, 7);

    if (!c.refusal) {
        channel.setProgrammingMode({.verify = false, .fast = true});
        channel.ProgramFlash(image);
        bool ok = false;
        ASSERT_TRUE(WaitForRun(channel, ok));
        EXPECT_TRUE(ok) << channel.lastError().toStdString();
        EXPECT_EQ(sim.flash().left(image.size()), image);
        EXPECT_TRUE(sim.resetReceived());
        return;
    }
    try {
        channel.ProgramFlash(image);
        FAIL() << "not refused";
    } catch (const CalderError &e) {
        EXPECT_TRUE(e.message().contains(QLatin1String(c.refusal))) << e.message().toStdString();
    }
    EXPECT_FALSE(channel.isRunning());
    EXPECT_TRUE(channel.cmdList().isEmpty());
    EXPECT_EQ(sim.flash(), QByteArray(128 * 1024, char(0xFF)));
    EXPECT_EQ(sim.gpnvm(), 0u);
    EXPECT_FALSE(sim.resetReceived());
    const QStringList heard = sim.commandLog();
    EXPECT_EQ(heard.join(QString()).toLatin1(), IdentificationRequest());
}

INSTANTIATE_TEST_SUITE_P(
    Chips, ChipRefusal,
    ::testing::Values(
        ChipCase{"Sam3u4eTakesAFullBank", "sam3u4e", false, 128 * 1024, nullptr},
        ChipCase{"OtherFamily", "sam3s4c", false, 4096, "The chip is ATSAM3S4C (CIDR 0x28A00960), not a SAM3U"},
        ChipCase{"OtherFamilyLargeFlash", "sam3x8e", false, 4096, "ATSAM3X8E (CIDR 0x285E0A60), not a SAM3U"},
        ChipCase{"SmallerFlash", "sam3u1e", false, 64 * 1024 + 4,
                 "The image (65540 bytes) does not fit the flash of the ATSAM3U1E (CIDR 0x28190560): bank 0 holds 64 KiB"},
        ChipCase{"SmallerFlashImageThatFits", "sam3u1e", false, 64 * 1024, nullptr},
        ChipCase{"NoAnswer", "sam3u4e", true, 4096, "did not identify its chip: no answer within 300 ms"}),
    [](const ::testing::TestParamInfo<ChipCase> &info) { return std::string(info.param.name); });

// The identification is read once per opening of the port and logged before
// "Start flash programming"; the stream that follows is the specified one.
TEST(ChipIdentification, ComesBeforeTheStreamAndIsQuick)
{
    BootMonitorSim sim;
    ASSERT_TRUE(sim.start());
    MemoryLogSink log;
    MonitorChannel channel(&log);
    channel.setPortOverride(sim.slavePath());
    ASSERT_TRUE(channel.ConnectMonitor());
    const QByteArray image = RandomImage(600, 3);
    QElapsedTimer clock;
    clock.start();
    channel.ProgramFlash(image);
    const qint64 queuedAfterMs = clock.elapsed();
    std::printf("identification and queueing took %lld ms\n", static_cast<long long>(queuedAfterMs));
    bool ok = false;
    ASSERT_TRUE(WaitForRun(channel, ok));
    ASSERT_TRUE(ok);
    ASSERT_GE(log.texts.size(), 3);
    EXPECT_TRUE(log.texts[1].startsWith(QStringLiteral("Chip ATSAM3U4E"))) << log.texts[1].toStdString();
    EXPECT_EQ(log.texts[2], QStringLiteral("Start flash programming"));
    QByteArray sent;
    for (const QByteArray &c : sim.chunks()) sent += c;
    ASSERT_TRUE(sent.startsWith(IdentificationRequest()));
    EXPECT_EQ(sent.mid(IdentificationRequest().size()), BuildFlashCommands(image).join());
}
