#include "hex.h"

#include "errors.h"

namespace {

bool isTrimmed(QChar c) { return c.unicode() <= 0x20; }

QString trimControls(const QString &text)
{
    qsizetype begin = 0, end = text.size();
    while (begin < end && isTrimmed(text[begin])) ++begin;
    while (end > begin && isTrimmed(text[end - 1])) --end;
    return text.mid(begin, end - begin);
}

int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

// Parses the already trimmed text; "$" is the only hex marker here.
bool parseSigned(const QString &s, int32_t &value)
{
    qsizetype pos = 0;
    bool negative = false;
    if (pos < s.size() && (s[pos] == u'+' || s[pos] == u'-')) {
        negative = s[pos] == u'-';
        ++pos;
    }
    if (pos >= s.size()) return false;

    if (s[pos] == u'$') {
        ++pos;
        if (pos >= s.size()) return false;
        uint64_t magnitude = 0;
        for (; pos < s.size(); ++pos) {
            const int d = hexDigit(s[pos]);
            if (d < 0) return false;
            magnitude = magnitude * 16 + uint64_t(d);
            if (magnitude > 0xFFFFFFFFull) return false;
        }
        uint32_t bits = uint32_t(magnitude);
        if (negative) bits = uint32_t(0u - bits); // modulo 2^32
        value = int32_t(bits);
        return true;
    }

    uint64_t magnitude = 0;
    for (; pos < s.size(); ++pos) {
        const char16_t u = s[pos].unicode();
        if (u < '0' || u > '9') return false;
        magnitude = magnitude * 10 + uint64_t(u - '0');
        if (magnitude > 0x80000000ull) return false;
    }
    if (!negative && magnitude > 0x7FFFFFFFull) return false;
    value = negative ? int32_t(-int64_t(magnitude)) : int32_t(magnitude);
    return true;
}

} // namespace

bool TryStrToInt(const QString &text, int32_t &value)
{
    QString s = trimControls(text);
    // Accept "0x" directly after an optional sign as the hex marker.
    const qsizetype signLen = (!s.isEmpty() && (s[0] == u'+' || s[0] == u'-')) ? 1 : 0;
    if (s.size() >= signLen + 2 && s[signLen] == u'0' && (s[signLen + 1] == u'x' || s[signLen + 1] == u'X'))
        s.replace(signLen, 2, QStringLiteral("$"));
    return parseSigned(s, value);
}

int32_t HexToInt(const QString &hex)
{
    QString s = hex;
    s.replace(QStringLiteral("0x"), QStringLiteral("$"), Qt::CaseInsensitive);
    s = trimControls(s);
    int32_t value = 0;
    if (!parseSigned(s, value)) throw CalderError(QString::fromLatin1(kInvalidHexMessage));
    return value;
}

QString IntToHex(int32_t value)
{
    const uint32_t magnitude = value < 0 ? uint32_t(0u - uint32_t(value)) : uint32_t(value);
    const QString digits = QString::number(magnitude, 16).toUpper();
    return (value < 0 ? QStringLiteral("-0x") : QStringLiteral("0x")) + digits;
}

QString PaddedHex(uint32_t value, int digits)
{
    return QString::number(value, 16).toUpper().rightJustified(digits, QLatin1Char('0'));
}
