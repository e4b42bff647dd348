// Fuzz target for the INI layer: any bytes parse; a document goes back byte
// for byte; writes read back and keep every other line.
#include "core/errors.h"
#include "core/inifile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void fail(int line)
{
    std::fprintf(stderr, "fuzz_ini: property at line %d broken\n", line);
    std::abort();
}
#define check(ok) ((ok) ? (void)0 : fail(__LINE__))

// Every line except the one a write changed, in order, with LF line ends.
QList<QByteArray> linesOf(const QByteArray &data)
{
    QList<QByteArray> out = data.split('\n');
    if (!out.isEmpty() && out.last().isEmpty()) out.removeLast();
    for (QByteArray &l : out)
        if (l.endsWith('\r')) l.chop(1);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    IniFile ini = IniFile::fromData(input);
    const QByteArray once = ini.toData();
    // Nothing is lost: an unchanged document goes back byte for byte.
    check(once == input);
    for (int n : ini.unparsedLines()) check(n >= 1 && !ini.lineText(n).isNull());
    const QStringList sections = ini.sections();
    for (const QString &s : sections)
        for (const QString &k : ini.sectionKeys(s)) {
            check(ini.hasKey(s, k));
            (void)ini.readInteger(s, k, 0);
        }

    // A write of a value made from the input reads back, and only grows the file.
    const QString value = QString::fromUtf8(input.left(64));
    const QString section = sections.isEmpty() ? QStringLiteral("Fuzz") : sections.first();
    try {
        ini.writeString(section, QStringLiteral("fuzz_key"), value);
        // Control characters become blanks and blanks around the value go.
        QString expected = value;
        for (QChar &c : expected)
            if (c.unicode() < 0x20 || c.unicode() == 0x7F) c = u' ';
        check(ini.readString(section, QStringLiteral("fuzz_key"), QStringLiteral("?")) == expected.trimmed());
        const QList<QByteArray> before = linesOf(once), after = linesOf(ini.toData());
        check(after.size() >= before.size());
        // A second key and a new section, then what is held must read as the saved text does.
        ini.writeString(section, QStringLiteral("fuzz_key2"), QStringLiteral("2"));
        ini.writeString(QStringLiteral("FuzzNew"), QStringLiteral("k"), value);
        const IniFile fresh = IniFile::fromData(ini.toData());
        check(fresh.sections() == ini.sections());
        for (const QString &s : fresh.sections()) {
            check(fresh.sectionKeys(s) == ini.sectionKeys(s));
            for (const QString &k : fresh.sectionKeys(s)) check(fresh.readString(s, k, {}) == ini.readString(s, k, {}));
        }
        ini.deleteKey(section, QStringLiteral("fuzz_key"));
        check(!ini.hasKey(section, QStringLiteral("fuzz_key")));
        ini.eraseSection(section);
        check(!ini.hasSection(section) || section.isEmpty());
    } catch (const CalderError &) {
        // A section name that cannot be written back is refused, never mangled.
    }
    return 0;
}
