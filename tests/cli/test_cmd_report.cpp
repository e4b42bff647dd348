// calder-cli report: counts of a production record and its CSV export.
#include "jobs/productionrecord.h"

#include "support/records.h"
#include "support/testutil.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <iterator>

namespace {

// Strict RFC 4180: CRLF after every row, quotes only around a whole field.
// False when the text is not well formed.
bool ParseCsv(const QByteArray &data, QList<QStringList> &rows)
{
    const QString text = QString::fromUtf8(data);
    QStringList row;
    qsizetype i = 0;
    while (i < text.size()) {
        QString field;
        if (text.at(i) == u'"') {
            for (++i;; ++i) {
                if (i >= text.size()) return false;
                if (text.at(i) != u'"') {
                    field += text.at(i);
                } else if (i + 1 < text.size() && text.at(i + 1) == u'"') {
                    field += u'"';
                    ++i;
                } else {
                    ++i;
                    break;
                }
            }
        } else {
            while (i < text.size() && text.at(i) != u',' && text.at(i) != u'\r') {
                if (text.at(i) == u'"' || text.at(i) == u'\n') return false;
                field += text.at(i++);
            }
        }
        row << field;
        if (i < text.size() && text.at(i) == u',') {
            ++i;
        } else if (text.mid(i, 2) == QStringLiteral("\r\n")) {
            i += 2;
            rows << row;
            row.clear();
        } else {
            return false;  // the last row too ends in CRLF
        }
    }
    return row.isEmpty();
}

// A record's field as its JSON line has it, in text.
QString JsonFieldText(const QJsonValue &value)
{
    if (value.isBool()) return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.isDouble()) return QString::number(value.toInteger());
    return value.toString();
}

class CmdReportTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path(const QString &name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

TEST_F(CmdReportTest, CountsByResultFirmwareAndCause)
{
    // Names with "%1" in them stay as they are.
    const QString file = path(QStringLiteral("bench %1.jsonl"));
    const QString locked = QStringLiteral("Programming page 32 failed: the page lies in a locked region (FSR 0x5)");
    AppendRecord(file, SampleRecord(QStringLiteral("fw %2 %1.bin")));
    AppendRecord(file, SampleRecord(QStringLiteral("fw_2.bin")));
    AppendRecord(file, SampleRecord(QStringLiteral("fw_2.bin"), false, locked));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("oops\n\n");  // line 4 is not a record, line 5 is empty
    f.close();
    AppendRecord(file, SampleRecord(QStringLiteral("fw %2 %1.bin")));
    AppendRecord(file, SampleRecord(QStringLiteral("fw_2.bin"), false, QStringLiteral("Verify failed\nat 0x80000")));
    AppendRecord(file, SampleRecord(QStringLiteral("fw_2.bin"), false, locked));
    AppendRecord(file, SampleRecord(QString(), false, QString()));
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write(RecordLine(SampleRecord()).left(50));  // torn: line 10
    f.close();

    const ProcessResult r = RunCli({QStringLiteral("report"), file});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QStringList expected = {
        QStringLiteral("%1: 7 records (3 programmed, 4 failed); 2 bad lines skipped").arg(file),
        QStringLiteral("Firmware fw %2 %1.bin: 2 programmed, 0 failed"),
        QStringLiteral("Firmware fw_2.bin: 1 programmed, 3 failed"),
        QStringLiteral("Firmware (no name): 0 programmed, 1 failed"),
        QStringLiteral("Failed: 2 × ") + locked,
        QStringLiteral("Failed: 1 × Verify failed\\x0aat 0x80000"),
        QStringLiteral("Failed: 1 × (no cause given)"),
    };
    EXPECT_EQ(r.out.split(u'\n', Qt::SkipEmptyParts), expected) << r.out.toStdString();
    EXPECT_EQ(r.err, QStringLiteral("calder-cli: %1 line 4: not a complete record, skipped\n"
                                    "calder-cli: %1 line 10: not a complete record, skipped\n")
                         .arg(file));
}

TEST_F(CmdReportTest, CsvHoldsOneRowPerRecordQuotedAndGuardedAgainstFormulas)
{
    const QString file = path(QStringLiteral("bench.jsonl"));
    const QString out = path(QStringLiteral("bench.csv"));
    std::vector<ProductionRecord> records = {
        SampleRecord(QStringLiteral("=HYPERLINK(\"http://evil.example\",\"fw\")")),
        SampleRecord(QStringLiteral("+fw.bin"), false, QStringLiteral("Timeout, then \"no answer\"\r\nretry")),
        SampleRecord(QStringLiteral("-fw.bin")),
        SampleRecord(QStringLiteral("@fw.bin"), false, QStringLiteral("-1 pages")),
        SampleRecord(QStringLiteral("fw_2.bin"), false, QStringLiteral("\tlocked")),
        SampleRecord(QStringLiteral("fw_2.bin"), false, QStringLiteral("\r=1+1")),
    };
    records[2].computer = QStringLiteral("Prüfplatz 試験");
    records[2].size = 5'000'000'000LL;
    for (const ProductionRecord &rec : records) AppendRecord(file, rec);
    WriteFileBytes(out, "an older export\nwith two lines\n");

    const ProcessResult r = RunCli({QStringLiteral("report"), file, QStringLiteral("--csv"), out});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("CSV written to %1 (6 rows)\n").arg(out))) << r.out.toStdString();
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();

    const QByteArray csv = ReadFileBytes(out);
    QList<QStringList> rows;
    ASSERT_TRUE(ParseCsv(csv, rows)) << csv.toStdString();
    ASSERT_EQ(rows.size(), qsizetype(records.size() + 1));
    QStringList header;
    for (const char *key : kRecordKeys) header << QString::fromLatin1(key);
    EXPECT_EQ(rows.front(), header);

    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        const QJsonObject json = QJsonDocument::fromJson(RecordLine(records[i])).object();
        const QStringList &row = rows.at(qsizetype(i + 1));
        ASSERT_EQ(row.size(), header.size());
        for (qsizetype k = 0; k < header.size(); ++k) {
            QString expected = JsonFieldText(json.value(header[k]));
            if (json.value(header[k]).isString() && !expected.isEmpty()
                && QStringLiteral("=+-@\t\r").contains(expected.front()))
                expected.prepend(u'\'');
            EXPECT_EQ(row[k], expected) << header[k].toStdString();
        }
    }
    EXPECT_EQ(rows[1][9], QStringLiteral("'=HYPERLINK(\"http://evil.example\",\"fw\")"));
    EXPECT_EQ(rows[3][10], QStringLiteral("5000000000")) << "numbers are not guarded";
    EXPECT_EQ(rows[6][16], QStringLiteral("'\r=1+1")) << "a formula behind a carriage return is guarded too";
    EXPECT_TRUE(csv.contains(",'+fw.bin,"));
    EXPECT_TRUE(csv.contains(",\"Timeout, then \"\"no answer\"\"\r\nretry\","));
    EXPECT_TRUE(csv.contains(QStringLiteral("Prüfplatz 試験").toUtf8()));
}

TEST_F(CmdReportTest, AFailedReportLeavesAnOlderCsvAsItWas)
{
    const QString file = path(QStringLiteral("bench.jsonl"));
    const QString out = path(QStringLiteral("bench.csv"));
    AppendRecord(file, SampleRecord());
    const QByteArray older = "an older export\r\n";
    WriteFileBytes(out, older);
    const struct {
        const char *name;
        QStringList args;
        QString message;
    } table[] = {
        {"missing record file", {QStringLiteral("report"), path(QStringLiteral("none.jsonl")), QStringLiteral("--csv"), out},
         // The cause is in the system's own words.
         QStringLiteral("calder-cli: The production record %1 could not be read: ").arg(path(QStringLiteral("none.jsonl")))},
        {"CSV over the record", {QStringLiteral("report"), file, QStringLiteral("--csv"), file},
         QStringLiteral("calder-cli: Cannot write %1: it is the production record being read\n").arg(file)},
        {"CSV in a missing folder",
         {QStringLiteral("report"), file, QStringLiteral("--csv"), path(QStringLiteral("missing/out.csv"))},
         QStringLiteral("calder-cli: Cannot write %1: ").arg(path(QStringLiteral("missing/out.csv")))},
    };
    const QByteArray record = ReadFileBytes(file);
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        const ProcessResult r = RunCli(row.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.startsWith(row.message)) << r.err.toStdString();
        EXPECT_FALSE(r.out.contains(QStringLiteral("CSV written"))) << r.out.toStdString();
        EXPECT_EQ(ReadFileBytes(out), older);
        EXPECT_EQ(ReadFileBytes(file), record);
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), (QStringList{QStringLiteral("bench.csv"), QStringLiteral("bench.jsonl")}))
        << "no temporary file left behind";
}

TEST_F(CmdReportTest, FilesThatAreNoRecordsGiveAnErrorOrWarningsNeverACrash)
{
    QDir(dir.path()).mkdir(QStringLiteral("folder"));
    WriteFileBytes(path(QStringLiteral("random.bin")), RandomImage(20000, 7).replace('\n', 'x'));
    WriteFileBytes(path(QStringLiteral("zeros.bin")), QByteArray(1 << 20, '\0'));
    WriteFileBytes(path(QStringLiteral("empty.jsonl")), QByteArray());
    const struct {
        QString file;
        int exitCode;
        QString out;  // the summary line, after "FILE: "
        QString err;  // what standard error begins with
    } table[] = {
        {path(QStringLiteral("none.jsonl")), 1, QString(),
         QStringLiteral("calder-cli: The production record %1 could not be read: ").arg(path(QStringLiteral("none.jsonl")))},
        {path(QStringLiteral("folder")), 1, QString(),
         QStringLiteral("calder-cli: The production record %1 could not be read: It is not a regular file.\n")
             .arg(path(QStringLiteral("folder")))},
        {path(QStringLiteral("random.bin")), 0, QStringLiteral("0 records (0 programmed, 0 failed); 1 bad line skipped"),
         QStringLiteral("calder-cli: %1 line 1: not a complete record, skipped\n").arg(path(QStringLiteral("random.bin")))},
        {path(QStringLiteral("zeros.bin")), 0, QStringLiteral("0 records (0 programmed, 0 failed); 1 bad line skipped"),
         QStringLiteral("calder-cli: %1 line 1: longer than 64 KiB, skipped\n").arg(path(QStringLiteral("zeros.bin")))},
        {path(QStringLiteral("empty.jsonl")), 0, QStringLiteral("0 records (0 programmed, 0 failed)"), QString()},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.file.toStdString());
        const ProcessResult r = RunCli({QStringLiteral("report"), row.file});
        EXPECT_EQ(r.exitCode, row.exitCode) << r.err.toStdString();
        if (row.out.isEmpty()) EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
        else EXPECT_EQ(r.out, row.file + QStringLiteral(": ") + row.out + u'\n');
        if (row.err.isEmpty()) EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
        else EXPECT_TRUE(r.err.startsWith(row.err)) << r.err.toStdString();
    }
}

TEST_F(CmdReportTest, ManyBadLinesAreNamedUpToFiftyAndTheRestCounted)
{
    const QString file = path(QStringLiteral("bad.jsonl"));
    WriteFileBytes(file, QByteArray("not a record\n").repeated(200) + RecordLine(SampleRecord()));
    const ProcessResult r = RunCli({QStringLiteral("report"), file});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QStringList err = r.err.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(err.size(), 51) << r.err.toStdString();
    EXPECT_EQ(err[49], QStringLiteral("calder-cli: %1 line 50: not a complete record, skipped").arg(file));
    EXPECT_EQ(err[50], QStringLiteral("calder-cli: %1: 150 more bad lines skipped, not shown").arg(file));
    EXPECT_TRUE(r.out.startsWith(QStringLiteral("%1: 1 record (1 programmed, 0 failed); 200 bad lines skipped\n").arg(file)))
        << r.out.toStdString();
}

TEST(CmdReport, UsageErrorsExitWithTwo)
{
    for (const QStringList &args : {QStringList{QStringLiteral("report")},
                                    QStringList{QStringLiteral("report"), QStringLiteral("a"), QStringLiteral("b")},
                                    QStringList{QStringLiteral("report"), QStringLiteral("a"), QStringLiteral("--bogus")},
                                    QStringList{QStringLiteral("report"), QStringLiteral("a"), QStringLiteral("--csv")}}) {
        SCOPED_TRACE(args.join(u' ').toStdString());
        const ProcessResult r = RunCli(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.err.startsWith(QStringLiteral("calder-cli: "))) << r.err.toStdString();
    }
}

} // namespace
