#include "cli.h"

#include "core/errors.h"
#include "core/filewriter.h"
#include "jobs/deviceactions.h"


namespace {

// The options page as the window restores it from the settings file, and the
// "Bit Offset" field, which the window does not store, from the optional
// USER_OPTIONS/BitOffset (default 0).
UserOptions storedOptions(const CliContext &ctx)
{
    QStringList problems;
    const LocalSettings settings(ctx.folder);
    UserOptions options = UserOptionsFromStored(settings.readUserOptionValues(), &problems);
    options.bitOffset = settings.readBitOffset();
    for (const QString &p : problems) ctx.log->printLog(p);
    return options;
}

// Where the device image's parts come from, for --help.
const QString kImageSources = QStringLiteral(
    "\n      From lunivo.ini in DIR: the I2C lists of the event sections; the options of the\n"
    "      \"Configuration bits\" page from [USER_OPTIONS] Prescaler, WordLength, StreamFormat,\n"
    "      SlaveMode, PCMSwap, DSDSwap, StartupDelay, EnableFunctions, Pin1Map, Pin11Map, as the\n"
    "      window restores them at start-up; \"Bit Offset\", which the window does not store,\n"
    "      from [USER_OPTIONS] BitOffset (optional, default 0); the device from [USB] ID.");

ImageBuilder imageBuilder(const CliContext &ctx)
{
    return DeviceImageBuilder(ctx.folder, [&ctx] { return storedOptions(ctx); });
}

// Prints the status; a failure ends the command with it.
void report(const CliContext &ctx, const DeviceOutcome &outcome)
{
    if (!outcome.ok()) throw CalderError(outcome.status);
    if (!outcome.status.isEmpty()) ctx.log->printLog(outcome.status);
}

int runDeviceImage(CliContext &ctx)
{
    ExpectPositional(ctx.args, 1, QStringLiteral("device-image OUT"));
    const QString outPath = ctx.args.first();
    I2C_ARRAY image{};
    imageBuilder(ctx)(image);
    WriteFileReplacing(outPath, QByteArray(reinterpret_cast<const char *>(image.data()), qsizetype(image.size())));
    return kExitOk;
}

int runWriteFlash(CliContext &ctx)
{
    ExpectPositional(ctx.args, 0, QStringLiteral("write-flash"));
    report(ctx, WriteFlash(LocalSettings(ctx.folder).readDeviceIdentity(), imageBuilder(ctx)));
    return kExitOk;
}

int runTest(CliContext &ctx)
{
    ExpectPositional(ctx.args, 1, QStringLiteral("test EVENT"));
    const int event = EventIndex(ctx.args.first());
    if (event < 0)
        throw CliUsageError{QStringLiteral("unknown event \"%1\"; events: %2")
                                .arg(ctx.args.first(), QStringList(kEventNames.begin(), kEventNames.end()).join(u' '))};
    const QString identity = LocalSettings(ctx.folder).readDeviceIdentity();
    report(ctx, WriteFlash(identity, imageBuilder(ctx)));
    report(ctx, SendTestCommand(identity, event));
    return kExitOk;
}

int runErase(CliContext &ctx)
{
    ExpectPositional(ctx.args, 0, QStringLiteral("erase"));
    const DeviceOutcome outcome = EraseDevice(LocalSettings(ctx.folder).readDeviceIdentity());
    if (!outcome.note.isEmpty()) ctx.log->printLog(outcome.note);
    // The window logs the status line, failure or not.
    ctx.log->printLog(outcome.status);
    if (!outcome.ok()) throw CalderError(outcome.status);
    ctx.log->printLog(QStringLiteral("Erased the device %1").arg(outcome.identity));
    return kExitOk;
}

} // namespace

std::vector<CliCommand> DeviceCommands()
{
    return {
        {QStringLiteral("device-image"), QStringLiteral("OUT"),
         QStringLiteral("Write the 1024-byte device image that \"Write Flash\" sends (I2C lists and stored options).")
             + kImageSources,
         runDeviceImage},
        {QStringLiteral("write-flash"), QString(),
         QStringLiteral("Store the device image in the audio device's flash (\"Write Flash\").") + kImageSources,
         runWriteFlash},
        {QStringLiteral("test"), QStringLiteral("EVENT"),
         QStringLiteral("Write the device image, then run the I2C commands of EVENT (such as OnMute) on the device.")
             + kImageSources,
         runTest},
        {QStringLiteral("erase"), QString(),
         QStringLiteral("Erase the audio device's firmware so that it starts in its boot monitor (\"Erase\")."),
         runErase},
    };
}
