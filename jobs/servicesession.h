#pragma once
// One service session: everything a front end starts goes through here, and
// everything it shows comes back as a signal. It owns the boot monitor's
// channel (whose runs pace themselves), the worker that runs an operation's
// slow stages and the production station, and it runs one thing at a time, the
// device commands (jobs/deviceactions.h) included. Nothing it does waits on
// the caller's thread: downloads, the chip identification, Erase's wait for
// the boot monitor and the device commands run in the background or step by
// step on the event loop.

#include "core/logsink.h"
#include "jobs/deviceactions.h"
#include "jobs/operation.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>

class MonitorChannel;
class ProductionStation;
class RecordSender;
class StepWorker;
class StationFirmwareJob;
struct StationFirmware;
struct ProgrammingMode;

// One module's run at the station, for a front end to show.
struct StationRunView {
    QString port;
    bool ok = false;        // programmed
    QString cause;          // why not
    bool recorded = false;  // its record line was written
    int programmed = 0;     // the counts so far
    int failed = 0;
};

class ServiceSession : public QObject, public LogSink {
    Q_OBJECT
public:
    // folder holds the settings files; the programming mode of each run is
    // read from its "lunivo.ini" when the run starts.
    explicit ServiceSession(QString folder, QObject *parent = nullptr);
    ~ServiceSession() override;

    // Log lines of everything the session runs: as signals, in order.
    void printLog(const QString &text) override { emit logLine(text); }
    void appendRaw(const QString &text) override { emit rawText(text); }

    // Operations, one at a time. start runs now, work on a worker thread,
    // then finish and then here again; errors of work, finish and then come
    // as operationFailed. A start while an operation or a programming run is
    // under way first stops it (the log says so, and what the module holds
    // then) and runs once it has ended; the errors of its start stage then
    // come as operationFailed too. False when start declined at once, and
    // after stop().
    bool startOperation(std::shared_ptr<Operation> operation, std::function<void()> then = {});
    // From a start until its operation and the run it queued have ended.
    bool busy() const { return working() || m_runUnderWay || m_starting; }
    // What a front end waits for: an operation's stages, a start waiting for
    // what it stops, a run's chip identification. Not the run itself, which
    // a further start may replace.
    bool working() const { return m_operationRunning || m_identifying || bool(m_pendingStart); }
    // A programming run is being identified or sent, until runFinished.
    bool runUnderWay() const { return m_identifying || m_runUnderWay; }

    // The boot monitor (one module). connectMonitor logs the search and opens
    // the port: false when no monitor is there, and then the line after
    // "Please Erase the Device." says what is: the module's audio device
    // (deviceIdentity, or one of Erase's fallbacks), so that Erase can restart
    // it into its boot monitor, or nothing of the module. programFlash returns at once:
    // the chip is identified as its answers arrive, then the image's run is
    // queued. The image's own refusals are thrown; the chip's, and a monitor
    // that does not identify itself, come as operationFailed. Nothing is
    // written before either. Called from an operation's finish stage, it is
    // that operation's run; called alone during a run, it stops that run first.
    bool connectMonitor(const QString &deviceIdentity = QString());
    void programFlash(const QByteArray &image);
    bool monitorOpen() const;
    // "Flash" and "Load": the local image file, unchanged; a start like
    // startOperation's. deviceIdentity as for connectMonitor.
    void flashImageFile(const QString &fileName, const QString &deviceIdentity = QString());
    // The console line, exactly as typed.
    void sendConsoleText(const QString &text);
    // Bytes of flash the run under way programs; 0 for other runs.
    qint64 runBytes() const;
    int progressMaximum() const;
    int progressValue() const;

    // A line logged once the run programFlash queued last has ended well
    // ("Flash CPLD"'s instruction).
    void noteAfterGoodRun(const QString &line) { m_noteAfterRun = line; }

    // One of the audio device's commands, its transfers on a worker thread
    // (DeviceCommandOperation: Write Flash with the device image of the
    // settings and these options; Test writes first, then sends the event,
    // -1: none; Erase tries identity, then the fallbacks); a start like
    // startOperation's. Each result comes as deviceFinished; Test gives two,
    // the write's and the test's.
    bool runDeviceCommand(DeviceCommand command, const QString &identity, const UserOptions &options,
                          int eventIndex = -1);

    // A session without a window: the port to use (empty: detection) and the
    // mode of its runs instead of the settings file's.
    void setPortOverride(const QString &port);
    void setProgrammingMode(const ProgrammingMode &mode);
    // The run queued, under way; why it failed (empty after a good one); the
    // port opened.
    bool runInProgress() const;
    QString runError() const;
    QString portName() const;
    // Stops the run under way, saying why and what state the module is left in.
    void stopRun(const QString &why);

    // The production station: each module as it is plugged in, until
    // stopStation. The firmware comes from the job (made in the background
    // first) or from a local image file.
    bool stationRunning() const { return m_station != nullptr; }
    // Throws CalderError when a station runs already or the record file
    // cannot be appended to: before any firmware is fetched.
    void checkStationCanStart(const QString &recordFile) const;
    void prepareStation(std::shared_ptr<StationFirmwareJob> job, const QString &oemId, const QString &recordFile);
    void startStationWithImageFile(const QString &fileName, const QString &oemId, const QString &recordFile);
    void stopStation();
    // The shared record ("build.ini", section Record): the database a
    // station's record is sent to (empty: none) and the station's name in
    // its lines (empty: the host name). For the stations started afterwards.
    void setRecordSettings(const QString &database, const QString &stationName);

    // Ends what runs (the window closes): the operation, the run, the
    // station; nothing starts afterwards.
    void stop(const QString &why);

    // For tests and the command-line tool: the channel to the boot monitor.
    MonitorChannel &monitor() { return *m_channel; }

Q_SIGNALS:
    void logLine(const QString &text);
    void rawText(const QString &text);
    // busy() and working() changed.
    void busyChanged(bool busy);
    void workingChanged(bool working);
    // An error that ended an operation (the front end reports it).
    void operationFailed(std::exception_ptr error);
    // The programming run: its steps, the bar's text, its end.
    void progressMaximumChanged(int maximum);
    void progressChanged(int value, const QString &text);
    void runFinished(bool ok);
    void deviceFinished(DeviceCommand command, const DeviceResult &result);
    void stationStarted();
    void stationRunFinished(const StationRunView &run);
    // The station has ended; recordFailed: it stopped because a record line could not be written.
    void stationFinished(bool recordFailed);
    // Lines of the station's record that the database does not hold yet.
    void recordsWaiting(qint64 lines);

private:
    class Background;
    void startStation(StationFirmware firmware, const QString &recordFile);
    void showProgress(int value);
    void showFailedRun();
    // The image's run on the open port, once the chip has been identified.
    void queueImage(const QByteArray &image);
    // The one way in for what a front end starts: start runs now when nothing
    // runs; otherwise what runs is stopped and start runs once it has ended.
    bool begin(std::function<bool()> start);
    bool launch(const std::shared_ptr<Operation> &operation, std::function<void()> then);
    bool somethingRuns() const;
    void stopCurrent(const QString &why);
    // After every change of what runs: the busy signals, and a waiting start.
    void settle();
    void runPendingStart();

    QString m_folder;
    std::unique_ptr<StepWorker> m_steps;
    std::unique_ptr<Background> m_background;
    std::unique_ptr<MonitorChannel> m_channel;
    std::unique_ptr<RecordSender> m_recordSender;
    std::unique_ptr<ProductionStation> m_station;
    QString m_recordDatabase;
    QString m_stationName;
    bool m_operationRunning = false;
    bool m_identifying = false;
    bool m_runUnderWay = false;   // from the run's queue until its runFinished
    bool m_starting = false;      // a start stage runs (it may show a dialog)
    bool m_closed = false;
    std::function<bool()> m_pendingStart;
    bool m_pendingQueued = false;
    bool m_busyShown = false;
    bool m_workingShown = false;
    QElapsedTimer m_runClock;
    int m_quartersLogged = 0;  // of the flash run under way
    QString m_noteAfterRun;
};
