// Appends production records to a file, for the tests of concurrent and
// interrupted appends: record_appender FILE COUNT TAG (COUNT 0: until killed).
// Record i has firmware TAG and size i.

#include "core/errors.h"
#include "jobs/productionrecord.h"
#include "support/records.h"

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
    ProductionRecord r = SampleRecord(QString::fromLocal8Bit(argv[3]));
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
