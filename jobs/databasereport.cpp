#include "databasereport.h"

#include "core/errors.h"

#include <QHash>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <cmath>

namespace {

// Rows per page of ForEachDatabaseRecord: memory stays bounded however large the table.
constexpr int kPageRows = 5000;

// A station's, a firmware's or the line's sums: the same query, grouped by
// the given columns (none: the whole line).
QString figuresQuery(const QString &columns)
{
    const QString select = columns.isEmpty() ? QString() : columns + QStringLiteral(", ");
    const QString partition = columns.isEmpty() ? QStringLiteral("module") : columns + QStringLiteral(", module");
    const QString group = columns.isEmpty() ? QString() : QStringLiteral(" GROUP BY %1 ORDER BY %1").arg(columns);
    return QStringLiteral("SELECT %1count(*), count(*) FILTER (WHERE result = 'programmed'), "
                          "count(*) FILTER (WHERE result = 'failed'), count(DISTINCT module), "
                          "count(*) FILTER (WHERE attempt = 1 AND result = 'programmed') "
                          "FROM (SELECT %1result, module, row_number() OVER (PARTITION BY %2 ORDER BY \"time\", "
                          "event_id) AS attempt FROM (SELECT *, COALESCE(NULLIF(uid, ''), event_id::text) AS module "
                          "FROM module_run) AS m) AS runs%3")
        .arg(select, partition, group);
}

QString causesQuery(const QString &columns)
{
    const QString select = columns.isEmpty() ? QString() : columns + QStringLiteral(", ");
    return QStringLiteral("SELECT %1cause, count(*) FROM module_run WHERE result = 'failed' GROUP BY %1cause "
                          "ORDER BY %1count(*) DESC, cause")
        .arg(select);
}

class Reader {
public:
    Reader(const RecordConnection &connection, const RecordDatabaseLimits &limits) : m_db(connection, limits)
    {
        QString why;
        if (!m_db.open(why)) fail(why);
        const int version = m_db.schemaVersion(why);
        if (version < 0) fail(why);
        if (version == 0)
            fail(QStringLiteral("it has no record tables yet; \"calder-cli record-setup\" creates them, and the "
                                "stations fill them"));
        if (version > kRecordSchemaVersion)
            fail(QStringLiteral("its record schema is version %1, newer than this program's %2: update the program")
                     .arg(version)
                     .arg(kRecordSchemaVersion));
    }

    QSqlQuery run(const QString &sql, const QString &doing, const QVariantList &values = {})
    {
        QSqlQuery q(m_db.database());
        q.setForwardOnly(true);
        bool ok = values.isEmpty() ? q.exec(sql) : q.prepare(sql);
        if (ok && !values.isEmpty()) {
            for (const QVariant &v : values) q.addBindValue(v);
            ok = q.exec();
        }
        if (!ok) fail(RecordDatabase::failure(doing, q.lastError()));
        return q;
    }

    [[noreturn]] void fail(const QString &why) const
    {
        throw CalderError(QStringLiteral("The record's database (%1) could not be read: %2.")
                              .arg(m_db.connection().description(), why));
    }

    QString source() const { return m_db.connection().description(); }

private:
    RecordDatabase m_db;
};

void readFigures(QSqlQuery &q, int at, YieldFigures &f)
{
    f.runs = q.value(at).toLongLong();
    f.programmed = q.value(at + 1).toLongLong();
    f.failed = q.value(at + 2).toLongLong();
    f.modules = q.value(at + 3).toLongLong();
    f.firstPass = q.value(at + 4).toLongLong();
}

QString html(const QString &text)
{
    return text.toHtmlEscaped();
}

QString percent(double value)
{
    return QString::number(value, 'f', 1) + QStringLiteral(" %");
}

QString causesCell(const YieldFigures &f)
{
    if (f.causes.isEmpty()) return QStringLiteral("<td class=\"none\">none</td>");
    QString cell = QStringLiteral("<td><ul>");
    for (const auto &[cause, count] : f.causes)
        cell += QStringLiteral("<li><b>%1</b> × %2</li>")
                    .arg(QString::number(count), html(cause.isEmpty() ? QStringLiteral("(no cause given)") : cause));
    return cell + QStringLiteral("</ul></td>");
}

QString figuresCells(const YieldFigures &f)
{
    const QString yieldClass = f.firstPassYield() >= 95.0 ? QStringLiteral("good")
                               : f.firstPassYield() >= 80.0 ? QStringLiteral("fair")
                                                            : QStringLiteral("poor");
    return QStringLiteral("<td class=\"n\">%1</td><td class=\"n %2\">%3 <small>(%4)</small></td><td class=\"n\">%5</td>"
                          "<td class=\"n\">%6</td><td class=\"n\">%7</td>")
               .arg(QString::number(f.modules), yieldClass, percent(f.firstPassYield()), QString::number(f.firstPass),
                    QString::number(f.runs), QString::number(f.programmed), QString::number(f.failed)) +
           causesCell(f);
}

// Ticks of 1, 2 or 5 times a power of ten, about four of them to the top.
qint64 niceStep(qint64 top)
{
    const double raw = std::max(1.0, double(top) / 4.0);
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * power >= raw) return qint64(m * power);
    return qint64(10 * power);
}

// A station's runs per hour: bars of programmed (green) and failed (red)
// runs, and the share of runs programmed in each hour as a line (0–100 %).
QString hourChart(const StationHours &station)
{
    constexpr int plotW = 672, plotH = 160, left = 48, right = 44, top = 14, bottom = 36;
    if (station.hours.isEmpty()) return QStringLiteral("<p class=\"none\">No runs with a time.</p>");
    // From the first hour with runs (at most kChartHours back) to the last.
    const QDateTime last = station.hours.last().hour;
    const QDateTime first = std::max(station.hours.first().hour, last.addSecs(-3600LL * (kChartHours - 1)));
    const int span = int(first.secsTo(last) / 3600) + 1;
    const int slotW = std::clamp(plotW / span, 8, 28);
    const int width = left + span * slotW + right, height = top + plotH + bottom;
    qint64 most = 1;
    for (const HourFigures &h : station.hours) most = std::max(most, h.programmed + h.failed);
    const qint64 step = niceStep(most);
    const qint64 axisTop = ((most + step - 1) / step) * step;
    auto y = [&](double runs) { return top + plotH - plotH * runs / double(axisTop); };
    auto slotX = [&](const QDateTime &hour) { return left + int(first.secsTo(hour) / 3600) * slotW; };

    QString svg = QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%2\" viewBox=\"0 0 %1 %2\" "
                                 "role=\"img\" aria-label=\"Runs per hour at %3\">")
                      .arg(width)
                      .arg(height)
                      .arg(html(station.station));
    for (qint64 v = 0; v <= axisTop; v += step) {
        const double at = y(double(v));
        svg += QStringLiteral("<line x1=\"%1\" x2=\"%2\" y1=\"%3\" y2=\"%3\" class=\"grid\"/>"
                              "<text x=\"%4\" y=\"%5\" class=\"axis\" text-anchor=\"end\">%6</text>")
                   .arg(left)
                   .arg(width - right)
                   .arg(at, 0, 'f', 1)
                   .arg(left - 6)
                   .arg(at + 4, 0, 'f', 1)
                   .arg(v);
    }
    for (int pct = 0; pct <= 100; pct += 25)
        svg += QStringLiteral("<text x=\"%1\" y=\"%2\" class=\"axis\">%3 %</text>")
                   .arg(width - right + 6)
                   .arg(top + plotH - plotH * pct / 100.0 + 4, 0, 'f', 1)
                   .arg(pct);
    const int every = span > 24 ? 6 : span > 8 ? 3 : 1;
    for (int i = 0; i < span; i += every) {
        const QDateTime hour = first.addSecs(3600LL * i);
        const int x = left + i * slotW;
        svg += QStringLiteral("<line x1=\"%1\" x2=\"%1\" y1=\"%2\" y2=\"%3\" class=\"tick\"/>"
                              "<text x=\"%1\" y=\"%4\" class=\"axis\">%5</text>")
                   .arg(x)
                   .arg(top + plotH)
                   .arg(top + plotH + 4)
                   .arg(top + plotH + 16)
                   .arg(hour.toString(QStringLiteral("HH:00")));
        if (i == 0 || hour.time().hour() < every)
            svg += QStringLiteral("<text x=\"%1\" y=\"%2\" class=\"axis\">%3</text>")
                       .arg(x)
                       .arg(top + plotH + 30)
                       .arg(hour.toString(QStringLiteral("yyyy-MM-dd")));
    }
    QStringList line;
    for (const HourFigures &h : station.hours) {
        if (h.hour < first) continue;
        const int x = slotX(h.hour);
        const qint64 runs = h.programmed + h.failed;
        const double share = runs ? 100.0 * double(h.programmed) / double(runs) : 0.0;
        const QString tip = QStringLiteral("<title>%1 UTC: %2 runs, %3 programmed, %4 failed (%5)</title>")
                                .arg(h.hour.toString(QStringLiteral("yyyy-MM-dd HH:00")))
                                .arg(runs)
                                .arg(h.programmed)
                                .arg(h.failed)
                                .arg(percent(share));
        svg += QStringLiteral("<g>%1<rect x=\"%2\" y=\"%3\" width=\"%4\" height=\"%5\" class=\"ok\"/>"
                              "<rect x=\"%2\" y=\"%6\" width=\"%4\" height=\"%7\" class=\"bad\"/></g>")
                   .arg(tip)
                   .arg(x + 2)
                   .arg(y(double(h.programmed)), 0, 'f', 1)
                   .arg(slotW - 4)
                   .arg(y(0) - y(double(h.programmed)), 0, 'f', 1)
                   .arg(y(double(runs)), 0, 'f', 1)
                   .arg(y(double(h.programmed)) - y(double(runs)), 0, 'f', 1);
        line << QStringLiteral("%1,%2").arg(x + slotW / 2).arg(top + plotH - plotH * share / 100.0, 0, 'f', 1);
    }
    if (!line.isEmpty()) svg += QStringLiteral("<polyline points=\"%1\" class=\"share\"/>").arg(line.join(u' '));
    for (const QString &point : line) {
        const QStringList xy = point.split(u',');
        svg += QStringLiteral("<circle cx=\"%1\" cy=\"%2\" r=\"2.5\" class=\"dot\"/>").arg(xy[0], xy[1]);
    }
    svg += QStringLiteral("<line x1=\"%1\" x2=\"%2\" y1=\"%3\" y2=\"%3\" class=\"base\"/>")
               .arg(left)
               .arg(width - right)
               .arg(top + plotH);
    svg += QStringLiteral("<text x=\"10\" y=\"%1\" class=\"axis\" transform=\"rotate(-90 10 %1)\" text-anchor=\"middle\">"
                          "runs per hour</text>")
               .arg(top + plotH / 2);
    return svg + QStringLiteral("</svg>");
}

const char *const kStyle = R"(
body { font-family: "DejaVu Sans", "Liberation Sans", Arial, sans-serif; margin: 24px 32px; color: #1f2328; background: #fff; }
h1 { font-size: 22px; margin: 0 0 4px; }
h2 { font-size: 17px; margin: 28px 0 8px; border-bottom: 1px solid #d0d7de; padding-bottom: 4px; }
h3 { font-size: 15px; margin: 18px 0 4px; }
p.source { color: #57606a; margin: 0 0 16px; font-size: 13px; }
.summary { display: flex; gap: 16px; flex-wrap: wrap; }
.figure { border: 1px solid #d0d7de; border-radius: 6px; padding: 10px 16px; min-width: 130px; }
.figure .v { font-size: 26px; font-weight: bold; }
.figure .k { font-size: 12px; color: #57606a; }
table { border-collapse: collapse; font-size: 13px; }
th, td { border: 1px solid #d0d7de; padding: 4px 8px; text-align: left; vertical-align: top; }
th { background: #f6f8fa; }
td.n { text-align: right; white-space: nowrap; }
td.good { color: #1a7f37; font-weight: bold; }
td.fair { color: #9a6700; font-weight: bold; }
td.poor { color: #c62828; font-weight: bold; }
td ul { margin: 0; padding-left: 16px; }
.none { color: #57606a; }
code { font-size: 12px; }
svg .grid { stroke: #eaeef2; }
svg .base, svg .tick { stroke: #57606a; }
svg .axis { font-size: 10px; fill: #57606a; }
svg .ok { fill: #2da44e; }
svg .bad { fill: #cf222e; }
svg .share { fill: none; stroke: #0969da; stroke-width: 1.5; }
svg .dot { fill: #0969da; }
.legend span { display: inline-block; width: 10px; height: 10px; margin: 0 4px 0 12px; }
.legend { font-size: 12px; color: #57606a; }
)";

} // namespace

DatabaseReport ReadDatabaseReport(const RecordConnection &connection, const RecordDatabaseLimits &limits)
{
    Reader reader(connection, limits);
    DatabaseReport report;
    report.source = reader.source();

    QSqlQuery q = reader.run(figuresQuery(QString()), QStringLiteral("summing the line"));
    if (q.next()) readFigures(q, 0, report.line);
    q = reader.run(causesQuery(QString()), QStringLiteral("counting the line's causes"));
    while (q.next()) report.line.causes.append({q.value(0).toString(), q.value(1).toLongLong()});

    QHash<QString, qsizetype> stationAt;
    q = reader.run(figuresQuery(QStringLiteral("station")), QStringLiteral("summing the stations"));
    while (q.next()) {
        YieldFigures f;
        f.station = q.value(0).toString();
        readFigures(q, 1, f);
        stationAt.insert(f.station, report.stations.size());
        report.stations.append(f);
    }
    q = reader.run(causesQuery(QStringLiteral("station")), QStringLiteral("counting the stations' causes"));
    while (q.next())
        if (const auto it = stationAt.constFind(q.value(0).toString()); it != stationAt.constEnd())
            report.stations[*it].causes.append({q.value(1).toString(), q.value(2).toLongLong()});

    QHash<QString, qsizetype> firmwareAt;
    auto firmwareKey = [](const QString &name, const QString &sha) { return name + u'\n' + sha; };
    q = reader.run(figuresQuery(QStringLiteral("firmware, sha256")), QStringLiteral("summing the firmware"));
    while (q.next()) {
        YieldFigures f;
        f.firmware = q.value(0).toString();
        f.sha256 = q.value(1).toString();
        readFigures(q, 2, f);
        firmwareAt.insert(firmwareKey(f.firmware, f.sha256), report.firmware.size());
        report.firmware.append(f);
    }
    q = reader.run(causesQuery(QStringLiteral("firmware, sha256")), QStringLiteral("counting the firmware's causes"));
    while (q.next())
        if (const auto it = firmwareAt.constFind(firmwareKey(q.value(0).toString(), q.value(1).toString()));
            it != firmwareAt.constEnd())
            report.firmware[*it].causes.append({q.value(2).toString(), q.value(3).toLongLong()});

    q = reader.run(QStringLiteral("WITH last AS (SELECT station, date_trunc('hour', max(\"time\") AT TIME ZONE 'UTC') AS h "
                                  "FROM module_run GROUP BY station) "
                                  "SELECT m.station, to_char(date_trunc('hour', m.\"time\" AT TIME ZONE 'UTC'), "
                                  "'YYYY-MM-DD\"T\"HH24:00:00\"Z\"'), count(*) FILTER (WHERE result = 'programmed'), "
                                  "count(*) FILTER (WHERE result = 'failed') FROM module_run m JOIN last l USING (station) "
                                  "WHERE m.\"time\" AT TIME ZONE 'UTC' >= l.h - interval '%1 hours' "
                                  "GROUP BY 1, 2 ORDER BY 1, 2")
                       .arg(kChartHours - 1),
                   QStringLiteral("counting the runs per hour"));
    while (q.next()) {
        const QString station = q.value(0).toString();
        if (report.hours.isEmpty() || report.hours.last().station != station) report.hours.append({station, {}});
        report.hours.last().hours.append({QDateTime::fromString(q.value(1).toString(), Qt::ISODate),
                                          q.value(2).toLongLong(), q.value(3).toLongLong()});
    }
    return report;
}

qint64 ForEachDatabaseRecord(const RecordConnection &connection, const RecordDatabaseLimits &limits,
                             const std::function<void(const ProductionRecord &)> &onRecord)
{
    Reader reader(connection, limits);
    // Pages in time order, each after the last row of the one before, so
    // that no page depends on a cursor kept open between them.
    const QString columns = QStringLiteral(
        "to_char(\"time\" AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), tool, computer, port, chip, cidr, "
        "uid, monitor, oem, firmware, size, sha256, mode, verified, duration_ms, result, cause, event_id::text, station, "
        "COALESCE(\"time\", '-infinity')::text");
    const QString order = QStringLiteral(" ORDER BY COALESCE(\"time\", '-infinity'), event_id LIMIT %1").arg(kPageRows);
    qint64 rows = 0;
    QString lastTime, lastId;
    for (;;) {
        QSqlQuery q = lastId.isEmpty()
                          ? reader.run(QStringLiteral("SELECT %1 FROM module_run").arg(columns) + order,
                                       QStringLiteral("reading the rows"))
                          : reader.run(QStringLiteral("SELECT %1 FROM module_run WHERE (COALESCE(\"time\", '-infinity'), "
                                                      "event_id) > (CAST(? AS timestamptz), CAST(? AS uuid))")
                                               .arg(columns) +
                                           order,
                                       QStringLiteral("reading the rows"), {lastTime, lastId});
        int page = 0;
        while (q.next()) {
            ProductionRecord r;
            const QString time = q.value(0).toString();
            if (!time.isEmpty()) r.when = QDateTime::fromString(time, Qt::ISODateWithMs);
            r.tool = q.value(1).toString();
            r.computer = q.value(2).toString();
            r.port = q.value(3).toString();
            r.chip = q.value(4).toString();
            QString cidr = q.value(5).toString();
            if (cidr.startsWith(QStringLiteral("0x"), Qt::CaseInsensitive)) cidr = cidr.mid(2);
            r.cidr = cidr.toUInt(nullptr, 16);
            r.uid = q.value(6).toString();
            r.monitor = q.value(7).toString();
            r.oem = q.value(8).toString();
            r.firmware = q.value(9).toString();
            r.size = q.value(10).toLongLong();
            r.sha256 = q.value(11).toString();
            r.mode = q.value(12).toString();
            r.verified = q.value(13).toBool();
            r.durationMs = q.value(14).toLongLong();
            r.ok = q.value(15).toString() == QStringLiteral("programmed");
            r.cause = q.value(16).toString();
            r.eventId = q.value(17).toString();
            r.station = q.value(18).toString();
            lastTime = q.value(19).toString();
            lastId = r.eventId;
            onRecord(r);
            ++rows;
            ++page;
        }
        if (page < kPageRows) break;
    }
    return rows;
}

QByteArray YieldPage(const DatabaseReport &report, const QDateTime &made)
{
    QString page = QStringLiteral("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                                  "<title>Production yield</title><style>%1</style></head><body>\n")
                       .arg(QString::fromUtf8(kStyle));
    const YieldFigures &line = report.line;
    page += QStringLiteral("<h1>Production yield</h1><p class=\"source\">From %1, read %2 UTC.</p>\n")
                .arg(html(report.source), made.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm")));
    page += QStringLiteral("<div class=\"summary\">"
                           "<div class=\"figure\"><div class=\"v\">%1</div><div class=\"k\">modules</div></div>"
                           "<div class=\"figure\"><div class=\"v\">%2</div><div class=\"k\">first-pass yield (%3 modules)</div></div>"
                           "<div class=\"figure\"><div class=\"v\">%4</div><div class=\"k\">runs</div></div>"
                           "<div class=\"figure\"><div class=\"v\">%5</div><div class=\"k\">failed runs</div></div>"
                           "<div class=\"figure\"><div class=\"v\">%6</div><div class=\"k\">stations</div></div>"
                           "</div>\n")
                .arg(QString::number(line.modules), percent(line.firstPassYield()), QString::number(line.firstPass),
                     QString::number(line.runs), QString::number(line.failed), QString::number(report.stations.size()));

    const QString head = QStringLiteral("<th>Modules</th><th>First-pass yield</th><th>Runs</th><th>Programmed</th>"
                                        "<th>Failed</th><th>Failures by cause</th>");
    page += QStringLiteral("<h2>Stations</h2><table><tr><th>Station</th>%1</tr>\n").arg(head);
    for (const YieldFigures &f : report.stations)
        page += QStringLiteral("<tr><td>%1</td>%2</tr>\n")
                    .arg(html(f.station.isEmpty() ? QStringLiteral("(no name)") : f.station), figuresCells(f));
    page += QStringLiteral("</table>\n<h2>Firmware</h2><table><tr><th>Firmware</th><th>SHA-256</th>%1</tr>\n").arg(head);
    for (const YieldFigures &f : report.firmware)
        page += QStringLiteral("<tr><td>%1</td><td><code title=\"%2\">%3</code></td>%4</tr>\n")
                    .arg(html(f.firmware.isEmpty() ? QStringLiteral("(no name)") : f.firmware), html(f.sha256),
                         html(f.sha256.isEmpty() ? QStringLiteral("(none)") : f.sha256.left(16) + QStringLiteral("…")),
                         figuresCells(f));
    page += QStringLiteral("</table>\n<h2>Runs per hour</h2><p class=\"legend\">Each station's hours with runs, at "
                           "most the last %1 (UTC):<span style=\"background:#2da44e\"></span>programmed<span style=\"background:#cf222e\">"
                           "</span>failed<span style=\"background:#0969da\"></span>share of the hour's runs programmed "
                           "(right axis)</p>\n")
                .arg(kChartHours);
    for (const StationHours &station : report.hours)
        page += QStringLiteral("<h3>%1</h3>%2\n")
                    .arg(html(station.station.isEmpty() ? QStringLiteral("(no name)") : station.station),
                         hourChart(station));
    page += QStringLiteral("<p class=\"source\">A module is a chip, known by its unique identifier (a run whose chip "
                           "gave none counts as one module). It passed first time when its first run at the station "
                           "(or with the firmware) programmed it.</p>\n</body></html>\n");
    return page.toUtf8();
}
