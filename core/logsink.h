#pragma once
// One sink for every log line: the window appends to its log pane, the CLI prints.

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QStringList>

// "DD/MM/YYYY hh:nn " with the locale's date and time separators.
QString LogTimeStamp(const QDateTime &when, const QLocale &locale);
// The locale's separators, read from its short date and time formats.
QChar LocaleDateSeparator(const QLocale &locale);
QChar LocaleTimeSeparator(const QLocale &locale);

// Writes the log text to a file (UTF-8), replacing it atomically: a failed
// write leaves an older file as it was. Throws CalderError naming the file and the cause.
void SaveLogText(const QString &fileName, const QString &text);

// The window's log pane keeps at most this many lines (many full runs); a
// device flooding the serial line must not grow it without bound. When it is
// full, the oldest kLogTrimLines go at once and the first line says so.
inline constexpr int kLogMaxLines = 20000;
inline constexpr int kLogTrimLines = 1000;
QString LogTrimmedNotice();

class LogSink {
public:
    virtual ~LogSink() = default;
    // One time-stamped line.
    virtual void printLog(const QString &text) = 0;
    // Text appended as a new last line without a time stamp (serial data, separators).
    virtual void appendRaw(const QString &text) = 0;
};

// Prints every line to standard output (the CLI's sink).
class StdoutLogSink : public LogSink {
public:
    void printLog(const QString &text) override;
    void appendRaw(const QString &text) override;
};

// Drops every line (the CLI's --quiet: errors still reach standard error).
class NullLogSink : public LogSink {
public:
    void printLog(const QString &) override {}
    void appendRaw(const QString &) override {}
};

// Keeps the lines in memory; for tests and for callers that collect output.
class MemoryLogSink : public LogSink {
public:
    void printLog(const QString &text) override;
    void appendRaw(const QString &text) override;
    // Lines as they would appear, stamps included.
    QStringList lines;
    // The texts only: printLog text without its stamp, raw text as given.
    QStringList texts;
};

// The lines of one module in a run over several: its port goes in front of each.
class PortLogSink : public LogSink {
public:
    PortLogSink(LogSink *inner, const QString &port) : m_inner(inner), m_prefix(port + QStringLiteral(": ")) {}
    void printLog(const QString &text) override { m_inner->printLog(m_prefix + text); }
    // Each line of the text with the port in front; blank lines (the
    // monitor's bare line ends, a run's blank closing line) are left out: among
    // several modules' lines they would stand as the port alone.
    void appendRaw(const QString &text) override;

private:
    LogSink *m_inner;
    QString m_prefix;
};
