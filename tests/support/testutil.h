#pragma once
// Small helpers shared by the tests.

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class MonitorChannel;

// Reads a whole file (empty when missing).
QByteArray ReadFileBytes(const QString &path);
// Writes a whole file, creating folders; fails the test on error.
void WriteFileBytes(const QString &path, const QByteArray &data);
// size pseudo-random bytes, the same for the same seed: a firmware image with
// no pattern the programming could get right by chance.
QByteArray RandomImage(qsizetype size, quint32 seed);
// The peak resident memory of this process, in KiB.
long PeakResidentKiB();

// The texts of a log's time-stamped lines, in order; the raw lines between
// them (separators, what the device sent) are left out.
QStringList StampedTexts(const QString &log);

// The build and source folders (from the environment CTest sets, else the compiled-in paths).
QString BuildDir();
QString SourceDir();

// What a program run printed and how it ended (exitCode -1: crashed or timed out).
struct ProcessResult {
    int exitCode = -1;
    QString out, err;
};
// Runs a program with nothing on its standard input and waits for it.
ProcessResult RunProcess(const QString &program, const QStringList &args,
                         const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(),
                         int timeoutMs = 90000);

// Runs the event loop until the channel's run ends: true then, with ok set to
// its outcome; false when timeoutMs passed first.
bool WaitForRun(MonitorChannel &channel, bool &ok, int timeoutMs = 30000);
