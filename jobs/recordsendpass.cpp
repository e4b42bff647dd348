// One pass of the record sender over a record file: the position file beside
// it, the lines after the position read and stored in batches, the count of
// the lines that still wait.
#include "recordsendpass.h"

#include "core/errors.h"
#include "core/filewriter.h"
#include "core/platform.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace {


// The position names the bytes before it by the digest of the file's first
// bytes (at most this many): a record file only grows, so a file replaced by
// another no longer matches, and is sent again from its start.
constexpr qint64 kHeadBytes = 4096;
constexpr qint64 kPositionFileMax = 4096;

struct Position {
    qint64 offset = 0;  // bytes of the record file sent (or passed over)
    qint64 line = 0;    // lines before offset
    QByteArray head;    // hex SHA-256 of the file's first min(offset, kHeadBytes) bytes
};

// False with why when the file exists and cannot be read or holds no
// position; a missing file is the start of the record.
bool readPosition(const QString &fileName, Position &position, QString &why)
{
    position = Position{};
    if (!QFileInfo::exists(fileName)) return true;
    QFile file;
    QString cause;
    QByteArray data;
    if (!Platform::OpenRegularFile(file, fileName, cause)) {
        why = cause;
    } else {
        data = file.read(kPositionFileMax + 1);
        if (file.error() != QFileDevice::NoError) why = file.errorString();
    }
    if (why.isEmpty()) {
        QJsonParseError error{};
        const QJsonObject o = QJsonDocument::fromJson(data, &error).object();
        position.offset = o.value(QStringLiteral("offset")).toInteger(-1);
        position.line = o.value(QStringLiteral("line")).toInteger(-1);
        position.head = o.value(QStringLiteral("head")).toString().toLatin1();
        if (data.size() > kPositionFileMax || error.error != QJsonParseError::NoError || position.offset < 0 ||
            position.line < 0 || position.head.size() != 64)
            why = QStringLiteral("it holds no position");
    }
    if (why.isEmpty()) return true;
    why = QStringLiteral("the position file %1 cannot be read (%2): remove it to send the whole record file again "
                         "(nothing is stored twice)")
              .arg(fileName, why);
    return false;
}

bool writePosition(const QString &fileName, const Position &position, QString &why)
{
    QJsonObject o{{QStringLiteral("offset"), position.offset},
                  {QStringLiteral("line"), position.line},
                  {QStringLiteral("head"), QString::fromLatin1(position.head)}};
    FileWriter writer(fileName);
    if (writer.open() && writer.write(QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n') && writer.commit())
        return true;
    why = QStringLiteral("the position file %1 cannot be written (%2); the lines stored so far will be sent again "
                         "(nothing is stored twice)")
              .arg(fileName, writer.errorString());
    return false;
}

QByteArray headOf(QFile &file, qint64 offset)
{
    const qint64 keep = file.pos();
    file.seek(0);
    const QByteArray head = file.read(std::min(offset, kHeadBytes));
    file.seek(keep);
    return QCryptographicHash::hash(head, QCryptographicHash::Sha256).toHex();
}

bool fits(QFile &file, const Position &position)
{
    return position.offset <= file.size() && headOf(file, position.offset) == position.head;
}

// Lines (with their line end) after offset that hold more than blanks; from
// where count left off when it counted from the same offset.
qint64 linesAfter(QFile &file, qint64 offset, WaitingCount *count = nullptr)
{
    WaitingCount local;
    WaitingCount &c = count ? *count : local;
    // A file replaced by another is counted afresh.
    if (c.from != offset || c.scanned < offset || c.scanned > file.size() || headOf(file, c.scanned) != c.head)
        c = WaitingCount{offset, offset, 0, false, {}};
    if (!file.seek(c.scanned)) return c.lines;
    for (;;) {
        const QByteArray chunk = file.read(64 * 1024);
        if (chunk.isEmpty()) break;
        for (const char ch : chunk) {
            if (ch == '\n') {
                c.lines += c.text ? 1 : 0;
                c.text = false;
            } else if (ch != ' ' && ch != '\r' && ch != '\t') {
                c.text = true;
            }
        }
        c.scanned += chunk.size();
    }
    c.head = headOf(file, c.scanned);
    return c.lines;
}

// One line as read: its bytes without the line end (empty when it was too long).
struct Line {
    QByteArray bytes;
    qint64 end = 0;        // offset after it
    bool complete = false; // it ended in '\n'
    bool tooLong = false;
};

// Reads the line at the file's position in bounded memory; false at the end.
bool readLine(QFile &file, QByteArray &buffer, Line &line)
{
    line = Line{};
    qint64 n = file.readLine(buffer.data(), buffer.size());
    if (n <= 0) return false;
    if (buffer.at(n - 1) != '\n' && n == buffer.size() - 1) {
        // Longer than any record: passed over to its end without keeping it.
        line.tooLong = true;
        while (n == buffer.size() - 1 && buffer.at(n - 1) != '\n') n = file.readLine(buffer.data(), buffer.size());
        line.complete = n > 0 && buffer.at(n - 1) == '\n';
        line.end = file.pos();
        return true;
    }
    line.bytes = QByteArray(buffer.constData(), n);
    line.complete = line.bytes.endsWith('\n');
    if (line.complete) line.bytes.chop(1);
    if (line.bytes.endsWith('\r')) line.bytes.chop(1);
    line.end = file.pos();
    return true;
}

} // namespace

namespace {

QString unreadable(const QString &recordFile, const QFile &file)
{
    return QStringLiteral("the record file %1 cannot be read: %2").arg(recordFile, file.errorString());
}

} // namespace

QString RecordPositionFile(const QString &recordFile)
{
    return recordFile + QStringLiteral(".position");
}

SendPassResult RunSendPass(const QString &recordFile, RecordStore &store, int batchLines, WaitingCount *count)
{
    SendPassResult result;
    const QString positionFile = RecordPositionFile(recordFile);
    if (!QFileInfo::exists(recordFile)) return result;
    QFile file;
    QString why;
    if (!Platform::OpenRegularFile(file, recordFile, why)) {
        result.why = QStringLiteral("the record file %1 cannot be read: %2").arg(recordFile, why);
        return result;
    }
    Position position;
    if (!readPosition(positionFile, position, why)) {
        result.why = why;
        result.waiting = linesAfter(file, 0, count);
        return result;
    }
    if (position.offset > 0 && !fits(file, position)) {
        if (count) *count = WaitingCount{};
        result.notes << QStringLiteral("The record file %1 is not the one its position file was kept for: it is sent "
                                       "again from its start (nothing is stored twice)")
                            .arg(recordFile);
        position = Position{};
    }

    QByteArray buffer(kRecordMaxLine + 2, Qt::Uninitialized);
    for (;;) {
        std::vector<ProductionRecord> batch;
        QStringList skippedLines;
        Position next = position;
        bool lastLineOpen = false;  // the file ends in a line without its line end
        auto take = [&](const Line &line) {
            ++next.line;
            next.offset = line.end;
            if (line.bytes.trimmed().isEmpty() && !line.tooLong) return;
            ProductionRecord record;
            QString bad;
            if (line.tooLong) {
                bad = QStringLiteral("longer than %1 KiB").arg(kRecordMaxLine / 1024);
            } else if (ParseRecordLine(line.bytes, record, bad)) {
                // A line from before stations were named: its computer's name is the
                // name the station had by default.
                if (record.station.isEmpty()) record.station = record.computer;
                batch.push_back(std::move(record));
                return;
            }
            skippedLines << QStringLiteral("Record file %1, line %2: %3, skipped (not sent to the database)")
                                .arg(recordFile, QString::number(next.line), bad);
        };

        file.unsetError();
        file.seek(position.offset);
        Line line;
        while (int(batch.size()) < batchLines && readLine(file, buffer, line)) {
            if (!line.complete) {
                lastLineOpen = true;
                break;
            }
            take(line);
        }
        // A read that failed is no end of the file: what is left goes with a later pass.
        if (file.error() != QFileDevice::NoError) {
            result.why = unreadable(recordFile, file);
            break;
        }
        if (next.offset == position.offset) {
            if (!lastLineOpen) break;
            // A last line without its line end: a station may be writing it
            // right now. Under the record's lock none is, so what is there
            // then was torn by a crash (or is a whole record without its end).
            bool grew = false;
            QString lockWhy;
            const bool locked = Platform::WithFileLocked(recordFile, [&] {
                QFile again;
                QString openWhy;
                if (!Platform::OpenRegularFile(again, recordFile, openWhy) || !again.seek(position.offset)) return;
                QByteArray rest(kRecordMaxLine + 2, Qt::Uninitialized);
                Line last;
                if (!readLine(again, rest, last)) return;
                if (last.complete) {
                    grew = true;
                    return;
                }
                take(last);
            }, lockWhy);
            if (!locked) {
                result.why = QStringLiteral("the record file %1 cannot be locked: %2").arg(recordFile, lockWhy);
                break;
            }
            if (grew) continue;
            if (next.offset == position.offset) break;
        }

        if (!batch.empty()) {
            if (!store.store(batch, why)) {
                result.why = why;
                break;
            }
            result.sent += qint64(batch.size());
        }
        // Only now, with the lines committed, does the position move; under
        // the record's lock, and never backwards past another sender's.
        next.head = headOf(file, next.offset);
        bool written = true;
        QString lockWhy;
        const bool locked = Platform::WithFileLocked(recordFile, [&] {
            Position onDisk;
            QString readWhy;
            if (readPosition(positionFile, onDisk, readWhy) && onDisk.offset >= next.offset && fits(file, onDisk)) {
                next = onDisk;
                return;
            }
            written = writePosition(positionFile, next, why);
        }, lockWhy);
        if (!locked) why = QStringLiteral("the record file %1 cannot be locked: %2").arg(recordFile, lockWhy);
        result.skipped += skippedLines.size();
        result.notes += skippedLines;
        if (!locked || !written) {
            result.why = why;
            break;
        }
        position = next;
    }
    file.unsetError();
    result.waiting = linesAfter(file, position.offset, count);
    if (file.error() != QFileDevice::NoError && result.why.isEmpty()) result.why = unreadable(recordFile, file);
    return result;
}
