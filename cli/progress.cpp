#include "progress.h"

#include <QByteArray>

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

void TerminalProgress::start(int64_t totalBytes)
{
    m_total = totalBytes;
    m_clock.start();
    m_active = true;
    m_lastLength = 0;
    update(0, 1);
}

void TerminalProgress::update(int value, int maximum)
{
    if (!m_active) return;
    m_value = value;
    m_maximum = maximum;
    const int64_t done = maximum > 0 ? m_total * std::clamp(value, 0, maximum) / maximum : 0;
    const QByteArray line = ProgressLine(done, m_total, m_clock.elapsed()).toUtf8();
    // Blanks over the rest of a longer previous line.
    const int pad = std::max(0, m_lastLength - int(line.size()));
    std::fprintf(m_out, "\r%s%*s", line.constData(), pad, "");
    std::fflush(m_out);
    m_lastLength = int(line.size());
}

void TerminalProgress::finish()
{
    if (!m_active) return;
    std::fputc('\n', m_out);
    std::fflush(m_out);
    m_active = false;
}

void TerminalProgress::clear()
{
    if (!m_active || m_lastLength == 0) return;
    std::fprintf(m_out, "\r%*s\r", m_lastLength, "");
    std::fflush(m_out);
    m_lastLength = 0;
}

void TerminalProgress::redraw()
{
    update(m_value, m_maximum);
}
