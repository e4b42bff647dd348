#pragma once
// A throw-away PostgreSQL server for one test: initdb and pg_ctl from
// Debian's postgresql-15 (as the postgres user when the test runs as root),
// its data and its Unix socket in a fresh temporary folder, fsync off, no
// TCP. A guard process stops it should the test die before its destructor.
//
// The folder goes under CALDER_TEST_POSTGRES_FOLDER when it is set
// (scripts/test.sh stops whatever is left running there on its way out).
// REQUIRE_POSTGRES(server) starts one. Where the server programs are
// missing, the test is skipped with the reason, unless
// CALDER_TEST_REQUIRE_POSTGRES=1 (scripts/test.sh sets it): then it fails.

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

class TestPostgres {
public:
    TestPostgres();
    ~TestPostgres();
    TestPostgres(const TestPostgres &) = delete;
    TestPostgres &operator=(const TestPostgres &) = delete;

    // initdb and start; false with why. missing: the server programs (or the
    // postgres user, for root) are not there.
    bool start(QString &why, bool &missing);
    // pg_ctl stop (fast: sessions are ended) and start again on the same data.
    bool stop(QString &why);
    bool restart(QString &why);
    bool running() const { return m_running; }

    // A libpq connection string for database (default "postgres") as user
    // (default "postgres", the superuser).
    QString conninfo(const QString &database = QStringLiteral("postgres"),
                     const QString &user = QStringLiteral("postgres")) const;
    QString socketFolder() const { return m_dir.path(); }

    // Runs SQL through psql as the superuser; the rows as "a|b" lines. Fails
    // the test (and returns empty) when psql fails.
    QStringList sql(const QString &statement, const QString &database = QStringLiteral("postgres")) const;
    // The same, false with psql's words instead of failing the test.
    bool trySql(const QString &statement, QStringList &rows, QString &why,
                const QString &database = QStringLiteral("postgres")) const;

private:
    bool pgCtl(const QStringList &args, QString &why) const;

    QTemporaryDir m_dir;
    QString m_bin;
    QStringList m_asServerUser;  // the launcher for the server's programs
    bool m_running = false;
    qint64 m_guard = 0;
};

// Starts server for this test, or skips or fails it as the header says.
#define REQUIRE_POSTGRES(server)                                                                  \
    do {                                                                                          \
        QString why_;                                                                             \
        bool missing_ = false;                                                                    \
        if (!(server).start(why_, missing_)) {                                                    \
            if (missing_ && qEnvironmentVariable("CALDER_TEST_REQUIRE_POSTGRES") != QLatin1String("1")) \
                GTEST_SKIP() << "no PostgreSQL server here: " << why_.toStdString()                \
                             << " (install postgresql-15; scripts/test.sh does)";                   \
            FAIL() << "the test's PostgreSQL server did not start: " << why_.toStdString();       \
        }                                                                                         \
    } while (false)
