#include "buildsettings.h"

#include "inifile.h"

#include <QDir>

namespace {
BuildSettings &current()
{
    static BuildSettings settings = BuildSettings::defaults();
    return settings;
}
} // namespace

BuildSettings BuildSettings::defaults()
{
    BuildSettings s;
    s.firmwareHost = QStringLiteral(CALDER_DEFAULT_FIRMWARE_HOST);
    s.firmwarePassphrase = QStringLiteral(CALDER_DEFAULT_FIRMWARE_PASSPHRASE);
    s.accessWord = QStringLiteral(CALDER_DEFAULT_ACCESS_WORD);
    s.caFile = QStringLiteral(CALDER_DEFAULT_CA_FILE);
    return s;
}

BuildSettings BuildSettings::load(const QString &folder)
{
    BuildSettings s = defaults();
    QString path = QDir::fromNativeSeparators(folder);
    if (!path.endsWith(u'/')) path += u'/';
    const IniFile ini = IniFile::load(path + QStringLiteral("build.ini"));
    const QString section = QStringLiteral("Build");
    s.firmwareHost = ini.readString(section, QStringLiteral("FirmwareHost"), s.firmwareHost);
    s.firmwarePassphrase = ini.readString(section, QStringLiteral("FirmwarePassphrase"), s.firmwarePassphrase);
    s.accessWord = ini.readString(section, QStringLiteral("AccessWord"), s.accessWord);
    s.caFile = ini.readString(section, QStringLiteral("CaFile"), s.caFile);
    // A relative CA file is taken from the program folder.
    if (!s.caFile.isEmpty() && QDir::isRelativePath(s.caFile)) s.caFile = path + s.caFile;
    return s;
}

const BuildSettings &CurrentBuildSettings() { return current(); }

void SetCurrentBuildSettings(const BuildSettings &settings) { current() = settings; }
