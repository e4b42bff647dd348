#pragma once
// The simulated module's audio device: the vendor control requests of the USB
// control layer (configuration image, test command, erase), reached by the
// program's real libusb code through an emulated usbdevfs node (umockdev).
// After an erase the chip restarts into its boot monitor: SimulatedModule
// then unplugs the audio device and plugs the monitor's USB serial port.

#include "sim/monitorsim.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class UsbTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

// True in a program running with umockdev's preload library, whose device
// access a testbed in the same process can emulate.
bool InUmockdevEnvironment();

// One vendor request the device carried out.
struct AudioDeviceTransfer {
    enum Kind { Image, Command };
    Kind kind = Image;
    int32_t command = 0; // Command: the command word and its value
    int32_t value = 0;
    QByteArray data;     // the 1024 data bytes
};

// What the device does with a control transfer; no USB in here.
class AudioDeviceModel {
public:
    // Returns the data-stage bytes taken, or -EPIPE (a stall) for a request
    // the device does not know or a data stage of the wrong size.
    int controlOut(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, const QByteArray &data);

    QByteArray configuration() const { return m_configuration; } // last image stored, empty before
    QList<AudioDeviceTransfer> transfers() const { return m_transfers; }
    bool erased() const { return m_erased; }
    // The firmware starts again: the device answers until its next erase.
    void restart() { m_erased = false; }

private:
    QByteArray m_configuration;
    QList<AudioDeviceTransfer> m_transfers;
    bool m_erased = false;
};

// The USB description of the audio device in umockdev's format, with its
// binary descriptors in sysfs as libusb reads them.
// The manufacturer and product strings show in sysfs and udev as the
// kernel reads them from the device; empty ones are left out.
QByteArray AudioDeviceDescription(uint16_t vid, uint16_t pid, int busPort,
                                  const QString &manufacturer = QStringLiteral("Calder"),
                                  const QString &product = QStringLiteral("Audio Device"));

class AudioDeviceSim {
public:
    AudioDeviceSim();
    ~AudioDeviceSim();
    AudioDeviceSim(const AudioDeviceSim &) = delete;
    AudioDeviceSim &operator=(const AudioDeviceSim &) = delete;

    // Plugs the device into the testbed as vid:pid at the bus port (its node
    // is /dev/bus/usb/001/<busPort + 1>). False with *error set on failure.
    bool plug(UsbTestbed &bed, uint16_t vid, uint16_t pid, int busPort, QString *error = nullptr,
              const QString &manufacturer = QStringLiteral("Calder"),
              const QString &product = QStringLiteral("Audio Device"));
    // Unplugs it (its sysfs entries and node go away). Not from onErased itself.
    void unplug();
    bool plugged() const { return m_bed != nullptr; }

    // Called once after the host has reaped the erase request; runs on
    // umockdev's worker thread, so it must not block.
    void setOnErased(std::function<void()> onErased);

    // A faulty device: while set, every vendor request stalls and is not carried out.
    void setStalling(bool stalling);
    // The erase restarts the chip before the device has answered: the host
    // sees the device gone (ESHUTDOWN) instead of the transfer's end.
    void setDropOffOnErase(bool drop);
    // A faulty device that takes at most this many bytes of a data stage and
    // reports that count (-1: all).
    void setAcceptLimit(int bytes);

    // Snapshots (thread-safe).
    QByteArray configuration() const;
    QList<AudioDeviceTransfer> transfers() const;
    bool erased() const;
    // Every device the host opened, counted.
    int opens() const;

    // Called by the ioctl glue.
    bool handleIoctl(UMockdevIoctlClient *client);
    void clientConnected();

private:
    struct Pending;
    mutable std::mutex m_lock;
    AudioDeviceModel m_model;
    std::unique_ptr<QList<Pending>> m_pending;
    std::function<void()> m_onErased;
    bool m_eraseSeen = false;
    bool m_stalling = false;
    bool m_dropOnErase = false;
    int m_acceptLimit = -1;
    int m_opens = 0;
    UsbTestbed *m_bed = nullptr;
    UMockdevIoctlBase *m_handler = nullptr;
    QString m_sysPath;
    QString m_devNode;
};

// The whole module through a service: its chip starts either the firmware
// in its flash, which shows the audio device, or its boot monitor on a
// /dev/ttyACM node (03eb:6124).
//  - A monitor session that ends with the reset starts the chip again: with
//    the boot bit (GPNVM 1) set and a firmware that can start, the audio
//    device appears with the USB strings the firmware holds; with the boot bit
//    clear the monitor comes back; otherwise the module stays silent.
//  - A CPLD programming firmware programs the CPLD and clears its boot bit:
//    the module is silent until it is replugged, then shows its monitor.
//  - "Erase" on the audio device erases the flash: the monitor appears.
//  - replug() starts the chip again in the state its flash says.
// Every change is told to the event callback (and kept in events()).
class SimulatedModule {
public:
    enum class State { Off, Audio, Monitor, Silent };

    explicit SimulatedModule(UsbTestbed &bed);
    ~SimulatedModule();
    SimulatedModule(const SimulatedModule &) = delete;
    SimulatedModule &operator=(const SimulatedModule &) = delete;

    // Starts as the audio device (a firmware the flash does not show: the
    // module came with it). vid:pid is also the identity of every firmware it
    // starts later.
    bool startAudioDevice(uint16_t vid, uint16_t pid, QString *error = nullptr);
    // Starts in the boot monitor with erased flash; the firmware it is
    // programmed with shows as vid:pid.
    bool startMonitor(uint16_t vid, uint16_t pid, QString *error = nullptr);
    // Unplugs the module and plugs it in again; returns at once.
    void replug();
    // Unplugs the module for good; its flash and logs stay readable.
    void shutDown();

    State state() const;
    bool waitForState(State state, int timeoutMs);
    // Waits until the boot monitor is up after an erase.
    bool waitForMonitor(int timeoutMs) { return waitForState(State::Monitor, timeoutMs); }
    bool monitorUp() const;
    // The audio device's strings while it is shown (empty when the firmware has none).
    QString manufacturer() const;
    QString product() const;
    // What the module did, one line per change.
    QStringList events() const;
    void setEventCallback(std::function<void(const QString &)> callback);

    AudioDeviceSim &audio() { return m_audio; }
    BootMonitorSim &monitor() { return m_monitor; }
    // The monitor's serial device node once it is up. Its number is unique to
    // the module, as serial port lock files are shared by all processes.
    QString monitorNode() const
    {
        std::lock_guard guard(m_lock);
        return QStringLiteral("/dev/") + m_ttyName;
    }

private:
    void post(std::function<void()> step);
    void work();
    void event(const QString &text);
    void setState(State state);
    // On the worker thread.
    void bootFromFlash();
    void bringUpMonitor();
    bool plugAudio(const QString &manufacturer, const QString &product);
    void takeDown(bool drainFirst = false);

    UsbTestbed &m_bed;
    AudioDeviceSim m_audio;
    BootMonitorSim m_monitor;
    uint16_t m_vid = 0x16D0;
    uint16_t m_pid = 0x0E3B;
    std::thread m_worker;
    std::deque<std::function<void()>> m_steps;
    bool m_quit = false;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    State m_state = State::Off;
    QString m_manufacturer;
    QString m_product;
    QStringList m_events;
    std::function<void(const QString &)> m_onEvent;
    QString m_monitorSysPath;
    QString m_ttyBase;
    QString m_ttyName;
    int m_monitorStarts = 0;
};
