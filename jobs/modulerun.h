#pragma once
// One module's programming run, for every job that programs modules outside
// the window's single run: calder-cli's run on one port and --all, and the
// production station. It owns the module's channel to its boot monitor and
// its log lines, and ends every run the same way: the run's outcome, its
// result line and its record line.

#include "core/chipidentity.h"
#include "core/logsink.h"
#include "core/programmingmode.h"
#include "jobs/runrecord.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class MonitorChannel;

class ModuleRunner : public QObject {
    Q_OBJECT
public:
    struct Settings {
        QString port;               // the module's port; empty: the one detection finds
        // One module of several at once: each of its lines names the port, and
        // its run ends with a result line ("Result: programmed").
        bool oneOfSeveral = false;
        ProgrammingMode mode;
        RunRecord *record = nullptr;  // where the run's record line goes; null: nowhere
        // A run whose port never opened gets its record line too (the
        // station's record has a line for each module it took); otherwise
        // only a module that was reached does.
        bool recordEveryModule = false;
        // Called on the channel before it connects (time-outs or a recording port in tests).
        std::function<void(MonitorChannel &)> configureChannel;
    };

    // log: where the module's lines go, through its port's name when it is one of several.
    ModuleRunner(LogSink *log, Settings settings, QObject *parent = nullptr);
    ~ModuleRunner() override;

    // The module's own lines: what its start logs goes here too.
    LogSink &log() { return *m_log; }
    // The port given, or the one connectMonitor found.
    QString port() const;
    // What the record line names besides the image given to program; called
    // by the start before it returns (the run ends from the event loop only).
    void describeFirmware(const QString &name, const QString &oemId);

    // The steps on the caller's thread (the command line). connectMonitor
    // logs the search and opens the port; false when no boot monitor is
    // there, and then the next line says what is (NoMonitorAdvice: the
    // audio device of deviceIdentity, or nothing of the module).
    // programFlashBlocking identifies the chip, waiting for it, then
    // queues the run. Both throw CalderError as the channel does, with
    // nothing written.
    bool connectMonitor(const QString &deviceIdentity = QString());
    void programFlashBlocking(const QByteArray &image);
    bool monitorOpen() const;

    // The same without waiting (the station): opens the named port, has the
    // chip identified as its answers arrive and logs it, asks accept whether
    // to program it, then queues the run. Every failure ends the run. When
    // accept says no, the module is let go with nothing written: withdrawn()
    // follows, and no result or record line.
    void programFlash(const QByteArray &image, std::function<bool(const ChipIdentity &)> accept);

    // Ends a run that failed before it was queued (the start threw or found
    // no monitor): the result line, and the record line when the module was
    // reached (its port is open) or every module is recorded.
    void fail(const QString &cause);
    // Stops the run under way (Ctrl-C): the line says what the module holds,
    // and the run ends as failed.
    void stop(const QString &why);

    // From its start until it ended or was withdrawn.
    bool running() const { return m_state == State::Running; }
    bool ended() const { return m_state == State::Ended; }
    // A run is queued or being sent.
    bool runUnderWay() const;
    // The chip as identified; cidr 0 before.
    const ChipIdentity &chip() const;
    // How the run ended, once ended().
    const ModuleRun &result() const { return m_result; }
    // Bytes of flash the run programs (whole pages) and its progress steps.
    qint64 runBytes() const;
    int progressMaximum() const;
    int progressValue() const;

Q_SIGNALS:
    void progressMaximumChanged(int maximum);
    void progressChanged(int value);
    // The run ended: after its result and record lines.
    void finished(const ModuleRun &run);
    void withdrawn();

private:
    enum class State { Running, Ended, Withdrawn };

    void identified(const ChipIdentity &chip);
    // recorded: the run gets its record line.
    void end(bool ok, const QString &cause, bool recorded);
    // The channel goes once the call that ended the run has returned.
    void releaseChannel();

    Settings m_settings;
    std::unique_ptr<PortLogSink> m_portLog;
    LogSink *m_log;
    std::unique_ptr<MonitorChannel> m_channel;
    std::unique_ptr<MonitorChannel> m_retired;  // the channel of the run that ended, until the event loop
    StationFirmware m_firmware;
    std::function<bool(const ChipIdentity &)> m_accept;
    QElapsedTimer m_clock;
    // The channel's, kept when it goes.
    ChipIdentity m_chip;
    QString m_port;
    qint64 m_runBytes = 0;
    int m_progressMaximum = 0;
    int m_progressValue = 0;
    State m_state = State::Running;
    ModuleRun m_result;
};

// Names the chip behind one boot monitor (port; empty: the one detection
// finds), changing nothing on it and waiting at most the identification's
// bound; its lines go to log. Empty when no boot monitor was found, logged
// as connectMonitor logs it; throws CalderError naming the cause when the
// chip does not identify itself.
QString DescribeModuleBlocking(LogSink *log, const QString &port, const QString &deviceIdentity);
