#pragma once
// The packet rule, checked on the wire: a port that records every write the
// tool makes to the boot monitor, and a check over a run's writes. Over USB
// each write is one transfer; the ROM loses what follows "V#", "G...#" or
// "S...#" in their transfer and what follows an upload's data, so each of
// these must end its write, and the next write must wait until the port has
// drained and a short gap has passed.

#include "monitor/monitorport.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

struct WireWrite {
    QByteArray data;
    // What the port still held to send (Qt's buffer and the driver's queue)
    // when the write was made.
    qint64 queuedBefore = 0;
    qint64 atUs = 0;  // monotonic
};

class RecordingMonitorPort : public SerialMonitorPort {
public:
    explicit RecordingMonitorPort(std::shared_ptr<QList<WireWrite>> writes) : m_writes(std::move(writes)) {}
    qint64 write(const QByteArray &data) override;

private:
    std::shared_ptr<QList<WireWrite>> m_writes;
};

// Empty when the writes keep the rule with at least gapMs between a write
// that closes a transfer and the next; else the first breach, with the
// write's index.
QString CheckPacketRule(const QList<WireWrite> &writes, int gapMs);
