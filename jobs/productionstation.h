#pragma once
// A production station: programs each boot monitor as it is plugged in, several
// at once, each once per plug-in, and appends a record line for every module's
// run. The window's check box and the command line's --watch both run one.
// What it adds to the module runs is the scanning: the ports listed as they
// come and go, the count of modules, and one chip reached through two ports
// programmed once.

#include "core/logsink.h"
#include "jobs/modulerun.h"
#include "jobs/runrecord.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>

class MonitorChannel;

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
    QString recordError() const { return m_record.error(); }

Q_SIGNALS:
    void moduleStarted(const QString &port);
    void moduleFinished(const ModuleRun &run);
    // A run went on, began or ended: progress() has changed.
    void progressChanged();
    void finished();

private:
    void scan();
    void startModule(const QString &port);
    bool sameChipElsewhere(const ModuleRunner &module, const ChipIdentity &chip) const;
    void endModule(const ModuleRun &run);
    void finishWhenIdle();

    LogSink *m_log;
    StationFirmware m_firmware;
    Options m_options;
    RunRecord m_record;
    QTimer m_poll;
    // One entry per boot-monitor port seen and still attached: a module whose
    // run has ended stays here until its port goes, so that it is programmed
    // once per plug-in, also when its run failed.
    std::map<QString, std::unique_ptr<ModuleRunner>> m_modules;
    StationTally m_tally;
    int m_started = 0;
    bool m_stopping = false;
    bool m_finished = false;
    bool m_recordFailed = false;
};
