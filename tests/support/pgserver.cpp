#include "pgserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <csignal>
#include <pwd.h>
#include <unistd.h>

namespace {

// Where Debian keeps the server's programs (not on PATH): the newest version.
QString serverPrograms()
{
    const QString given = qEnvironmentVariable("CALDER_TEST_PG_BIN");
    if (!given.isEmpty()) return given;
    QStringList versions = QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    std::sort(versions.begin(), versions.end(), [](const QString &a, const QString &b) { return a.toInt() > b.toInt(); });
    for (const QString &v : versions) {
        const QString bin = QStringLiteral("/usr/lib/postgresql/%1/bin").arg(v);
        if (QFileInfo(bin + QStringLiteral("/initdb")).isExecutable()) return bin;
    }
    const QString initdb = QStandardPaths::findExecutable(QStringLiteral("initdb"));
    return initdb.isEmpty() ? QString() : QFileInfo(initdb).absolutePath();
}

// The folder's path stays short: a Unix socket's path has room for about 100 bytes.
QString folderPattern()
{
    // scripts/test.sh names a folder whose servers it stops on every way out.
    QString temp = qEnvironmentVariable("CALDER_TEST_POSTGRES_FOLDER");
    if (temp.isEmpty() || !QFileInfo(temp).isDir()) temp = QDir::tempPath();
    return (temp.size() < 60 ? temp : QStringLiteral("/tmp")) + QStringLiteral("/calder-pg-XXXXXX");
}

bool run(const QString &program, const QStringList &args, QString &why, QString *out = nullptr, int timeoutMs = 60000)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.setStandardInputFile(QProcess::nullDevice());
    // The server's programs run as they are, not under what this test preloads
    // (umockdev's emulated devices, a sanitizer's runtime).
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &name : env.keys())
        if (name == QLatin1String("LD_PRELOAD") || name.startsWith(QLatin1String("UMOCKDEV"))) env.remove(name);
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForStarted(10000)) {
        why = QStringLiteral("%1 did not start: %2").arg(program, p.errorString());
        return false;
    }
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        why = QStringLiteral("%1 took over %2 s").arg(program).arg(timeoutMs / 1000);
        return false;
    }
    const QString output = QString::fromUtf8(p.readAllStandardOutput());
    if (out) *out = output;
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        why = QStringLiteral("%1 %2 ended with %3: %4%5")
                  .arg(program, args.join(u' '), QString::number(p.exitCode()), output.right(2000),
                       QString::fromUtf8(p.readAllStandardError()).right(2000));
        return false;
    }
    return true;
}

} // namespace

TestPostgres::TestPostgres() : m_dir(folderPattern()) {}

TestPostgres::~TestPostgres()
{
    if (m_running) {
        QString why;
        pgCtl({QStringLiteral("-m"), QStringLiteral("immediate"), QStringLiteral("stop")}, why);
    }
    if (m_guard > 0) ::kill(pid_t(m_guard), SIGTERM);
}

bool TestPostgres::start(QString &why, bool &missing)
{
    missing = false;
    if (!m_dir.isValid()) {
        why = QStringLiteral("no temporary folder: %1").arg(m_dir.errorString());
        return false;
    }
    m_bin = serverPrograms();
    if (m_bin.isEmpty()) {
        missing = true;
        why = QStringLiteral("initdb was not found (in /usr/lib/postgresql/*/bin or on PATH)");
        return false;
    }
    if (::geteuid() == 0) {
        // The server refuses to run as root: it runs as postgres, which owns its folder.
        const passwd *user = ::getpwnam("postgres");
        const QString runuser = QStandardPaths::findExecutable(QStringLiteral("runuser"));
        if (!user || runuser.isEmpty()) {
            missing = true;
            why = QStringLiteral("running as root, and there is no user postgres (or no runuser) to run the server");
            return false;
        }
        if (::chown(QFile::encodeName(m_dir.path()).constData(), user->pw_uid, user->pw_gid) != 0) {
            why = QStringLiteral("cannot give %1 to postgres").arg(m_dir.path());
            return false;
        }
        m_asServerUser = {runuser, QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--")};
    }
    QStringList initdb = m_asServerUser;
    initdb << m_bin + QStringLiteral("/initdb") << QStringLiteral("-D") << m_dir.filePath(QStringLiteral("data"))
           << QStringLiteral("-A") << QStringLiteral("trust") << QStringLiteral("-U") << QStringLiteral("postgres")
           << QStringLiteral("-N") << QStringLiteral("--no-instructions") << QStringLiteral("-E") << QStringLiteral("UTF8")
           << QStringLiteral("--locale=C");
    const QString program = initdb.takeFirst();
    if (!run(program, initdb, why)) return false;
    if (!restart(why)) return false;

    // Should this process die before its destructor, the guard stops the server.
    QStringList stop = m_asServerUser;
    stop << m_bin + QStringLiteral("/pg_ctl") << QStringLiteral("-D") << m_dir.filePath(QStringLiteral("data"))
         << QStringLiteral("-m") << QStringLiteral("immediate") << QStringLiteral("stop");
    const QString script = QStringLiteral("while kill -0 %1 2>/dev/null; do sleep 1; done; %2 >/dev/null 2>&1; rm -rf '%3'")
                               .arg(QCoreApplication::applicationPid())
                               .arg(stop.join(u' '), m_dir.path());
    QProcess guard;
    guard.setProgram(QStringLiteral("/bin/sh"));
    guard.setArguments({QStringLiteral("-c"), QStringLiteral("unset LD_PRELOAD; ") + script});
    guard.startDetached(&m_guard);
    return true;
}

bool TestPostgres::pgCtl(const QStringList &args, QString &why) const
{
    QStringList command = m_asServerUser;
    command << m_bin + QStringLiteral("/pg_ctl") << QStringLiteral("-D") << m_dir.filePath(QStringLiteral("data"))
            << QStringLiteral("-w") << QStringLiteral("-t") << QStringLiteral("30") << args;
    const QString program = command.takeFirst();
    return run(program, command, why);
}

bool TestPostgres::stop(QString &why)
{
    if (!pgCtl({QStringLiteral("-m"), QStringLiteral("fast"), QStringLiteral("stop")}, why)) return false;
    m_running = false;
    return true;
}

bool TestPostgres::restart(QString &why)
{
    const QString options = QStringLiteral("-k %1 -c listen_addresses='' -c fsync=off -c synchronous_commit=off "
                                           "-c full_page_writes=off -c max_connections=60")
                                .arg(m_dir.path());
    if (!pgCtl({QStringLiteral("-l"), m_dir.filePath(QStringLiteral("server.log")), QStringLiteral("-o"), options,
                QStringLiteral("start")},
               why))
        return false;
    m_running = true;
    return true;
}

QString TestPostgres::conninfo(const QString &database, const QString &user) const
{
    return QStringLiteral("host=%1 port=5432 dbname=%2 user=%3").arg(m_dir.path(), database, user);
}

bool TestPostgres::trySql(const QString &statement, QStringList &rows, QString &why, const QString &database) const
{
    QString psql = m_bin + QStringLiteral("/psql");
    if (!QFileInfo(psql).isExecutable()) psql = QStandardPaths::findExecutable(QStringLiteral("psql"));
    QString out;
    if (!run(psql,
             {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-A"), QStringLiteral("-t"),
              QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-d"), conninfo(database),
              QStringLiteral("-c"), statement},
             why, &out))
        return false;
    rows = out.split(u'\n', Qt::SkipEmptyParts);
    return true;
}

QStringList TestPostgres::sql(const QString &statement, const QString &database) const
{
    QStringList rows;
    QString why;
    if (!trySql(statement, rows, why, database)) ADD_FAILURE() << why.toStdString();
    return rows;
}
