#pragma once
// calder-sim's command line: the options, their parsing and help texts, and
// how the device and line options apply to each module.
//
// Device and line options:
//   --modules N         N simulated modules at once (one ttyACM node each under umockdev);
//                       each output file name then gets ".<index>" appended
//   --plug-interval MS  under umockdev, module i is plugged in i*MS ms after PROGRAM starts
//   --line TOTAL        under umockdev, TOTAL modules pass through the N slots of --modules
//                       as on a production line: a module leaves at its reset, or is
//                       pulled once its line has been quiet after a run, and a fresh
//                       chip takes its slot; modules are numbered 0 to TOTAL-1
//   --fault-module I[:STEP]  the module faults (--gpnvm, --locked-regions, --lose-gpnvm-set,
//                       --lose-reset, --no-unique-id, --unplug-after, --hang-after) go to module I alone,
//                       or with STEP to modules I, I+STEP, I+2*STEP...
//   --unplug-module I[:STEP]  --unplug-after goes to these modules instead
//   --unique-id HEX     the chip's unique identifier, 32 hex digits in address order;
//                       module i gets it with i added to its last four bytes
//   --no-unique-id      the flash controller ignores the unique-identifier commands
//   --page-time-us US   page program time with FRDY = 0 (default 4000)
//   --line-rate BPS     limit the line to BPS bytes per second (default: none)
//   --chip NAME         the chip its identification registers, flash descriptor and
//                       memories are: sam3u4e (default), sam3u4c, sam3u2e, sam3u1e
//                       (64 KiB), or sam3s4c and sam3x8e of other families
//   --flash-size BYTES  pages the flash controller takes, whatever its descriptor says
//                       (default: the chip's bank 0, 131072 for sam3u4e)
//   --silent            the monitor acts on commands but answers nothing
//   --gpnvm BITS        GPNVM bits the chip starts with (4: bit 2, boot from bank 1)
//   --locked-regions MASK  lock bits of bank 0's 8 KiB regions (bit n: region n)
//   --lose-gpnvm-set    the set-GPNVM command is taken but the bit stays clear
//   --lose-reset        the reset is ignored: the chip stays in its monitor
//   --hang-after BYTES  once its monitor has read BYTES bytes in a session it hangs: the port
//                       stays and still takes bytes, but nothing more is carried out or answered
//
// The real ROM's behaviours, on by default (see kRomHelp), each switched off by:
//   --flash-block-reads   "R" reads the flash as it is
//   --keep-packet         commands after "V#" or "G" in the same packet are carried out
//   --keep-after-upload   commands after an upload's data in the same packet are carried out
//   --uid-without-scod    the unique identifier shows without FMR's SCOD bit
//   --unguarded-rom-memory  writes into the monitor's own memory do not hang it
// and switched on by:
//   --send-loses-packet   "S" data sharing the command's packet are lost (clients send them apart)
//   --command-time-us US  FRDY low after the controller's other commands (default 200; 0: at once)

#include "sim/monitorserver.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>

struct SimOptions {
    QString pathOut, flashOut, bootOut, logOut;
    QString audio, imageOut, audioLogOut;
    bool umockdev = false;
    QStringList program;
    int modules = 1;
    qint64 pageTimeUs = BootMonitorServer::kDefaultPageProgramTimeUs;
    int lineRate = 0;
    uint32_t flashSize = 0;  // 0: the chip's
    const BootMonitorModel::Chip *chip = &BootMonitorModel::knownChips().first();
    bool silent = false;
    RomBehaviour rom;
    uint32_t gpnvm = 0;
    uint32_t lockedRegions = 0;
    QByteArray uniqueId = BootMonitorModel::defaultUniqueId();
    bool noUniqueId = false;
    int plugIntervalMs = -1;  // -1: every module at once
    int lineTotal = 0;        // 0: no production line
    // Which modules get the faults: all, or `first` and every `step` after it.
    struct Selection {
        int first = -1;  // -1: every module
        int step = 0;    // 0: `first` alone
        bool contains(int i) const
        {
            return first < 0 || i == first || (step > 0 && i > first && (i - first) % step == 0);
        }
    };
    Selection faultModules;
    Selection unplugModules;  // first -1: as faultModules
    qint64 unplugAfterBytes = 0;  // 0: never
    qint64 hangAfterBytes = 0;    // 0: never
    QString start;  // "monitor" or "audio"; empty: audio with --audio
    bool help = false;
    QString error;  // why the options were refused, when there is more to say than the usage
};

// False when the arguments (without the program's name) are refused; o.error
// then says why when there is more to say than the usage.
bool ParseOptions(const QStringList &args, SimOptions &o);
// The help on standard output (0), or the synopsis on standard error (2).
int Usage(bool help = false);
// --audio's VID:PID, both in hex.
bool ParseUsbIds(const QString &text, uint16_t &vid, uint16_t &pid);
// Applies the device and line options to module i.
void ConfigureModule(BootMonitorServer &sim, const SimOptions &o, int i = 0);
// Output file of module i: the name as given for a single module.
QString ModuleFile(const QString &name, int i, int modules);
