#pragma once
// The production record: one JSON line per module run, appended to a file
// that several programs on a bench may share, and read back for reports.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <functional>

struct ProductionRecord {
    QDateTime when;            // UTC; written ISO 8601 with milliseconds and "Z"
    QString tool;              // tool version (CALDER_VERSION)
    QString computer;          // computer name
    QString port;              // the boot monitor's serial port
    QString chip;              // chip name, e.g. "ATSAM3U4E"
    uint32_t cidr = 0;         // written "0x28100960"
    QString uid;               // 32 hex digits, empty when unreadable
    QString monitor;           // the monitor's version line
    QString oem;               // OEM identifier
    QString firmware;          // firmware name (file name on the server, or the local file's name)
    qint64 size = 0;           // bytes of the image as programmed
    QString sha256;            // its SHA-256, 64 lower-case hex digits
    QString mode;              // "paced", "verify" or "fast"
    bool verified = false;
    qint64 durationMs = 0;
    bool ok = false;           // written as "result": "programmed" or "failed"
    QString cause;             // why it failed; empty when programmed
    // The line's identity: a UUID made when the line is written, so that a
    // database that is sent the line twice stores it once. A line written
    // without one reads back with one derived from its bytes (DerivedEventId).
    QString eventId;           // lower case, without braces
    QString station;           // the station's name ([Record] Station, default the host name)

    bool operator==(const ProductionRecord &) const = default;
};

// The keys of a record's line, in the order they are written (also the CSV's header).
inline constexpr const char *kRecordKeys[] = {"time", "tool", "computer", "port", "chip", "cidr",
                                              "uid", "monitor", "oem", "firmware", "size", "sha256",
                                              "mode", "verified", "duration_ms", "result", "cause",
                                              "event_id", "station"};

// A new random event identifier (a version 4 UUID).
QString NewEventId();

// The stable identifier of a line written without one: a name-based
// (version 5) UUID of the line's bytes, without its line end.
QString DerivedEventId(const QByteArray &line);

// "fast" (which always verifies), "verify" or "paced".
QString RecordModeName(bool verify, bool fast);

// The record as one compact JSON object ending in '\n'; texts are escaped, so
// the line holds no other line break.
QByteArray RecordLine(const ProductionRecord &record);

// Reads one line (without its '\n') back; false with why (a phrase such as
// "not a complete record") when it is not a record. A line without an
// "event_id" (or with an empty one) gets DerivedEventId(line); one whose
// "event_id" is no UUID is not a record.
bool ParseRecordLine(const QByteArray &line, ProductionRecord &record, QString &why);

// Appends the record's line to file (created when missing) under an exclusive
// lock, on a line of its own even after a line torn by a crash, and flushes it
// to the disk. Throws CalderError naming the file and the cause on any failure.
void AppendRecord(const QString &file, const ProductionRecord &record);

// A line longer than this is not a record.
inline constexpr qint64 kRecordMaxLine = 64 * 1024;

struct RecordReadResult {
    qint64 lines = 0;    // lines read, empty ones included
    qint64 records = 0;  // good records handed on
    qint64 skipped = 0;  // bad lines, each reported as a warning
};

// Reads a record file line by line in bounded memory: onRecord gets each good
// record, onWarning each bad line as "line N: <what>, skipped". Empty lines
// are passed over silently. Throws CalderError when the file cannot be opened
// (a FIFO or a device is refused) or read.
RecordReadResult ReadRecords(const QString &file, const std::function<void(const ProductionRecord &)> &onRecord,
                             const std::function<void(const QString &)> &onWarning);
