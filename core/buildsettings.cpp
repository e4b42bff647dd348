#include "buildsettings.h"

#include "errors.h"
#include "inifile.h"

#include <QDir>

#include <cctype>

namespace {

// The key a refused line starts with, when it is one of the file's own keys;
// any other first word could be a value and is not repeated.
QString knownKeyAtStart(const QByteArray &line)
{
    const QByteArray t = line.trimmed();
    qsizetype n = 0;
    while (n < t.size() && (std::isalnum(uchar(t[n])) || t[n] == '_')) ++n;
    const QString word = QString::fromLatin1(t.left(n));
    for (const char *key : {"FirmwareHost", "FirmwarePassphrase", "AccessWord", "CaFile", "Database", "Station"})
        if (word.compare(QLatin1String(key), Qt::CaseInsensitive) == 0) return QLatin1String(key);
    return {};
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
    // The line's text is never shown: it may be the passphrase written without "=".
    if (const QList<int> bad = ini.unparsedLines(); !bad.isEmpty()) {
        const QByteArray text = ini.lineText(bad.first());
        const QString key = knownKeyAtStart(text);
        QString what;
        if (text.contains('\0'))
            what = QStringLiteral("it holds a NUL byte");
        else if (!key.isEmpty())
            what = QStringLiteral("it names the key %1 but has no \"=\" before its value").arg(key);
        else if (text.trimmed().startsWith('['))
            what = QStringLiteral("it opens a section header without closing it with \"]\"");
        else
            what = QStringLiteral("it is no section header and no key=value entry");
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
    const QString record = QStringLiteral("Record");
    s.recordDatabase = ini.readString(record, QStringLiteral("Database"), QString()).trimmed();
    s.stationName = ini.readString(record, QStringLiteral("Station"), QString()).trimmed();
    return s;
}
