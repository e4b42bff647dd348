#pragma once
// The shared production record in PostgreSQL, through Qt SQL's QPSQL driver:
// the connection string ("build.ini", [Record] Database, or a command line),
// the table module_run with its schema version and its yield view, and
// storing record lines in it.

#include "jobs/recordconnection.h"
#include "jobs/recordstore.h"

#include <QSqlDatabase>
#include <QString>

#include <memory>

// The version of the tables this program writes and reads.
inline constexpr int kRecordSchemaVersion = 1;

// One connection to the record's database, used on the thread that made it.
// It is kept apart from Qt SQL's list of named connections, so that a
// connection left waiting on a server that stopped answering can be left to
// its thread, even past the end of the program.
class RecordDatabase {
public:
    RecordDatabase(RecordConnection connection, RecordDatabaseLimits limits);
    ~RecordDatabase();

    // Connects (once; again after close()) and sets the statement timeout.
    // False with why ("cannot connect: …", naming the driver when Qt has no
    // QPSQL).
    bool open(QString &why);
    void close();
    QSqlDatabase &database();
    const RecordConnection &connection() const { return m_connection; }

    // The schema's version in the database: 0 when it has none; -1 with why
    // when it cannot be asked.
    int schemaVersion(QString &why);
    // Creates the schema, or upgrades it to kRecordSchemaVersion, in one
    // transaction; false with why (a role not allowed to is named as such).
    bool setUpSchema(QString &why);

    // A failed statement as a phrase: what was done and the server's words.
    static QString failure(const QString &doing, const QSqlError &error);

    // Loads the driver and libpq on the calling thread, where they stay for
    // the program's life. Best done at start-up: loading a library on one
    // thread while others start and end has hung the Windows loader under
    // Wine. False when Qt has no QPSQL.
    static bool loadDriver();

private:
    RecordConnection m_connection;
    RecordDatabaseLimits m_limits;
    std::unique_ptr<QSqlDatabase> m_db;
};

// The record lines in module_run. The schema is created when it is missing
// and the role may create it; otherwise every store names what to do.
class PostgresRecordStore : public RecordStore {
public:
    PostgresRecordStore(RecordConnection connection, RecordDatabaseLimits limits);
    bool store(const std::vector<ProductionRecord> &records, QString &why) override;

private:
    bool ready(QString &why);

    RecordDatabase m_db;
    bool m_checked = false;
};

// calder-cli record-setup: connects and creates or upgrades the schema.
// Returns the version found before (0: none). Throws CalderError with why.
int SetUpRecordSchema(const RecordConnection &connection, const RecordDatabaseLimits &limits);
