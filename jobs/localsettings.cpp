#include "localsettings.h"

#include "core/inifile.h"
#include "jobs/deviceimage.h"
#include "jobs/settingsfiles.h"

#include <utility>

namespace {

const QString kUserOptionsSection = QStringLiteral("USER_OPTIONS");
const QString kOemSection = QStringLiteral("OEM");
const QString kUsbSection = QStringLiteral("USB");
const QString kIdKey = QStringLiteral("ID");
const QString kProgrammingSection = QStringLiteral("Programming");

QString commandKey(int n, const char *field) { return QStringLiteral("p%1_%2").arg(n).arg(QLatin1String(field)); }

QList<I2CCommandText> readCommands(const IniFile &ini, const QString &event)
{
    QList<I2CCommandText> out;
    for (int n = 0;; ++n) {
        I2CCommandText c;
        c.address = ini.readString(event, commandKey(n, "Address"), QString());
        // The first gap ends the list; anything after it is dropped at the next rewrite.
        if (c.address.isEmpty()) break;
        c.reg = ini.readString(event, commandKey(n, "Register"), QString());
        c.value = ini.readString(event, commandKey(n, "Value"), QString());
        c.description = ini.readString(event, commandKey(n, "Description"), QString());
        out.append(c);
    }
    return out;
}

// The ten USER_OPTIONS keys in table order, then "AudioDevice"; "Bit Offset" is not stored.
void writeOptionKeys(IniFile &ini, const UserOptions &options, const QString &deviceIdentity)
{
    const StoredOptionValues values = StoredValuesOf(options);
    for (std::size_t i = 0; i < kUserOptionKeys.size(); ++i)
        ini.writeInteger(kUserOptionsSection, QLatin1String(kUserOptionKeys[i].name), values[i]);
    ini.writeString(kUserOptionsSection, QStringLiteral("AudioDevice"), deviceIdentity);
}

} // namespace

LocalSettings::LocalSettings(QString folder) : m_folder(std::move(folder)) {}

QString LocalSettings::filePath() const { return m_folder + QLatin1String(kLocalSettingsFileName); }

QList<I2CCommandText> LocalSettings::readEvent(const QString &event) const
{
    return readCommands(LoadSettingsFile(filePath()), event);
}

std::array<QList<I2CCommandText>, EVENT_COUNT> LocalSettings::readAllEvents() const
{
    const IniFile ini = LoadSettingsFile(filePath());
    std::array<QList<I2CCommandText>, EVENT_COUNT> out;
    for (int e = 0; e < EVENT_COUNT; ++e) out[std::size_t(e)] = readCommands(ini, EventName(e));
    return out;
}

StoredOptionValues LocalSettings::readUserOptionValues() const
{
    const IniFile ini = LoadSettingsFile(filePath());
    StoredOptionValues values{};
    for (std::size_t i = 0; i < kUserOptionKeys.size(); ++i)
        values[i] = ini.readInteger(kUserOptionsSection, QLatin1String(kUserOptionKeys[i].name), 0);
    return values;
}

QString LocalSettings::readOemId(const QString &def) const
{
    return LoadSettingsFile(filePath()).readString(kOemSection, kIdKey, def);
}

ProgrammingMode LocalSettings::readProgrammingMode() const
{
    const IniFile ini = LoadSettingsFile(filePath());
    ProgrammingMode mode;
    mode.verify = ini.readInteger(kProgrammingSection, QStringLiteral("Verify"), 0) == 1;
    mode.fast = ini.readInteger(kProgrammingSection, QStringLiteral("Fast"), 0) == 1;
    return mode;
}

LocalSettings::StationSettings LocalSettings::readStationSettings() const
{
    const IniFile ini = LoadSettingsFile(filePath());
    StationSettings settings;
    settings.watch = ini.readInteger(kProgrammingSection, QStringLiteral("Watch"), 0) == 1;
    settings.report = ini.readString(kProgrammingSection, QStringLiteral("Report"), QString());
    return settings;
}

QString LocalSettings::readBitOffset() const
{
    return LoadSettingsFile(filePath()).readString(kUserOptionsSection, QStringLiteral("BitOffset"), QStringLiteral("0"));
}

QString LocalSettings::readDeviceIdentity() const
{
    // The device path matches lower case only; a hand-edited "VID_16D0&PID_0E3B" means the same device.
    return LoadSettingsFile(filePath()).readString(kUsbSection, kIdKey, QLatin1String(kDefaultDeviceIdentity)).toLower();
}

void LocalSettings::writeOemId(const QString &oemId)
{
    IniFile ini = LoadSettingsFileForStore(filePath());
    ini.writeString(kOemSection, kIdKey, oemId);
    ini.save(filePath());
}

void LocalSettings::writeStationSettings(const StationSettings &settings)
{
    IniFile ini = LoadSettingsFileForStore(filePath());
    ini.writeString(kProgrammingSection, QStringLiteral("Watch"), settings.watch ? QStringLiteral("1") : QStringLiteral("0"));
    ini.writeString(kProgrammingSection, QStringLiteral("Report"), settings.report);
    ini.save(filePath());
}

void LocalSettings::writeProgrammingMode(const ProgrammingMode &mode)
{
    const auto flag = [](bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); };
    IniFile ini = LoadSettingsFileForStore(filePath());
    ini.writeString(kProgrammingSection, QStringLiteral("Verify"), flag(mode.verifies()));
    ini.writeString(kProgrammingSection, QStringLiteral("Fast"), flag(mode.fast));
    ini.save(filePath());
}

void LocalSettings::writeIdentity(const QString &oemId, const QString &deviceIdentity)
{
    IniFile ini = LoadSettingsFileForStore(filePath());
    ini.writeString(kOemSection, kIdKey, oemId);
    ini.writeString(kUsbSection, kIdKey, deviceIdentity);
    ini.save(filePath());
}

void LocalSettings::updateIni(const QString &event, const QList<I2CCommandText> &rows, const UserOptions &options,
                              const QString &deviceIdentity)
{
    if (event.isEmpty()) return;
    IniFile ini = LoadSettingsFileForStore(filePath());

    // Rebuilding from the rows renumbers the commands after a deleted one and
    // puts the section after all others.
    ini.eraseSection(event);
    for (int n = 0; n < rows.size(); ++n) {
        const I2CCommandText &row = rows[n];
        ini.writeString(event, commandKey(n, "Address"), row.address);
        ini.writeString(event, commandKey(n, "Register"), row.reg);
        ini.writeString(event, commandKey(n, "Value"), row.value);
        ini.writeString(event, commandKey(n, "Description"), row.description);
    }

    writeOptionKeys(ini, options, deviceIdentity);
    ini.save(filePath());
}

void LocalSettings::writeUserOptions(const UserOptions &options, const QString &deviceIdentity)
{
    IniFile ini = LoadSettingsFileForStore(filePath());
    writeOptionKeys(ini, options, deviceIdentity);
    ini.save(filePath());
}

void CollectI2CActions(const LocalSettings &settings, std::span<uint8_t, USER_OPTIONS_IMAGE_SIZE> buffer)
{
    CollectI2CActions(settings.readAllEvents(), buffer);
}

I2C_ARRAY BuildDeviceImage(const LocalSettings &settings, const UserOptions &options)
{
    I2C_ARRAY image{};
    CollectI2CActions(settings, image);
    CollectUserOptions(options, image);
    return image;
}
