#pragma once
// The progress line of the programming commands on a terminal.

#include "core/progresstext.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <cstdint>
#include <cstdio>


// Rewrites one line on a terminal ("\r" and the line, padded over the last one).
class TerminalProgress {
public:
    explicit TerminalProgress(std::FILE *out) : m_out(out) {}
    // Starts the clock of a run of totalBytes.
    void start(int64_t totalBytes);
    // value of maximum steps of the run are done.
    void update(int value, int maximum);
    // Ends the line so that what follows starts on a new one.
    void finish();
    // The same for a run that failed: the line says where it stopped instead
    // of the time it still had to go.
    void fail();
    // Takes the line away (before a log line is printed) and puts it back.
    void clear();
    void redraw();
    bool active() const { return m_active; }

private:
    void draw(const QByteArray &line);

    std::FILE *m_out;
    QElapsedTimer m_clock;
    int64_t m_total = 0;
    int m_lastLength = 0;
    int m_value = 0;
    int m_maximum = 1;
    bool m_active = false;
};
