#include "progresstext.h"

#include <algorithm>

QString ProgressDuration(int64_t ms)
{
    const int64_t s = std::max<int64_t>(ms, 0) / 1000;
    if (s >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(s / 3600)
            .arg((s / 60) % 60, 2, 10, QLatin1Char('0'))
            .arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

QString ProgressLine(int64_t doneBytes, int64_t totalBytes, int64_t elapsedMs)
{
    const int64_t total = std::max<int64_t>(totalBytes, 0);
    const int64_t done = std::clamp<int64_t>(doneBytes, 0, total);
    const int64_t percent = total > 0 ? done * 100 / total : 100;
    // The pace so far predicts the rest; nothing done yet predicts nothing.
    const QString remaining = done > 0 ? ProgressDuration(elapsedMs * (total - done) / done) : QStringLiteral("-:--");
    return QStringLiteral("%1% %2/%3 bytes, elapsed %4, remaining %5")
        .arg(percent)
        .arg(done)
        .arg(total)
        .arg(ProgressDuration(elapsedMs), remaining);
}

QString FailedProgressLine(int64_t doneBytes, int64_t totalBytes, int64_t elapsedMs)
{
    const int64_t total = std::max<int64_t>(totalBytes, 0);
    const int64_t done = std::clamp<int64_t>(doneBytes, 0, total);
    return QStringLiteral("%1 at %2% %3/%4 bytes, elapsed %5")
        .arg(FailedProgressLine())
        .arg(total > 0 ? done * 100 / total : 0)
        .arg(done)
        .arg(total)
        .arg(ProgressDuration(elapsedMs));
}

QString FailedProgressLine()
{
    return QStringLiteral("FAILED");
}
