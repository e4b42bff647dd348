#include "productionrecord.h"

#include "core/errors.h"
#include "core/hex.h"
#include "core/platform.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QUuid>

#include <iterator>
#include <type_traits>

namespace {

const QString kProgrammed = QStringLiteral("programmed");
const QString kFailed = QStringLiteral("failed");

// QJsonObject sorts its keys, so the line is put together from values that
// QJsonDocument wrote (and escaped) one at a time.
QByteArray jsonText(const QJsonValue &value)
{
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

QString timeText(const QDateTime &when)
{
    return when.isValid() ? when.toUTC().toString(Qt::ISODateWithMs) : QString();
}

QString cidrText(uint32_t cidr) { return QStringLiteral("0x") + PaddedHex(cidr); }

uint32_t cidrValue(const QJsonValue &value)
{
    if (value.isDouble()) return uint32_t(value.toInteger());
    QString text = value.toString();
    if (text.startsWith(QStringLiteral("0x"), Qt::CaseInsensitive)) text = text.mid(2);
    return text.toUInt(nullptr, 16);
}

// The namespace of the identifiers derived from a line's bytes; fixed, so
// that every station derives the same one for the same line.
const QUuid kDerivedEventNamespace(QStringLiteral("{6f1d4c1e-2a7b-5c3e-9d41-0b8a7e5f3c21}"));

QString uuidText(const QUuid &id) { return id.toString(QUuid::WithoutBraces); }

} // namespace

QString NewEventId()
{
    return uuidText(QUuid::createUuid());
}

QString DerivedEventId(const QByteArray &line)
{
    return uuidText(QUuid::createUuidV5(kDerivedEventNamespace, line));
}

QString RecordModeName(bool verify, bool fast)
{
    if (fast) return QStringLiteral("fast");
    return verify ? QStringLiteral("verify") : QStringLiteral("paced");
}

QByteArray RecordLine(const ProductionRecord &r)
{
    // In the order of kRecordKeys.
    const QJsonValue values[] = {
        timeText(r.when), r.tool,   r.computer, r.port,       r.chip,    cidrText(r.cidr),
        r.uid,            r.monitor, r.oem,     r.firmware,   r.size,    r.sha256,
        r.mode,           r.verified, r.durationMs, r.ok ? kProgrammed : kFailed, r.cause,
        r.eventId,        r.station,
    };
    static_assert(std::extent_v<decltype(values)> == std::extent_v<decltype(kRecordKeys)>);
    QByteArray line = "{";
    for (size_t i = 0; i < std::size(values); ++i) {
        if (i) line += ',';
        line += jsonText(QString::fromLatin1(kRecordKeys[i]));
        line += ':';
        line += jsonText(values[i]);
    }
    line += "}\n";
    return line;
}

bool ParseRecordLine(const QByteArray &line, ProductionRecord &r, QString &why)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError) {
        why = QStringLiteral("not a complete record");
        return false;
    }
    if (!doc.isObject()) {
        why = QStringLiteral("not a record (a JSON object)");
        return false;
    }
    const QJsonObject o = doc.object();
    const QJsonValue result = o.value(QStringLiteral("result"));
    if (result.isUndefined()) {
        why = QStringLiteral("no \"result\" in the record");
        return false;
    }
    if (result.toString() != kProgrammed && result.toString() != kFailed) {
        why = QStringLiteral("unknown \"result\" %1").arg(QString::fromUtf8(jsonText(result).left(80)));
        return false;
    }
    r = ProductionRecord{};
    const QString time = o.value(QStringLiteral("time")).toString();
    if (!time.isEmpty()) {
        r.when = QDateTime::fromString(time, Qt::ISODateWithMs);
        // An offset can carry the instant outside the years a line holds in
        // UTC; such a time is no time, as one that does not parse.
        if (r.when.isValid() && QDateTime::fromString(timeText(r.when), Qt::ISODateWithMs) != r.when) r.when = QDateTime();
    }
    r.tool = o.value(QStringLiteral("tool")).toString();
    r.computer = o.value(QStringLiteral("computer")).toString();
    r.port = o.value(QStringLiteral("port")).toString();
    r.chip = o.value(QStringLiteral("chip")).toString();
    r.cidr = cidrValue(o.value(QStringLiteral("cidr")));
    r.uid = o.value(QStringLiteral("uid")).toString();
    r.monitor = o.value(QStringLiteral("monitor")).toString();
    r.oem = o.value(QStringLiteral("oem")).toString();
    r.firmware = o.value(QStringLiteral("firmware")).toString();
    r.size = o.value(QStringLiteral("size")).toInteger();
    r.sha256 = o.value(QStringLiteral("sha256")).toString();
    r.mode = o.value(QStringLiteral("mode")).toString();
    r.verified = o.value(QStringLiteral("verified")).toBool();
    r.durationMs = o.value(QStringLiteral("duration_ms")).toInteger();
    r.ok = result.toString() == kProgrammed;
    r.cause = o.value(QStringLiteral("cause")).toString();
    const QJsonValue eventId = o.value(QStringLiteral("event_id"));
    if (eventId.isUndefined() || eventId.isNull() || eventId.toString().isEmpty()) {
        r.eventId = DerivedEventId(line);
    } else {
        // The database keys its rows by it: anything but a UUID would be
        // refused there, for ever, at every send.
        const QUuid id = QUuid::fromString(eventId.toString());
        if (id.isNull()) {
            why = QStringLiteral("its \"event_id\" is not a UUID");
            return false;
        }
        r.eventId = uuidText(id);
    }
    r.station = o.value(QStringLiteral("station")).toString();
    return true;
}

void AppendRecord(const QString &file, const ProductionRecord &record)
{
    const QByteArray line = RecordLine(record);
    const QFileInfo info(file);
    QString why;
    if (!QFileInfo(info.absolutePath()).isDir())
        why = QStringLiteral("The folder %1 does not exist").arg(info.absolutePath());
    else if (info.isDir())
        why = QStringLiteral("It is a folder, not a file");
    else
        Platform::AppendToFileLocked(file, line, why);
    if (!why.isEmpty())
        throw CalderError(QStringLiteral("The production record %1 could not be written: %2").arg(file, CauseSentence(why)));
}

RecordReadResult ReadRecords(const QString &fileName, const std::function<void(const ProductionRecord &)> &onRecord,
                             const std::function<void(const QString &)> &onWarning)
{
    QFile file;
    QString why;
    if (!Platform::OpenRegularFile(file, fileName, why))
        throw CalderError(QStringLiteral("The production record %1 could not be read: %2").arg(fileName, CauseSentence(why)));

    RecordReadResult result;
    // Room for the longest record, its '\n' and readLine's terminating zero.
    QByteArray buffer(kRecordMaxLine + 2, Qt::Uninitialized);
    auto skip = [&](const QString &what) {
        ++result.skipped;
        onWarning(QStringLiteral("line %1: %2, skipped").arg(QString::number(result.lines), what));
    };
    for (;;) {
        qint64 n = file.readLine(buffer.data(), buffer.size());
        if (n <= 0) break;
        ++result.lines;
        QByteArray line = QByteArray::fromRawData(buffer.constData(), n);
        const bool ended = line.endsWith('\n');
        if (!ended && n == buffer.size() - 1) {
            // Longer than any record: pass over the rest without keeping it.
            while (n == buffer.size() - 1 && buffer.at(n - 1) != '\n') n = file.readLine(buffer.data(), buffer.size());
            skip(QStringLiteral("longer than %1 KiB").arg(kRecordMaxLine / 1024));
            continue;
        }
        if (ended) line.chop(1);
        if (line.endsWith('\r')) line.chop(1);
        if (line.trimmed().isEmpty()) continue;
        ProductionRecord record;
        // A last line without its '\n' is still a record when the JSON is whole.
        if (!ParseRecordLine(line, record, why)) {
            skip(why);
            continue;
        }
        ++result.records;
        onRecord(record);
    }
    if (file.error() != QFileDevice::NoError)
        throw CalderError(QStringLiteral("The production record %1 could not be read: %2")
                              .arg(fileName, CauseSentence(file.errorString())));
    return result;
}
