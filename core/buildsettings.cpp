#include "buildsettings.h"

#include "errors.h"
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
    const QString file = path + QStringLiteral("build.ini");
    const IniFile ini = IniFile::load(file);
    // A line that is not understood may hide a setting (the server, the CA file):
    // falling back to the built-in value without a word could reach the wrong server.
    if (const QList<int> bad = ini.unparsedLines(); !bad.isEmpty()) {
        const QByteArray text = ini.lineText(bad.first());
        const QString what = text.contains('\0') ? QStringLiteral("it holds a NUL byte")
                                                  : QStringLiteral("\"%1\" is no section header and no key=value entry")
                                                        .arg(QString::fromUtf8(text.left(80)));
        throw CalderError(QStringLiteral("Cannot use %1: line %2 is not understood (%3).")
                              .arg(file).arg(bad.first()).arg(what));
    }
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
