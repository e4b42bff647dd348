#pragma once
// The CPU firmware update ("Flash CPU", "Download Firmware", "Save As") as
// plain code: the window and the command-line tool each supply what it needs
// of them through UpdateHost and run its stages (jobs/operation.h).

#include "core/buildsettings.h"
#include "core/logsink.h"
#include "core/oemconfig.h"
#include "jobs/operation.h"

#include <QByteArray>
#include <QString>

// What an update reads of its front end's fields, taken as values when it
// starts: the fields cannot change while it runs.
struct UpdateRequest {
    QString cpu;           // the CPU list's current entry
    QString cpld;          // the CPLD list's current entry
    QString oemId;         // the identifier shown in the caption bar
    QString firmwareName;  // the file of the firmware map last read (initially "index.html")
    PatchTexts fields;     // the descriptor fields as typed
    QByteArray fpgaBitmap; // the local FPGA bitmap (empty unless one was loaded)
};

// What an update needs of its front end. Its start and finish stages call
// these on the front end's thread; the work stage only uses the WorkContext
// it is given (in the command-line tool, the host itself).
class UpdateHost : public WorkContext {
public:
    // The build's settings: the firmware server, its trust and the cipher's passphrase.
    virtual const BuildSettings &buildSettings() const = 0;
    // The fields the update reads, as they are when it starts.
    virtual UpdateRequest request() const = 0;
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
};

class CpuUpdateHost : public UpdateHost {
public:
    // Stores the descriptor parameters (silent on failure).
    virtual void saveParameters() = 0;
    // "Save As": asks for the file; false when cancelled.
    virtual bool chooseSaveFile(QString &fileName) = 0;
    // Selects the CPU list's first entry when it has entries but none is selected.
    virtual void selectFirstCpuWhenNoneSelected() = 0;
    // The file name taken from the firmware map just read.
    virtual void setFirmwareName(const QString &name) = 0;
    // Writes the finished image to the file; throws CalderError naming it.
    virtual void saveFlash(const QString &fileName, const QByteArray &image) = 0;
};

enum class UpdateResult {
    NoDevice,         // no boot monitor: "Please Erase the Device." was logged
    Cancelled,        // the save dialog was cancelled
    ImageUnavailable, // the image or its FPGA block could not be downloaded; the failure line was logged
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

// The CPU update, with the remote configuration in force (its firmware map is
// fetched anew by name; its "ice40" section names the FPGA block); saveOnly
// selects "Save As".
//   start:  stores the parameters, shows the page, connects (or asks for the
//           file), logs "Please Wait..." and takes the request;
//   work:   fetches the map and the image, deciphers and personalizes it and
//           builds the FPGA block in: a block that is not there gives "no
//           Lattice.", one that did not arrive ends the update as an image
//           that did not (ImageUnavailable);
//   finish: saves the image or queues its programming.
// Throws CalderError (invalid number, feedback interval, implausible image in
// programming mode, port or file failures) with nothing queued or saved; the
// log lines written before stay.
class CpuUpdate : public Operation {
public:
    CpuUpdate(CpuUpdateHost &host, RemoteConfig remote, bool saveOnly);

    bool start() override;
    void work(WorkContext &context) override;
    void finish() override;

    const UpdateOutcome &outcome() const { return m_outcome; }
    // The firmware's file: the map's choice, or the one of the last map read.
    const QString &firmwareName() const { return m_firmwareName; }

private:
    CpuUpdateHost &m_host;
    RemoteConfig m_remote;
    bool m_saveOnly;
    BuildSettings m_build;
    UpdateRequest m_request;
    QString m_saveName;
    QString m_firmwareName;
    QByteArray m_image;
    bool m_imageReady = false;
    bool m_withBlock = false;
    UpdateOutcome m_outcome;
};

// The update's stages one after the other, the host being the work's context.
UpdateOutcome RunCpuUpdate(CpuUpdateHost &host, const RemoteConfig &remote, bool saveOnly);

// Hands the image to programming on the port connectMonitor opened, or, when
// that port was closed meanwhile (an earlier run ended), connects again first.
// False when no boot monitor is found then ("Please Erase the Device." logged).
bool ProgramOnMonitor(UpdateHost &host, const QByteArray &image);
