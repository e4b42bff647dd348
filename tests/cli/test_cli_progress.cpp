// The progress line of the programming commands.
#include "cli/progress.h"

#include <QFile>
#include <QTemporaryFile>
#include <gtest/gtest.h>

#include <cstdio>

namespace {

TEST(CliProgress, LineShowsPercentBytesElapsedAndRemaining)
{
    const struct {
        int64_t done, total, elapsedMs;
        const char *line;
    } table[] = {
        {0, 131072, 0, "0% 0/131072 bytes, elapsed 0:00, remaining -:--"},
        {0, 131072, 4000, "0% 0/131072 bytes, elapsed 0:04, remaining -:--"},
        {65536, 131072, 30000, "50% 65536/131072 bytes, elapsed 0:30, remaining 0:30"},
        {32768, 131072, 12500, "25% 32768/131072 bytes, elapsed 0:12, remaining 0:37"},
        {131072, 131072, 51234, "100% 131072/131072 bytes, elapsed 0:51, remaining 0:00"},
        {256, 1024, 3700000, "25% 256/1024 bytes, elapsed 1:01:40, remaining 3:05:00"},
        {999, 1000, 999, "99% 999/1000 bytes, elapsed 0:00, remaining 0:00"},
        // Out-of-range inputs are clamped, never shown as more than all.
        {2000, 1000, 5000, "100% 1000/1000 bytes, elapsed 0:05, remaining 0:00"},
        {-5, 1000, 5000, "0% 0/1000 bytes, elapsed 0:05, remaining -:--"},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(ProgressLine(row.done, row.total, row.elapsedMs), QString::fromLatin1(row.line));
    }
}

TEST(CliProgress, TerminalLineIsRewrittenInPlaceAndEndedOnce)
{
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    std::FILE *out = std::fopen(QFile::encodeName(file.fileName()).constData(), "wb");
    ASSERT_NE(out, nullptr);
    TerminalProgress progress(out);
    EXPECT_FALSE(progress.active());
    progress.update(1, 2); // before start: nothing
    progress.start(1024);
    progress.update(1, 4);
    progress.update(4, 4);
    progress.finish();
    progress.finish();
    std::fclose(out);
    const QByteArray text = file.readAll();
    // Three rewrites of one line, then one line end.
    EXPECT_EQ(text.count('\r'), 3) << text.constData();
    EXPECT_EQ(text.count('\n'), 1) << text.constData();
    EXPECT_TRUE(text.endsWith('\n'));
    EXPECT_TRUE(text.contains("\r0% 0/1024 bytes")) << text.constData();
    EXPECT_TRUE(text.contains("\r25% 256/1024 bytes")) << text.constData();
    EXPECT_TRUE(text.contains("\r100% 1024/1024 bytes")) << text.constData();
}

} // namespace
