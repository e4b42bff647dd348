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

namespace {

// One line of the "Remote config not available" message, a sentence of its own.
QString CauseLine(const RemoteConfig &remote)
{
    return QStringLiteral("The configuration %1 cannot be fetched: %2.").arg(remote.name, remote.failure);
}

} // namespace

StartupSequence::StartupSequence(QString folder, StartupWindow &window, ConfigFetcher fetch)
    : m_folder(std::move(folder)), m_window(window), m_fetch(std::move(fetch))
{
}

bool StartupSequence::start()
{
    if (m_started) return false;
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
    return true;
}

void StartupSequence::work(WorkContext &context)
{
    RemoteConfig remote;
    // Tried again even when the first attempt was already the default configuration.
    for (const QString &name : {RemoteConfigName(m_folder), QString::fromLatin1(kDefaultOemConfigFile)}) {
        m_configName = name;
        remote.name = name;
        remote.failure.clear();
        context.onFrontEnd([this, name] { m_window.setRemoteConfigName(name); });
        bool fetched = false;
        context.runBlocking([&] { fetched = m_fetch(remote); });
        if (fetched) {
            m_remote = remote;
            m_fetched = true;
            return;
        }
        if (!remote.failure.isEmpty()) m_causes << CauseLine(remote);
    }
}

void StartupSequence::finish()
{
    // The specified line first; the causes tell whether trying later can help.
    if (!m_fetched) throw CalderError(RemoteConfigUnavailableMessage(m_causes));
    m_window.applyRemoteConfig(m_remote);
    m_configLoaded = true;
}

RemoteConfig StartupSequence::run()
{
    // The work logs nothing of its own.
    class InPlace : public WorkContext {
    public:
        LogSink &log() override { return m_none; }

    private:
        NullLogSink m_none;
    } context;
    if (!start()) return {};
    work(context);
    finish();
    return m_remote;
}

RemoteConfig LoadRemoteConfig(const QString &folder, const BuildSettings &build,
                              const std::function<void(const std::function<void()> &)> &run)
{
    RemoteConfig remote;
    QStringList causes;
    for (const QString &name : {RemoteConfigName(folder), QString::fromLatin1(OEM_DEFAULT_CONFIG)}) {
        remote.name = name;
        bool fetched = false;
        if (run) run([&] { fetched = FetchRemoteConfig(build, remote); });
        else fetched = FetchRemoteConfig(build, remote);
        if (fetched) return remote;
        if (!remote.failure.isEmpty()) causes << CauseLine(remote);
    }
    throw CalderError(RemoteConfigUnavailableMessage(causes));
}
