#include "core/logsink.h"

#include <gtest/gtest.h>

namespace {

const QDateTime kWhen(QDate(2026, 2, 3), QTime(9, 5, 42));

TEST(LogTimeStamp, UsualSeparators)
{
    EXPECT_EQ(LogTimeStamp(kWhen, QLocale(QLocale::English, QLocale::UnitedKingdom)), QStringLiteral("03/02/2026 09:05 "));
    EXPECT_EQ(LogTimeStamp(QDateTime(QDate(2026, 12, 14), QTime(11, 5)), QLocale(QLocale::English, QLocale::UnitedKingdom)),
              QStringLiteral("14/12/2026 11:05 "));
}

TEST(LogTimeStamp, FullStopDateSeparator)
{
    EXPECT_EQ(LogTimeStamp(kWhen, QLocale(QLocale::German, QLocale::Germany)), QStringLiteral("03.02.2026 09:05 "));
}

TEST(LogTimeStamp, DayMonthOrderIsFixedWhateverTheLocaleOrder)
{
    // The pattern is always day, month, year; only the separators come from the locale.
    EXPECT_EQ(LogTimeStamp(kWhen, QLocale(QLocale::English, QLocale::UnitedStates)), QStringLiteral("03/02/2026 09:05 "));
}

TEST(LogTimeStamp, LocaleTimeSeparator)
{
    const QLocale finnish(QLocale::Finnish, QLocale::Finland);
    const QString stamp = LogTimeStamp(kWhen, finnish);
    EXPECT_EQ(stamp, QStringLiteral("03") + LocaleDateSeparator(finnish) + QStringLiteral("02") +
                         LocaleDateSeparator(finnish) + QStringLiteral("2026 09") + LocaleTimeSeparator(finnish) +
                         QStringLiteral("05 "));
    EXPECT_EQ(LocaleDateSeparator(finnish), QChar(u'.'));
}

TEST(MemoryLogSink, EmptyTextStillMakesAStampedLine)
{
    MemoryLogSink sink;
    sink.printLog(QString());
    sink.appendRaw(QStringLiteral("raw"));
    ASSERT_EQ(sink.lines.size(), 2);
    EXPECT_TRUE(sink.lines[0].endsWith(u' '));
    EXPECT_EQ(sink.lines[0].size(), QStringLiteral("DD/MM/YYYY hh:nn ").size());
    EXPECT_EQ(sink.lines[1], QStringLiteral("raw"));
    EXPECT_EQ(sink.texts, (QStringList{QString(), QStringLiteral("raw")}));
}

} // namespace

// A module's lines among several: every line names its port, and none is the
// port alone.
TEST(PortLogSink, EveryRawLineNamesItsPortAndBlankOnesAreLeftOut)
{
    MemoryLogSink inner;
    PortLogSink port(&inner, QStringLiteral("/dev/ttyACM3"));
    port.printLog(QStringLiteral("Done"));
    port.appendRaw(QStringLiteral("\n\r"));                 // the monitor's line end after "N#"
    port.appendRaw(QString(46, u'-'));
    port.appendRaw(QStringLiteral(" "));                    // the run's blank closing line
    port.appendRaw(QStringLiteral("ab\r\n\r\ncd\r"));       // output in pieces, with empty lines between
    EXPECT_EQ(inner.texts, (QStringList{QStringLiteral("/dev/ttyACM3: Done"),
                                        QStringLiteral("/dev/ttyACM3: ") + QString(46, u'-'),
                                        QStringLiteral("/dev/ttyACM3: ab\n/dev/ttyACM3: cd")}));
}
