#include "startup.h"

#include "core/errors.h"

#include "core/oemconfig.h"
#include "firmware/remoteconfig.h"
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

// The identifier's configuration, then the default one, tried again even when
// it was the first. True with the first one fetched in remote; otherwise
// remote.name is the name last tried and causes holds a line for each failed
// fetch whose cause is known. trying hears each name before its fetch.
bool FetchFirstConfig(const QString &folder, const StartupSequence::ConfigFetcher &fetch,
                      const std::function<void(const std::function<void()> &)> &run,
                      const std::function<void(const QString &)> &trying, RemoteConfig &remote, QStringList &causes)
{
    for (const QString &name : {RemoteConfigName(folder), QString::fromLatin1(kDefaultOemConfigFile)}) {
        remote.name = name;
        remote.failure.clear();
        if (trying) trying(name);
        bool fetched = false;
        run([&] { fetched = fetch(remote); });
        if (fetched) return true;
        if (!remote.failure.isEmpty()) causes << CauseLine(remote);
    }
    return false;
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
    // An unreadable "params.ini" does not stop the sequence, but it is named:
    // the fields then stay as they are.
    try {
        m_window.applyParams(LoadParameters(m_folder));
    } catch (const CalderError &e) {
        m_window.reportProblem(e.message());
    }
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
    m_fetched = FetchFirstConfig(
        m_folder, m_fetch, [&context](const std::function<void()> &step) { context.runBlocking(step); },
        [this, &context](const QString &name) {
            m_configName = name;
            context.onFrontEnd([this, name] { m_window.setRemoteConfigName(name); });
        },
        remote, m_causes);
    if (m_fetched) m_remote = remote;
    else context.onFrontEnd([this, remote] { m_window.remoteConfigUnavailable(remote); });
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

StartupSequence::ConfigFetcher ServerConfigFetcher(const BuildSettings &build)
{
    return [build](RemoteConfig &remote) { return FetchRemoteConfig(build, remote); };
}

RemoteConfig LoadRemoteConfig(const QString &folder, const BuildSettings &build,
                              const std::function<void(const std::function<void()> &)> &run)
{
    RemoteConfig remote;
    QStringList causes;
    const bool fetched = FetchFirstConfig(
        folder, ServerConfigFetcher(build),
        run ? run : [](const std::function<void()> &step) { step(); }, {}, remote, causes);
    if (!fetched) throw CalderError(RemoteConfigUnavailableMessage(causes));
    return remote;
}
