// The record line of a module's run, the record file a job's runs append
// to, and a station's counts.
#include "runrecord.h"

#include "core/errors.h"
#include "monitor/chipid.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSysInfo>

void CheckRecordFile(const QString &file)
{
    if (file.isEmpty()) return;
    QFile f(file);
    if (!f.open(QIODevice::Append))
        throw CalderError(QStringLiteral("The production record %1 cannot be opened for writing: %2. Nothing was "
                                         "programmed.")
                              .arg(file, f.errorString()));
}

QString StationName(const QString &configured)
{
    const QString name = configured.trimmed();
    return name.isEmpty() ? QSysInfo::machineHostName() : name;
}

ProductionRecord MakeRecord(const StationFirmware &firmware, const ModuleRun &run, const QDateTime &whenUtc,
                            const QString &station)
{
    ProductionRecord r;
    r.when = whenUtc;
    r.tool = QStringLiteral(CALDER_VERSION);
    r.computer = QSysInfo::machineHostName();
    r.port = run.port;
    if (run.chip.cidr != 0) {
        r.chip = ChipName(run.chip.cidr);
        r.cidr = run.chip.cidr;
        r.uid = UniqueIdText(run.chip);
        r.monitor = run.chip.monitorVersion;
    }
    r.oem = firmware.oemId;
    r.firmware = firmware.name;
    r.size = firmware.image.size();
    // A run that ended before its image was made (a download that failed) names none.
    if (!firmware.image.isEmpty())
        r.sha256 = QString::fromLatin1(QCryptographicHash::hash(firmware.image, QCryptographicHash::Sha256).toHex());
    r.mode = RecordModeName(firmware.mode.verify, firmware.mode.fast);
    // Only a run that ended well got past its read-back.
    r.verified = run.ok && firmware.mode.verifies();
    r.durationMs = run.durationMs;
    r.ok = run.ok;
    r.cause = run.ok ? QString() : run.cause;
    r.eventId = NewEventId();
    r.station = StationName(station);
    return r;
}

bool RunRecord::append(const StationFirmware &firmware, const ModuleRun &run)
{
    if (!isOn()) return true;
    if (!m_error.isEmpty()) return false;
    try {
        AppendRecord(m_file, MakeRecord(firmware, run, QDateTime::currentDateTimeUtc(), m_station));
        return true;
    } catch (const CalderError &e) {
        m_error = e.message();
        return false;
    }
}

void StationTally::add(const ModuleRun &run)
{
    if (run.ok) {
        ++programmed;
        return;
    }
    ++failed;
    for (auto &cause : causes)
        if (cause.first == run.cause) {
            ++cause.second;
            return;
        }
    causes.append({run.cause, 1});
}

QStringList StationTally::summaryLines() const
{
    QStringList lines{QStringLiteral("Summary: %1 programmed, %2 failed").arg(programmed).arg(failed)};
    for (const auto &cause : causes) lines << QStringLiteral("Failed: %1 × %2").arg(cause.second).arg(cause.first);
    return lines;
}
