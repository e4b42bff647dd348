// Chip identification before a flash run: the exchange in both monitor modes
// against a monitor that behaves as the ROM does, and which chips and images
// are refused before anything is written.
#include "core/errors.h"
#include "core/logsink.h"
#include "monitor/chipid.h"
#include "monitor/flashprogram.h"
#include "monitor/flashverify.h"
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

// A monitor model on a clock of its own that moves 50 µs per packet, so the
// flash controller's busy time passes as polls go by.
struct ClockedModel {
    ClockedModel()
    {
        model.setClock([this] { return now; });
    }
    QByteArray packet(const QByteArray &bytes)
    {
        now += 50;
        packets << bytes;
        return model.feed(bytes);
    }
    BootMonitorModel model;
    int64_t now = 1'000'000;
    QList<QByteArray> packets;
};

// Runs the exchange against the model, each write one packet, the answers
// handed over at most chunk bytes at a time.
IdentificationExchange::Status identify(ClockedModel &m, IdentificationExchange &ex, qsizetype chunk = 1 << 20)
{
    QByteArray pending = m.packet(IdentificationExchange::start());
    for (int step = 0; step < 100'000; ++step) {
        const QByteArray piece = pending.left(chunk);
        pending.remove(0, piece.size());
        QByteArray next;
        const IdentificationExchange::Status status = ex.take(piece, &next);
        if (status != IdentificationExchange::Status::Waiting) return status;
        if (!next.isEmpty()) pending += m.packet(next);
        else if (piece.isEmpty()) break;  // nothing more will come
    }
    return IdentificationExchange::Status::Waiting;
}

} // namespace

// The monitor answers in text with prompts until "N#", in raw words after it;
// the exchange takes either, also when the answers arrive byte by byte. "V#"
// goes out alone, and the descriptor is read only once FRDY is back, so the
// ROM loses nothing and FRR holds the descriptor.
TEST(ChipIdentification, ExchangeInTerminalAndBinaryModeAndByteByByte)
{
    for (const bool binary : {false, true}) {
        for (const qsizetype chunk : {qsizetype(1) << 20, qsizetype(1)}) {
            SCOPED_TRACE(std::string(binary ? "binary" : "terminal") + (chunk == 1 ? ", byte by byte" : ""));
            ClockedModel m;
            if (binary) {
                ASSERT_EQ(m.model.feed("N#"), QByteArray("\n\r"));
            }
            IdentificationExchange ex;
            ASSERT_EQ(identify(m, ex, chunk), IdentificationExchange::Status::Complete) << ex.failure().toStdString();
            expectSam3u4e(ex.identity());
            EXPECT_TRUE(ex.leftover().isEmpty());
            EXPECT_EQ(m.packets.first(), QByteArray("V#"));
            // Status reads until FRDY came back, then the descriptor.
            EXPECT_GE(m.model.commandLog().count(QStringLiteral("w400E0808,4#")), 2);
            EXPECT_EQ(m.packets.last(), WordReadCommand(REG_EFC0_FRR).repeated(4));
        }
    }
}

TEST(ChipIdentification, RefusesWhatIsNotTheMonitorsAnswer)
{
    {
        SCOPED_TRACE("noise for a version");
        ClockedModel m;
        m.model.setVersionText(QByteArray(1500, 'x'));
        IdentificationExchange ex;
        ASSERT_EQ(identify(m, ex), IdentificationExchange::Status::Failed);
        EXPECT_TRUE(ex.failure().startsWith(QStringLiteral("its answer is not the monitor's (1503 bytes: 78 78")))
            << ex.failure().toStdString();
    }
    {
        SCOPED_TRACE("prompts without end after the version");
        ClockedModel m;
        m.model.setVersionText("v1\n\r" + QByteArray(1500, '>'));
        IdentificationExchange ex;
        ASSERT_EQ(identify(m, ex), IdentificationExchange::Status::Failed);
        EXPECT_TRUE(ex.failure().startsWith(QStringLiteral("its answer is not the monitor's"))) << ex.failure().toStdString();
    }
    {
        SCOPED_TRACE("the descriptor command refused");
        IdentificationExchange ex;
        QByteArray next;
        ASSERT_EQ(ex.take("v1.1\n\r", &next), IdentificationExchange::Status::Waiting);
        EXPECT_TRUE(next.startsWith("N#")) << next.toStdString();
        // CIDR, EXID, then a status with FCMDE.
        ASSERT_EQ(ex.take(QByteArray::fromHex("600910280000000003000000"), &next), IdentificationExchange::Status::Failed);
        EXPECT_EQ(ex.failure(), QStringLiteral("its flash controller refused the descriptor command (FSR 0x3)"));
    }
}

TEST(ChipIdentification, NamesTheChipItsFlashAndTheMonitor)
{
    ClockedModel m;
    IdentificationExchange ex;
    ASSERT_EQ(identify(m, ex), IdentificationExchange::Status::Complete);
    EXPECT_EQ(DescribeChip(ex.identity()),
              QStringLiteral("Chip ATSAM3U4E (CIDR 0x28100960), flash 256 KiB, bank 0 128 KiB in "
                             "256-byte pages, monitor v1.1 Calder boot monitor (simulated)"));
}

// The descriptor, lock and GPNVM commands of the flash controller as the
// datasheet gives them for a SAM3U4E's bank 0: one plane, 16 lock regions of 8 KiB.
TEST(ChipIdentification, SimulatedFlashControllerAnswersItsGetCommands)
{
    BootMonitorModel model;
    model.setRomBehaviour({.commandTimeUs = 0});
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
    uint32_t pageBytes = 0;  // what the descriptor says, when not the chip's own
    QByteArray version = {};  // what "V#" answers, when not the monitor's version
};

void PrintTo(const ChipCase &c, std::ostream *os)
{
    *os << c.name;
}

class ChipRefusal : public ::testing::TestWithParam<ChipCase> {};

// Only what identifies: the version, the mode switch, reads, and the
// descriptor command (which changes nothing).
bool onlyIdentification(const QStringList &heard)
{
    for (const QString &c : heard)
        if (c != QLatin1String("V#") && c != QLatin1String("N#") && !c.startsWith(u'w')
            && c != QLatin1String("W400E0804,5A000000#"))
            return false;
    return true;
}

} // namespace

// Each case on a fresh simulated monitor through the channel: a refused run
// leaves the flash erased, the boot bit clear and no reset, and the monitor
// heard nothing but the identification.
TEST_P(ChipRefusal, RefusesBeforeAnythingIsWritten)
{
    const ChipCase &c = GetParam();
    BootMonitorSim sim;
    BootMonitorModel::Chip chip = *BootMonitorModel::chipNamed(QString::fromLatin1(c.chip));
    if (c.pageBytes) chip.pageBytes = c.pageBytes;
    sim.setChip(chip);
    sim.setSilent(c.silent);
    if (!c.version.isEmpty()) sim.setVersionText(c.version);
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
    QElapsedTimer clock;
    clock.start();
    try {
        channel.ProgramFlash(image);
        FAIL() << "not refused";
    } catch (const CalderError &e) {
        EXPECT_TRUE(e.message().contains(QLatin1String(c.refusal))) << e.message().toStdString();
    }
    EXPECT_LT(clock.elapsed(), 300 + 700);
    EXPECT_FALSE(channel.isRunning());
    EXPECT_TRUE(channel.cmdList().isEmpty());
    EXPECT_EQ(sim.flash(), QByteArray(128 * 1024, char(0xFF)));
    EXPECT_EQ(sim.gpnvm(), 0u);
    EXPECT_FALSE(sim.resetReceived());
    EXPECT_TRUE(onlyIdentification(sim.commandLog())) << sim.commandLog().join(u' ').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Chips, ChipRefusal,
    ::testing::Values(
        ChipCase{"Sam3u4eTakesAFullBank", "sam3u4e", false, 128 * 1024, nullptr},
        ChipCase{"Sam3u4cOfTheSameFamily", "sam3u4c", false, 4096, nullptr},
        ChipCase{"OtherFamily", "sam3s4c", false, 4096, "The chip is ATSAM3S4C (CIDR 0x28A00960), not a SAM3U"},
        ChipCase{"OtherFamilyLargeFlash", "sam3x8e", false, 4096, "ATSAM3X8E (CIDR 0x285E0A60), not a SAM3U"},
        ChipCase{"SmallerFlash", "sam3u1e", false, 64 * 1024 + 4,
                 "The image (65540 bytes) does not fit the flash of the ATSAM3U1E (CIDR 0x28190560): bank 0 holds 64 KiB"},
        ChipCase{"SmallerFlashImageThatFits", "sam3u1e", false, 64 * 1024, nullptr},
        ChipCase{"SmallerPages", "sam3u4e", false, 4096, "reports 128-byte flash pages, not 256", 128},
        ChipCase{"LargerPages", "sam3u4e", false, 4096, "reports 512-byte flash pages, not 256", 512},
        ChipCase{"NoAnswer", "sam3u4e", true, 4096, "did not identify its chip: no answer within 300 ms"},
        ChipCase{"NoiseInTerminalMode", "sam3u4e", false, 4096, "did not identify its chip: its answer is not the monitor's",
                 0, "\n\r>" + QByteArray(1500, '?')}),
    [](const ::testing::TestParamInfo<ChipCase> &info) { return std::string(info.param.name); });

// A monitor that never answers fails within the default bound of about a second.
TEST(ChipIdentification, SilentMonitorFailsWithinASecond)
{
    BootMonitorSim sim;
    sim.setSilent(true);
    ASSERT_TRUE(sim.start());
    MemoryLogSink log;
    MonitorChannel channel(&log);
    channel.setPortOverride(sim.slavePath());
    ASSERT_TRUE(channel.ConnectMonitor());
    QElapsedTimer clock;
    clock.start();
    EXPECT_THROW(channel.IdentifyChip(), CalderError);
    EXPECT_GE(clock.elapsed(), 900);
    EXPECT_LT(clock.elapsed(), 1800);
}

// The identification is read once per opening of the port and logged before
// "Start flash programming"; "V#" travels alone, and the stream that follows
// writes what the specified one writes.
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
    EXPECT_LT(queuedAfterMs, 500);
    bool ok = false;
    ASSERT_TRUE(WaitForRun(channel, ok));
    ASSERT_TRUE(ok) << channel.lastError().toStdString();
    ASSERT_GE(log.texts.size(), 3);
    EXPECT_TRUE(log.texts[1].startsWith(QStringLiteral("Chip ATSAM3U4E"))) << log.texts[1].toStdString();
    EXPECT_EQ(log.texts[2], QStringLiteral("Start flash programming"));
    ASSERT_FALSE(sim.chunks().isEmpty());
    EXPECT_EQ(sim.chunks().first(), QByteArray("V#"));
    QStringList written;
    for (const QString &c : sim.commandLog())
        if (c.startsWith(u'W') && c != QLatin1String("W400E0804,5A000000#") && c != QLatin1String("W400E0804,5A00000D#"))
            written << c;
    QStringList specified;
    for (const QByteArray &item : BuildFlashCommands(image))
        for (const QByteArray &command : item.split('#'))
            if (command.contains('W')) specified << QString::fromLatin1(command.mid(command.indexOf('W'))) + u'#';
    EXPECT_EQ(written, specified);
}
