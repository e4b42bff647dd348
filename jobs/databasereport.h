#pragma once
// The report of the shared record: every station's and every firmware's sums
// read from module_run, and the page that shows them with a yield-per-hour
// chart per station.

#include "jobs/productionrecord.h"
#include "jobs/recorddatabase.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>

// The sums of one station, one firmware (name and SHA-256) or the whole line.
// A module is a chip, known by its unique identifier (a run whose chip gave
// none counts as a module of its own); it passed first time when its first
// run in the group (in time) programmed it.
struct YieldFigures {
    QString station;   // empty in the firmware's and the line's sums
    QString firmware;  // empty in the station's and the line's sums
    QString sha256;
    qint64 runs = 0;
    qint64 programmed = 0;
    qint64 failed = 0;
    qint64 modules = 0;
    qint64 firstPass = 0;
    QList<QPair<QString, qint64>> causes;  // failed runs by cause, most first

    // Percent of the modules that passed first time; 0 without modules.
    double firstPassYield() const { return modules ? 100.0 * double(firstPass) / double(modules) : 0.0; }
};

// One hour of a station's runs (UTC).
struct HourFigures {
    QDateTime hour;
    qint64 programmed = 0;
    qint64 failed = 0;
};

struct StationHours {
    QString station;
    QList<HourFigures> hours;  // the hours with runs among the last kChartHours up to its last run
};

// Hours a station's chart spans, ending with the hour of its last run.
inline constexpr int kChartHours = 48;

struct DatabaseReport {
    QString source;  // where it was read (RecordConnection::description())
    YieldFigures line;
    QList<YieldFigures> stations;
    QList<YieldFigures> firmware;
    QList<StationHours> hours;
};

// Reads the sums. Throws CalderError naming the database and the cause (no
// connection, no record tables, a statement that failed or took too long).
DatabaseReport ReadDatabaseReport(const RecordConnection &connection, const RecordDatabaseLimits &limits);

// Hands on every row as a record, in time order, a page of rows at a time;
// returns how many. Throws as ReadDatabaseReport does, and what onRecord throws.
qint64 ForEachDatabaseRecord(const RecordConnection &connection, const RecordDatabaseLimits &limits,
                             const std::function<void(const ProductionRecord &)> &onRecord);

// The report as one self-contained HTML page (no scripts, no outside
// files): the line's, the stations' and the firmware's tables and each
// station's runs per hour as an SVG chart. made is when (UTC) it was read.
QByteArray YieldPage(const DatabaseReport &report, const QDateTime &made);
