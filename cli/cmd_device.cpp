#include "cli.h"

#include "core/errors.h"
#include "core/filewriter.h"
#include "core/i2ccommands.h"
#include "jobs/deviceactions.h"
#include "jobs/localsettings.h"


namespace {

// Where the device image's parts come from, for --help.
const QString kImageSources = QStringLiteral(
    "\nFrom lunivo.ini in DIR: the I2C lists of the event sections; the options of the\n"
    "\"Configuration bits\" page from [USER_OPTIONS] Prescaler, WordLength, StreamFormat,\n"
    "SlaveMode, PCMSwap, DSDSwap, StartupDelay, EnableFunctions, Pin1Map, Pin11Map, as the\n"
    "window restores them at start-up; \"Bit Offset\", which the window does not store,\n"
    "from [USER_OPTIONS] BitOffset (optional, default 0); the device from [USB] ID.");

// The options as the window restores them, asked once the device has opened.
auto storedOptions(const CliContext &ctx)
{
    return [&ctx] { return StoredUserOptions(ctx.folder, *ctx.log); };
}

// Prints the status; a failure ends the command with it.
void report(const CliContext &ctx, const DeviceResult &result)
{
    if (!result.ok()) throw CalderError(result.status);
    if (!result.status.isEmpty()) ctx.log->printLog(result.status);
}

class DeviceImage final : public CliCommand {
public:
    DeviceImage()
        : CliCommand(QStringLiteral("device-image"), QStringLiteral("OUT"),
                     QStringLiteral("Write the 1024-byte device image that \"Write Flash\" sends (I2C lists and stored "
                                    "options).")
                         + kImageSources)
    {
    }

    void declare(CLI::App &command) override { AddPositional(command, "OUT", m_out, "Where the image is written."); }

    int run(CliContext &ctx) override
    {
        WriteFileReplacing(m_out, DeviceImageBytes(ctx.folder, storedOptions(ctx)()));
        return kExitOk;
    }

private:
    QString m_out;
};

class WriteFlash final : public CliCommand {
public:
    WriteFlash()
        : CliCommand(QStringLiteral("write-flash"), QString(),
                     QStringLiteral("Store the device image in the audio device's flash (\"Write Flash\").")
                         + kImageSources)
    {
    }

    int run(CliContext &ctx) override
    {
        const QString identity = LocalSettings(ctx.folder).readDeviceIdentity();
        report(ctx, WriteDeviceImageBlocking(ctx.folder, identity, storedOptions(ctx)));
        return kExitOk;
    }
};

class Test final : public CliCommand {
public:
    Test()
        : CliCommand(QStringLiteral("test"), QStringLiteral("EVENT"),
                     QStringLiteral("Write the device image, then run the I2C commands of EVENT (such as OnMute) on the "
                                    "device.")
                         + kImageSources)
    {
    }

    void declare(CLI::App &command) override
    {
        const QString events = QStringList(kEventNames.begin(), kEventNames.end()).join(u' ');
        const std::string help = "The event whose I2C commands run, one of:\n" + events.toStdString();
        AddPositional(command, "EVENT", m_event, help, [events](const QString &name) {
            return EventIndex(name) < 0 ? QStringLiteral("unknown event \"%1\"; events: %2").arg(name, events) : QString();
        });
    }

    int run(CliContext &ctx) override
    {
        const QString identity = LocalSettings(ctx.folder).readDeviceIdentity();
        report(ctx, WriteDeviceImageBlocking(ctx.folder, identity, storedOptions(ctx)));
        report(ctx, SendTestBlocking(identity, EventIndex(m_event)));
        return kExitOk;
    }

private:
    QString m_event;
};

class Erase final : public CliCommand {
public:
    Erase()
        : CliCommand(QStringLiteral("erase"), QString(),
                     QStringLiteral("Erase the audio device's firmware so that it starts in its boot monitor "
                                    "(\"Erase\")."))
    {
    }

    int run(CliContext &ctx) override
    {
        const DeviceResult result = EraseDeviceBlocking(LocalSettings(ctx.folder).readDeviceIdentity());
        if (!result.note.isEmpty()) ctx.log->printLog(result.note);
        // The window logs the status line, failure or not.
        ctx.log->printLog(result.status);
        if (!result.ok()) throw CalderError(result.status);
        ctx.log->printLog(QStringLiteral("Erased the device %1").arg(result.identity));
        return kExitOk;
    }
};

} // namespace

CliCommands DeviceCommands() { return MakeCommands<DeviceImage, WriteFlash, Test, Erase>(); }
