#pragma once
// The record database's connection string and the bounds of every wait on it.

#include <QList>
#include <QPair>
#include <QString>

struct RecordDatabaseLimits {
    int connectTimeoutS = 4;        // libpq's connect_timeout, when the string gives none
    int statementTimeoutMs = 5000;  // each statement, on the server
};

// A libpq connection string, keyword=value pairs or a postgresql:// URI,
// checked once. It never holds a password: libpq's own ways (its password
// file, a service file, PGPASSWORD, client certificates) keep that.
class RecordConnection {
public:
    // Throws CalderError naming origin (such as "build.ini's [Record]
    // Database") and what is wrong: a part not understood, a password, a
    // value the driver cannot pass (one holding ';').
    static RecordConnection parse(const QString &conninfo, const QString &origin);

    // The string the driver hands to libpq, with connect_timeout added when
    // it names none.
    QString driverOptions(const RecordDatabaseLimits &limits) const;
    // "server db.example:5432, database calder, user station3": where it
    // goes, with libpq's defaults for what it leaves out; never a password.
    QString description() const;

private:
    QList<QPair<QString, QString>> m_pairs;
};
