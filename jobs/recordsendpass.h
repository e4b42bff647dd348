#pragma once
// One pass of the record sender over a record file, on the caller's thread:
// from the position kept beside the file to its end, in batches, each moving
// the position once the store has committed it.

#include "jobs/recordstore.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// The position file of a record file.
QString RecordPositionFile(const QString &recordFile);

// What one pass over the record file did.
struct SendPassResult {
    qint64 sent = 0;       // lines the database committed in this pass
    qint64 skipped = 0;    // lines passed over as no records (each named in notes)
    qint64 waiting = 0;    // lines after the position when the pass ended
    QString why;           // why lines still wait; empty when none do
    QStringList notes;     // log lines: lines skipped, a position that no longer fits
};

// What a sender keeps between passes so that counting the lines that wait
// reads only what was appended since the last count (a long outage grows the
// part of the file after the position).
struct WaitingCount {
    qint64 from = -1;     // the position the count starts at
    qint64 scanned = 0;   // the offset counted up to
    qint64 lines = 0;
    bool text = false;    // the bytes after the last line end so far hold text
    QByteArray head;      // the file's first bytes then, as the position keeps them
};

// One pass: from the position on, batches of at most batchLines lines are
// stored and the position moved after each commit, until the file's end or a
// failure. A line that is no record (torn by a crash) is skipped and counted,
// never stored; the file's last line without its line end is taken only
// under the record's lock, when no station can be writing it. A line written
// without a station gets its computer's name. Throws nothing.
SendPassResult RunSendPass(const QString &recordFile, RecordStore &store, int batchLines,
                           WaitingCount *count = nullptr);
