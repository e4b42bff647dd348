#pragma once
// Production records as the tests make and read them.

#include "jobs/productionrecord.h"

#include <QList>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <vector>

// A record with every field set, texts chosen by the caller where it matters.
inline ProductionRecord SampleRecord(const QString &firmware = QStringLiteral("fw_2.bin"), bool ok = true,
                                     const QString &cause = QString())
{
    ProductionRecord r;
    r.when = QDateTime(QDate(2024, 2, 29), QTime(23, 59, 58, 123), Qt::UTC);
    r.tool = QStringLiteral("1.18");
    r.computer = QStringLiteral("bench-7");
    r.port = QStringLiteral("/dev/ttyACM0");
    r.chip = QStringLiteral("ATSAM3U4E");
    r.cidr = 0x28100960;
    r.uid = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
    r.monitor = QStringLiteral("v1.1 Dec 15 2010 19:25:04");
    r.oem = QStringLiteral("Acme");
    r.firmware = firmware;
    r.size = 262144;
    r.sha256 = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
    r.mode = QStringLiteral("verify");
    r.verified = ok;
    r.durationMs = 48213;
    r.ok = ok;
    r.cause = cause;
    // The same for the same arguments, so that two samples compare equal.
    r.eventId = DerivedEventId((firmware + cause).toUtf8() + (ok ? "1" : "0"));
    r.station = QStringLiteral("line-2 station 7");
    return r;
}

struct ReadBack {
    RecordReadResult result;
    std::vector<ProductionRecord> records;
    QStringList warnings;
};

// Everything ReadRecords hands on; throws as it does.
inline ReadBack ReadAllRecords(const QString &file)
{
    ReadBack back;
    back.result = ReadRecords(
        file, [&](const ProductionRecord &r) { back.records.push_back(r); },
        [&](const QString &w) { back.warnings << w; });
    return back;
}

// The records of a file that must read cleanly: each warning fails the test.
inline QList<ProductionRecord> CleanRecords(const QString &file)
{
    QList<ProductionRecord> records;
    ReadRecords(
        file, [&](const ProductionRecord &r) { records << r; },
        [](const QString &warning) { ADD_FAILURE() << warning.toStdString(); });
    return records;
}

// A test with a folder of its own for record files.
class RecordFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path(const QString &name = QStringLiteral("records.jsonl")) const { return dir.filePath(name); }

    QTemporaryDir dir;
};
