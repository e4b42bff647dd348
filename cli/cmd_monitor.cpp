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
    // The file is read once the monitor has been found, as the window does.
    return RunImageProgrammingJob(ctx, options, [&] { return ReadImageFile(file); });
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
