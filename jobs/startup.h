#pragma once
// The start-up sequence that the main window runs once, half a second after it
// was created: OEM identifier dialog, command list, descriptor parameters,
// stored options, identifier and device identity, then the OEM's remote
// configuration with its fallback to "config_oem.ini".

#include "core/buildsettings.h"
#include "core/oemconfig.h"
#include "jobs/operation.h"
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
    // A stored value that could not be applied (and was replaced by its
    // default), or a "params.ini" that could not be read.
    virtual void reportProblem(const QString &message) = 0;
    // The remote configuration's file name about to be fetched: the updates use
    // the name last tried, even when its fetch fails.
    virtual void setRemoteConfigName(const QString &name) = 0;
    // A remote configuration was fetched: the lists, buttons and tabs show it.
    virtual void applyRemoteConfig(const RemoteConfig &remote) = 0;
    // Neither configuration could be fetched: remote is the one tried last,
    // with nothing loaded and the cause of its failure. The updates then run
    // on it, and an update that cannot find its firmware says why the list is empty.
    virtual void remoteConfigUnavailable(const RemoteConfig &remote) { (void)remote; }
};

class StartupSequence : public Operation {
public:
    // Fetches the remote configuration named by remote.name: ServerConfigFetcher
    // for the build's firmware server (a test may put its own).
    using ConfigFetcher = std::function<bool(RemoteConfig &remote)>;

    // folder is the program folder with its trailing separator.
    StartupSequence(QString folder, StartupWindow &window, ConfigFetcher fetch);

    // The sequence as an operation: start fills the window from the settings
    // files (only the first time: later starts return false), work fetches the
    // remote configuration, finish hands it to the window. finish throws
    // CalderError(kRemoteConfigUnavailable, then one line per failed fetch with
    // its cause when known) when neither configuration could be fetched;
    // errors of the window, the settings file or the fetch pass through.
    bool start() override;
    void work(WorkContext &context) override;
    void finish() override;
    // The configuration finish handed to the window.
    const RemoteConfig &remoteConfig() const { return m_remote; }

    // The stages in turn, the fetch in place; returns the configuration loaded
    // (empty when the sequence had run before) and throws as finish does.
    RemoteConfig run();

    // True once the command list exists and the parameters are restored; before
    // that no programming may start and no update may store the empty fields.
    bool ready() const { return m_ready; }
    // True once the stored identifier and device identity are in the window;
    // before that, leaving the device identity field must store nothing.
    bool identityRestored() const { return m_identityRestored; }
    // True once a remote configuration has been applied.
    bool configLoaded() const { return m_configLoaded; }
    // The remote configuration's file name last tried (empty before step 8).
    const QString &configName() const { return m_configName; }

private:
    QString m_folder;
    StartupWindow &m_window;
    ConfigFetcher m_fetch;
    QString m_configName;
    RemoteConfig m_remote;
    QStringList m_causes;
    bool m_fetched = false;
    bool m_started = false;
    bool m_ready = false;
    bool m_configLoaded = false;
    bool m_identityRestored = false;
};

// Fetches remote configurations from the build's firmware server.
StartupSequence::ConfigFetcher ServerConfigFetcher(const BuildSettings &build);

// Loads the remote configuration as the start-up does, without a window: the
// identifier's file from "lunivo.ini", then "config_oem.ini". Throws
// CalderError("Remote config not available, try later!" and each cause) when
// neither can be fetched.
// Its downloads go to the build's firmware server and run through run (in
// place by default).
RemoteConfig LoadRemoteConfig(const QString &folder, const BuildSettings &build,
                              const std::function<void(const std::function<void()> &)> &run = {});
