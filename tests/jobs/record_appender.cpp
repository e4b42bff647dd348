// Appends production records to a file, for the tests of concurrent and
// interrupted appends: record_appender FILE COUNT TAG (COUNT 0: until killed).
// Record i has firmware TAG and size i.

#include "core/errors.h"
#include "jobs/productionrecord.h"

#include <QDateTime>
#include <QString>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fputs("usage: record_appender FILE COUNT TAG\n", stderr);
        return 2;
    }
    const QString file = QString::fromLocal8Bit(argv[1]);
    const long long count = std::atoll(argv[2]);
    ProductionRecord r;
    r.tool = QStringLiteral("1.18");
    r.computer = QStringLiteral("bench-7");
    r.port = QStringLiteral("/dev/ttyACM0");
    r.chip = QStringLiteral("ATSAM3U4E");
    r.cidr = 0x28100960;
    r.uid = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
    r.monitor = QStringLiteral("v1.1 Dec 15 2010 19:25:04");
    r.oem = QStringLiteral("Acme");
    r.firmware = QString::fromLocal8Bit(argv[3]);
    r.sha256 = QString(64, u'a');
    r.mode = RecordModeName(true, false);
    r.verified = true;
    // A long cause makes each write big enough for a torn one to show.
    r.cause = QStringLiteral("Programming page 32 failed: \"locked\"\n").repeated(20);
    try {
        for (long long i = 0; count == 0 || i < count; ++i) {
            r.size = i;
            r.when = QDateTime::currentDateTimeUtc();
            r.ok = i % 3 != 0;
            AppendRecord(file, r);
        }
    } catch (const CalderError &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
