#include "testutil.h"

#include "monitor/monitorchannel.h"

#include <QEventLoop>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

QByteArray ReadFileBytes(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

void WriteFileBytes(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(data), data.size());
}

QStringList StampedTexts(const QString &log)
{
    // The stamp's separators are the locale's.
    static const QRegularExpression stamp(QStringLiteral("^\\d\\d\\D\\d\\d\\D\\d{4} \\d\\d\\D\\d\\d "));
    QStringList texts;
    for (const QString &line : log.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = stamp.match(line);
        if (m.hasMatch()) texts << line.mid(m.capturedLength());
    }
    return texts;
}

QString BuildDir()
{
    const QByteArray env = qgetenv("CALDER_BUILD_DIR");
    return env.isEmpty() ? QStringLiteral(CALDER_TEST_BUILD_DIR) : QString::fromLocal8Bit(env);
}

QString SourceDir()
{
    const QByteArray env = qgetenv("CALDER_SOURCE_DIR");
    return env.isEmpty() ? QStringLiteral(CALDER_TEST_SOURCE_DIR) : QString::fromLocal8Bit(env);
}

ProcessResult RunProcess(const QString &program, const QStringList &args, const QProcessEnvironment &env,
                         int timeoutMs)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    p.closeWriteChannel();
    ProcessResult r;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        r.err = QStringLiteral("timed out");
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    // A console program on Windows ends its lines with CR LF.
    r.out = QString::fromUtf8(p.readAllStandardOutput()).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    r.err = QString::fromUtf8(p.readAllStandardError()).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return r;
}

bool WaitForRun(MonitorChannel &channel, bool &ok, int timeoutMs)
{
    QEventLoop loop;
    bool finished = false;
    QObject::connect(&channel, &MonitorChannel::runFinished, &loop, [&](bool result) {
        finished = true;
        ok = result;
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return finished;
}

QByteArray RandomImage(qsizetype size, quint32 seed)
{
    QRandomGenerator gen(seed);
    QByteArray image(size, '\0');
    for (auto &c : image) c = char(gen.bounded(256));
    return image;
}

long PeakResidentKiB()
{
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return long(counters.PeakWorkingSetSize / 1024);
#else
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
#endif
}
