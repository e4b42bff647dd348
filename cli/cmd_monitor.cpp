#include "cli.h"

#include "core/errors.h"
#include "monitor/localimage.h"
#include "monitor/monitorchannel.h"

#include <QEventLoop>

namespace {

const QString kFlashImageUsage = QStringLiteral("FILE [--port PORT]");

int runFlashImage(CliContext &ctx)
{
    QStringList args = ctx.args;
    const QString port = TakeOption(args, QStringLiteral("--port"));
    ExpectPositional(args, 1, kFlashImageUsage);

    MonitorChannel channel(ctx.log);
    channel.setPortOverride(port);
    if (!FlashLocalImage(channel, args.first()))
        throw CalderError(QStringLiteral("Please Erase the Device."));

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

} // namespace

std::vector<CliCommand> MonitorCommands()
{
    return {
        {QStringLiteral("flash-image"), kFlashImageUsage,
         QStringLiteral("Programs a local firmware image through the boot monitor (the maintenance \"Flash\" button)."),
         runFlashImage},
    };
}
