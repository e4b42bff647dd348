#include "cli.h"

#include "core/errors.h"
#include "core/filewriter.h"
#include "core/hex.h"
#include "jobs/productionrecord.h"

#include <QFileInfo>
#include <QHash>

#include <cstdio>
#include <memory>
#include <type_traits>
#include <vector>

namespace {

// Bad lines named one by one; a file of garbage would otherwise bury the summary.
constexpr qint64 kShownWarnings = 50;

void printErr(const QString &text)
{
    std::fputs(text.toUtf8().constData(), stderr);
    std::fflush(stderr);
}

// Counts kept in the order their keys first appeared.
template <typename Counts>
class OrderedTally {
public:
    Counts &operator[](const QString &key)
    {
        const auto it = m_index.constFind(key);
        if (it != m_index.constEnd()) return m_entries[*it].second;
        m_index.insert(key, m_entries.size());
        m_entries.emplace_back(key, Counts{});
        return m_entries.back().second;
    }
    const std::vector<std::pair<QString, Counts>> &entries() const { return m_entries; }

private:
    QHash<QString, size_t> m_index;
    std::vector<std::pair<QString, Counts>> m_entries;
};

struct Results {
    qint64 programmed = 0;
    qint64 failed = 0;
};

QString plural(qint64 n, const QString &one, const QString &many)
{
    return QStringLiteral("%1 %2").arg(QString::number(n), n == 1 ? one : many);
}

// A text from the file as part of a printed line: a control character (a line
// break, a terminal's escape) is shown as \xNN instead of acting.
QString printable(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// One RFC 4180 field. A text that a spreadsheet would run as a formula (names
// come from a server) is kept a text by a leading apostrophe.
QByteArray csvField(QString value, bool text)
{
    static const QString formulaStarts = QStringLiteral("=+-@\t\r");
    if (text && !value.isEmpty() && formulaStarts.contains(value.front())) value.prepend(u'\'');
    if (value.contains(u'"') || value.contains(u',') || value.contains(u'\r') || value.contains(u'\n'))
        value = u'"' + value.replace(QStringLiteral("\""), QStringLiteral("\"\"")) + u'"';
    return value.toUtf8();
}

QByteArray csvHeader()
{
    QByteArray row;
    for (const char *key : kRecordKeys) {
        if (!row.isEmpty()) row += ',';
        row += key;
    }
    return row + "\r\n";
}

// The fields as the record's line has them, in the same order; true marks a free text.
QByteArray csvRow(const ProductionRecord &r)
{
    const std::pair<QString, bool> fields[] = {
        {r.when.isValid() ? r.when.toUTC().toString(Qt::ISODateWithMs) : QString(), false},
        {r.tool, true},
        {r.computer, true},
        {r.port, true},
        {r.chip, true},
        {QStringLiteral("0x") + PaddedHex(r.cidr), false},
        {r.uid, true},
        {r.monitor, true},
        {r.oem, true},
        {r.firmware, true},
        {QString::number(r.size), false},
        {r.sha256, true},
        {r.mode, true},
        {r.verified ? QStringLiteral("true") : QStringLiteral("false"), false},
        {QString::number(r.durationMs), false},
        {r.ok ? QStringLiteral("programmed") : QStringLiteral("failed"), false},
        {r.cause, true},
    };
    static_assert(std::extent_v<decltype(fields)> == std::extent_v<decltype(kRecordKeys)>);
    QByteArray row;
    for (size_t i = 0; i < std::extent_v<decltype(fields)>; ++i) {
        if (i) row += ',';
        row += csvField(fields[i].first, fields[i].second);
    }
    return row + "\r\n";
}

int runReport(CliContext &ctx, const QString &recordPath, const QString &csvPath)
{
    std::unique_ptr<FileWriter> csv;
    auto csvFailed = [&] {
        return CalderError(QStringLiteral("Cannot write %1: %2").arg(csvPath, csv->errorString()));
    };
    if (!csvPath.isEmpty()) {
        const QFileInfo out(csvPath), in(recordPath);
        if (out.exists() && in.exists() && out.canonicalFilePath() == in.canonicalFilePath())
            throw CalderError(QStringLiteral("Cannot write %1: it is the production record being read").arg(csvPath));
        csv = std::make_unique<FileWriter>(csvPath);
        if (!csv->open() || !csv->write(csvHeader())) throw csvFailed();
    }

    Results total;
    OrderedTally<Results> byFirmware;
    OrderedTally<qint64> byCause;
    qint64 rows = 0;
    qint64 warnings = 0;
    const RecordReadResult read = ReadRecords(
        recordPath,
        [&](const ProductionRecord &r) {
            Results &firmware = byFirmware[r.firmware];
            if (r.ok) {
                ++total.programmed;
                ++firmware.programmed;
            } else {
                ++total.failed;
                ++firmware.failed;
                ++byCause[r.cause];
            }
            if (csv) {
                if (!csv->write(csvRow(r))) throw csvFailed();
                ++rows;
            }
        },
        [&](const QString &warning) {
            if (++warnings <= kShownWarnings) printErr(QStringLiteral("calder-cli: %1 %2\n").arg(recordPath, warning));
        });
    if (warnings > kShownWarnings)
        printErr(QStringLiteral("calder-cli: %1: %2 more bad lines skipped, not shown\n")
                     .arg(recordPath, QString::number(warnings - kShownWarnings)));

    LogSink &log = *ctx.log;
    // One arg() call each: a name holding "%1" must not take a later argument.
    QString summary = QStringLiteral("%1: %2 (%3 programmed, %4 failed)")
                          .arg(recordPath, plural(read.records, QStringLiteral("record"), QStringLiteral("records")),
                               QString::number(total.programmed), QString::number(total.failed));
    if (read.skipped)
        summary += QStringLiteral("; %1 skipped").arg(plural(read.skipped, QStringLiteral("bad line"), QStringLiteral("bad lines")));
    log.appendRaw(summary);
    for (const auto &[name, counts] : byFirmware.entries())
        log.appendRaw(QStringLiteral("Firmware %1: %2 programmed, %3 failed")
                          .arg(name.isEmpty() ? QStringLiteral("(no name)") : printable(name),
                               QString::number(counts.programmed), QString::number(counts.failed)));
    for (const auto &[cause, count] : byCause.entries())
        log.appendRaw(QStringLiteral("Failed: %1 × %2")
                          .arg(QString::number(count), cause.isEmpty() ? QStringLiteral("(no cause given)") : printable(cause)));

    if (csv) {
        if (!csv->commit()) throw csvFailed();
        log.appendRaw(
            QStringLiteral("CSV written to %1 (%2)").arg(csvPath, plural(rows, QStringLiteral("row"), QStringLiteral("rows"))));
    }
    return kExitOk;
}

class Report final : public CliCommand {
public:
    Report()
        : CliCommand(QStringLiteral("report"), QStringLiteral("FILE [--csv OUT]"),
                     QStringLiteral("Count the modules of a production record by result, firmware and cause of "
                                    "failure; with --csv also write its records to OUT as CSV."))
    {
    }

    void declare(CLI::App &command) override
    {
        AddPositional(command, "FILE", m_record, "The production record (one JSON line per module run).");
        AddOption(command, "--csv", m_csv, "OUT", "Also writes the records to OUT as CSV.");
    }

    int run(CliContext &ctx) override { return runReport(ctx, m_record, m_csv); }

private:
    QString m_record;
    QString m_csv;
};

} // namespace

CliCommands ReportCommands() { return MakeCommands<Report>(); }
