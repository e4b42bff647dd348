#include "wirecheck.h"

#include <chrono>

qint64 RecordingMonitorPort::write(const QByteArray &data)
{
    const qint64 driver = driverQueue();
    WireWrite w;
    w.data = data;
    w.queuedBefore = bytesToWrite() + std::max<qint64>(driver, 0);
    w.atUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                 .count();
    m_writes->append(w);
    return SerialMonitorPort::write(data);
}

QString CheckPacketRule(const QList<WireWrite> &writes, int gapMs)
{
    qint64 dataLeft = 0;
    qsizetype closedBy = -1;
    for (qsizetype i = 0; i < writes.size(); ++i) {
        const WireWrite &w = writes[i];
        const QString where = QStringLiteral("write %1 (%2)").arg(i).arg(QString::fromLatin1(w.data.left(40)));
        if (closedBy >= 0) {
            if (w.queuedBefore > 0)
                return QStringLiteral("%1 went out while %2 bytes of write %3 were still queued")
                    .arg(where)
                    .arg(w.queuedBefore)
                    .arg(closedBy);
            const qint64 gapUs = w.atUs - writes[closedBy].atUs;
            if (gapUs < qint64(gapMs) * 1000)
                return QStringLiteral("%1 went out %2 us after write %3 closed its transfer").arg(where).arg(gapUs).arg(closedBy);
            closedBy = -1;
        }
        if (dataLeft > 0) {
            if (w.data.size() != dataLeft)
                return QStringLiteral("%1 carries %2 bytes where the upload's %3 remaining bytes alone belong")
                    .arg(where)
                    .arg(w.data.size())
                    .arg(dataLeft);
            dataLeft = 0;
            closedBy = i;
            continue;
        }
        qsizetype start = 0;
        while (start < w.data.size()) {
            const qsizetype end = w.data.indexOf('#', start);
            if (end < 0) return QStringLiteral("%1 ends in the middle of a command").arg(where);
            const char letter = w.data.at(start);
            const bool last = end == w.data.size() - 1;
            if ((letter == 'V' || letter == 'G' || letter == 'S') && !last)
                return QStringLiteral("%1: bytes follow \"%2\" in its transfer")
                    .arg(where, QString::fromLatin1(w.data.mid(start, end + 1 - start)));
            if (letter == 'S') {
                bool ok = false;
                dataLeft = w.data.mid(start + 10, end - start - 10).toLongLong(&ok, 16);
                if (!ok) return QStringLiteral("%1: a malformed \"S\" command").arg(where);
            }
            if (last && (letter == 'V' || letter == 'G' || letter == 'S')) closedBy = i;
            start = end + 1;
        }
    }
    if (dataLeft > 0) return QStringLiteral("the run ends with %1 bytes of an upload unsent").arg(dataLeft);
    return {};
}
