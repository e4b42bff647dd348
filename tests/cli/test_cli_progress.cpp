// The progress line of the programming commands.
#include "cli/progress.h"

#include <QFile>
#include <QTemporaryFile>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

namespace {

// What the progress line wrote to its terminal while draw ran.
QByteArray Drawn(const std::function<void(TerminalProgress &)> &draw)
{
    QTemporaryFile file;
    EXPECT_TRUE(file.open());
    std::FILE *out = std::fopen(QFile::encodeName(file.fileName()).constData(), "wb");
    EXPECT_NE(out, nullptr);
    if (!out) return {};
    TerminalProgress progress(out);
    draw(progress);
    std::fclose(out);
    return file.readAll();
}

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

TEST(CliProgress, FailedLineShowsWhereTheRunStoppedWithNoTimeLeft)
{
    const struct {
        int64_t done, total, elapsedMs;
        const char *line;
    } table[] = {
        {32768, 131072, 12500, "FAILED at 25% 32768/131072 bytes, elapsed 0:12"},
        {0, 1024, 700, "FAILED at 0% 0/1024 bytes, elapsed 0:00"},
        {1024, 1024, 61000, "FAILED at 100% 1024/1024 bytes, elapsed 1:01"},
        {2000, 1000, 5000, "FAILED at 100% 1000/1000 bytes, elapsed 0:05"},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(FailedProgressLine(row.done, row.total, row.elapsedMs), QString::fromLatin1(row.line));
    }
    EXPECT_EQ(FailedProgressLine(), QStringLiteral("FAILED"));
}

TEST(CliProgress, AFailedRunRewritesTheLineOnceAndEndsIt)
{
    const QByteArray text = Drawn([](TerminalProgress &progress) {
        progress.start(1024);
        progress.update(1, 4);
        progress.fail();
        // Once ended, neither a further end nor a redraw writes anything.
        progress.fail();
        progress.finish();
        progress.redraw();
    });
    EXPECT_EQ(text.count('\r'), 3) << text.constData();
    EXPECT_EQ(text.count('\n'), 1) << text.constData();
    const QByteArray shown = text.mid(text.lastIndexOf('\r') + 1);
    EXPECT_TRUE(shown.startsWith("FAILED at 25% 256/1024 bytes, elapsed 0:00")) << text.constData();
    // Padded over the longer estimate it replaces.
    EXPECT_EQ(shown.trimmed(), QByteArray("FAILED at 25% 256/1024 bytes, elapsed 0:00")) << text.constData();
    EXPECT_TRUE(text.endsWith('\n'));
}

TEST(CliProgress, TerminalLineIsRewrittenInPlaceAndEndedOnce)
{
    const QByteArray text = Drawn([](TerminalProgress &progress) {
        EXPECT_FALSE(progress.active());
        progress.update(1, 2); // before start: nothing
        progress.start(1024);
        progress.update(1, 4);
        progress.update(4, 4);
        progress.finish();
        progress.finish();
    });
    // Three rewrites of one line, then one line end.
    EXPECT_EQ(text.count('\r'), 3) << text.constData();
    EXPECT_EQ(text.count('\n'), 1) << text.constData();
    EXPECT_TRUE(text.endsWith('\n'));
    EXPECT_TRUE(text.contains("\r0% 0/1024 bytes")) << text.constData();
    EXPECT_TRUE(text.contains("\r25% 256/1024 bytes")) << text.constData();
    EXPECT_TRUE(text.contains("\r100% 1024/1024 bytes")) << text.constData();
}

} // namespace
