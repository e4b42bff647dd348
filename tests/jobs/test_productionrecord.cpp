// The production record: its line format, appends shared between processes,
// torn lines and the reader's handling of what is not a record.
#include "jobs/productionrecord.h"

#include "core/errors.h"
#include "support/records.h"
#include "support/testutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimeZone>
#include <gtest/gtest.h>

#include <iterator>
#include <map>

namespace {

class ProductionRecordTest : public RecordFileTest {};

QJsonObject ParsedLine(const QByteArray &line)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
    return doc.object();
}

TEST_F(ProductionRecordTest, AwkwardTextsComeBackAsWritten)
{
    ProductionRecord awkward = SampleRecord(QStringLiteral("fw \"quoted\", \\back\\slashed.bin"), false);
    awkward.cause = QStringLiteral("line one\nline two\r\n\ttabbed");
    awkward.computer = QStringLiteral("Prüfplatz-Ω 試験 🎛");
    awkward.monitor = QString(QChar(0)) + QStringLiteral("NUL inside") + QChar(0) + QChar(0x2028) + QChar(0x1b);
    awkward.oem = QStringLiteral("{\"result\":\"programmed\"}");
    ProductionRecord extremes = SampleRecord();
    extremes.cidr = 0xFFFFFFFF;
    extremes.size = 5'000'000'000LL;  // beyond 32 bits
    extremes.durationMs = 0;
    const ProductionRecord cases[] = {awkward, extremes, SampleRecord(), ProductionRecord{}};
    int i = 0;
    for (const ProductionRecord &record : cases) {
        SCOPED_TRACE(i);
        const QString file = path(QStringLiteral("r%1.jsonl").arg(i++));
        AppendRecord(file, record);
        const QByteArray bytes = ReadFileBytes(file);
        EXPECT_EQ(bytes.count('\n'), 1) << "a raw line break inside the line";
        EXPECT_TRUE(bytes.endsWith('\n'));
        const ReadBack back = ReadAllRecords(file);
        EXPECT_TRUE(back.warnings.isEmpty()) << back.warnings.join(u'\n').toStdString();
        ASSERT_EQ(back.records.size(), 1u);
        // A line written without an event identifier reads back with the one derived from its bytes.
        ProductionRecord expected = record;
        if (expected.eventId.isEmpty()) expected.eventId = DerivedEventId(bytes.chopped(1));
        EXPECT_TRUE(back.records.front() == expected) << bytes.toStdString();
        EXPECT_EQ(back.records.front().cause, record.cause);
        EXPECT_EQ(back.records.front().monitor, record.monitor);
    }
}

TEST_F(ProductionRecordTest, LineHasTheKeysInOrderAndTheAgreedValueForms)
{
    // Two hours ahead of UTC: the record holds the same instant in UTC.
    ProductionRecord record = SampleRecord(QStringLiteral("fw_2.bin"), false, QStringLiteral("Verify failed"));
    record.when = QDateTime(QDate(2024, 3, 1), QTime(1, 59, 58, 123), QTimeZone(7200));
    record.size = 5'000'000'000LL;
    AppendRecord(path(), record);
    AppendRecord(path(), SampleRecord());
    const QList<QByteArray> lines = ReadFileBytes(path()).split('\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[2].isEmpty()) << "every line ends in \\n";

    const QByteArray &line = lines[0];
    qsizetype previous = -1;
    for (const char *key : kRecordKeys) {
        const qsizetype at = line.indexOf(QByteArray("\"") + key + "\":");
        EXPECT_GT(at, previous) << key << " out of order in " << line.toStdString();
        previous = at;
    }
    EXPECT_TRUE(line.startsWith("{\"time\":"));
    EXPECT_TRUE(line.contains("\"size\":5000000000,")) << "a whole number, not a float";

    const QJsonObject o = ParsedLine(line);
    EXPECT_EQ(o.size(), qsizetype(std::size(kRecordKeys)));
    EXPECT_EQ(o.value(QStringLiteral("time")).toString(), QStringLiteral("2024-02-29T23:59:58.123Z"));
    EXPECT_EQ(o.value(QStringLiteral("cidr")).toString(), QStringLiteral("0x28100960"));
    EXPECT_EQ(o.value(QStringLiteral("result")).toString(), QStringLiteral("failed"));
    EXPECT_EQ(o.value(QStringLiteral("cause")).toString(), QStringLiteral("Verify failed"));
    EXPECT_TRUE(o.value(QStringLiteral("verified")).isBool());
    EXPECT_FALSE(o.value(QStringLiteral("verified")).toBool());
    EXPECT_EQ(o.value(QStringLiteral("duration_ms")).toInteger(), 48213);
    EXPECT_EQ(o.value(QStringLiteral("mode")).toString(), QStringLiteral("verify"));

    const QJsonObject ok = ParsedLine(lines[1]);
    EXPECT_EQ(ok.value(QStringLiteral("result")).toString(), QStringLiteral("programmed"));
    EXPECT_EQ(ok.value(QStringLiteral("cause")).toString(), QString());
    EXPECT_TRUE(ok.value(QStringLiteral("verified")).toBool());
}

TEST(ParseRecordLine, ATimeThatALineCannotHoldInUtcReadsAsNoTime)
{
    for (const char *time : {"9999-12-31T23:30:00.000-05:00", "0001-01-01T00:30:00.000+01:00"}) {
        SCOPED_TRACE(time);
        ProductionRecord record;
        QString why;
        ASSERT_TRUE(ParseRecordLine(QByteArray("{\"time\":\"") + time + "\",\"result\":\"programmed\"}", record, why));
        EXPECT_FALSE(record.when.isValid());
        // What was read is written and read back as it was.
        ProductionRecord back;
        ASSERT_TRUE(ParseRecordLine(RecordLine(record).chopped(1), back, why));
        EXPECT_TRUE(back == record);
    }
    // Within those years an offset keeps the instant.
    ProductionRecord record;
    QString why;
    ASSERT_TRUE(ParseRecordLine("{\"time\":\"9999-12-31T22:30:00.000-01:00\",\"result\":\"failed\"}", record, why));
    EXPECT_EQ(record.when, QDateTime(QDate(9999, 12, 31), QTime(23, 30), QTimeZone::utc()));
}

TEST(RecordModeName, NamesTheProgrammingMode)
{
    EXPECT_EQ(RecordModeName(false, false), QStringLiteral("paced"));
    EXPECT_EQ(RecordModeName(true, false), QStringLiteral("verify"));
    EXPECT_EQ(RecordModeName(false, true), QStringLiteral("fast"));
    EXPECT_EQ(RecordModeName(true, true), QStringLiteral("fast"));
}

TEST_F(ProductionRecordTest, TwoProcessesAppendingAtOnceLeaveOnlyWholeLines)
{
    constexpr int kEach = 300;
    QProcess a, b;
    for (auto [process, tag] : {std::pair{&a, "A"}, std::pair{&b, "B"}}) {
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral(RECORD_APPENDER_EXE),
                       {path(), QString::number(kEach), QString::fromLatin1(tag)});
    }
    for (QProcess *process : {&a, &b}) {
        ASSERT_TRUE(process->waitForFinished(120000));
        EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process->exitCode(), 0);
    }

    const ReadBack back = ReadAllRecords(path());
    EXPECT_TRUE(back.warnings.isEmpty()) << back.warnings.mid(0, 5).join(u'\n').toStdString();
    EXPECT_EQ(back.result.lines, 2 * kEach);
    ASSERT_EQ(back.records.size(), size_t(2 * kEach));
    // Each process's records, whole and in its own order.
    std::map<QString, qint64> next;
    for (const ProductionRecord &r : back.records) {
        EXPECT_EQ(r.size, next[r.firmware]++) << r.firmware.toStdString();
        EXPECT_EQ(r.cause, QStringLiteral("Programming page 32 failed: \"locked\"\n").repeated(20));
    }
    EXPECT_EQ(next[QStringLiteral("A")], kEach);
    EXPECT_EQ(next[QStringLiteral("B")], kEach);
}

TEST_F(ProductionRecordTest, ATornLastLineIsSkippedAndTheNextRecordStartsALineOfItsOwn)
{
    AppendRecord(path(), SampleRecord(QStringLiteral("first.bin")));
    AppendRecord(path(), SampleRecord(QStringLiteral("second.bin")));
    // A crash halfway through the third line's write.
    const QByteArray third = RecordLine(SampleRecord(QStringLiteral("third.bin")));
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write(third.left(third.size() / 2));
    f.close();
    const QByteArray before = ReadFileBytes(path());

    ReadBack back = ReadAllRecords(path());
    EXPECT_EQ(back.warnings, QStringList{QStringLiteral("line 3: not a complete record, skipped")});
    ASSERT_EQ(back.records.size(), 2u);
    EXPECT_EQ(back.records[1].firmware, QStringLiteral("second.bin"));

    const ProductionRecord fourth = SampleRecord(QStringLiteral("fourth.bin"), false, QStringLiteral("Timeout"));
    AppendRecord(path(), fourth);
    const QByteArray after = ReadFileBytes(path());
    EXPECT_TRUE(after.startsWith(before)) << "what was there stays as it was";
    EXPECT_EQ(after.mid(before.size()), "\n" + RecordLine(fourth));

    back = ReadAllRecords(path());
    EXPECT_EQ(back.warnings, QStringList{QStringLiteral("line 3: not a complete record, skipped")});
    ASSERT_EQ(back.records.size(), 3u);
    EXPECT_TRUE(back.records[2] == fourth);
    EXPECT_EQ(back.result.lines, 4);
}

TEST_F(ProductionRecordTest, TheReaderReportsEachBadLineByNumberAndKeepsTheGoodOnes)
{
    const QByteArray good = RecordLine(SampleRecord());
    const QByteArray noResult = "{\"time\":\"2024-01-01T00:00:00.000Z\",\"firmware\":\"x.bin\"}\n";
    const struct {
        const char *name;
        QByteArray content;
        size_t records;
        QStringList warnings;
    } table[] = {
        {"empty file", QByteArray(), 0, {}},
        {"empty and blank lines pass silently", "\n" + good + "\n  \n" + good + "\r\n", 2, {}},
        {"CR LF line ends", good.chopped(1) + "\r\n" + good.chopped(1) + "\r\n", 2, {}},
        {"a last record without its line end", good + good.chopped(1), 2, {}},
        {"not JSON", good + "hello world\n" + good, 2, {QStringLiteral("line 2: not a complete record, skipped")}},
        {"torn line in the middle", good.left(40) + "\n" + good, 1, {QStringLiteral("line 1: not a complete record, skipped")}},
        {"not an object", "[1,2,3]\n[\"text\"]\n" + good, 1,
         {QStringLiteral("line 1: not a record (a JSON object), skipped"),
          QStringLiteral("line 2: not a record (a JSON object), skipped")}},
        {"no result", good + noResult, 1, {QStringLiteral("line 2: no \"result\" in the record, skipped")}},
        {"unknown result", QByteArray(good).replace("\"programmed\"", "\"maybe\""), 0,
         {QStringLiteral("line 1: unknown \"result\" \"maybe\", skipped")}},
        {"NUL bytes", QByteArray(100, '\0') + "\n" + good, 1, {QStringLiteral("line 1: not a complete record, skipped")}},
        {"a line longer than 64 KiB", good + QByteArray(70000, 'x') + "\n" + good, 2,
         {QStringLiteral("line 2: longer than 64 KiB, skipped")}},
        {"a long last line without its end", good + QByteArray(3 * 65536 + 5, '{'), 1,
         {QStringLiteral("line 2: longer than 64 KiB, skipped")}},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        WriteFileBytes(path(), row.content);
        const ReadBack back = ReadAllRecords(path());
        EXPECT_EQ(back.records.size(), row.records);
        EXPECT_EQ(back.warnings, row.warnings) << back.warnings.join(u'\n').toStdString();
        EXPECT_EQ(back.result.records, qint64(row.records));
        EXPECT_EQ(back.result.skipped, row.warnings.size());
        for (const ProductionRecord &r : back.records) EXPECT_TRUE(r == SampleRecord());
    }
}

TEST_F(ProductionRecordTest, AHugeLineIsReadInBoundedMemory)
{
    // 48 MiB without a line end, then a record: the reader must not hold it.
    {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        const QByteArray chunk(1 << 20, 'x');
        for (int i = 0; i < 48; ++i) ASSERT_EQ(f.write(chunk), chunk.size());
        f.write("\n" + RecordLine(SampleRecord()));
    }
    const long peakBefore = PeakResidentKiB();
    qint64 records = 0;
    QStringList warnings;
    ReadRecords(path(), [&](const ProductionRecord &) { ++records; }, [&](const QString &w) { warnings << w; });
    EXPECT_EQ(records, 1);
    EXPECT_EQ(warnings, QStringList{QStringLiteral("line 1: longer than 64 KiB, skipped")});
    EXPECT_LT(PeakResidentKiB() - peakBefore, 16 * 1024) << "KiB more at the peak";
}

TEST_F(ProductionRecordTest, AFailedAppendThrowsNamingTheFileAndTheCause)
{
    QDir(dir.path()).mkdir(QStringLiteral("folder"));
    const struct {
        QString file;
        const char *cause;
    } table[] = {
        {path(QStringLiteral("folder")), "It is a folder, not a file."},
        {path(QStringLiteral("missing/records.jsonl")), "does not exist."},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.file.toStdString());
        try {
            AppendRecord(row.file, SampleRecord());
            ADD_FAILURE() << "no error";
        } catch (const CalderError &e) {
            const QString message = e.message();
            EXPECT_TRUE(message.startsWith(QStringLiteral("The production record %1 could not be written: ").arg(row.file)))
                << message.toStdString();
            EXPECT_TRUE(message.endsWith(QString::fromUtf8(row.cause))) << message.toStdString();
        }
    }
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("missing"))));
}

TEST_F(ProductionRecordTest, AMissingRecordFileCannotBeRead)
{
    try {
        ReadAllRecords(path(QStringLiteral("none.jsonl")));
        ADD_FAILURE() << "no error";
    } catch (const CalderError &e) {
        EXPECT_TRUE(e.message().startsWith(
            QStringLiteral("The production record %1 could not be read: ").arg(path(QStringLiteral("none.jsonl")))))
            << e.message().toStdString();
    }
}

} // namespace
