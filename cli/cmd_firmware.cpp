#include "cli.h"

#include "cli/firmwarejob.h"
#include "jobs/imagefiles.h"
#include "jobs/startup.h"

namespace {

QString shown(bool on) { return on ? QStringLiteral("shown") : QStringLiteral("hidden"); }

class List final : public CliCommand {
public:
    List()
        : CliCommand(QStringLiteral("list"), QString(),
                     QStringLiteral("Load the remote OEM configuration and show its firmware lists, pages and buttons."),
                     true)
    {
    }

    int run(CliContext &ctx) override
    {
        const RemoteConfig remote =
            LoadRemoteConfig(ctx.folder, ctx.build,
                             [&ctx](const std::function<void()> &step) { RunStep(ctx, *ctx.log, step); });
        const OemView view = OemViewOf(remote.config);
        LogSink &out = *ctx.log;
        out.appendRaw(QStringLiteral("Configuration: %1").arg(remote.name));
        out.appendRaw(QStringLiteral("CPU firmware:"));
        for (const QString &name : view.cpuList)
            out.appendRaw(QStringLiteral("  %1 = %2").arg(name, remote.config.cpuFileName(name)));
        out.appendRaw(QStringLiteral("CPLD firmware:"));
        for (const QString &name : view.cpldList)
            out.appendRaw(QStringLiteral("  %1 = %2").arg(name, remote.config.cpldFileName(name)));
        out.appendRaw(QStringLiteral("CPU description: %1").arg(view.cpuDescription));
        out.appendRaw(QStringLiteral("CPLD description: %1").arg(view.cpldDescription));
        out.appendRaw(QStringLiteral("Save As button: %1").arg(shown(view.flatCpu)));
        out.appendRaw(QStringLiteral("Flash CPLD button and CPLD list: %1").arg(shown(view.cpldOn)));
        out.appendRaw(QStringLiteral("I2C Actions Setup page: %1").arg(shown(view.parmsOn)));
        out.appendRaw(QStringLiteral("Advanced page: %1").arg(shown(view.i2cOn)));
        out.appendRaw(QStringLiteral("Configuration bits page: %1").arg(shown(view.bitsOn)));
        return kExitOk;
    }
};

class Encrypt final : public CliCommand {
public:
    Encrypt()
        : CliCommand(QStringLiteral("encrypt"), QStringLiteral("FILE [--key TEXT]"),
                     QStringLiteral("Encipher FILE into FILE.enc (default key: the build's passphrase)."))
    {
    }

    void declare(CLI::App &command) override
    {
        AddPositional(command, "FILE", m_file, "The file to encipher.");
        AddOption(command, "--key", m_key, "TEXT", "The passphrase (default: the build's).");
    }

    int run(CliContext &ctx) override
    {
        EncryptImageFile(m_file, m_key.value_or(ctx.build.firmwarePassphrase));
        return kExitOk;
    }

private:
    QString m_file;
    std::optional<QString> m_key;
};

class Decrypt final : public CliCommand {
public:
    Decrypt()
        : CliCommand(QStringLiteral("decrypt"), QStringLiteral("FILE OUT"),
                     QStringLiteral("Decipher a downloaded firmware image with the build's passphrase."))
    {
    }

    void declare(CLI::App &command) override
    {
        AddPositional(command, "FILE", m_file, "The enciphered image.");
        AddPositional(command, "OUT", m_out, "Where the deciphered image is written.");
    }

    int run(CliContext &ctx) override
    {
        DecryptImageFile(m_file, m_out, ctx.build.firmwarePassphrase);
        return kExitOk;
    }

private:
    QString m_file;
    QString m_out;
};

class SaveImage final : public CliCommand {
public:
    SaveImage()
        : CliCommand(QStringLiteral("save-image"), QStringLiteral("FILE [--cpu NAME] [--cpld NAME]"),
                     QStringLiteral("Fetch, decrypt and personalize the CPU firmware with its FPGA block and save it to "
                                    "FILE (\"Save As\")."),
                     true)
    {
    }

    void declare(CLI::App &command) override
    {
        AddPositional(command, "FILE", m_file, "Where the image is saved.");
        AddFirmwareChoice(command, m_choice, true);
    }

    int run(CliContext &ctx) override
    {
        const UpdateSelection selection = LoadUpdateSelection(ctx, m_choice, true);
        CliUpdateHost host(ctx, selection, nullptr, m_file);
        QueuedOrThrow(RunCpuUpdate(host, selection.remote, true));
        return kExitOk;
    }

private:
    QString m_file;
    FirmwareChoice m_choice;
};

} // namespace

CliCommands FirmwareCommands() { return MakeCommands<List, Encrypt, Decrypt, SaveImage>(); }
