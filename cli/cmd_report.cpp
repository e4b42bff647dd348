#include "cli.h"

#include "core/errors.h"
#include "core/filewriter.h"
#include "core/hex.h"
#include "jobs/databasereport.h"
#include "jobs/productionrecord.h"
#include "jobs/recorddatabase.h"

#include <QDateTime>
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
        {r.eventId, false},
        {r.station, true},
    };
    static_assert(std::extent_v<decltype(fields)> == std::extent_v<decltype(kRecordKeys)>);
    QByteArray row;
    for (size_t i = 0; i < std::extent_v<decltype(fields)>; ++i) {
        if (i) row += ',';
        row += csvField(fields[i].first, fields[i].second);
    }
    return row + "\r\n";
}

// The connection string given after --database, or build.ini's when it came
// without one.
RecordConnection databaseOf(CliContext &ctx, const QString &given, const QString &command)
{
    QString conninfo = given;
    QString origin = QStringLiteral("The connection string given with --database");
    if (conninfo.trimmed().isEmpty()) {
        conninfo = ctx.build.recordDatabase;
        origin = QStringLiteral("build.ini's [Record] Database");
    }
    if (conninfo.trimmed().isEmpty())
        throw CliUsageError{QStringLiteral("%1 needs the record's database: give its connection string after "
                                           "--database, or name it as Database in section [Record] of build.ini")
                                .arg(command)};
    return RecordConnection::parse(conninfo, origin);
}

QString yieldText(const YieldFigures &f)
{
    return QStringLiteral("%1, first-pass yield %2 % (%3 of %4); %5, %6 programmed, %7 failed")
        .arg(plural(f.modules, QStringLiteral("module"), QStringLiteral("modules")),
             QString::number(f.firstPassYield(), 'f', 1), QString::number(f.firstPass), QString::number(f.modules),
             plural(f.runs, QStringLiteral("run"), QStringLiteral("runs")), QString::number(f.programmed),
             QString::number(f.failed));
}

void printCauses(LogSink &log, const YieldFigures &f)
{
    for (const auto &[cause, count] : f.causes)
        log.appendRaw(QStringLiteral("  Failed: %1 × %2")
                          .arg(QString::number(count), cause.isEmpty() ? QStringLiteral("(no cause given)") : printable(cause)));
}

// report --database: the sums of every station and firmware, read from the shared record.
int runDatabaseReport(CliContext &ctx, const QString &given, const QString &csvPath, const QString &htmlPath)
{
    const RecordConnection connection = databaseOf(ctx, given, QStringLiteral("report --database"));
    RecordDatabaseLimits limits;
    // A reader's sums over the whole table take longer than a station's insert.
    limits.statementTimeoutMs = 120000;

    const DatabaseReport report = ReadDatabaseReport(connection, limits);
    LogSink &log = *ctx.log;
    log.appendRaw(QStringLiteral("%1, %2: %3")
                      .arg(report.source,
                           plural(report.stations.size(), QStringLiteral("station"), QStringLiteral("stations")),
                           yieldText(report.line)));
    printCauses(log, report.line);
    for (const YieldFigures &f : report.stations) {
        log.appendRaw(QStringLiteral("Station %1: %2")
                          .arg(f.station.isEmpty() ? QStringLiteral("(no name)") : printable(f.station), yieldText(f)));
        printCauses(log, f);
    }
    for (const YieldFigures &f : report.firmware) {
        log.appendRaw(QStringLiteral("Firmware %1 (SHA-256 %2): %3")
                          .arg(f.firmware.isEmpty() ? QStringLiteral("(no name)") : printable(f.firmware),
                               f.sha256.isEmpty() ? QStringLiteral("none") : printable(f.sha256.left(12)) + QStringLiteral("…"),
                               yieldText(f)));
        printCauses(log, f);
    }

    if (!csvPath.isEmpty()) {
        FileWriter csv(csvPath);
        auto failed = [&] { return CalderError(QStringLiteral("Cannot write %1: %2").arg(csvPath, csv.errorString())); };
        if (!csv.open() || !csv.write(csvHeader())) throw failed();
        const qint64 rows = ForEachDatabaseRecord(connection, limits, [&](const ProductionRecord &r) {
            if (!csv.write(csvRow(r))) throw failed();
        });
        if (!csv.commit()) throw failed();
        log.appendRaw(QStringLiteral("CSV written to %1 (%2)").arg(csvPath, plural(rows, QStringLiteral("row"), QStringLiteral("rows"))));
    }
    if (!htmlPath.isEmpty()) {
        WriteFileReplacing(htmlPath, YieldPage(report, QDateTime::currentDateTimeUtc()));
        log.appendRaw(QStringLiteral("Page written to %1").arg(htmlPath));
    }
    return kExitOk;
}

int runRecordSetup(CliContext &ctx, const QString &given)
{
    const RecordConnection connection = databaseOf(ctx, given, QStringLiteral("record-setup"));
    const int before = SetUpRecordSchema(connection, RecordDatabaseLimits{});
    const QString what = before == 0 ? QStringLiteral("created")
                         : before == kRecordSchemaVersion
                             ? QStringLiteral("already in place")
                             : QStringLiteral("upgraded from version %1").arg(before);
    ctx.log->appendRaw(QStringLiteral("The record's tables in %1 are at version %2 (%3)")
                           .arg(connection.description(), QString::number(kRecordSchemaVersion), what));
    return kExitOk;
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
        : CliCommand(QStringLiteral("report"),
                     QStringLiteral("FILE [--csv OUT] | --database [CONNINFO] [--csv OUT] [--html OUT]"),
                     QStringLiteral("Count the modules of a production record by result, firmware and cause of "
                                    "failure; with --csv also write its records to OUT as CSV.\n"
                                    "With --database, every station's and firmware's sums from the shared record "
                                    "(CONNINFO, or [Record] Database of build.ini); --html writes them as a page with "
                                    "a chart of each station's runs per hour."))
    {
    }

    void declare(CLI::App &command) override
    {
        AddOptionalPositional(command, "FILE", m_record, "The production record (one JSON line per module run).");
        AddOption(command, "--csv", m_csv, "OUT", "Also writes the records (or the database's rows) to OUT as CSV.");
        AddOptionWithOptionalValue(command, "--database", m_database, "[CONNINFO]",
                                   "Reads the shared record in PostgreSQL instead of a file (CONNINFO: a libpq "
                                   "connection string; default: [Record] Database of build.ini).");
        AddOption(command, "--html", m_html, "OUT", "With --database: also writes the sums to OUT as a page.");
    }

    int run(CliContext &ctx) override
    {
        if (m_database) {
            if (!m_record.isEmpty()) throw CliUsageError{QStringLiteral("report reads a FILE or --database, not both")};
            return runDatabaseReport(ctx, *m_database, m_csv, m_html);
        }
        if (!m_html.isEmpty()) throw CliUsageError{QStringLiteral("--html is given with --database")};
        if (m_record.isEmpty())
            throw CliUsageError{QStringLiteral("expected: report FILE [--csv OUT] | --database [CONNINFO] [--csv OUT] "
                                               "[--html OUT]")};
        return runReport(ctx, m_record, m_csv);
    }

private:
    QString m_record;
    QString m_csv;
    QString m_html;
    std::optional<QString> m_database;
};

class RecordSetup final : public CliCommand {
public:
    RecordSetup()
        : CliCommand(QStringLiteral("record-setup"), QStringLiteral("[--database CONNINFO]"),
                     QStringLiteral("Create or upgrade the shared record's tables (run once, with a role that may "
                                    "create them)."))
    {
    }

    void declare(CLI::App &command) override
    {
        AddOption(command, "--database", m_database, "CONNINFO",
                  "The database as a libpq connection string (default: [Record] Database of build.ini).");
    }

    int run(CliContext &ctx) override { return runRecordSetup(ctx, m_database); }

private:
    QString m_database;
};

} // namespace

CliCommands ReportCommands() { return MakeCommands<Report, RecordSetup>(); }
