// Chip identification before a flash run: the exchange in both monitor modes
// against a monitor that behaves as the ROM does, and which chips and images
// are refused before anything is written.
#include "core/errors.h"
#include "core/logsink.h"
#include "monitor/chipid.h"
#include "monitor/flashprogram.h"
#include "monitor/flashverify.h"
#include "monitor/monitorchannel.h"
#include "monitor/runadvice.h"
#include "monitor/monitorport.h"
#include "sim/bootmonitormodel.h"
#include "sim/monitorserver.h"
#include "support/simulatedline.h"
#include "support/testutil.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QTimer>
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
    EXPECT_EQ(id.uniqueId, BootMonitorModel::defaultUniqueId());
}

const QByteArray kStui = WordCommand(REG_EFC0_FCR, 0x5A00000E);
const QByteArray kSpui = WordCommand(REG_EFC0_FCR, 0x5A00000F);
const QByteArray kFsrRead = WordReadCommand(REG_EFC0_FSR);
const QByteArray kFmrRead = WordReadCommand(REG_EFC0_FMR);
const QByteArray kUniqueIdReads =
    WordReadCommand(0x00080000) + WordReadCommand(0x00080004) + WordReadCommand(0x00080008) + WordReadCommand(0x0008000C);

bool inUniqueIdMode(BootMonitorServer &sim)
{
    bool on = false;
    sim.configure([&](BootMonitorModel &m) { on = m.inUniqueIdMode(); });
    return on;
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
// ROM loses nothing and FRR holds the descriptor. Then the unique identifier:
// its mode, its words read one by one ("R" would answer zeros), the stop and
// FRDY back.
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
            const qsizetype descriptor = m.packets.indexOf(WordReadCommand(REG_EFC0_FRR).repeated(4));
            ASSERT_GT(descriptor, 0);
            ASSERT_GE(m.packets.size(), descriptor + 7);
            // The mode register read, then SCOD set around the identifier.
            EXPECT_EQ(m.packets[descriptor + 1], kFmrRead);
            EXPECT_EQ(m.packets[descriptor + 2], WordCommand(REG_EFC0_FMR, EFC_FMR_SCOD) + kStui + kFsrRead);
            EXPECT_EQ(m.packets[descriptor + 3], kUniqueIdReads + kFsrRead);
            EXPECT_EQ(m.packets[descriptor + 4], kSpui + kFsrRead);
            // The stop's command time passes with status reads; the mode
            // register is restored last.
            for (const QByteArray &p : m.packets.mid(descriptor + 5, m.packets.size() - descriptor - 6))
                EXPECT_EQ(p, kFsrRead);
            EXPECT_EQ(m.packets.last(), WordCommand(REG_EFC0_FMR, 0) + kFmrRead);
            EXPECT_EQ(m.model.flashMode(), 0u);
            EXPECT_FALSE(m.model.inUniqueIdMode());
            for (const QString &c : m.model.commandLog()) EXPECT_FALSE(c.startsWith(u'R')) << c.toStdString();
        }
    }
}

// The identifier is read with FMR's SCOD bit set, as the chip's own library
// does; the mode register is put back as it was afterwards, also when the
// identifier could not be read. A chip that needs SCOD serves the flash's own
// words without it (the simulator's default), so without the bit the
// programmed flash would have been taken for the identifier.
TEST(ChipIdentification, SetsScodAroundTheIdentifierAndRestoresTheModeRegister)
{
    for (const bool ignoresCommands : {false, true}) {
        SCOPED_TRACE(ignoresCommands ? "a controller that ignores the identifier commands" : "the identifier read");
        ClockedModel m;
        m.model.setFlash(QByteArray::fromHex("00100020") + QByteArray(1020, 'x'));
        m.model.setIgnoresUniqueIdCommands(ignoresCommands);
        m.model.feed("N#");
        m.model.feed("W400E0800,00000600#");
        IdentificationExchange ex;
        ASSERT_EQ(identify(m, ex), IdentificationExchange::Status::Complete) << ex.failure().toStdString();
        EXPECT_EQ(ex.identity().uniqueId, ignoresCommands ? QByteArray() : BootMonitorModel::defaultUniqueId());
        const QStringList log = m.model.commandLog();
        EXPECT_TRUE(log.contains(QStringLiteral("W400E0800,00010600#")));
        EXPECT_EQ(log.indexOf(QStringLiteral("W400E0800,00010600#")) + 1, log.indexOf(QStringLiteral("W400E0804,5A00000E#")));
        EXPECT_EQ(log.last(), QStringLiteral("w400E0800,4#"));
        EXPECT_EQ(m.model.flashMode(), 0x600u);
    }
}

// A ROM whose version string ends without a line end: the exchange takes it
// once the line has been quiet, and goes on.
TEST(ChipIdentification, TakesAVersionWithoutALineEndOnceTheLineIsQuiet)
{
    ClockedModel m;
    // In binary mode no prompt follows the version either.
    m.model.feed("N#");
    m.model.setVersionText("v2.0 Jun 2026");
    IdentificationExchange ex;
    QByteArray next;
    const QByteArray answer = m.packet(IdentificationExchange::start());
    ASSERT_EQ(ex.take(answer, &next), IdentificationExchange::Status::Waiting);
    EXPECT_TRUE(next.isEmpty());
    EXPECT_TRUE(ex.awaitingVersion());
    ASSERT_EQ(ex.lineQuiet(&next), IdentificationExchange::Status::Waiting);
    EXPECT_TRUE(next.startsWith("N#")) << next.toStdString();
    EXPECT_EQ(ex.identity().monitorVersion, QStringLiteral("v2.0 Jun 2026"));

    SimulatedLine line;
    line.sim.setVersionText("v2.0 Jun 2026");
    ASSERT_TRUE(line.connect());
    line.sim.configure([](BootMonitorModel &model) { model.feed("N#"); });
    QElapsedTimer clock;
    clock.start();
    const ChipIdentity id = line.channel.identifyChipBlocking();
    EXPECT_LT(clock.elapsed(), MonitorChannel::kDefaultIdentifyTimeoutMs);
    EXPECT_EQ(id.monitorVersion, QStringLiteral("v2.0 Jun 2026"));
    EXPECT_EQ(id.cidr, 0x28100960u);
    EXPECT_EQ(id.uniqueId, BootMonitorModel::defaultUniqueId());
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
                             "256-byte pages, monitor v1.1 Calder boot monitor (simulated), unique ID "
                             "3C5A2E7104B19F68D20B4E87A1F6530C"));
    ChipIdentity blank = ex.identity();
    blank.uniqueId.clear();
    EXPECT_TRUE(DescribeChip(blank).endsWith(QStringLiteral("(simulated), unique ID unreadable")))
        << DescribeChip(blank).toStdString();
}

// The exchange fed by hand after the descriptor: the identifier counts only
// while the controller shows its mode, before and after the words are read.
TEST(ChipIdentification, IdentifierCountsOnlyWhileTheModeIsOn)
{
    const QByteArray id = QByteArray::fromHex("8899AABBCCDDEEFF0011223344556677");
    const struct {
        const char *what;
        QByteArray afterStart;  // FSR after the start command
        QByteArray afterWords;  // FSR after the words; empty: no words are read
        QByteArray expected;
    } cases[] = {
        {"mode on throughout", QByteArray::fromHex("00000000"), QByteArray::fromHex("00000000"), id},
        {"start refused", QByteArray::fromHex("03000000"), {}, {}},
        {"FRDY back after the words: the controller was only busy", QByteArray::fromHex("00000000"),
         QByteArray::fromHex("01000000"), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        IdentificationExchange ex;
        QByteArray next;
        ASSERT_EQ(ex.take("v1.1\n\r", &next), IdentificationExchange::Status::Waiting);
        // CIDR, EXID, FSR ready, then the descriptor.
        ASSERT_EQ(ex.take(QByteArray::fromHex("600910280000000001000000"), &next), IdentificationExchange::Status::Waiting);
        ASSERT_EQ(ex.take(QByteArray::fromHex("00000000" "00000200" "00010000" "01000000"), &next),
                  IdentificationExchange::Status::Waiting);
        EXPECT_EQ(next, kFmrRead);
        // FMR as the ROM left it (FWS 6), then SCOD set with the start.
        ASSERT_EQ(ex.take(QByteArray::fromHex("00060000"), &next), IdentificationExchange::Status::Waiting);
        EXPECT_EQ(next, WordCommand(REG_EFC0_FMR, 0x10600) + kStui + kFsrRead);
        ASSERT_EQ(ex.take(c.afterStart, &next), IdentificationExchange::Status::Waiting);
        if (!c.afterWords.isEmpty()) {
            EXPECT_EQ(next, kUniqueIdReads + kFsrRead);
            ASSERT_EQ(ex.take(id + c.afterWords, &next), IdentificationExchange::Status::Waiting);
        }
        // The stop goes out in every case, and FRDY is waited for.
        EXPECT_EQ(next, kSpui + kFsrRead);
        ASSERT_EQ(ex.take(QByteArray::fromHex("00000000"), &next), IdentificationExchange::Status::Waiting);
        EXPECT_EQ(next, kFsrRead);
        EXPECT_TRUE(ex.waitingForReady());
        // FRDY back: the mode register restored and read back.
        ASSERT_EQ(ex.take(QByteArray::fromHex("01000000"), &next), IdentificationExchange::Status::Waiting);
        EXPECT_EQ(next, WordCommand(REG_EFC0_FMR, 0x600) + kFmrRead);
        ASSERT_EQ(ex.take(QByteArray::fromHex("00060000"), &next), IdentificationExchange::Status::Complete);
        EXPECT_EQ(ex.identity().uniqueId, c.expected);
        EXPECT_EQ(ex.identity().pageBytes, 256u);
    }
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
            && c != QLatin1String("W400E0804,5A000000#") && c != QLatin1String("W400E0804,5A00000E#")
            && c != QLatin1String("W400E0804,5A00000F#") && !c.startsWith(QLatin1String("W400E0800,")))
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
    SimulatedLine line;
    BootMonitorModel::Chip chip = *BootMonitorModel::chipNamed(QString::fromLatin1(c.chip));
    if (c.pageBytes) chip.pageBytes = c.pageBytes;
    line.sim.setChip(chip);
    line.sim.setSilent(c.silent);
    if (!c.version.isEmpty()) line.sim.setVersionText(c.version);
    line.sim.setPageProgramTimeUs(0);
    line.channel.setIdentifyTimeout(300);
    ASSERT_TRUE(line.connect());
    const QByteArray image = RandomImage(c.imageBytes, 7);

    if (!c.refusal) {
        line.channel.setProgrammingMode({.verify = false, .fast = true});
        line.channel.programFlashBlocking(image);
        bool ok = false;
        ASSERT_TRUE(WaitForRun(line.channel, ok));
        EXPECT_TRUE(ok) << line.channel.lastError().toStdString();
        EXPECT_EQ(line.sim.flash().left(image.size()), image);
        EXPECT_TRUE(line.sim.resetReceived());
        return;
    }
    QElapsedTimer clock;
    clock.start();
    try {
        line.channel.programFlashBlocking(image);
        FAIL() << "not refused";
    } catch (const CalderError &e) {
        EXPECT_TRUE(e.message().contains(QLatin1String(c.refusal))) << e.message().toStdString();
    }
    EXPECT_LT(clock.elapsed(), 300 + 700);
    EXPECT_FALSE(line.channel.isRunning());
    EXPECT_TRUE(line.channel.pendingItems().isEmpty());
    EXPECT_EQ(line.sim.flash(), QByteArray(128 * 1024, char(0xFF)));
    EXPECT_EQ(line.sim.gpnvm(), 0u);
    EXPECT_FALSE(line.sim.resetReceived());
    EXPECT_TRUE(onlyIdentification(line.sim.commandLog())) << line.sim.commandLog().join(u' ').toStdString();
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
    SimulatedLine line;
    line.sim.setSilent(true);
    ASSERT_TRUE(line.connect());
    QElapsedTimer clock;
    clock.start();
    EXPECT_THROW(line.channel.identifyChipBlocking(), CalderError);
    EXPECT_GE(clock.elapsed(), 900);
    EXPECT_LT(clock.elapsed(), 1800);
}

// The blocking identification waits on the event loop, so a stop reaches it:
// it ends at once, saying so, and nothing is written.
TEST(ChipIdentification, AStopEndsABlockingIdentificationWithTheStopLine)
{
    SimulatedLine line;
    line.sim.setSilent(true);
    ASSERT_TRUE(line.connect());
    QTimer::singleShot(100, &line.channel, [&] { line.channel.stopRun(QStringLiteral("Ctrl-C was pressed")); });
    QElapsedTimer clock;
    clock.start();
    QString stopped;
    try {
        line.channel.programFlashBlocking(RandomImage(1000, 5));
        ADD_FAILURE() << "programmed";
    } catch (const OperationCancelled &e) {
        stopped = e.message();
    }
    EXPECT_LT(clock.elapsed(), 900);
    EXPECT_EQ(stopped, ModuleAdvice(RunEnd::Stopped, RunPhase::Programming, line.sim.slavePath(),
                                    QStringLiteral("Ctrl-C was pressed")));
    EXPECT_FALSE(line.channel.identifying());
    EXPECT_FALSE(line.channel.isRunning());
    EXPECT_EQ(line.sim.flash(), QByteArray(line.sim.flash().size(), char(0xFF)));
}

// The identification is read once per opening of the port and logged before
// "Start flash programming"; "V#" travels alone, and the stream that follows
// writes what the specified one writes.
TEST(ChipIdentification, ComesBeforeTheStreamAndIsQuick)
{
    SimulatedLine line;
    ASSERT_TRUE(line.connect());
    const QByteArray image = RandomImage(600, 3);
    QElapsedTimer clock;
    clock.start();
    line.channel.programFlashBlocking(image);
    const qint64 queuedAfterMs = clock.elapsed();
    std::printf("identification and queueing took %lld ms\n", static_cast<long long>(queuedAfterMs));
    EXPECT_LT(queuedAfterMs, 500);
    bool ok = false;
    ASSERT_TRUE(WaitForRun(line.channel, ok));
    ASSERT_TRUE(ok) << line.channel.lastError().toStdString();
    ASSERT_GE(line.log.texts.size(), 3);
    EXPECT_TRUE(line.log.texts[1].startsWith(QStringLiteral("Chip ATSAM3U4E"))) << line.log.texts[1].toStdString();
    EXPECT_TRUE(line.log.texts[1].endsWith(QStringLiteral(", unique ID 3C5A2E7104B19F68D20B4E87A1F6530C")))
        << line.log.texts[1].toStdString();
    EXPECT_EQ(line.log.texts[2], QStringLiteral("Start flash programming"));
    ASSERT_FALSE(line.sim.chunks().isEmpty());
    EXPECT_EQ(line.sim.chunks().first(), QByteArray("V#"));
    // The flash controller's "get" and unique-identifier commands change nothing.
    const QStringList unchanging{"W400E0804,5A000000#", "W400E0804,5A00000D#", "W400E0804,5A00000E#",
                                 "W400E0804,5A00000F#"};
    // Nor does the mode register's SCOD bit, set around the identifier and cleared again.
    const qsizetype restored = line.sim.commandLog().lastIndexOf(QStringLiteral("w400E0800,4#"));
    ASSERT_GT(restored, 0);
    QStringList written;
    for (const QString &c : line.sim.commandLog().mid(restored + 1))
        if (c.startsWith(u'W') && !unchanging.contains(c)) written << c;
    QStringList specified;
    for (const QByteArray &item : BuildFlashCommands(image))
        for (const QByteArray &command : item.split('#'))
            if (command.contains('W')) specified << QString::fromLatin1(command.mid(command.indexOf('W'))) + u'#';
    EXPECT_EQ(written, specified);
}

// Through a pseudo-terminal, with every behaviour of the real ROM on: the
// identifier the chip carries, read by words, and the flash controller back
// out of its mode.
TEST(ChipIdentification, ReadsTheUniqueIdentifierThroughThePort)
{
    const QByteArray id = QByteArray::fromHex("0123456789ABCDEF1032547698BADCFE");
    SimulatedLine line;
    line.sim.setUniqueId(id);
    ASSERT_TRUE(line.connect());
    const ChipIdentity chip = line.channel.identifyChipBlocking();
    EXPECT_EQ(chip.uniqueId, id);
    EXPECT_EQ(UniqueIdText(chip), QStringLiteral("0123456789ABCDEF1032547698BADCFE"));
    EXPECT_TRUE(DescribeChip(chip).endsWith(QStringLiteral(", unique ID 0123456789ABCDEF1032547698BADCFE")))
        << DescribeChip(chip).toStdString();
    EXPECT_FALSE(inUniqueIdMode(line.sim));
    const QStringList commands = line.sim.commandLog();
    const qsizetype start = commands.indexOf(QStringLiteral("W400E0804,5A00000E#"));
    const qsizetype stop = commands.indexOf(QStringLiteral("W400E0804,5A00000F#"));
    ASSERT_GT(start, 0);
    ASSERT_GT(stop, start);
    EXPECT_EQ(commands.mid(stop - 5, 5), (QStringList{"w00080000,4#", "w00080004,4#", "w00080008,4#", "w0008000C,4#",
                                                      "w400E0808,4#"}));
    for (const QString &c : commands) EXPECT_FALSE(c.startsWith(u'R')) << c.toStdString();
}

// A tool killed between the start and the stop of the identifier read leaves
// the controller in that mode, deaf to the descriptor command: the next
// identification stops the mode itself and still names the chip.
TEST(ChipIdentification, RecoversAChipLeftInUniqueIdentifierMode)
{
    SimulatedLine line;
    ASSERT_TRUE(line.start());
    {
        QFile port(line.sim.slavePath());
        ASSERT_TRUE(port.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
        ASSERT_EQ(port.write("N#W400E0804,5A00000E#"), 21);
        QElapsedTimer clock;
        clock.start();
        while (!inUniqueIdMode(line.sim) && clock.elapsed() < 5000) QThread::msleep(5);
    }
    ASSERT_TRUE(inUniqueIdMode(line.sim));
    ASSERT_TRUE(line.channel.connectMonitor());
    const ChipIdentity chip = line.channel.identifyChipBlocking();
    EXPECT_EQ(chip.pageBytes, 256u);
    EXPECT_EQ(chip.flashBytes, 128u * 1024);
    EXPECT_EQ(chip.uniqueId, BootMonitorModel::defaultUniqueId());
    EXPECT_FALSE(inUniqueIdMode(line.sim));
}

// Busy statuses after the descriptor command are read again up to the bound;
// the one that reaches it sends the stop, and the descriptor command is sent
// again once FRDY is back.
TEST(ChipIdentification, SendsTheStopAfterTheLastBusyStatusOfTheBound)
{
    IdentificationExchange ex;
    QByteArray next;
    ASSERT_EQ(ex.take("v1.1\n\r", &next), IdentificationExchange::Status::Waiting);
    // CIDR, EXID, then the first busy status.
    ASSERT_EQ(ex.take(QByteArray::fromHex("600910280000000000000000"), &next), IdentificationExchange::Status::Waiting);
    for (int busy = 2; busy <= IdentificationExchange::kReadyPollsBeforeStop; ++busy) {
        SCOPED_TRACE(busy);
        ASSERT_EQ(next, kFsrRead);
        EXPECT_TRUE(ex.waitingForReady());
        ASSERT_EQ(ex.take(QByteArray::fromHex("00000000"), &next), IdentificationExchange::Status::Waiting);
    }
    EXPECT_EQ(next, kSpui + kFsrRead);
    // Still busy with the stop: read again, without a second stop.
    ASSERT_EQ(ex.take(QByteArray::fromHex("00000000"), &next), IdentificationExchange::Status::Waiting);
    EXPECT_EQ(next, kFsrRead);
    ASSERT_EQ(ex.take(QByteArray::fromHex("01000000"), &next), IdentificationExchange::Status::Waiting);
    EXPECT_EQ(next, WordCommand(REG_EFC0_FCR, 0x5A000000) + kFsrRead);
    ASSERT_EQ(ex.take(QByteArray::fromHex("01000000"), &next), IdentificationExchange::Status::Waiting);
    EXPECT_EQ(next, WordReadCommand(REG_EFC0_FRR).repeated(4));
}

namespace {

struct UnreadableCase {
    const char *name;
    QByteArray id;         // the chip's identifier
    bool ignoresCommands;  // the flash controller ignores the start and stop commands
    const char *shown;     // how the identification line ends
};

void PrintTo(const UnreadableCase &c, std::ostream *os)
{
    *os << c.name;
}

class UniqueIdPatterns : public ::testing::TestWithParam<UnreadableCase> {};

} // namespace

// What no chip carries is reported as unreadable; either way the
// identification succeeds, the stop command goes out, and the verified run
// that follows reads the flash word by word, as it is.
TEST_P(UniqueIdPatterns, UnreadableIdentifierLeavesTheFlashReadable)
{
    const UnreadableCase &c = GetParam();
    SimulatedLine line;
    line.sim.setUniqueId(c.id);
    line.sim.configure([&](BootMonitorModel &m) { m.setIgnoresUniqueIdCommands(c.ignoresCommands); });
    line.channel.setAppletsEnabled(false);
    line.channel.setProgrammingMode({.verify = true, .fast = false});
    ASSERT_TRUE(line.connect());
    const QByteArray image = RandomImage(2 * 256 + 20, 5);
    line.channel.programFlashBlocking(image);
    bool ok = false;
    ASSERT_TRUE(WaitForRun(line.channel, ok));
    EXPECT_TRUE(ok) << line.channel.lastError().toStdString();
    ASSERT_GE(line.log.texts.size(), 2);
    EXPECT_TRUE(line.log.texts[1].endsWith(QLatin1String(c.shown))) << line.log.texts[1].toStdString();
    EXPECT_TRUE(line.log.texts.contains(QStringLiteral("768 bytes verified")))
        << line.log.texts.join(u'|').toStdString();
    EXPECT_EQ(line.sim.flash().left(image.size()), image);
    EXPECT_TRUE(line.sim.resetReceived());
    const QStringList commands = line.sim.commandLog();
    EXPECT_EQ(commands.count(QStringLiteral("W400E0804,5A00000E#")), 1);
    const qsizetype start = commands.indexOf(QStringLiteral("W400E0804,5A00000E#"));
    const qsizetype stop = commands.indexOf(QStringLiteral("W400E0804,5A00000F#"));
    ASSERT_GT(start, 0);
    ASSERT_GT(stop, start);
    // A controller that never showed the mode: its status read a few times,
    // no word of the flash.
    if (c.ignoresCommands) {
        EXPECT_EQ(commands.mid(start + 1, stop - start - 1),
                  QStringList(IdentificationExchange::kUidEnterPolls, QStringLiteral("w400E0808,4#")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Identifiers, UniqueIdPatterns,
    ::testing::Values(
        UnreadableCase{"Readable", QByteArray::fromHex("0123456789ABCDEF1032547698BADCFE"), false,
                       ", unique ID 0123456789ABCDEF1032547698BADCFE"},
        UnreadableCase{"AllZeros", QByteArray(16, '\0'), false, ", unique ID unreadable"},
        UnreadableCase{"AllOnes", QByteArray(16, char(0xFF)), false, ", unique ID unreadable"},
        UnreadableCase{"OneByteRepeated", QByteArray(16, char(0x5A)), false, ", unique ID unreadable"},
        UnreadableCase{"FourEqualWords", QByteArray::fromHex("DEADBEEF").repeated(4), false, ", unique ID unreadable"},
        UnreadableCase{"TwoEqualHalves", QByteArray::fromHex("0011223344556677").repeated(2), false,
                       ", unique ID unreadable"},
        UnreadableCase{"ChipIgnoresTheStart", QByteArray::fromHex("0123456789ABCDEF1032547698BADCFE"), true,
                       ", unique ID unreadable"}),
    [](const ::testing::TestParamInfo<UnreadableCase> &info) { return std::string(info.param.name); });

namespace {

// The serial port of a monitor that falls silent once it has been sent a
// given command: nothing it answers from then on arrives.
class FallsSilentPort : public SerialMonitorPort {
public:
    explicit FallsSilentPort(QByteArray after) : m_after(std::move(after)) {}
    qint64 write(const QByteArray &data) override
    {
        if (data.contains(m_after)) m_silent = true;
        return SerialMonitorPort::write(data);
    }
    QByteArray readAll() override
    {
        const QByteArray data = SerialMonitorPort::readAll();
        return m_silent ? QByteArray() : data;
    }

private:
    QByteArray m_after;
    bool m_silent = false;
};

} // namespace

// A monitor that stops answering at any step fails the identification within
// its bound, naming the cause.
TEST(ChipIdentification, MonitorFallingSilentMidWayFailsWithinTheBound)
{
    for (const char *after : {"V#", "W400E0804,5A000000#", "W400E0804,5A00000E#", "w00080000,4#", "W400E0804,5A00000F#"}) {
        SCOPED_TRACE(after);
        SimulatedLine line;
        line.channel.setPort(std::make_unique<FallsSilentPort>(QByteArray(after)));
        line.channel.setIdentifyTimeout(300);
        ASSERT_TRUE(line.connect());
        QElapsedTimer clock;
        clock.start();
        try {
            line.channel.identifyChipBlocking();
            ADD_FAILURE() << "identified";
        } catch (const CalderError &e) {
            EXPECT_TRUE(e.message().startsWith(
                QStringLiteral("The boot monitor on %1 did not identify its chip: no answer within 300 ms")
                    .arg(line.sim.slavePath())))
                << e.message().toStdString();
        }
        EXPECT_GE(clock.elapsed(), 290);
        EXPECT_LT(clock.elapsed(), 300 + 700);
        EXPECT_TRUE(line.sim.commandLog().contains(QLatin1String(after)))
            << line.sim.commandLog().join(u' ').toStdString();
    }
}
