#include "firmwarejob.h"

#include "core/errors.h"
#include "jobs/imagefiles.h"
#include "jobs/localsettings.h"
#include "jobs/modulerun.h"
#include "jobs/params.h"
#include "jobs/patchtexts.h"
#include "jobs/startup.h"
#include "jobs/stepworker.h"

namespace {

QString chooseEntry(const QStringList &list, const QString &wanted, const char *what, const QString &configName)
{
    if (wanted.isEmpty()) return list.value(0);
    if (!list.contains(wanted))
        throw CalderError(QStringLiteral("No %1 firmware entry \"%2\" in the remote configuration %3 (entries: %4).")
                              .arg(QLatin1String(what), wanted, configName,
                                   list.isEmpty() ? QStringLiteral("none") : list.join(QStringLiteral(", "))));
    return wanted;
}

} // namespace

void RunStep(CliContext &ctx, LogSink &log, const std::function<void()> &step)
{
    if (!ctx.steps) {
        step();
        return;
    }
    try {
        ctx.steps->run(step);
    } catch (const OperationCancelled &e) {
        log.printLog(e.message());
        throw;
    }
}

void AddFirmwareChoice(CLI::App &command, FirmwareChoice &choice, bool withCpu)
{
    if (withCpu) AddOption(command, "--cpu", choice.cpu, "NAME", "The CPU firmware's entry (default: the list's first).");
    AddOption(command, "--cpld", choice.cpld, "NAME", "The CPLD firmware's entry (default: the list's first).");
}

UpdateSelection LoadUpdateSelection(CliContext &ctx, const FirmwareChoice &choice, bool withCpu)
{
    UpdateSelection s;
    // The identity to personalize with, before anything is fetched: an
    // unreadable file must not let the demo identity pass for the maker's.
    if (withCpu) {
        try {
            s.fields = PatchTextsOf(LoadParameters(ctx.folder));
        } catch (const CalderError &e) {
            throw CalderError(CauseSentence(e.message())
                              + QStringLiteral(" Nothing was programmed or saved: replace it with a settings file or "
                                               "remove it, then run the command again."));
        }
    }
    s.remote =
        LoadRemoteConfig(ctx.folder, ctx.build, [&ctx](const std::function<void()> &step) { RunStep(ctx, *ctx.log, step); });
    const OemView view = OemViewOf(s.remote.config);
    s.cpu = chooseEntry(view.cpuList, choice.cpu, "CPU", s.remote.name);
    s.cpld = chooseEntry(view.cpldList, choice.cpld, "CPLD", s.remote.name);
    s.oemId = LocalSettings(ctx.folder).readOemId(QString());
    return s;
}

CliUpdateHost::CliUpdateHost(CliContext &ctx, const UpdateSelection &selection, ModuleRunner *module,
                             QString saveFile)
    : m_ctx(ctx), m_selection(selection), m_module(module), m_saveFile(std::move(saveFile)),
      m_firmwareName(QString::fromLatin1(OEM_DEFAULT_CPU_FILE))
{
}

LogSink &CliUpdateHost::log()
{
    return m_module ? m_module->log() : *m_ctx.log;
}

UpdateRequest CliUpdateHost::request() const
{
    UpdateRequest r;
    r.cpu = m_selection.cpu;
    r.cpld = m_selection.cpld;
    r.oemId = m_selection.oemId;
    r.firmwareName = m_firmwareName;
    r.fields = m_selection.fields;
    return r;
}

bool CliUpdateHost::connectMonitor()
{
    if (!m_module) throw CalderError(QStringLiteral("No boot-monitor channel for this command."));
    return m_module->connectMonitor(LocalSettings(m_ctx.folder).readDeviceIdentity());
}

void CliUpdateHost::programFlash(const QByteArray &image)
{
    if (!m_module) throw CalderError(QStringLiteral("No boot-monitor channel for this command."));
    m_module->programFlashBlocking(image);
}

bool CliUpdateHost::monitorOpen() const
{
    return m_module && m_module->monitorOpen();
}

bool CliUpdateHost::chooseSaveFile(QString &fileName)
{
    fileName = m_saveFile;
    return !fileName.isEmpty();
}

void CliUpdateHost::saveFlash(const QString &fileName, const QByteArray &image)
{
    SaveImageFile(fileName, image);
}

bool QueuedOrThrow(const UpdateOutcome &outcome)
{
    switch (outcome.result) {
    case UpdateResult::NoDevice:
        return false;
    case UpdateResult::Queued:
    case UpdateResult::Saved:
        return true;
    case UpdateResult::ImageUnavailable:
        throw CalderError(outcome.cause.isEmpty() ? outcome.message
                                                  : outcome.message + QStringLiteral(" (") + outcome.cause
                                                        + QStringLiteral(")"));
    case UpdateResult::Cancelled:
        break;
    }
    throw CalderError(QStringLiteral("The update was cancelled."));
}
