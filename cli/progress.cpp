#include "progress.h"

#include <QByteArray>

#include <algorithm>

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
    draw(ProgressLine(done, m_total, m_clock.elapsed()).toUtf8());
}

void TerminalProgress::draw(const QByteArray &line)
{
    // Blanks over the rest of a longer previous line.
    const int pad = std::max(0, m_lastLength - int(line.size()));
    std::fprintf(m_out, "\r%s%*s", line.constData(), pad, "");
    std::fflush(m_out);
    m_lastLength = int(line.size());
}

void TerminalProgress::fail()
{
    if (!m_active) return;
    const int64_t done = m_maximum > 0 ? m_total * std::clamp(m_value, 0, m_maximum) / m_maximum : 0;
    draw(FailedProgressLine(done, m_total, m_clock.elapsed()).toUtf8());
    finish();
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
