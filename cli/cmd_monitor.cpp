#include "cli.h"

#include "cli/programming.h"
#include "monitor/localimage.h"

namespace {

QString flashImageUsage()
{
    return QStringLiteral("FILE ") + ProgrammingOptionsUsage();
}

int runFlashImage(CliContext &ctx)
{
    QStringList args = ctx.args;
    const ProgrammingOptions options = TakeProgrammingOptions(args);
    ExpectPositional(args, 1, flashImageUsage());
    const QString file = args.first();
    return RunProgrammingJob(ctx, options, [&](MonitorChannel &channel) { return FlashLocalImage(channel, file); });
}

} // namespace

std::vector<CliCommand> MonitorCommands()
{
    return {
        {QStringLiteral("flash-image"), flashImageUsage(),
         QStringLiteral("Programs a local firmware image through the boot monitor (the maintenance \"Flash\" button)."),
         runFlashImage},
    };
}
