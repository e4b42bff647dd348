#pragma once
// The record sender: copies every line of a record file that the shared
// database does not hold yet, oldest first, on a thread of its own. The file
// stays the source of truth; how far it has been sent is kept in a position
// file beside it ("FILE.position"), moved only once the database has
// committed, and only under the record's lock, so that stations sharing one
// file move it one at a time. Nothing here ever makes a programming run wait.

#include "core/logsink.h"
#include "jobs/recorddatabase.h"
#include "jobs/recordsendpass.h"
#include "jobs/recordstore.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

struct RecordSenderOptions {
    QString recordFile;
    QString database;              // the libpq connection string ([Record] Database)
    QString origin;                // where it was given, for messages ("build.ini's [Record] Database")
    RecordDatabaseLimits limits;
    int workerBoundMs = 15000;     // a pass that has not ended by then is no longer waited for
    int batchLines = 500;
};

// What the front end shows: how many lines wait, and why.
struct RecordSendState {
    qint64 waiting = 0;
    qint64 sent = 0;       // by this sender so far
    qint64 skipped = 0;
    QString why;
    bool known = false;    // a pass has ended (or been given up) at least once
};

class RecordSender : public QObject {
    Q_OBJECT
public:
    // Makes the store, on the sender's thread; by default the PostgreSQL
    // record of options.database.
    using StoreFactory = std::function<std::unique_ptr<RecordStore>()>;

    // Logs each pass that leaves lines waiting as one line: how many, where
    // to (server, database and user, never a password) and why. Without a
    // factory the database driver is loaded here, not on the sender's thread.
    RecordSender(LogSink *log, RecordSenderOptions options, StoreFactory factory = {}, QObject *parent = nullptr);
    // Does not wait for a pass stuck on the server: its thread ends on its own.
    ~RecordSender() override;

    // A pass as soon as the one under way (if any) has ended.
    void sendSoon();
    bool busy() const { return m_running; }
    // Runs the event loop until no pass is under way or wanted, at most ms;
    // true when idle.
    bool waitUntilIdle(int ms);
    const RecordSendState &state() const { return m_state; }
    // Where the lines go, as the log names it.
    QString target() const { return m_target; }

    // Threads of senders given up on a server that stopped answering, still
    // waiting for it (across all senders).
    static int workersLeftWaiting();

Q_SIGNALS:
    // The number of lines waiting, after each pass.
    void waitingChanged(qint64 lines);
    void passEnded();

private:
    struct Worker;
    // The thread of one worker: a pass each time one is wanted, until told to quit.
    static void work(std::shared_ptr<Worker> worker, StoreFactory factory, QString recordFile, int batchLines);
    void startPass();
    void passDone(quint64 worker, const SendPassResult &result);
    void giveUpOnWorker();
    // A pass has ended (or was given up): its report, then the pass wanted meanwhile.
    void passOver(const SendPassResult &result);
    void report(const SendPassResult &result);

    LogSink *m_log;
    RecordSenderOptions m_options;
    StoreFactory m_factory;
    QString m_target;
    std::shared_ptr<Worker> m_worker;
    QTimer m_bound;
    bool m_running = false;
    bool m_again = false;
    RecordSendState m_state;
};

// How long a one-shot programming command waits for its record line to reach
// the database before it ends (the lines left go with the next run).
inline constexpr int kOneShotSendMs = 5000;

// The sender of a station's record file to the database that "build.ini"
// names ([Record] Database); null when either is empty.
std::unique_ptr<RecordSender> MakeRecordSender(LogSink *log, const QString &recordFile, const QString &database,
                                               QObject *parent = nullptr);
