#pragma once
// A production station: programs each boot monitor as it is plugged in, several
// at once, each once per plug-in, and appends a record line for every module's
// run. The window's check box and the command line's --watch both run one.

#include "core/chipidentity.h"
#include "core/logsink.h"
#include "core/programmingmode.h"
#include "jobs/cpldupdate.h"
#include "jobs/cpuupdate.h"
#include "jobs/productionrecord.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>

class MonitorChannel;

// What every module of a station gets.
struct StationFirmware {
    QByteArray image;  // as programmed: decrypted, personalized, FPGA block built in
    QString oemId;
    QString name;      // the firmware's file name on the server, or the local file's
    ProgrammingMode mode;
};

// How one module's run ended.
struct ModuleRun {
    QString port;
    ChipIdentity chip;  // cidr 0 when the chip did not identify itself
    bool ok = false;
    QString cause;      // why it failed
    qint64 durationMs = 0;
};

// Throws CalderError naming the record file when it cannot be opened to
// append (a missing folder, a folder, no permission), before any module is
// touched; creates it empty when missing. Nothing without a file.
void CheckRecordFile(const QString &file);

// A station's firmware is made once, before the first module: the update runs
// to the image it would program (log lines as usual, without looking for a
// module) and keeps it. The stages are the update's; firmware() is filled
// once finish() has run with the image made.
class StationFirmwareJob : public Operation {
public:
    // The CPU update with the remote configuration in force.
    StationFirmwareJob(CpuUpdateHost &host, const RemoteConfig &remote);
    // The CPLD update with the configuration in force.
    StationFirmwareJob(UpdateHost &host, const OemConfig &config);
    ~StationFirmwareJob() override;

    bool start() override;
    void work(WorkContext &context) override;
    void finish() override;

    // True once the image is made; otherwise outcome() says why not.
    bool ready() const { return m_ready; }
    const StationFirmware &firmware() const { return m_firmware; }
    const UpdateOutcome &outcome() const;

private:
    // What the update "programmed"; declared before the host that fills it.
    QByteArray m_image;
    bool m_captured = false;
    std::unique_ptr<UpdateHost> m_capture;
    std::unique_ptr<CpuUpdate> m_cpu;
    std::unique_ptr<CpldUpdate> m_cpld;
    Operation *m_update = nullptr;
    StationFirmware m_firmware;
    bool m_ready = false;
};

// The job's stages one after the other, the host being the work's context.
// False with the outcome's failure (image not available); throws as the
// update does.
bool PrepareCpuFirmware(CpuUpdateHost &host, const RemoteConfig &remote, StationFirmware &firmware,
                        UpdateOutcome &outcome);
bool PrepareCpldFirmware(UpdateHost &host, const OemConfig &config, StationFirmware &firmware, CpldOutcome &outcome);

// The record line of one module's run, with a new event identifier; station
// is the station's name (StationName()).
ProductionRecord MakeRecord(const StationFirmware &firmware, const ModuleRun &run, const QDateTime &whenUtc,
                            const QString &station);

// The station's name in its record lines: the given one ([Record] Station of
// "build.ini"), or the host name when it is empty.
QString StationName(const QString &configured);

// The counts of the runs so far, failures by cause in order of first appearance.
struct StationTally {
    int programmed = 0;
    int failed = 0;
    QList<QPair<QString, int>> causes;

    void add(const ModuleRun &run);
    int total() const { return programmed + failed; }
    // "Summary: 5 programmed, 1 failed" and one line per cause.
    QStringList summaryLines() const;
};

// How far a station's runs under way have come together.
struct StationProgress {
    int running = 0;  // runs under way
    int permille = 0; // their flash runs together, in thousandths (one still being identified has not begun)
    QString port;     // the module's port when one runs
    // "PORT: 42%", "2 modules: 42%", or "Waiting for a module" when none runs.
    QString text() const;
};

class ProductionStation : public QObject {
    Q_OBJECT
public:
    static constexpr int kDefaultPollMs = 250;

    struct Options {
        int count = 0;           // ends after this many module runs; 0: until stop()
        QString reportFile;      // the production record; empty: none
        QString stationName;     // its lines' "station" (StationName()); empty: the host name
        int pollMs = kDefaultPollMs;
        // Called on each module's channel before it connects (time-outs in tests).
        std::function<void(MonitorChannel &)> configureChannel;
    };

    ProductionStation(LogSink *log, StationFirmware firmware, Options options, QObject *parent = nullptr);
    ~ProductionStation() override;

    // Programs the boot monitors already attached, then each one that appears.
    void start();
    // Takes no further module; finished() follows once the runs under way have ended.
    void stop();
    bool isStopping() const { return m_stopping; }
    int runningCount() const;
    const StationTally &tally() const { return m_tally; }
    StationProgress progress() const;
    // Why a record line could not be written (the station then stopped); empty otherwise.
    QString recordError() const { return m_recordError; }

Q_SIGNALS:
    void moduleStarted(const QString &port);
    void moduleFinished(const ModuleRun &run);
    // A run went on, began or ended: progress() has changed.
    void progressChanged();
    void finished();

private:
    struct Module;

    void scan();
    void startModule(const QString &port);
    void programModule(Module &module, const ChipIdentity &chip);
    void endModule(Module &module, bool ok, const QString &cause);
    bool sameChipElsewhere(const Module &module) const;
    void finishWhenIdle();

    LogSink *m_log;
    StationFirmware m_firmware;
    Options m_options;
    QTimer m_poll;
    // One entry per boot-monitor port seen and still attached: a module whose
    // run has ended stays here until its port goes, so that it is programmed
    // once per plug-in, also when its run failed.
    std::map<QString, std::unique_ptr<Module>> m_modules;
    StationTally m_tally;
    int m_started = 0;
    bool m_stopping = false;
    bool m_finished = false;
    QString m_recordError;
};
