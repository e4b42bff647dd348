// The advice for a module whose run ended early: for each way a run ends in
// each phase, the line names why, what the module holds and what to do next.
#include "monitor/runadvice.h"

#include <gtest/gtest.h>

namespace {

// One row pairs a run's end and phase with three fragments of the advice expected for them. The
// cause and holds fragments may stand anywhere in the line, while next has to close it, so a row
// leaves the wording between the fragments open.
struct AdviceCase {
    RunEnd end;
    RunPhase phase;
    const char *cause;  // what the line says happened
    // Tells a boot bit that is missing, uncertain ("may have") or set, which decides whether the
    // module needs programming again or only a replug.
    const char *holds;  // what the module has now
    const char *next;   // what the user does, ending the line
};

// These constants are matched as endings, full stop included. kReplugThenCheck also ends in the
// words of kProgramAgain, so a row that expects the replug first has to name the longer constant.
constexpr const char *kProgramAgain = "program it again.";
constexpr const char *kReplug = "unplug it and plug it in again.";
constexpr const char *kReplugThenCheck = "unplug it and plug it in again; if it comes back in its boot monitor, program it again.";
constexpr const char *kOrSetAside = "program it again; if it fails the same way again, set the module aside.";

// Unplugged, Stopped, Silent and Refused each have a row for all four phases; Mismatch is paired
// with Programming alone. A new end or phase is not tested until it gets its rows here. Stopped
// changes its text between BootBitSet ("was not restarted") and Restarting ("was told to
// restart"), whereas the other three ends expect the same fragments in both.
const AdviceCase kCases[] = {
    {RunEnd::Unplugged, RunPhase::Programming, "The device was unplugged.", "did not get its boot bit", kProgramAgain},
    {RunEnd::Unplugged, RunPhase::SettingBootBit, "unplugged while its boot bit was being set",
     "has its firmware and may have its boot bit", kReplugThenCheck},
    {RunEnd::Unplugged, RunPhase::BootBitSet, "The device was unplugged.", "has its firmware and boot bit", kReplug},
    {RunEnd::Unplugged, RunPhase::Restarting, "The device was unplugged.", "has its firmware and boot bit", kReplug},
    {RunEnd::Stopped, RunPhase::Programming, "Programming stopped: Ctrl-C was pressed.", "did not get its boot bit",
     kProgramAgain},
    {RunEnd::Stopped, RunPhase::SettingBootBit, "Programming stopped: Ctrl-C was pressed.",
     "has its firmware and boot bit but was not restarted", kReplug},
    {RunEnd::Stopped, RunPhase::BootBitSet, "Programming stopped: Ctrl-C was pressed.",
     "has its firmware and boot bit but was not restarted", kReplug},
    {RunEnd::Stopped, RunPhase::Restarting, "Programming stopped: Ctrl-C was pressed.", "was told to restart",
     "If it does not start its firmware, unplug it and plug it in again."},
    {RunEnd::Silent, RunPhase::Programming, "stopped answering", "did not get its boot bit",
     "unplug it, plug it in again and program it again."},
    {RunEnd::Silent, RunPhase::SettingBootBit, "stopped answering while the boot bit was being set",
     "has its firmware and may have its boot bit", kReplugThenCheck},
    {RunEnd::Silent, RunPhase::BootBitSet, "stopped answering after the boot bit was set",
     "has its firmware and boot bit", kReplug},
    {RunEnd::Silent, RunPhase::Restarting, "stopped answering after the boot bit was set",
     "has its firmware and boot bit", kReplug},
    {RunEnd::Refused, RunPhase::Programming, "refused a command", "did not get its boot bit", kOrSetAside},
    {RunEnd::Refused, RunPhase::SettingBootBit, "did not take the boot bit", "has its firmware but will not start it",
     kOrSetAside},
    {RunEnd::Refused, RunPhase::BootBitSet, "refused a command after the boot bit was set",
     "has its firmware and boot bit", kReplug},
    {RunEnd::Refused, RunPhase::Restarting, "refused a command after the boot bit was set",
     "has its firmware and boot bit", kReplug},
    {RunEnd::Mismatch, RunPhase::Programming, "does not hold the image", "did not get its boot bit", kOrSetAside},
};

TEST(ModuleAdvice, EachEndInEachPhaseSaysWhyWhatTheModuleHoldsAndWhatToDo)
{
    const QString port = QStringLiteral("/dev/ttyACM3");
    for (const AdviceCase &c : kCases) {
        // The stop reason goes in for every row, but only the Stopped rows expect to find it, as
        // in "Programming stopped: Ctrl-C was pressed."
        const QString line = ModuleAdvice(c.end, c.phase, port, QStringLiteral("Ctrl-C was pressed"));
        // A failed EXPECT_TRUE reports just a false condition, so the trace adds the whole line.
        // The loop then goes on to the remaining rows.
        SCOPED_TRACE(line.toStdString());
        EXPECT_TRUE(line.contains(QLatin1String(c.cause)));
        EXPECT_TRUE(line.contains(QLatin1String(c.holds)));
        // With endsWith, kReplug does not match a line that continues "again; if it comes back in
        // its boot monitor", because its full stop has to be the last character.
        EXPECT_TRUE(line.endsWith(QLatin1String(c.next)));
        EXPECT_TRUE(line.contains(port));
    }
}

// Other lines and the tests of whole runs match these texts in full.
TEST(ModuleAdvice, TheUnplugAndStopLinesOfEarlierRunsStayWordForWord)
{
    const QString port = QStringLiteral("COM7");
    // No reason is passed, as an unplugged line quotes none. Comparing the full text also fixes
    // words the table leaves open, such as "and stays in its boot monitor".
    EXPECT_EQ(ModuleAdvice(RunEnd::Unplugged, RunPhase::Programming, port),
              QStringLiteral("The device was unplugged. The module on COM7 did not get its boot bit and stays in its "
                             "boot monitor: program it again."));
    EXPECT_EQ(ModuleAdvice(RunEnd::Unplugged, RunPhase::SettingBootBit, port),
              QStringLiteral("The device was unplugged while its boot bit was being set. The module on COM7 has its "
                             "firmware and may have its boot bit: unplug it and plug it in again; if it comes back in "
                             "its boot monitor, program it again."));
    // The reason is inserted as given between "Programming stopped: " and the full stop, so
    // callers pass it without closing punctuation.
    EXPECT_EQ(ModuleAdvice(RunEnd::Stopped, RunPhase::Programming, port, QStringLiteral("the window was closed")),
              QStringLiteral("Programming stopped: the window was closed. The module on COM7 did not get its boot bit "
                             "and stays in its boot monitor: program it again."));
}

} // namespace
