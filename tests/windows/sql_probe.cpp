// Connects through Qt Sql's PostgreSQL driver with a libpq connection string,
// writes one row into a temporary table and reads it back, and says which
// driver and libpq it loaded and whether the connection is under TLS.
//
//   calder-sql-probe CONNINFO
//
// Prints "name: value" lines (driver, libpq, server, tls, row); a module is
// named relative to the program's folder when it lies inside it. Exit code 0
// when the row came back as written, 1 when connecting or a statement failed,
// 2 for a wrong command line or a missing driver.

#include <QCoreApplication>
#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTextStream>
#include <QUuid>
#include <QVariant>

#include <windows.h>

#include <iterator>

namespace {

QTextStream &out()
{
    static QTextStream s(stdout);
    return s;
}

QTextStream &err()
{
    static QTextStream s(stderr);
    return s;
}

// Where a loaded DLL came from, relative to the program's folder when inside it.
QString loadedFrom(const wchar_t *module)
{
    HMODULE handle = GetModuleHandleW(module);
    if (!handle)
        return QStringLiteral("not loaded");
    wchar_t path[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(handle, path, DWORD(std::size(path)));
    if (n == 0 || n >= std::size(path))
        return QStringLiteral("loaded, path unknown");
    const QString file = QDir::fromNativeSeparators(QString::fromWCharArray(path, int(n)));
    const QDir appDir(QCoreApplication::applicationDirPath());
    const QString relative = appDir.relativeFilePath(file);
    return relative.startsWith(QLatin1String("..")) || QDir::isAbsolutePath(relative) ? file : relative;
}

int failed(const QString &what, const QSqlError &error)
{
    err() << "calder-sql-probe: " << what << ": " << error.text().trimmed() << Qt::endl;
    return 1;
}

int probe(const QString &conninfo)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("probe"));
    // The driver passes its connect options to libpq as they are (';' reads as ' ').
    db.setConnectOptions(conninfo);
    const bool opened = db.open();
    out() << "driver: " << loadedFrom(L"qsqlpsql.dll") << Qt::endl;
    out() << "libpq: " << loadedFrom(L"libpq.dll") << Qt::endl;
    if (!opened)
        return failed(QStringLiteral("cannot connect"), db.lastError());

    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT version()")) || !q.next())
        return failed(QStringLiteral("cannot read the server's version"), q.lastError());
    out() << "server: " << q.value(0).toString().section(QLatin1Char(' '), 0, 1) << Qt::endl;
    if (!q.exec(QStringLiteral("SELECT ssl, version FROM pg_stat_ssl WHERE pid = pg_backend_pid()")) || !q.next())
        return failed(QStringLiteral("cannot read the connection's TLS state"), q.lastError());
    out() << "tls: " << (q.value(0).toBool() ? q.value(1).toString() : QStringLiteral("off")) << Qt::endl;

    if (!q.exec(QStringLiteral("CREATE TEMPORARY TABLE probe (id uuid PRIMARY KEY, line text NOT NULL)")))
        return failed(QStringLiteral("cannot create a temporary table"), q.lastError());
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Letters outside any ANSI code page: the client encoding must be UTF-8.
    const QString line = QStringLiteral("{\"station\":\"Łódź 3\",\"result\":\"pass ✓\"}");
    if (!q.prepare(QStringLiteral("INSERT INTO probe (id, line) VALUES (CAST(? AS uuid), ?)")))
        return failed(QStringLiteral("cannot prepare the insert"), q.lastError());
    q.addBindValue(id);
    q.addBindValue(line);
    if (!q.exec())
        return failed(QStringLiteral("cannot insert a row"), q.lastError());
    if (!q.prepare(QStringLiteral("SELECT line FROM probe WHERE id = CAST(? AS uuid)")))
        return failed(QStringLiteral("cannot prepare the select"), q.lastError());
    q.addBindValue(id);
    if (!q.exec() || !q.next())
        return failed(QStringLiteral("cannot read the row back"), q.lastError());
    if (q.value(0).toString() != line) {
        err() << "calder-sql-probe: the row came back as '" << q.value(0).toString() << "', not as written" << Qt::endl;
        return 1;
    }
    out() << "row: written and read back" << Qt::endl;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 2) {
        err() << "usage: calder-sql-probe CONNINFO" << Qt::endl;
        return 2;
    }
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL"))) {
        err() << "calder-sql-probe: Qt Sql has no PostgreSQL driver (it has: "
              << QSqlDatabase::drivers().join(QLatin1String(", "))
              << "): sqldrivers/qsqlpsql.dll and libpq.dll belong beside the program." << Qt::endl;
        return 2;
    }
    int rc = probe(args.at(1));
    QSqlDatabase::removeDatabase(QStringLiteral("probe"));
    return rc;
}
