#pragma once
// What a module holds after a programming run that ended without "Done", and
// what the user does with it next: one text for each way a run can end in
// each phase it can reach. Plain values in, a sentence out, so that the whole
// table can be read, and tested, in one place.

#include <QString>

// How far a run had come when it ended.
enum class RunPhase {
    Programming,     // the pages (written or not yet), the boot bit not sent
    SettingBootBit,  // the boot bit went out and has not been read back set
    BootBitSet,      // the boot bit read back set; the reset not sent yet
    Restarting,      // the reset went out; its restart not seen yet
};

// Why it ended.
enum class RunEnd {
    Unplugged,  // the monitor's port went away
    Stopped,    // the user stopped the run
    Silent,     // the monitor stopped answering, or taking what was written
    Refused,    // the chip refused a command, or answered what it was not asked
    Mismatch,   // the flash read back does not hold the image
};

// For Unplugged and Stopped (why: "Ctrl-C was pressed"), the line that ends
// the run and names its cause itself. For the others, the line that follows
// the cause's own ("No answer from the boot monitor on ..."): it names the
// kind of failure, what the module holds and what to do next.
QString ModuleAdvice(RunEnd end, RunPhase phase, const QString &port, const QString &why = QString());
