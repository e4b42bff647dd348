// The record database's connection string: libpq's keyword=value pairs or a
// postgresql:// URI, read as libpq reads them, checked once, and described for
// the log without a password.
#include "recordconnection.h"

#include "core/errors.h"

#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

namespace {

QString quoted(const QString &value)
{
    QString v = value;
    v.replace(u'\\', QStringLiteral("\\\\"));
    v.replace(u'\'', QStringLiteral("\\'"));
    return u'\'' + v + u'\'';
}

QString valueOf(const QList<QPair<QString, QString>> &pairs, const QString &key)
{
    // libpq takes the last one given.
    QString value;
    for (const auto &[k, v] : pairs)
        if (k == key) value = v;
    return value;
}

bool has(const QList<QPair<QString, QString>> &pairs, const QString &key)
{
    for (const auto &[k, v] : pairs)
        if (k == key) return true;
    return false;
}

// keyword = value pairs as libpq reads them: a value in single quotes may
// hold spaces, and a backslash takes the next character as it is.
bool parsePairs(const QString &text, QList<QPair<QString, QString>> &pairs, QString &why)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    auto skipSpace = [&] {
        while (i < n && text.at(i).isSpace()) ++i;
    };
    for (;;) {
        skipSpace();
        if (i >= n) return true;
        const qsizetype start = i;
        while (i < n && text.at(i) != u'=' && !text.at(i).isSpace()) ++i;
        const QString key = text.mid(start, i - start);
        skipSpace();
        if (i >= n || text.at(i) != u'=') {
            why = QStringLiteral("\"%1\" is not followed by \"=\"").arg(key);
            return false;
        }
        ++i;
        skipSpace();
        QString value;
        if (i < n && text.at(i) == u'\'') {
            ++i;
            bool closed = false;
            while (i < n) {
                const QChar c = text.at(i++);
                if (c == u'\\' && i < n) {
                    value += text.at(i++);
                } else if (c == u'\'') {
                    closed = true;
                    break;
                } else {
                    value += c;
                }
            }
            if (!closed) {
                why = QStringLiteral("the value of %1 has no closing quote").arg(key);
                return false;
            }
        } else {
            while (i < n && !text.at(i).isSpace()) {
                const QChar c = text.at(i++);
                if (c == u'\\' && i < n) value += text.at(i++);
                else value += c;
            }
        }
        pairs.append({key.toLower(), value});
    }
}

// postgresql://[user[:password]@][host[:port][,…]][/dbname][?key=value&…]
bool parseUri(const QString &text, QList<QPair<QString, QString>> &pairs, QString &why)
{
    QString rest = text.mid(text.indexOf(QStringLiteral("://")) + 3);
    QString query;
    if (const qsizetype q = rest.indexOf(u'?'); q >= 0) {
        query = rest.mid(q + 1);
        rest.truncate(q);
    }
    QString path;
    if (const qsizetype slash = rest.indexOf(u'/'); slash >= 0) {
        path = rest.mid(slash + 1);
        rest.truncate(slash);
    }
    if (const qsizetype at = rest.lastIndexOf(u'@'); at >= 0) {
        const QString userInfo = rest.left(at);
        rest = rest.mid(at + 1);
        const qsizetype colon = userInfo.indexOf(u':');
        if (colon >= 0) pairs.append({QStringLiteral("password"), QUrl::fromPercentEncoding(userInfo.mid(colon + 1).toUtf8())});
        const QString user = colon >= 0 ? userInfo.left(colon) : userInfo;
        if (!user.isEmpty()) pairs.append({QStringLiteral("user"), QUrl::fromPercentEncoding(user.toUtf8())});
    }
    QStringList hosts, ports;
    for (const QString &entry : rest.split(u',', Qt::SkipEmptyParts)) {
        QString host = entry, port;
        if (host.startsWith(u'[')) {
            const qsizetype close = host.indexOf(u']');
            if (close < 0) {
                why = QStringLiteral("the address %1 has no closing \"]\"").arg(entry);
                return false;
            }
            port = host.mid(close + 1).startsWith(u':') ? host.mid(close + 2) : QString();
            host = host.mid(1, close - 1);
        } else if (const qsizetype colon = host.lastIndexOf(u':'); colon >= 0) {
            port = host.mid(colon + 1);
            host.truncate(colon);
        }
        hosts << QUrl::fromPercentEncoding(host.toUtf8());
        ports << port;
    }
    if (!hosts.isEmpty()) pairs.append({QStringLiteral("host"), hosts.join(u',')});
    if (!ports.join(QString()).isEmpty()) pairs.append({QStringLiteral("port"), ports.join(u',')});
    if (!path.isEmpty()) pairs.append({QStringLiteral("dbname"), QUrl::fromPercentEncoding(path.toUtf8())});
    for (const auto &[key, value] : QUrlQuery(query).queryItems(QUrl::FullyDecoded)) pairs.append({key.toLower(), value});
    return true;
}

QString loginName()
{
    QString name = qEnvironmentVariable("USER");
    if (name.isEmpty()) name = qEnvironmentVariable("USERNAME");
    return name.isEmpty() ? QStringLiteral("the login name") : name;
}

} // namespace

RecordConnection RecordConnection::parse(const QString &conninfo, const QString &origin)
{
    RecordConnection c;
    QString why;
    const QString text = conninfo.trimmed();
    if (text.isEmpty())
        throw CalderError(QStringLiteral("%1 is empty: it names the record's database as a libpq connection string, "
                                         "such as \"host=db.example dbname=calder user=station1\".")
                              .arg(origin));
    const bool uri = text.startsWith(QStringLiteral("postgresql://")) || text.startsWith(QStringLiteral("postgres://"));
    if (!(uri ? parseUri(text, c.m_pairs, why) : parsePairs(text, c.m_pairs, why)))
        throw CalderError(QStringLiteral("%1 is not a connection string libpq understands: %2.").arg(origin, why));
    if (has(c.m_pairs, QStringLiteral("password")))
        throw CalderError(QStringLiteral("%1 holds a password, which does not belong there: remove it and keep the "
                                         "password in libpq's password file (~/.pgpass, on Windows "
                                         "%APPDATA%\\postgresql\\pgpass.conf), or use a client certificate.")
                              .arg(origin));
    for (const auto &[key, value] : c.m_pairs)
        if (value.contains(u';'))
            throw CalderError(QStringLiteral("%1: the value of %2 holds a \";\", which Qt SQL's PostgreSQL driver "
                                             "cannot pass on; rename the file or folder it names.")
                                  .arg(origin, key));
    return c;
}

QString RecordConnection::driverOptions(const RecordDatabaseLimits &limits) const
{
    QStringList parts;
    for (const auto &[key, value] : m_pairs) parts << key + u'=' + quoted(value);
    // Every wait bounded: a server that never answers the connection is given up.
    if (!has(m_pairs, QStringLiteral("connect_timeout")))
        parts << QStringLiteral("connect_timeout=%1").arg(std::max(2, limits.connectTimeoutS));
    return parts.join(u' ');
}

QString RecordConnection::description() const
{
    QString host = valueOf(m_pairs, QStringLiteral("host"));
    if (host.isEmpty()) host = valueOf(m_pairs, QStringLiteral("hostaddr"));
    if (host.isEmpty()) host = qEnvironmentVariable("PGHOST");
    QString port = valueOf(m_pairs, QStringLiteral("port"));
    if (port.isEmpty()) port = qEnvironmentVariable("PGPORT");
    if (port.isEmpty()) port = QStringLiteral("5432");
    QString server;
    const QString service = valueOf(m_pairs, QStringLiteral("service"));
    if (host.isEmpty() && !service.isEmpty())
        server = QStringLiteral("service %1").arg(service);
    else if (host.isEmpty() || host.startsWith(u'/') || host.startsWith(u'@'))
        server = QStringLiteral("socket %1/.s.PGSQL.%2").arg(host.isEmpty() ? QStringLiteral("(the default folder)") : host, port);
    else
        server = QStringLiteral("server %1:%2").arg(host, port);
    QString user = valueOf(m_pairs, QStringLiteral("user"));
    if (user.isEmpty()) user = qEnvironmentVariable("PGUSER");
    if (user.isEmpty()) user = loginName();
    QString database = valueOf(m_pairs, QStringLiteral("dbname"));
    if (database.isEmpty()) database = qEnvironmentVariable("PGDATABASE");
    if (database.isEmpty()) database = user;
    return QStringLiteral("%1, database %2, user %3").arg(server, database, user);
}
