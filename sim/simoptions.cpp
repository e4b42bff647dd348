#include "simoptions.h"

#include <CLI/CLI.hpp>

#include <QRegularExpression>
#include <QtEndian>

#include <cstdio>
#include <limits>

namespace {

// Module i's identifier: the given one with i added to its last four bytes
// (big-endian), so that its hex text ends in the module's own number.
QByteArray moduleUniqueId(const QByteArray &id, int i)
{
    QByteArray out = id;
    qToBigEndian(qFromBigEndian<uint32_t>(out.constData() + 12) + uint32_t(i), out.data() + 12);
    return out;
}

constexpr int kMaxLine = 1'000'000;

// "I" or "I:STEP", each a plain decimal number (STEP > 0).
bool parseSelection(const QString &text, SimOptions::Selection &sel)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    bool okFirst = false, okStep = true;
    if (parts.size() > 2) return false;
    const int first = parts[0].toInt(&okFirst, 10);
    const int step = parts.size() == 2 ? parts[1].toInt(&okStep, 10) : 0;
    if (!okFirst || !okStep || first < 0 || first >= kMaxLine || (parts.size() == 2 && step < 1)) return false;
    sel = {first, step};
    return true;
}

const char *kLifeHelp =
    "Under --umockdev one module (without --modules) lives through a service cycle:\n"
    "  - it starts in its boot monitor, or with --audio (or --start audio) as its audio device;\n"
    "  - a programming run's reset starts the chip again: with the boot bit set and a firmware whose\n"
    "    vector table can start, the monitor's port goes away and the audio device appears as\n"
    "    --audio VID:PID (default 16d0:0e3b) with the manufacturer and product strings the firmware\n"
    "    holds (USB string descriptors at 0x200 and 0x280); without such a firmware it stays silent;\n"
    "  - a CPLD firmware programs the CPLD and clears its boot bit: the module is silent until replugged;\n"
    "  - \"Erase\" on the audio device erases the flash and the boot monitor appears again;\n"
    "  - SIGUSR1 replugs the module: it starts again in the state its flash says\n"
    "    (kill -USR1 <calder-sim's pid>; PROGRAM finds that pid as its parent, $PPID).\n"
    "Under --umockdev with --modules N each module shows its boot monitor only, on a ttyACM node of\n"
    "its own:\n"
    "  - all are plugged in at once, or with --plug-interval MS module 0 when PROGRAM starts and\n"
    "    module i i*MS ms later; --path-out is rewritten at every plug, one line per module plugged\n"
    "    in so far (in module order) naming its current node;\n"
    "  - a module whose reset ran goes away for good;\n"
    "  - SIGUSR1 unplugs every module whose boot monitor is still attached and plugs it in again on a\n"
    "    new node: its flash, lock bits, GPNVM bits and identifier stay, its monitor starts afresh.\n"
    "What the modules do is printed on standard error, one line per change.\n";

const char *kRomHelp =
    "The monitor behaves as the chip's ROM monitor is documented to, unless told otherwise:\n"
    "  - \"R\" (block read) of the flash answers zeros; \"w\" word reads of it are right, and so are\n"
    "    block reads of SRAM and registers (--flash-block-reads: the flash as it is);\n"
    "  - whatever follows \"V#\" or \"G...#\" in the same USB packet is lost (--keep-packet: carried\n"
    "    out), and so is whatever follows the end of an \"S\" upload's data (--keep-after-upload:\n"
    "    carried out); clients send \"S\" and its data apart too, and --send-loses-packet loses data\n"
    "    that share the command's packet. A packet is what one read() of the pseudo-terminal returns,\n"
    "    cut into 64-byte pieces with --line-rate; a pseudo-terminal keeps no write's bounds, so a\n"
    "    client's next write arrives as a packet of its own only once its last one has been read;\n"

    "  - the flash controller's commands other than page programs keep FRDY at 0 for a while, and\n"
    "    FRR holds their answer (the flash descriptor, the lock or GPNVM bits) only once FRDY is back\n"
    "    (--command-time-us US, default 200; 0: at once);\n"
    "  - the chip starts its firmware only with GPNVM bit 1 set and bit 2 clear (bit 2 starts bank 1);\n"
    "  - flash controller 0's \"Start Read Unique Identifier\" (0x0E) drops FRDY and shows the chip's\n"
    "    unique identifier in place of bank 0 (its 16 bytes over and over) until \"Stop Read Unique\n"
    "    Identifier\" (0x0F), which brings FRDY back like the other commands; meanwhile the controller\n"
    "    loses every other command (--unique-id HEX: 32 hex digits in address order; module i of\n"
    "    --modules gets it with i added to its last four bytes). Started without FMR's SCOD bit (16)\n"
    "    set, the mode serves the flash's own words (--uid-without-scod: the identifier all the same);\n"
    "  - \"S\" writes SRAM, \"G\" runs the code there on an emulated Cortex-M3 (SP and entry from the two\n"
    "    words at its address, back with \"bx lr\"). SRAM0 and SRAM1 have the chip's sizes (SAM3U4: 32 and\n"
    "    16 KiB, SAM3U2: 16 and 16, SAM3U1: 8 and 8); bank 0 repeats through 0x80000-0xFFFFF and bank 1\n"
    "    of a SAM3U4 follows at 0x100000, each programmed through its own controller. Code that faults,\n"
    "    runs past its bound, stores a byte or halfword into a flash latch or writes outside SRAM and the\n"
    "    flash controllers hangs the monitor until the chip restarts. The monitor keeps its variables in\n"
    "    the first 4 KiB of SRAM0 and its stack in the last 1 KiB: an upload, a write command or an\n"
    "    applet that writes there hangs it too (--unguarded-rom-memory: it does not). Each such fault is\n"
    "    printed on standard error when the session ends.\n"
    "Faults of a module, off by default: --gpnvm BITS and --locked-regions MASK preset the chip's\n"
    "GPNVM and lock bits; --lose-gpnvm-set and --lose-gpnvm-clear lose the set- and clear-GPNVM\n"
    "commands; --lose-reset ignores the reset;\n"
    "--no-unique-id makes the flash controller ignore both unique-identifier commands (FRDY stays up);\n"
    "--unplug-after BYTES unplugs the module once its monitor has read that many bytes in a session.\n"
    "--hang-after BYTES hangs its monitor once it has read that many bytes in a session: the port\n"
    "stays and still takes what is written, but nothing more is carried out or answered until the\n"
    "chip restarts (a replug).\n"
    "With --modules N they go to every module, or with --fault-module I to module I alone\n"
    "(I:STEP: modules I, I+STEP, I+2*STEP...); --unplug-module I[:STEP] picks the modules that\n"
    "--unplug-after unplugs, when they are not those.\n"
    "--line TOTAL (under --umockdev, with --modules N) runs a production line: TOTAL modules, numbered\n"
    "0 to TOTAL-1, pass through the N slots. A module leaves its slot at its reset, when it unplugs\n"
    "itself, or is pulled once its line has been quiet for 2 s after it was talked to (a failed run);\n"
    "a fresh chip is plugged into the slot 200 ms later. The output files hold each slot's last module.\n";

const char *kSynopsis =
    "usage: calder-sim [--path-out FILE] [--flash-out FILE] [--boot-out FILE] [--log-out FILE]\n"
    "                  [--image-out FILE] [--audio-log-out FILE] [--audio VID:PID] [--start monitor|audio]\n"
    "                  [--modules N] [--plug-interval MS] [--line TOTAL]\n"
    "                  [--fault-module I[:STEP]] [--unplug-module I[:STEP]]\n"
    "                  [--page-time-us US] [--line-rate BPS] [--flash-size BYTES]\n"
    "                  [--chip sam3u4e|sam3u2e|sam3u4c|sam3u1e|sam3s4c|sam3x8e] [--silent]\n"
    "                  [--unique-id HEX] [--no-unique-id]\n"
    "                  [--gpnvm BITS] [--locked-regions MASK] [--lose-gpnvm-set] [--lose-gpnvm-clear]\n"
    "                  [--lose-reset] [--unplug-after BYTES] [--hang-after BYTES]\n"
    "                  [--flash-block-reads] [--keep-packet] [--keep-after-upload] [--send-loses-packet]\n"
    "                  [--uid-without-scod] [--unguarded-rom-memory] [--command-time-us US]\n"
    "                  [--umockdev -- PROGRAM [ARGS...]]\n";

} // namespace

void ConfigureModule(BootMonitorServer &sim, const SimOptions &o, int i)
{
    const bool faulty = o.faultModules.contains(i);
    const bool unplugs = o.unplugModules.first < 0 ? faulty : o.unplugModules.contains(i);
    RomBehaviour rom = o.rom;
    if (!faulty) rom.losesGpnvmSet = rom.losesGpnvmClear = rom.losesReset = false;
    sim.setPageProgramTimeUs(o.pageTimeUs);
    sim.setLineRate(o.lineRate);
    sim.setChip(*o.chip);
    if (o.flashSize) sim.setFlashSize(o.flashSize);
    sim.setSilent(o.silent);
    sim.setRomBehaviour(rom);
    sim.setLockBits(faulty ? o.lockedRegions : 0);
    sim.hangUpAfterBytes(unplugs ? o.unplugAfterBytes : 0);
    sim.hangAfterBytes(faulty ? o.hangAfterBytes : 0);
    for (int bit = 0; bit < 3; ++bit)
        if (faulty && (o.gpnvm & (1u << bit))) sim.setGpnvmBit(bit, true);
    sim.configure([&](BootMonitorModel &m) {
        m.setUniqueId(moduleUniqueId(o.uniqueId, i));
        m.setIgnoresUniqueIdCommands(faulty && o.noUniqueId);
    });
}

QString ModuleFile(const QString &name, int i, int modules)
{
    if (name.isEmpty() || modules == 1) return name;
    return name + QLatin1Char('.') + QString::number(i);
}

int Usage(bool help)
{
    if (help) {
        std::fputs(kSynopsis, stdout);
        std::fputs("\n"
                   "Without --umockdev the boot monitor is served on a pseudo-terminal (\"PTY <path>\").\n"
                   "--chip names what the chip identification registers and the flash descriptor answer;\n"
                   "--silent makes a monitor that takes commands and answers nothing.\n\n",
                   stdout);
        std::fputs(kRomHelp, stdout);
        std::fputs("\n", stdout);
        std::fputs(kLifeHelp, stdout);
        return 0;
    }
    std::fputs(kSynopsis, stderr);
    return 2;
}

namespace {

// A value refused in the simulator's own words (CLI11 would put its wording first).
struct Refused {
    QString message;
};

void textOption(CLI::App &app, const char *name, QString &value)
{
    app.add_option_function<std::string>(name, [&value](const std::string &v) { value = QString::fromStdString(v); });
}

// A number in the range, decimal or with 0x for hex.
template <typename T>
void numberOption(CLI::App &app, const char *name, T &value, T min, T max)
{
    app.add_option(name, value)->check(CLI::Range(min, max));
}

void flagSetting(CLI::App &app, const char *name, bool &setting, bool value)
{
    app.add_flag_callback(name, [&setting, value] { setting = value; });
}

// Takes the options the arguments name; false when CLI11 refused them (o.error says why).
bool parseLine(const QStringList &args, SimOptions &o)
{
    CLI::App app(std::string(), "calder-sim");
    // An option given again overrides the earlier one, as a launcher's defaults are overridden.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    for (const auto &[name, value] : {std::pair{"--path-out", &o.pathOut}, {"--flash-out", &o.flashOut},
                                      {"--boot-out", &o.bootOut}, {"--log-out", &o.logOut}, {"--audio", &o.audio},
                                      {"--image-out", &o.imageOut}, {"--audio-log-out", &o.audioLogOut}})
        textOption(app, name, *value);
    app.add_option_function<std::string>("--start", [&o](const std::string &v) { o.start = QString::fromStdString(v); })
        ->check(CLI::IsMember({"monitor", "audio"}));
    std::vector<std::string> chips;
    for (const BootMonitorModel::Chip &chip : BootMonitorModel::knownChips()) chips.push_back(chip.name);
    app.add_option_function<std::string>("--chip", [&o](const std::string &v) {
           o.chip = BootMonitorModel::chipNamed(QString::fromStdString(v));
       })->check(CLI::IsMember(chips));

    app.add_flag("--umockdev", o.umockdev);
    app.add_flag("--silent", o.silent);
    app.add_flag("--no-unique-id", o.noUniqueId);
    flagSetting(app, "--flash-block-reads", o.rom.blockReadOfFlashReadsZeros, false);
    flagSetting(app, "--keep-packet", o.rom.losesRestOfPacketAfterVersionOrGo, false);
    flagSetting(app, "--keep-after-upload", o.rom.losesRestOfPacketAfterUploadData, false);
    flagSetting(app, "--uid-without-scod", o.rom.uniqueIdNeedsScod, false);
    flagSetting(app, "--unguarded-rom-memory", o.rom.guardsRomWorkArea, false);
    flagSetting(app, "--send-loses-packet", o.rom.losesRestOfPacketAfterSend, true);
    flagSetting(app, "--lose-gpnvm-set", o.rom.losesGpnvmSet, true);
    flagSetting(app, "--lose-gpnvm-clear", o.rom.losesGpnvmClear, true);
    flagSetting(app, "--lose-reset", o.rom.losesReset, true);

    app.add_option_function<std::string>("--unique-id", [&o](const std::string &v) {
        const QString text = QString::fromStdString(v);
        static const QRegularExpression hex32(QStringLiteral("^[0-9A-Fa-f]{32}$"));
        if (!hex32.match(text).hasMatch())
            throw Refused{QStringLiteral("--unique-id wants 32 hex digits (16 bytes in address order), not \"%1\"").arg(text)};
        o.uniqueId = QByteArray::fromHex(text.toLatin1());
    });
    for (const auto &[name, sel] : {std::pair{"--fault-module", &o.faultModules}, {"--unplug-module", &o.unplugModules}})
        app.add_option_function<std::string>(name, [name = name, sel = sel](const std::string &v) {
            const QString text = QString::fromStdString(v);
            if (!parseSelection(text, *sel))
                throw Refused{QStringLiteral("%1 wants a module number I or I:STEP, not \"%2\"").arg(QLatin1String(name), text)};
        });

    numberOption(app, "--modules", o.modules, 1, 16);
    numberOption(app, "--plug-interval", o.plugIntervalMs, 0, 3'600'000);
    numberOption(app, "--line", o.lineTotal, 1, kMaxLine);
    numberOption(app, "--page-time-us", o.pageTimeUs, qint64(0), std::numeric_limits<qint64>::max());
    numberOption(app, "--line-rate", o.lineRate, 0, 1'000'000'000);
    numberOption(app, "--flash-size", o.flashSize, uint32_t(BootMonitorModel::kPageBytes), BootMonitorModel::kFlashSize);
    numberOption(app, "--command-time-us", o.rom.commandTimeUs, int64_t(0), int64_t(10'000'000));
    // Bit masks, often given in hex ("0x4").
    numberOption(app, "--gpnvm", o.gpnvm, 0u, 7u);
    numberOption(app, "--locked-regions", o.lockedRegions, 0u, 0xFFFFu);
    numberOption(app, "--unplug-after", o.unplugAfterBytes, qint64(1), std::numeric_limits<qint64>::max());
    numberOption(app, "--hang-after", o.hangAfterBytes, qint64(1), std::numeric_limits<qint64>::max());

    std::vector<std::string> reversed;
    for (auto it = args.crbegin(); it != args.crend(); ++it) reversed.push_back(it->toStdString());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp &) {
        o.help = true;
    } catch (const CLI::ParseError &e) {
        o.error = QString::fromStdString(e.what());
        return false;
    } catch (const Refused &e) {
        o.error = e.message;
        return false;
    }
    return true;
}

} // namespace

bool ParseOptions(const QStringList &args, SimOptions &o)
{
    // Everything after the first "--" is PROGRAM's own command line, passed on as it stands.
    const qsizetype program = args.indexOf(QStringLiteral("--"));
    if (program >= 0) o.program = args.mid(program + 1);
    if (!parseLine(program >= 0 ? args.mid(0, program) : args, o)) return false;
    if (o.help) return true;
    if ((!o.audio.isEmpty() || !o.start.isEmpty()) && (!o.umockdev || o.modules > 1)) {
        o.error = QStringLiteral("--audio and --start say how the one module under --umockdev starts: they need "
                                 "--umockdev, without --modules N");
        return false;
    }
    if (o.plugIntervalMs >= 0 && (o.modules < 2 || !o.umockdev)) {
        o.error = QStringLiteral("--plug-interval plugs several modules in one after another: it needs --modules N "
                                 "(N > 1) and --umockdev");
        return false;
    }
    if (o.lineTotal > 0 && (o.modules < 2 || !o.umockdev || o.lineTotal < o.modules)) {
        o.error = QStringLiteral("--line TOTAL passes modules through the slots of --modules N: it needs --modules N "
                                 "(1 < N <= TOTAL) and --umockdev");
        return false;
    }
    // On a line the modules are numbered through the whole line, not by slot.
    const int numbered = o.lineTotal > 0 ? o.lineTotal : o.modules;
    for (const auto &[name, sel] : {std::pair{"--fault-module", o.faultModules}, std::pair{"--unplug-module", o.unplugModules}}) {
        if (sel.first < 0) continue;
        if (o.modules < 2) {
            o.error = QStringLiteral("%1 picks one of several modules: it needs --modules N (N > 1)").arg(QLatin1String(name));
            return false;
        }
        if (sel.first >= numbered) {
            o.error = QStringLiteral("%1 %2 names no module: %3 %4 numbers them 0 to %5")
                          .arg(QLatin1String(name))
                          .arg(sel.first)
                          .arg(o.lineTotal > 0 ? QStringLiteral("--line") : QStringLiteral("--modules"))
                          .arg(numbered)
                          .arg(numbered - 1);
            return false;
        }
    }
    if (o.umockdev && o.program.isEmpty()) {
        o.error = QStringLiteral("--umockdev runs PROGRAM against the simulated modules: name it after \"--\"");
        return false;
    }
    if (!o.umockdev && !o.program.isEmpty()) {
        o.error = QStringLiteral("PROGRAM after \"--\" runs under --umockdev only");
        return false;
    }
    return true;
}

bool ParseUsbIds(const QString &text, uint16_t &vid, uint16_t &pid)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    bool okVid = false, okPid = false;
    if (parts.size() != 2 || parts[0].size() != 4 || parts[1].size() != 4) return false;
    vid = parts[0].toUShort(&okVid, 16);
    pid = parts[1].toUShort(&okPid, 16);
    return okVid && okPid;
}
