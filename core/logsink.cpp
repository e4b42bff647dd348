#include "logsink.h"

#include "core/errors.h"
#include "core/filewriter.h"

#include <QRegularExpression>

#include <cstdio>

namespace {

// First character of a format that is no pattern letter, quote or blank.
QChar firstSeparator(const QString &format, QChar fallback)
{
    for (QChar c : format) {
        if (c.isLetter() || c == u'\'' || c.isSpace()) continue;
        return c;
    }
    return fallback;
}

} // namespace

QChar LocaleDateSeparator(const QLocale &locale)
{
    return firstSeparator(locale.dateFormat(QLocale::ShortFormat), u'/');
}

QChar LocaleTimeSeparator(const QLocale &locale)
{
    return firstSeparator(locale.timeFormat(QLocale::ShortFormat), u':');
}

QString LogTimeStamp(const QDateTime &when, const QLocale &locale)
{
    const QDate d = when.date();
    const QTime t = when.time();
    const QChar ds = LocaleDateSeparator(locale);
    const QChar ts = LocaleTimeSeparator(locale);
    auto two = [](int v) { return QStringLiteral("%1").arg(v, 2, 10, QChar(u'0')); };
    return two(d.day()) + ds + two(d.month()) + ds + QStringLiteral("%1").arg(d.year(), 4, 10, QChar(u'0'))
         + u' ' + two(t.hour()) + ts + two(t.minute()) + u' ';
}

void StdoutLogSink::printLog(const QString &text)
{
    const QString line = LogTimeStamp(QDateTime::currentDateTime(), QLocale::system()) + text;
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void StdoutLogSink::appendRaw(const QString &text)
{
    std::fputs(text.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void MemoryLogSink::printLog(const QString &text)
{
    lines << LogTimeStamp(QDateTime::currentDateTime(), QLocale::system()) + text;
    texts << text;
}

void MemoryLogSink::appendRaw(const QString &text)
{
    lines << text;
    texts << text;
}

void PortLogSink::appendRaw(const QString &text)
{
    QStringList kept;
    for (const QString &line : text.split(QRegularExpression(QStringLiteral("\r\n|\r|\n"))))
        if (!line.trimmed().isEmpty()) kept << m_prefix + line;
    if (!kept.isEmpty()) m_inner->appendRaw(kept.join(u'\n'));
}

void SaveLogText(const QString &fileName, const QString &text)
{
    FileWriter file(fileName);
    if (!file.open() || !file.write(text.toUtf8()) || !file.commit())
        throw CalderError(QStringLiteral("Cannot write the log to \"%1\": %2").arg(fileName, file.errorString()));
}

QString LogTrimmedNotice()
{
    return QStringLiteral("(Older lines were removed: the log keeps the last %1 lines.)").arg(kLogMaxLines);
}
