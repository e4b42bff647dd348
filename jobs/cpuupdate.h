#pragma once
// The CPU firmware update ("Flash CPU", "Download Firmware", "Save As") as
// plain code: the window and the command-line tool each supply what it needs
// of them through UpdateHost.

#include "core/logsink.h"
#include "firmware/download.h"
#include "firmware/oemconfig.h"
#include "firmware/personalize.h"

#include <QByteArray>
#include <QString>

// What an update needs of its front end.
class UpdateHost {
public:
    virtual ~UpdateHost() = default;
    virtual LogSink &log() = 0;
    // The build's settings: the firmware server, its trust and the cipher's passphrase.
    virtual const BuildSettings &buildSettings() const = 0;
    // Runs a blocking step (download, device search) without freezing the front end.
    virtual void runBlocking(const std::function<void()> &step) { step(); }
    // Brings the "Firmware Programming" page to the front.
    virtual void showProgrammingPage() {}
    // Finds the boot monitor and opens its port (logs "Looking for device...",
    // and "Please Erase the Device." when it returns false).
    virtual bool connectMonitor() = 0;
    // Queues the programming of the image and returns at once.
    virtual void programFlash(const QByteArray &image) = 0;
    // Whether the port connectMonitor opened is still open. A run that was
    // still being sent when this update connected may end during its downloads
    // and close the port.
    virtual bool monitorOpen() const = 0;
    // The CPLD list's current text.
    virtual QString cpldText() const = 0;
};

class CpuUpdateHost : public UpdateHost {
public:
    // Stores the descriptor parameters (silent on failure).
    virtual void saveParameters() = 0;
    // "Save As": asks for the file; false when cancelled.
    virtual bool chooseSaveFile(QString &fileName) = 0;
    // The CPU firmware list: its current text, and selecting its first entry
    // when it has entries but none is selected.
    virtual QString cpuText() const = 0;
    virtual void selectFirstCpuWhenNoneSelected() = 0;
    // The OEM identifier shown in the caption bar.
    virtual QString oemDisplay() const = 0;
    // The file name last taken from the firmware map (initially "index.html").
    virtual QString firmwareName() const = 0;
    virtual void setFirmwareName(const QString &name) = 0;
    // The descriptor fields as typed, read at the moment of personalization.
    virtual PatchTexts patchTexts() const = 0;
    // The local FPGA bitmap (empty unless one was loaded).
    virtual QByteArray fpgaBitmap() const = 0;
    // Writes the finished image to the file; throws CalderError naming it.
    virtual void saveFlash(const QString &fileName, const QByteArray &image) = 0;
};

enum class UpdateResult {
    NoDevice,         // no boot monitor: "Please Erase the Device." was logged
    Cancelled,        // the save dialog was cancelled
    ImageUnavailable, // the image could not be downloaded; the failure line was logged
    Queued,           // the programming run is queued
    Saved,            // the image was written to the chosen file
};

struct UpdateOutcome {
    UpdateResult result = UpdateResult::Cancelled;
    QString message;  // for ImageUnavailable: the logged failure line
    QString cause;    // for ImageUnavailable: why the download failed (may be empty)
    QString fileName; // for Saved: the file written; for a CPLD update: the CPLD firmware's file
};

inline constexpr const char *kFirmwareUnavailable = "The firmware cannot be downloaded!";
inline constexpr const char *kSandboxOemId = "lunivo";

// The update, step by step, with the remote configuration in force (its
// firmware map is fetched anew by name; its "ice40" section names the FPGA
// block). saveOnly selects "Save As". Throws CalderError
// (invalid number, feedback interval, implausible image in programming mode,
// port or file failures) with nothing queued or saved; the log lines written
// before stay.
UpdateOutcome RunCpuUpdate(CpuUpdateHost &host, const RemoteConfig &remote, bool saveOnly);

// Hands the image to programming on the port connectMonitor opened, or, when
// that port was closed meanwhile (an earlier run ended), connects again first.
// False when no boot monitor is found then ("Please Erase the Device." logged).
bool ProgramOnMonitor(UpdateHost &host, const QByteArray &image);

// The same download the update uses, run through the host: true with the
// file's bytes in data.
bool FetchFirmwareFile(UpdateHost &host, const QString &fileName, DownloadKind kind, QByteArray &data,
                       QString &why);

// Downloads an encrypted image and deciphers it into image. When the download
// fails, logs unavailableLine and the cause, fills outcome as ImageUnavailable
// and returns false.
bool FetchFirmwareImage(UpdateHost &host, const QString &fileName, const QString &unavailableLine,
                        UpdateOutcome &outcome, QByteArray &image);
