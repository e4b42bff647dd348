#include "inifile.h"

#include "errors.h"
#include "hex.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <SimpleIni.h>

#include <list>

struct IniFile::Impl {
    CSimpleIniA ini{/*utf8*/ true, /*multikey*/ false, /*multiline*/ false};
    Impl()
    {
        ini.SetSpaces(false);
        ini.SetQuotes(false);
    }
};

namespace {

QByteArray clean(const QString &text)
{
    QString s = text;
    for (QChar &c : s)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) c = u' ';
    return s.toUtf8();
}

QString fromIni(const char *text) { return QString::fromUtf8(text); }

} // namespace

IniFile::IniFile() : d(std::make_unique<Impl>()) {}
IniFile::~IniFile() = default;
IniFile::IniFile(IniFile &&) noexcept = default;
IniFile &IniFile::operator=(IniFile &&) noexcept = default;

IniFile IniFile::fromData(const QByteArray &data)
{
    IniFile f;
    if (!data.isEmpty()) f.d->ini.LoadData(data.constData(), size_t(data.size()));
    return f;
}

IniFile IniFile::load(const QString &path)
{
    QFile file(path);
    if (!file.exists()) return IniFile();
    if (!file.open(QIODevice::ReadOnly))
        throw CalderError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    return fromData(file.readAll());
}

QString IniFile::readString(const QString &section, const QString &key, const QString &def) const
{
    const QByteArray s = section.toUtf8(), k = key.toUtf8();
    const char *v = d->ini.GetValue(s.constData(), k.constData(), nullptr);
    return v ? fromIni(v) : def;
}

int IniFile::readInteger(const QString &section, const QString &key, int def) const
{
    const QByteArray s = section.toUtf8(), k = key.toUtf8();
    const char *v = d->ini.GetValue(s.constData(), k.constData(), nullptr);
    if (!v) return def;
    int32_t value = 0;
    return TryStrToInt(fromIni(v), value) ? value : def;
}

bool IniFile::hasSection(const QString &section) const
{
    return d->ini.GetSection(section.toUtf8().constData()) != nullptr;
}

bool IniFile::hasKey(const QString &section, const QString &key) const
{
    const QByteArray s = section.toUtf8(), k = key.toUtf8();
    return d->ini.GetValue(s.constData(), k.constData(), nullptr) != nullptr;
}

QStringList IniFile::sections() const
{
    CSimpleIniA::TNamesDepend names;
    d->ini.GetAllSections(names);
    names.sort(CSimpleIniA::Entry::LoadOrder());
    QStringList out;
    for (const auto &e : names) out << fromIni(e.pItem);
    return out;
}

QStringList IniFile::sectionKeys(const QString &section) const
{
    CSimpleIniA::TNamesDepend names;
    d->ini.GetAllKeys(section.toUtf8().constData(), names);
    names.sort(CSimpleIniA::Entry::LoadOrder());
    QStringList out;
    for (const auto &e : names) out << fromIni(e.pItem);
    return out;
}

void IniFile::writeString(const QString &section, const QString &key, const QString &value)
{
    const QByteArray s = clean(section), k = clean(key), v = clean(value);
    d->ini.SetValue(s.constData(), k.constData(), v.constData());
}

void IniFile::writeInteger(const QString &section, const QString &key, int value)
{
    writeString(section, key, QString::number(value));
}

void IniFile::eraseSection(const QString &section)
{
    d->ini.Delete(section.toUtf8().constData(), nullptr, true);
}

void IniFile::deleteKey(const QString &section, const QString &key)
{
    const QByteArray s = section.toUtf8(), k = key.toUtf8();
    d->ini.Delete(s.constData(), k.constData(), true);
}

QByteArray IniFile::toData() const
{
    std::string out;
    d->ini.Save(out, false);
    return QByteArray::fromStdString(out);
}

void IniFile::save(const QString &path) const
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw CalderError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
    const QByteArray data = toData();
    // Flush before commit: a failing buffered flush (disk full) is otherwise not
    // seen by commit(), which would rename the short file over the old one (QTBUG-75077).
    if (file.write(data) != data.size() || !file.flush() || !file.commit())
        throw CalderError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
}
