#pragma once
// The start-up sequence that the main window runs once, half a second after it
// was created: OEM identifier dialog, command list, descriptor parameters,
// stored options, identifier and device identity, then the OEM's remote
// configuration with its fallback to "config_oem.ini".

#include "firmware/oemconfig.h"
#include "jobs/params.h"

#include <QString>

#include <functional>

inline constexpr const char *kDefaultOemConfig = "config_oem";
inline constexpr const char *kDefaultOemConfigFile = "config_oem.ini";
inline constexpr const char *kRemoteConfigUnavailable = "Remote config not available, try later!";

// The remote configuration's file name from OEM/ID of "lunivo.ini": the
// identifier as stored, letter case kept, or "config_oem" when none or an empty
// one is stored, followed by ".ini".
QString RemoteConfigName(const QString &folder);

// What the sequence needs of the window.
class StartupWindow {
public:
    virtual ~StartupWindow() = default;
    // Shows the OEM identifier dialog modally; returns however it was closed.
    virtual void showOemDialog() = 0;
    // Creates the empty boot-monitor command list.
    virtual void createCmdList() = 0;
    // Puts the descriptor parameters into the eleven fields of the "Advanced" page.
    virtual void applyParams(const DescriptorParams &params) = 0;
    // Sets the radio group (selected item, -1 none) or check box (0 clear,
    // otherwise ticked) named by a USER_OPTIONS key of kUserOptionKeys.
    virtual void applyOption(const QString &key, int value) = 0;
    virtual void setOemDisplay(const QString &oemId) = 0;
    virtual void setDeviceIdentity(const QString &identity) = 0;
    // Called once the command list exists and the parameters are restored: from
    // here on programming and updates may run.
    virtual void startupReady() = 0;
    // A stored value that could not be applied (and was replaced by its default).
    virtual void reportProblem(const QString &message) = 0;
};

class StartupSequence {
public:
    // Fetches and applies the remote configuration named by the file name it is
    // given (the OEM_TEXT in force); false when the download failed.
    using ConfigReader = std::function<bool(const QString &oemText)>;

    // folder is the program folder with its trailing separator.
    StartupSequence(QString folder, StartupWindow &window, ConfigReader readOemConfig);

    // Runs the sequence; the caller has switched its timer off. Only the first
    // call does anything. Throws CalderError(kRemoteConfigUnavailable, then one
    // line per failed fetch with its cause when known) when
    // neither configuration could be fetched; errors of the window, the settings
    // file or the configuration reader pass through.
    void run();

    // True once the command list exists and the parameters are restored; before
    // that no programming may start and no update may store the empty fields.
    bool ready() const { return m_ready; }
    // True once the stored identifier and device identity are in the window;
    // before that, leaving the device identity field must store nothing.
    bool identityRestored() const { return m_identityRestored; }
    // True once a remote configuration has been applied.
    bool configLoaded() const { return m_configLoaded; }
    // The remote configuration's file name in force (empty before step 8).
    const QString &oemText() const { return m_oemText; }

private:
    QString m_folder;
    StartupWindow &m_window;
    ConfigReader m_readOemConfig;
    QString m_oemText;
    bool m_started = false;
    bool m_ready = false;
    bool m_configLoaded = false;
    bool m_identityRestored = false;
};

// Loads the remote configuration into OEM_INI as the start-up does, without a
// window: the identifier's file from "lunivo.ini", then "config_oem.ini". Throws
// CalderError("Remote config not available, try later!" and each cause) when
// neither can be fetched.
OemView LoadRemoteConfig(const QString &folder);
