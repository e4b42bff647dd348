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

#include <condition_variable>
#include <cstdint>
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

private:
    QByteArray m_configuration;
    QList<AudioDeviceTransfer> m_transfers;
    bool m_erased = false;
};

// The USB description of the audio device in umockdev's format, with its
// binary descriptors in sysfs as libusb reads them.
QByteArray AudioDeviceDescription(uint16_t vid, uint16_t pid, int busPort);

class AudioDeviceSim {
public:
    AudioDeviceSim();
    ~AudioDeviceSim();
    AudioDeviceSim(const AudioDeviceSim &) = delete;
    AudioDeviceSim &operator=(const AudioDeviceSim &) = delete;

    // Plugs the device into the testbed as vid:pid at the bus port (its node
    // is /dev/bus/usb/001/<busPort + 1>). False with *error set on failure.
    bool plug(UsbTestbed &bed, uint16_t vid, uint16_t pid, int busPort, QString *error = nullptr);
    // Unplugs it (its sysfs entries and node go away). Not from onErased itself.
    void unplug();
    bool plugged() const { return m_bed != nullptr; }

    // Called once after the host has reaped the erase request; runs on
    // umockdev's worker thread, so it must not block.
    void setOnErased(std::function<void()> onErased);

    // A faulty device: while set, every vendor request stalls and is not carried out.
    void setStalling(bool stalling);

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
    int m_opens = 0;
    UsbTestbed *m_bed = nullptr;
    UMockdevIoctlBase *m_handler = nullptr;
    QString m_sysPath;
    QString m_devNode;
};

// The whole module: it starts as the audio device; an erase turns it into
// its boot monitor on a /dev/ttyACM node (03eb:6124), as the real chip restarts.
class SimulatedModule {
public:
    explicit SimulatedModule(UsbTestbed &bed);
    ~SimulatedModule();
    SimulatedModule(const SimulatedModule &) = delete;
    SimulatedModule &operator=(const SimulatedModule &) = delete;

    bool startAudioDevice(uint16_t vid, uint16_t pid, QString *error = nullptr);
    // Waits until the boot monitor is up after an erase.
    bool waitForMonitor(int timeoutMs);
    bool monitorUp() const;

    AudioDeviceSim &audio() { return m_audio; }
    BootMonitorSim &monitor() { return m_monitor; }
    // The monitor's serial device node once it is up. Its number is unique to
    // the module, as serial port lock files are shared by all processes.
    QString monitorNode() const { return QStringLiteral("/dev/") + m_ttyName; }

private:
    void switchToMonitor();

    UsbTestbed &m_bed;
    AudioDeviceSim m_audio;
    BootMonitorSim m_monitor;
    std::thread m_switcher;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_monitorUp = false;
    QString m_monitorSysPath;
    QString m_ttyName;
};
