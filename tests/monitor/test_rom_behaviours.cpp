// The boot monitor's documented behaviours and a module's faults, one row
// each. With the behaviour on, Calder programs correctly in every mode, or
// fails naming the fault without "Done", boot bit or reset. The way a tool
// that ignores the behaviour talks to the monitor, fed straight into a
// simulated monitor, runs into the failure the row names; with the behaviour
// switched off (the simulator's option) it does not.
#include "core/logsink.h"
#include "monitor/chipid.h"
#include "monitor/flashprogram.h"
#include "monitor/flashverify.h"
#include "monitor/monitorchannel.h"
#include "sim/bootmonitormodel.h"
#include "sim/monitorserver.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace {

const QString kHyphens(46, QLatin1Char('-'));
constexpr ProgrammingMode kModes[] = {{false, false}, {true, false}, {false, true}};
// Three pages: the image of every row.
const QByteArray &image()
{
    static const QByteArray bytes = RandomImage(2 * 256 + 100, 77);
    return bytes;
}

QString hex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// What the specified stream does to a monitor, fed item by item as packets;
// pagesOnly stops before the boot bit and the reset.
void feedStream(BootMonitorModel &m, bool pagesOnly = false)
{
    const QList<QByteArray> items = BuildFlashCommands(image());
    for (const QByteArray &item : pagesOnly ? items.mid(0, items.size() - 2) : items) m.feed(item);
}

struct RomCase {
    const char *name;
    // The behaviour or fault on (true) or off (false) in a monitor.
    std::function<void(BootMonitorModel &, bool on)> device;
    // The old way against a monitor; empty when it went well, else what went wrong.
    std::function<QString(BootMonitorModel &)> oldWay;
    const char *oldFailure;
    // nullptr: Calder programs correctly; else the cause it fails with.
    const char *calderFailure = nullptr;
    // Whether Calder logs this line on its way.
    const char *calderLogs = nullptr;
};

void PrintTo(const RomCase &c, std::ostream *os)
{
    *os << c.name;
}

const RomCase kCases[] = {
    {"VersionLosesTheRestOfItsPacket",
     [](BootMonitorModel &m, bool on) { m.setRomBehaviour({.losesRestOfPacketAfterVersionOrGo = on}); },
     [](BootMonitorModel &m) {
         m.feed("N#");
         // "V#" and the identification reads in one write.
         const QByteArray answer = m.feed("V#w400E0740,4#w400E0744,4#");
         return answer.endsWith(QByteArray::fromHex("6009102800000000")) ? QString()
                                                                         : QStringLiteral("no answer to the reads after V#");
     },
     "no answer to the reads after V#"},
    {"BlockReadOfTheFlashReadsZeros",
     [](BootMonitorModel &m, bool on) { m.setRomBehaviour({.blockReadOfFlashReadsZeros = on}); },
     [](BootMonitorModel &m) {
         feedStream(m, true);
         // 255 bytes: the ROM holds back a transfer of a power of two over 32.
         const QByteArray read = m.feed("R00080000,000000FF#");
         return read == image().left(255) ? QString() : QStringLiteral("verify read %1").arg(hex(read.left(4)));
     },
     "verify read 00000000"},
    {"DescriptorOnlyOnceFrdyIsBack",
     [](BootMonitorModel &m, bool on) { m.setRomBehaviour({.commandTimeUs = on ? 200 : 0}); },
     [](BootMonitorModel &m) {
         m.setClock([] { return int64_t(1'000'000); });  // the packet is carried out at once
         // The descriptor command and its reads in one write.
         const QByteArray words = m.feed("N#W400E0804,5A000000#w400E080C,4#w400E080C,4#w400E080C,4#").mid(2);
         return LittleEndianWord(words.mid(8, 4)) == 256 ? QString()
                                                         : QStringLiteral("page size %1").arg(LittleEndianWord(words.mid(8, 4)));
     },
     "page size 0"},
    {"Gpnvm2SetElsewhere", [](BootMonitorModel &m, bool on) { m.setGpnvm(on ? 4 : 0); },
     [](BootMonitorModel &m) {
         feedStream(m);
         return m.gpnvm() == 2 ? QString() : QStringLiteral("GPNVM 0x%1").arg(m.gpnvm(), 0, 16);
     },
     "GPNVM 0x6", nullptr, "GPNVM bit 2 is set, so the chip would start from flash bank 1: clearing it"},
    {"LockedRegion", [](BootMonitorModel &m, bool on) { m.setLockBits(on ? 1 : 0); },
     [](BootMonitorModel &m) {
         feedStream(m);
         return m.flash().left(256) == image().left(256) ? QString() : QStringLiteral("page 0 not programmed");
     },
     "page 0 not programmed", "Programming page 0 failed: the page lies in a locked region (FSR 0x5)"},
    {"RefusedPageCommand", [](BootMonitorModel &m, bool on) { m.setFlashSize(on ? 512 : 128 * 1024); },
     [](BootMonitorModel &m) {
         feedStream(m);
         return m.flash().mid(512, 100) == image().mid(512, 100) ? QString() : QStringLiteral("page 2 not programmed");
     },
     "page 2 not programmed", "Programming page 2 failed: the flash controller refused the command (FSR 0x3)"},
    {"LostBootBit", [](BootMonitorModel &m, bool on) { m.setRomBehaviour({.losesGpnvmSet = on}); },
     [](BootMonitorModel &m) {
         feedStream(m);
         return m.gpnvm() == 2 ? QString() : QStringLiteral("GPNVM 0x%1").arg(m.gpnvm(), 0, 16);
     },
     "GPNVM 0x0",
     "Setting the boot bit failed: the GPNVM bits read 0x0 after it, so the chip would not start its firmware from "
     "flash bank 0"},
    {"LostReset", [](BootMonitorModel &m, bool on) { m.setRomBehaviour({.losesReset = on}); },
     [](BootMonitorModel &m) {
         feedStream(m);
         return m.resetReceived() ? QString() : QStringLiteral("no restart");
     },
     "no restart", "The module on %1 did not restart after the reset: its boot monitor is still there after 500 ms. "
                   "Unplug the module and plug it in again."},
    {"UploadDataLosesTheRestOfItsPacket",
     [](BootMonitorModel &m, bool on) { m.setRomBehaviour({.losesRestOfPacketAfterUploadData = on}); },
     [](BootMonitorModel &m) {
         m.feed("N#");
         m.feed("S20003000,00000004#");
         // The data's end and the next commands in one write.
         const QByteArray answer = m.feed("ABCDW20003004,12345678#w20003004,4#");
         return answer == QByteArray::fromHex("78563412") ? QString()
                                                          : QStringLiteral("no answer to the commands after the data");
     },
     "no answer to the commands after the data"},
    {"Sam3u4LayoutOnASam3u1",
     [](BootMonitorModel &m, bool on) { m.setChip(*BootMonitorModel::chipNamed(on ? "sam3u1e" : "sam3u4e")); },
     [](BootMonitorModel &m) {
         m.feed("N#");
         // A page buffer of 16 KiB at 0x20002000, where the SAM3U4's SRAM0 has room.
         m.feed("S20002000,00004000#");
         const QByteArray pages = RandomImage(0x4000, 5);
         for (qsizetype at = 0; at < pages.size(); at += 64) m.feed(pages.mid(at, 64));
         return m.hung() ? QStringLiteral("the upload hung the monitor") : QString();
     },
     "the upload hung the monitor"},
    {"UniqueIdentifierOnlyWithScod",
     [](BootMonitorModel &m, bool on) { m.setRomBehaviour({.uniqueIdNeedsScod = on}); },
     [](BootMonitorModel &m) {
         feedStream(m, true);
         // "Start Read Unique Identifier" with FMR as the stream left it.
         m.feed("W400E0804,5A00000E#");
         const QByteArray words = m.feed("w00080000,4#w00080004,4#w00080008,4#w0008000C,4#");
         return words == m.uniqueId() ? QString() : QStringLiteral("read the flash's words, not the identifier");
     },
     "read the flash's words, not the identifier"},
    {"StackAtTheTopOfSram0",
     [](BootMonitorModel &m, bool on) { m.setRomBehaviour({.guardsRomWorkArea = on}); },
     [](BootMonitorModel &m) {
         m.feed("N#");
         // SP at the end of the SAM3U4's SRAM0; push {r4-r7, lr}; pop {r4-r7, pc}.
         const QByteArray applet = QByteArray::fromHex("00800020" "09100020" "f0b5" "f0bd");
         m.feed("S20001000,0000000C#");
         m.feed(applet);
         m.feed("G20001000#");
         return m.hung() ? QStringLiteral("the applet's push hung the monitor") : QString();
     },
     "the applet's push hung the monitor"},
};

class RomBehaviours : public ::testing::TestWithParam<RomCase> {};

} // namespace

TEST_P(RomBehaviours, OldWayFailsAndCalderCopes)
{
    const RomCase &c = GetParam();
    {
        BootMonitorModel on;
        c.device(on, true);
        EXPECT_EQ(c.oldWay(on).toStdString(), c.oldFailure) << "with the behaviour on";
        BootMonitorModel off;
        c.device(off, false);
        EXPECT_EQ(c.oldWay(off).toStdString(), "") << "with the behaviour off";
    }
    for (const ProgrammingMode &mode : kModes) {
        SCOPED_TRACE(mode.fast ? "fast" : mode.verify ? "verify" : "specified");
        BootMonitorServer sim;
        sim.configure([&](BootMonitorModel &m) { c.device(m, true); });
        ASSERT_TRUE(sim.start());
        MemoryLogSink log;
        MonitorChannel channel(&log);
        channel.setPortOverride(sim.slavePath());
        channel.setProgrammingMode(mode);
        channel.setRestartTimeout(500);
        ASSERT_TRUE(channel.connectMonitor());
        channel.programFlashBlocking(image());
        bool ok = false;
        ASSERT_TRUE(WaitForRun(channel, ok, 20000));
        const QString logged = log.texts.join(u'|');
        if (c.calderLogs) {
            EXPECT_TRUE(log.texts.contains(QLatin1String(c.calderLogs))) << logged.toStdString();
        }
        if (!c.calderFailure) {
            EXPECT_TRUE(ok) << channel.lastError().toStdString();
            EXPECT_EQ(sim.flash().left(3 * 256), ProgrammedBytes(image()));
            EXPECT_EQ(sim.gpnvm(), 2u);
            EXPECT_TRUE(sim.resetReceived());
            EXPECT_TRUE(log.texts.contains(QStringLiteral("Done")));
            continue;
        }
        const QString cause = QString::fromLatin1(c.calderFailure).replace(QLatin1String("%1"), sim.slavePath());
        EXPECT_FALSE(ok);
        EXPECT_EQ(channel.lastError(), cause);
        EXPECT_TRUE(log.texts.contains(cause)) << logged.toStdString();
        EXPECT_FALSE(log.texts.contains(QStringLiteral("Done")));
        EXPECT_FALSE(log.texts.contains(kHyphens));
        EXPECT_FALSE(channel.isOpen());
        EXPECT_FALSE(sim.resetReceived());
        // A page that failed stops the run before the boot bit.
        if (cause.startsWith(QLatin1String("Programming page"))) {
            EXPECT_EQ(sim.gpnvm(), 0u);
            EXPECT_FALSE(sim.commandLog().contains(QStringLiteral("W400E0804,5A00010B#")));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rom, RomBehaviours, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RomCase> &info) { return std::string(info.param.name); });
