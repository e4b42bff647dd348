#include "programming.h"

#include "core/errors.h"
#include "monitor/monitorchannel.h"

#include <QEventLoop>

ProgrammingOptions TakeProgrammingOptions(QStringList &args)
{
    ProgrammingOptions o;
    o.port = TakeOption(args, QStringLiteral("--port"));
    return o;
}

QString ProgrammingOptionsUsage()
{
    return QStringLiteral("[--port PORT]");
}

int RunProgrammingJob(CliContext &ctx, const ProgrammingOptions &options,
                      const std::function<bool(MonitorChannel &)> &start)
{
    MonitorChannel channel(ctx.log);
    channel.setPortOverride(options.port);
    if (!start(channel))
        throw CalderError(QStringLiteral(
            "Please Erase the Device. No boot monitor was found (USB serial device 03EB:6124): erase the module "
            "(\"Erase\" in the window or \"calder-cli erase\") so that it starts in its boot monitor, "
            "or name its serial port with --port."));

    QEventLoop loop;
    bool ok = false;
    QObject::connect(&channel, &MonitorChannel::runFinished, &loop, [&](bool result) {
        ok = result;
        loop.quit();
    });
    loop.exec();
    if (!ok) throw CalderError(channel.lastError());
    return kExitOk;
}
