#pragma once
// What save-image, flash-cpu and flash-cpld share: the remote configuration
// and identity as the start-up reads them, the chosen list entries, and the
// update's front end without a window.

#include "cli/cli.h"
#include "jobs/cpuupdate.h"
#include "jobs/startup.h"

#include <QString>

class ModuleRunner;

// Everything an update reads from the window's fields, taken from the files.
struct UpdateSelection {
    RemoteConfig remote; // the OEM's configuration, as after start-up
    QString cpu;     // CPU list entry (empty when the list is empty)
    QString cpld;    // CPLD list entry (empty when the list is empty)
    QString oemId;   // the identifier the caption bar would show
    PatchTexts fields;
};

// The list entries named on the command line: --cpu NAME, --cpld NAME.
struct FirmwareChoice {
    QString cpu;   // empty: the list's first entry
    QString cpld;
};
// Declares --cpld, and with withCpu --cpu, on the command.
void AddFirmwareChoice(CLI::App &command, FirmwareChoice &choice, bool withCpu);

// Loads the remote configuration as the start-up does (the
// identifier's file, then "config_oem.ini"), reads the identifier from
// "lunivo.ini" and the descriptor parameters from "params.ini", and picks the
// chosen entries. Throws CalderError when "params.ini" exists but cannot be
// read (withCpu: the CPU update personalizes with it), when no configuration
// can be fetched or when a named entry is not in its list.
UpdateSelection LoadUpdateSelection(CliContext &ctx, const FirmwareChoice &choice, bool withCpu);

// Runs a blocking step of the command through ctx.steps. When Ctrl-C stopped
// the command, logs "Stopped: Ctrl-C was pressed." to log and throws
// OperationCancelled.
void RunStep(CliContext &ctx, LogSink &log, const std::function<void()> &step);

// The update's front end for the command line: module is the one it
// programs, null for "Save As" and a station's firmware. Its lines go to the
// module's log (with --all, naming its port), or to the command's.
class CliUpdateHost : public CpuUpdateHost {
public:
    CliUpdateHost(CliContext &ctx, const UpdateSelection &selection, ModuleRunner *module,
                  QString saveFile = QString());

    LogSink &log() override;
    void runBlocking(const std::function<void()> &step) override { RunStep(m_ctx, log(), step); }
    const BuildSettings &buildSettings() const override { return m_ctx.build; }
    // The selection; no local FPGA bitmap.
    UpdateRequest request() const override;
    bool connectMonitor() override;
    void programFlash(const QByteArray &image) override;
    bool monitorOpen() const override;
    // The fields come from "params.ini": nothing to store.
    void saveParameters() override {}
    bool chooseSaveFile(QString &fileName) override;
    void selectFirstCpuWhenNoneSelected() override {}
    void setFirmwareName(const QString &name) override { m_firmwareName = name; }
    void saveFlash(const QString &fileName, const QByteArray &image) override;
    // The file name taken from the firmware map (initially "index.html").
    const QString &firmwareName() const { return m_firmwareName; }

private:
    CliContext &m_ctx;
    UpdateSelection m_selection;
    ModuleRunner *m_module;
    QString m_saveFile;
    QString m_firmwareName;
};

// A programming job's start: false for NoDevice (RunProgrammingJob then names
// the cause), true once queued; throws CalderError with the logged failure
// line (and its cause) for a download that failed.
bool QueuedOrThrow(const UpdateOutcome &outcome);
