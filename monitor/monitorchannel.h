#pragma once
// The channel to the microcontroller's boot monitor: the one thing the layers
// above talk to. It finds the monitor's serial port and opens it, shows what
// the monitor sends, and hands a flash run to the units below it, which do
// the work: the wire (monitorprotocol.h), the flash controller
// (flashcontroller.h), chip identification (chipidentifier.h) and one run's
// state machine with its pacing timer (flashrun.h).
//
// Calls that return at once and go on from the event loop are named after
// what they do (programFlash); those that wait carry "Blocking"
// (programFlashBlocking).

#include "core/chipidentity.h"
#include "core/logsink.h"
#include "core/programmingmode.h"
#include "monitor/chipidentifier.h"
#include "monitor/flashcontroller.h"
#include "monitor/flashrun.h"
#include "monitor/monitorport.h"
#include "monitor/monitorprotocol.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class MonitorChannel : public QObject {
    Q_OBJECT
public:
    static constexpr int kTickMs = FlashRun::kTickMs;
    static constexpr int kDefaultWriteTimeoutMs = MonitorProtocol::kDefaultWriteTimeoutMs;
    // An answer to a read that does not come within this time fails the run.
    static constexpr int kDefaultReplyTimeoutMs = MonitorProtocol::kDefaultReplyTimeoutMs;
    // A page program that keeps the controller busy longer fails the run.
    static constexpr int kDefaultReadyTimeoutMs = FlashController::kDefaultReadyTimeoutMs;
    // The chip identification must be answered within this time.
    static constexpr int kDefaultIdentifyTimeoutMs = ChipIdentifier::kDefaultTimeoutMs;
    // After the reset the monitor's port must go away within this time.
    static constexpr int kDefaultRestartTimeoutMs = FlashRun::kDefaultRestartTimeoutMs;

    explicit MonitorChannel(LogSink *log, QObject *parent = nullptr);
    ~MonitorChannel() override;

    // Logs "Looking for device...", finds the boot monitor (or takes the port
    // override), resets the progress and opens the port. False, after logging
    // "Please Erase the Device.", when no monitor is present. Throws CalderError
    // "Could not open device NAME" when the port cannot be opened. A port that
    // is already open stays open.
    bool connectMonitor();
    // Uses this port instead of detection (command-line --port, tests); empty
    // restores detection.
    void setPortOverride(const QString &name) { m_portOverride = name; }
    QString portOverride() const { return m_portOverride; }

    // Identifies the chip (once per opening of the port) as its answers
    // arrive, logs it, then queues the command stream of an image and starts
    // the run. A run in progress is replaced. The image's own refusals (empty,
    // oversize) throw at once; the chip's (outside the family, too small a
    // flash) and a chip that does not identify itself come through refused,
    // later. Nothing is written before either.
    void programFlash(const QByteArray &image, std::function<void(const QString &)> refused);
    // The same, waiting for the identification: every refusal throws.
    void programFlashBlocking(const QByteArray &image);

    // Reads the chip identification, the flash descriptor and the monitor's
    // version on the open port, in whichever mode (terminal or binary) the
    // monitor is in, within the identify timeout. done or failed (with the
    // message naming the cause) is called from the event loop, never from
    // within this call. One at a time. The answer is kept until the port closes.
    void identifyChip(std::function<void(const ChipIdentity &)> done, std::function<void(const QString &)> failed);
    // The same, waiting for it: throws CalderError naming the cause.
    ChipIdentity identifyChipBlocking();
    bool identifying() const { return m_identifier.busy(); }
    // What the last identification on this channel read (cidr 0: none yet);
    // kept after the port closes, for the record of a run.
    const ChipIdentity &lastIdentifiedChip() const { return m_identifier.chip(); }
    void setIdentifyTimeout(int ms) { m_identifier.setTimeout(ms); }

    // The mode of the following flash runs.
    void setProgrammingMode(const ProgrammingMode &mode) { m_mode = mode; }
    ProgrammingMode programmingMode() const { return m_mode; }
    // Asked for the mode at the start of every flash run (the window's
    // settings file); replaces setProgrammingMode while set.
    void setProgrammingModeSource(std::function<ProgrammingMode()> source) { m_modeSource = std::move(source); }
    // Queues arbitrary items as one run (progress maximum = item count) and
    // starts the pacing; programFlash is this plus the identification, the
    // chip's checks and its log line.
    void runCommands(const QList<QByteArray> &items) { m_run.startItems(items); }

    // The run's pacing timer (50 ms, object name "pacingTimer"): tests watch
    // it, or slow it down and tick by hand with pacingTick.
    QTimer &pacingTimer() { return m_run.pacingTimer(); }
    // One tick: sends the next item, or ends the run when the queue is empty.
    void pacingTick() { m_run.tick(); }
    // Stops the run under way because the user asked to (why: "Ctrl-C was
    // pressed"): nothing more is sent, the line says what state the module is
    // left in, and runFinished(false) follows. An identification under way
    // just ends (a blocking one throws the stop). Nothing happens without either.
    void stopRun(const QString &why);
    // The console line: writes text to the port exactly as typed (Enter key).
    void sendConsoleText(const QString &text);

    bool isOpen() const { return m_wire.port().isOpen(); }
    // Talks through this port instead of the serial port (a driver's faults
    // in a test); the channel owns it.
    void setPort(std::unique_ptr<MonitorPort> port) { m_wire.setPort(std::move(port)); }
    bool isRunning() const { return m_run.isRunning(); }
    // The device name as given to the system (/dev/ttyACM0).
    QString portName() const { return m_deviceName; }
    const QList<QByteArray> &pendingItems() const { return m_run.pendingItems(); }
    int progressMaximum() const { return m_run.progressMaximum(); }
    // Bytes of flash the current run programs (whole pages); 0 for other runs.
    qint64 runBytes() const { return m_run.runBytes(); }
    int progressValue() const { return m_run.progressValue(); }
    // Bytes handed to the port since it was opened.
    qint64 bytesSent() const { return m_wire.bytesSent(); }
    // What made the last run fail (empty after a good run).
    QString lastError() const { return m_run.lastError(); }
    // A write still pending after this long fails the run.
    void setWriteTimeout(int ms) { m_wire.setWriteTimeout(ms); }
    void setReplyTimeout(int ms) { m_wire.setReplyTimeout(ms); }
    void setReadyTimeout(int ms) { m_flash.setReadyTimeout(ms); }
    void setRestartTimeout(int ms) { m_run.setRestartTimeout(ms); }
    // Fast mode programs and every verification checks on the chip, with
    // small applets; off, fast mode writes page by page over the line and
    // verification reads every word back (what is done anyway when an
    // applet does not answer). A chip outside the chip table gets no
    // applets either: a fast run then goes out on the ticks.
    void setAppletsEnabled(bool on) { m_appletsEnabled = on; }

Q_SIGNALS:
    void progressMaximumChanged(int maximum);
    void progressValueChanged(int value);
    // End of a run: true after "Done", false when a write or the port failed.
    void runFinished(bool ok);

protected:
    // Every write of the channel goes through here; the bytes the port took,
    // or -1 (QIODevice::write).
    virtual qint64 writeToPort(const QByteArray &data);

private:
    void openPort(const QString &name);
    void startFlashRun(const ChipIdentity &chip, bool known, const QByteArray &image, const QList<QByteArray> &items);
    void onPortGone();
    void onMonitorOutput(const QByteArray &data);

    LogSink *m_log;
    MonitorProtocol m_wire;
    FlashController m_flash{m_wire};
    ChipIdentifier m_identifier;
    FlashRun m_run;
    ProgrammingMode m_mode;
    std::function<ProgrammingMode()> m_modeSource;
    bool m_appletsEnabled = true;
    QString m_portOverride;
    QString m_deviceName;
};
