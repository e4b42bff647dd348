#include "recorddatabase.h"

#include "core/errors.h"
#include "core/hex.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QVariant>

namespace {

// A connection of its own, outside Qt SQL's list of named connections: that
// list closes and deletes every driver it knows when the program ends, which
// must not happen under a thread still waiting inside libpq.
class DetachedConnection : public QSqlDatabase {
public:
    DetachedConnection() : QSqlDatabase(QStringLiteral("QPSQL")) {}
};

// Taken by the upgrade's transaction, so that two stations that find no
// schema at once create it once.
constexpr qint64 kSchemaLock = 0x43616c6465725231;  // "CalderR1"

const char *const kCreateSchema[] = {
    R"(CREATE TABLE module_run_schema (
    version integer NOT NULL
))",
    R"(CREATE TABLE module_run (
    "time" timestamptz,
    tool text NOT NULL DEFAULT '',
    computer text NOT NULL DEFAULT '',
    port text NOT NULL DEFAULT '',
    chip text NOT NULL DEFAULT '',
    cidr text NOT NULL DEFAULT '',
    uid text NOT NULL DEFAULT '',
    monitor text NOT NULL DEFAULT '',
    oem text NOT NULL DEFAULT '',
    firmware text NOT NULL DEFAULT '',
    size bigint NOT NULL DEFAULT 0,
    sha256 text NOT NULL DEFAULT '',
    mode text NOT NULL DEFAULT '',
    verified boolean NOT NULL DEFAULT false,
    duration_ms bigint NOT NULL DEFAULT 0,
    result text NOT NULL CHECK (result IN ('programmed', 'failed')),
    cause text NOT NULL DEFAULT '',
    event_id uuid PRIMARY KEY,
    station text NOT NULL DEFAULT ''
))",
    R"(CREATE INDEX module_run_station_time ON module_run (station, "time"))",
    R"(CREATE INDEX module_run_uid ON module_run (uid))",
    // A module is a chip (its unique identifier; a run whose chip gave none
    // counts alone); its first run is the first in time for the station and
    // firmware.
    R"(CREATE VIEW module_run_yield AS
SELECT station, firmware, sha256,
       count(*) AS runs,
       count(*) FILTER (WHERE result = 'programmed') AS programmed,
       count(*) FILTER (WHERE result = 'failed') AS failed,
       count(DISTINCT module) AS modules,
       count(*) FILTER (WHERE attempt = 1 AND result = 'programmed') AS first_pass,
       round(100.0 * count(*) FILTER (WHERE attempt = 1 AND result = 'programmed') / count(DISTINCT module), 1)
           AS first_pass_yield
FROM (SELECT station, firmware, sha256, result,
             COALESCE(NULLIF(uid, ''), event_id::text) AS module,
             row_number() OVER (PARTITION BY station, firmware, sha256, COALESCE(NULLIF(uid, ''), event_id::text)
                                ORDER BY "time", event_id) AS attempt
      FROM module_run) AS runs
GROUP BY station, firmware, sha256)",
};

// The server's words on one line (libpq's messages span several).
QString oneLine(const QString &text)
{
    return text.simplified();
}

bool isSqlState(const QSqlError &error, const char *state)
{
    return error.nativeErrorCode() == QLatin1String(state);
}

} // namespace

RecordDatabase::RecordDatabase(RecordConnection connection, RecordDatabaseLimits limits)
    : m_connection(std::move(connection)), m_limits(limits)
{
}

RecordDatabase::~RecordDatabase()
{
    if (m_db) m_db->close();
}

QString RecordDatabase::failure(const QString &doing, const QSqlError &error)
{
    QString words = oneLine(error.databaseText());
    if (words.isEmpty()) words = oneLine(error.driverText());
    return QStringLiteral("%1 failed: %2").arg(doing, words);
}

bool RecordDatabase::loadDriver()
{
    return DetachedConnection().isValid();
}

bool RecordDatabase::open(QString &why)
{
    if (m_db && m_db->isOpen()) return true;
    if (!m_db) m_db.reset(new DetachedConnection);
    if (!m_db->isValid()) {
        why = QStringLiteral("Qt SQL's PostgreSQL driver (QPSQL) is not installed (drivers found: %1); on Debian it "
                             "is the package libqt6sql6-psql")
                  .arg(QSqlDatabase::drivers().join(QStringLiteral(", ")));
        m_db.reset();
        return false;
    }
    m_db->setConnectOptions(m_connection.driverOptions(m_limits));
    if (!m_db->open()) {
        QString words = oneLine(m_db->lastError().databaseText());
        if (words.isEmpty()) words = oneLine(m_db->lastError().driverText());
        why = QStringLiteral("cannot connect: %1").arg(words);
        m_db->close();
        return false;
    }
    QSqlQuery set(*m_db);
    if (!set.exec(QStringLiteral("SET statement_timeout = %1").arg(std::max(1, m_limits.statementTimeoutMs)))) {
        why = failure(QStringLiteral("setting the statement timeout"), set.lastError());
        m_db->close();
        return false;
    }
    return true;
}

void RecordDatabase::close()
{
    if (m_db) m_db->close();
}

QSqlDatabase &RecordDatabase::database()
{
    return *m_db;
}

int RecordDatabase::schemaVersion(QString &why)
{
    QSqlQuery q(*m_db);
    if (!q.exec(QStringLiteral("SELECT to_regclass('module_run_schema') IS NOT NULL"))) {
        why = failure(QStringLiteral("looking for the record's tables"), q.lastError());
        return -1;
    }
    if (!q.next() || !q.value(0).toBool()) return 0;
    if (!q.exec(QStringLiteral("SELECT max(version) FROM module_run_schema"))) {
        why = failure(QStringLiteral("reading the record's schema version"), q.lastError());
        return -1;
    }
    return q.next() ? q.value(0).toInt() : 0;
}

bool RecordDatabase::setUpSchema(QString &why)
{
    QSqlDatabase &db = *m_db;
    if (!db.transaction()) {
        why = failure(QStringLiteral("starting the schema's transaction"), db.lastError());
        return false;
    }
    auto fail = [&](const QString &doing, const QSqlError &error) {
        if (isSqlState(error, "42501"))
            why = QStringLiteral("%1: the role may not create the record's tables; run \"calder-cli record-setup\" once "
                                 "with a role that may (%2)")
                      .arg(doing, oneLine(error.databaseText()));
        else
            why = failure(doing, error);
        db.rollback();
        return false;
    };
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(kSchemaLock)))
        return fail(QStringLiteral("locking the schema"), q.lastError());
    QString versionWhy;
    const int version = schemaVersion(versionWhy);
    if (version < 0) {
        why = versionWhy;
        db.rollback();
        return false;
    }
    if (version > kRecordSchemaVersion) {
        why = QStringLiteral("the database's record schema is version %1, newer than this program's %2: update the "
                             "program")
                  .arg(version)
                  .arg(kRecordSchemaVersion);
        db.rollback();
        return false;
    }
    if (version == 0) {
        for (const char *statement : kCreateSchema)
            if (!q.exec(QString::fromUtf8(statement))) return fail(QStringLiteral("creating the record's tables"), q.lastError());
        if (!q.exec(QStringLiteral("INSERT INTO module_run_schema (version) VALUES (%1)").arg(kRecordSchemaVersion)))
            return fail(QStringLiteral("storing the schema version"), q.lastError());
    }
    // Later versions add their steps here, each from the version before.
    if (!db.commit()) return fail(QStringLiteral("committing the schema"), db.lastError());
    return true;
}

PostgresRecordStore::PostgresRecordStore(RecordConnection connection, RecordDatabaseLimits limits)
    : m_db(std::move(connection), limits)
{
}

bool PostgresRecordStore::ready(QString &why)
{
    if (!m_db.open(why)) {
        m_checked = false;
        return false;
    }
    if (m_checked) return true;
    const int version = m_db.schemaVersion(why);
    if (version < 0) return false;
    if (version == 0) {
        // A station whose role may create the schema does so; one that may
        // not is told who can.
        QString setup;
        if (!m_db.setUpSchema(setup)) {
            why = QStringLiteral("the database has no record tables yet, and %1").arg(setup);
            return false;
        }
    } else if (version != kRecordSchemaVersion) {
        why = version > kRecordSchemaVersion
                  ? QStringLiteral("the database's record schema is version %1, newer than this program's %2: update "
                                   "the program")
                        .arg(version)
                        .arg(kRecordSchemaVersion)
                  : QStringLiteral("the database's record schema is version %1, older than this program's %2: run "
                                   "\"calder-cli record-setup\" with a role that may upgrade it")
                        .arg(version)
                        .arg(kRecordSchemaVersion);
        return false;
    }
    m_checked = true;
    return true;
}

bool PostgresRecordStore::store(const std::vector<ProductionRecord> &records, QString &why)
{
    if (records.empty()) return true;
    if (!ready(why)) {
        m_db.close();
        return false;
    }
    QJsonArray rows;
    for (const ProductionRecord &r : records) {
        QJsonObject o;
        o.insert(QStringLiteral("time"), r.when.isValid() ? QJsonValue(r.when.toUTC().toString(Qt::ISODateWithMs))
                                                          : QJsonValue(QJsonValue::Null));
        o.insert(QStringLiteral("tool"), r.tool);
        o.insert(QStringLiteral("computer"), r.computer);
        o.insert(QStringLiteral("port"), r.port);
        o.insert(QStringLiteral("chip"), r.chip);
        o.insert(QStringLiteral("cidr"), QStringLiteral("0x") + PaddedHex(r.cidr));
        o.insert(QStringLiteral("uid"), r.uid);
        o.insert(QStringLiteral("monitor"), r.monitor);
        o.insert(QStringLiteral("oem"), r.oem);
        o.insert(QStringLiteral("firmware"), r.firmware);
        o.insert(QStringLiteral("size"), r.size);
        o.insert(QStringLiteral("sha256"), r.sha256);
        o.insert(QStringLiteral("mode"), r.mode);
        o.insert(QStringLiteral("verified"), r.verified);
        o.insert(QStringLiteral("duration_ms"), r.durationMs);
        o.insert(QStringLiteral("result"), r.ok ? QStringLiteral("programmed") : QStringLiteral("failed"));
        o.insert(QStringLiteral("cause"), r.cause);
        o.insert(QStringLiteral("event_id"), r.eventId);
        o.insert(QStringLiteral("station"), r.station);
        rows.append(o);
    }
    QSqlDatabase &db = m_db.database();
    const bool stored = [&] {
        auto fail = [&](const QString &doing, const QSqlError &error) {
            why = RecordDatabase::failure(doing, error);
            return false;
        };
        if (!db.transaction()) return fail(QStringLiteral("starting the transaction"), db.lastError());
        // Every line in one statement: the rows come as one JSON array whose
        // keys are the columns' names, quoted by the driver. ON CONFLICT
        // names no column: inferring the key would need SELECT rights on it,
        // and a station's role has only INSERT (event_id is the one key).
        QSqlField rowsField(QStringLiteral("rows"), QMetaType(QMetaType::QString));
        rowsField.setValue(QString::fromUtf8(QJsonDocument(rows).toJson(QJsonDocument::Compact)));
        QSqlQuery insert(db);
        if (!insert.exec(QStringLiteral("INSERT INTO module_run SELECT * FROM jsonb_populate_recordset(NULL::module_run, "
                                        "CAST(%1 AS jsonb)) ON CONFLICT DO NOTHING")
                             .arg(db.driver()->formatValue(rowsField))))
            return fail(QStringLiteral("the insert"), insert.lastError());
        insert.finish();
        if (!db.commit()) return fail(QStringLiteral("the commit"), db.lastError());
        return true;
    }();
    if (!stored) {
        // Whatever state the connection is in, the next store starts afresh.
        m_db.close();
        m_checked = false;
    }
    return stored;
}

int SetUpRecordSchema(const RecordConnection &connection, const RecordDatabaseLimits &limits)
{
    RecordDatabase db(connection, limits);
    QString why;
    if (!db.open(why))
        throw CalderError(QStringLiteral("The record's database (%1) could not be reached: %2.")
                              .arg(connection.description(), why));
    const int before = db.schemaVersion(why);
    if (before < 0 || !db.setUpSchema(why))
        throw CalderError(QStringLiteral("The record's schema in %1 could not be set up: %2.").arg(connection.description(), why));
    return before;
}
