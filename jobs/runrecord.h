#pragma once
// The record line of one module's run and the counts of a station's runs:
// what a run programmed, how it ended, the line the production record gets
// for it, and the record file the runs of one job append to.

#include "core/chipidentity.h"
#include "core/programmingmode.h"
#include "jobs/productionrecord.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// What a module's run programs, as its record line names it; every module of
// a station gets the same.
struct StationFirmware {
    QByteArray image;  // as programmed: decrypted, personalized, FPGA block built in
    QString oemId;
    QString name;      // the firmware's file name on the server, or the local file's
    ProgrammingMode mode;
};

// How one module's run ended.
struct ModuleRun {
    QString port;
    ChipIdentity chip;  // cidr 0 when the chip did not identify itself
    bool ok = false;
    QString cause;      // why it failed
    qint64 durationMs = 0;
};

// Throws CalderError naming the record file when it cannot be opened to
// append (a missing folder, a folder, no permission), before any module is
// touched; creates it empty when missing. Nothing without a file.
void CheckRecordFile(const QString &file);

// The record line of one module's run, with a new event identifier; station
// is the station's name (StationName()).
ProductionRecord MakeRecord(const StationFirmware &firmware, const ModuleRun &run, const QDateTime &whenUtc,
                            const QString &station);

// The station's name in its record lines: the given one ([Record] Station of
// "build.ini"), or the host name when it is empty.
QString StationName(const QString &configured);

// The record file the module runs of one job append to ("--report FILE", the
// window's "Record"). Once a line could not be written no further one is
// tried: a module programmed without its line must not pass unnoticed, and
// error() says which file failed and why.
class RunRecord {
public:
    // An empty file name: no record. stationName: the lines' "station"
    // (StationName()), empty for the host name.
    explicit RunRecord(QString file = QString(), QString stationName = QString())
        : m_file(std::move(file)), m_station(std::move(stationName))
    {
    }

    bool isOn() const { return !m_file.isEmpty(); }
    const QString &file() const { return m_file; }
    // Appends the line of a run that programmed firmware; false (error() set)
    // when it cannot be written or an earlier line could not. True without a file.
    bool append(const StationFirmware &firmware, const ModuleRun &run);
    // Why a line could not be written; empty while every line was.
    const QString &error() const { return m_error; }

private:
    QString m_file;
    QString m_station;
    QString m_error;
};

// The counts of the runs so far, failures by cause in order of first appearance.
struct StationTally {
    int programmed = 0;
    int failed = 0;
    QList<QPair<QString, int>> causes;

    void add(const ModuleRun &run);
    int total() const { return programmed + failed; }
    // "Summary: 5 programmed, 1 failed" and one line per cause.
    QStringList summaryLines() const;
};
