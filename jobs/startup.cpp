#include "startup.h"

#include "core/errors.h"

#include "firmware/oemconfig.h"
#include "jobs/localsettings.h"

#include <utility>

QString RemoteConfigName(const QString &folder)
{
    // An identifier stored empty counts as none.
    QString name = LocalSettings(folder).readOemId(QLatin1String(kDefaultOemConfig));
    if (name.isEmpty()) name = QLatin1String(kDefaultOemConfig);
    return name + QLatin1String(".ini");
}

StartupSequence::StartupSequence(QString folder, StartupWindow &window, ConfigReader readOemConfig)
    : m_folder(std::move(folder)), m_window(window), m_readOemConfig(std::move(readOemConfig))
{
}

void StartupSequence::run()
{
    if (m_started) return;
    m_started = true;

    // The dialog's OK stores the identifier before it closes, so it is read back below.
    m_window.showOemDialog();
    m_window.createCmdList();
    if (const auto params = LoadParameters(m_folder)) m_window.applyParams(*params);
    m_ready = true;
    m_window.startupReady();

    const LocalSettings settings(m_folder);
    const StoredOptionValues values = settings.readUserOptionValues();
    for (std::size_t i = 0; i < kUserOptionKeys.size(); ++i) {
        const UserOptionKey &key = kUserOptionKeys[i];
        // One bad hand-edited value must not cost the rest of the start-up.
        const QString problem = StoredOptionProblem(key, values[i]);
        if (!problem.isEmpty()) m_window.reportProblem(problem);
        m_window.applyOption(QLatin1String(key.name), UsableStoredOption(key, values[i]));
    }
    m_window.setOemDisplay(settings.readOemId(QString()));
    m_window.setDeviceIdentity(settings.readDeviceIdentity());
    m_identityRestored = true;

    m_oemText = RemoteConfigName(m_folder);

    QStringList causes;
    auto read = [&] {
        OEM_FAILURE.clear();
        if (m_readOemConfig(m_oemText)) return true;
        if (!OEM_FAILURE.isEmpty()) causes << m_oemText + QStringLiteral(": ") + OEM_FAILURE + u'.';
        return false;
    };
    if (read()) {
        m_configLoaded = true;
        return;
    }
    // Tried again even when the first attempt was already the default configuration.
    m_oemText = QLatin1String(kDefaultOemConfigFile);
    if (read()) {
        m_configLoaded = true;
        return;
    }
    // The specified line first; the causes tell whether trying later can help.
    throw CalderError(RemoteConfigUnavailableMessage(causes));
}

OemView LoadRemoteConfig(const QString &folder)
{
    OemView view;
    QStringList causes;
    // Tried again even when the first attempt was already the default configuration.
    for (const QString &name : {RemoteConfigName(folder), QString::fromLatin1(OEM_DEFAULT_CONFIG)}) {
        OEM_TEXT = name;
        OEM_FAILURE.clear();
        if (Read_OEMConfig(view)) return view;
        if (!OEM_FAILURE.isEmpty()) causes << OEM_TEXT + QStringLiteral(": ") + OEM_FAILURE + u'.';
    }
    throw CalderError(RemoteConfigUnavailableMessage(causes));
}
