// The record sender: passes over the record file on a thread of its own,
// bounded, so that a server that stops answering never holds up a station.
#include "recordsender.h"

#include "core/errors.h"

#include <QEventLoop>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Threads given up on a server that stopped answering, across all senders:
// past this many no new one is started until one of them has ended.
constexpr int kMaxLeftWaiting = 2;
// How long a sender being destroyed lets its thread finish a pass.
constexpr int kEndWaitMs = 500;

// Raised by the sender that leaves a thread behind and lowered by that thread when it leaves
// work(). Each worker has its own mutex, so the count shared by all of them has to be atomic.
std::atomic<int> s_leftWaiting{0};

QString plural(qint64 n, const char *one, const char *many)
{
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}

// Used when the connection string cannot be parsed: a pass with lines to store then fails with the
// parser's message through the usual report, and the position stays where it is.
class RefusingStore : public RecordStore {
public:
    explicit RefusingStore(QString why) : m_why(std::move(why)) {}
    bool store(const std::vector<ProductionRecord> &, QString &why) override
    {
        why = m_why;
        return false;
    }

private:
    QString m_why;
};

} // namespace

// Owned jointly by the sender and its thread, so it outlives whichever goes first. The mutex
// guards the flags and owner; number is set before the thread starts and never changes. wake
// serves both ways: to ask for a pass or an end, and to tell the destructor that the thread has
// ended.
struct RecordSender::Worker {
    std::mutex mutex;
    std::condition_variable wake;
    bool wanted = false;
    bool quit = false;
    bool ended = false;
    // Set under the mutex together with raising s_leftWaiting, so the thread lowers the count
    // exactly when it was counted.
    bool leftWaiting = false;
    quint64 number = 0;             // results name the worker they come from
    RecordSender *owner = nullptr;  // null once the sender no longer waits for this thread
    std::thread thread;
};

// A connection string that does not parse raises no error here: the refusing store replaces even a
// factory that was passed in, and the reason shows up with the passes.
RecordSender::RecordSender(LogSink *log, RecordSenderOptions options, StoreFactory factory, QObject *parent)
    : QObject(parent), m_log(log), m_options(std::move(options)), m_factory(std::move(factory))
{
    if (m_options.origin.isEmpty()) m_options.origin = QStringLiteral("The record's connection string");
    m_bound.setSingleShot(true);
    connect(&m_bound, &QTimer::timeout, this, &RecordSender::giveUpOnWorker);
    try {
        const RecordConnection connection = RecordConnection::parse(m_options.database, m_options.origin);
        m_target = connection.description();
        if (!m_factory) {
            RecordDatabase::loadDriver();
            const RecordDatabaseLimits limits = m_options.limits;
            // Captured by value, since the worker's copy of the factory can outlive this sender.
            m_factory = [connection, limits] { return std::make_unique<PostgresRecordStore>(connection, limits); };
        }
    } catch (const CalderError &e) {
        m_target = m_options.origin;
        const QString why = e.message();
        m_factory = [why] { return std::make_unique<RefusingStore>(why); };
    }
}

RecordSender::~RecordSender()
{
    if (!m_worker) return;
    std::unique_lock<std::mutex> lock(m_worker->mutex);
    // Cleared under the lock, so the thread cannot post a result to an object being destroyed. The
    // thread does not hold this mutex during a pass, so taking it does not wait on the server.
    m_worker->owner = nullptr;
    m_worker->quit = true;
    m_worker->wake.notify_all();
    if (m_worker->wake.wait_for(lock, std::chrono::milliseconds(kEndWaitMs), [this] { return m_worker->ended; })) {
        lock.unlock();
        m_worker->thread.join();
        return;
    }
    // Still inside a pass on a server that does not answer: it ends on its own.
    m_worker->leftWaiting = true;
    ++s_leftWaiting;
    lock.unlock();
    // Destroying a std::thread that is still joinable ends the program, so it is detached; its own
    // shared_ptr keeps the Worker alive.
    m_worker->thread.detach();
}

int RecordSender::workersLeftWaiting()
{
    return s_leftWaiting.load();
}

// Calls made during a pass fold into one: three of them lead to a single further pass.
void RecordSender::sendSoon()
{
    if (m_running) {
        m_again = true;
        return;
    }
    startPass();
}

void RecordSender::startPass()
{
    if (!m_worker) {
        // The limit holds back new threads only; a sender that still has its worker goes on using
        // it. A refused pass is reported with the last known count and leaves m_running false.
        if (s_leftWaiting.load() >= kMaxLeftWaiting) {
            SendPassResult r;
            r.waiting = m_state.waiting;
            r.why = QStringLiteral("the database stopped answering, and %1 still wait for it").arg(
                plural(s_leftWaiting.load(), "connection", "connections"));
            report(r);
            emit passEnded();
            return;
        }
        // Counted across all senders and not reused, so a late result cannot match a newer worker.
        static std::atomic<quint64> workers{0};
        m_worker = std::make_shared<Worker>();
        m_worker->owner = this;
        m_worker->number = ++workers;
        // The thread gets copies and never touches the sender's members. A batch size below 1
        // would make a pass read no line at all.
        m_worker->thread = std::thread(&RecordSender::work, m_worker, m_factory, m_options.recordFile,
                                       std::max(1, m_options.batchLines));
    }
    m_running = true;
    {
        std::lock_guard<std::mutex> lock(m_worker->mutex);
        m_worker->wanted = true;
    }
    m_worker->wake.notify_all();
    m_bound.start(std::max(1, m_options.workerBoundMs));
}

void RecordSender::passDone(quint64 worker, const SendPassResult &result)
{
    // A result of a worker given up on, queued before it was, is no longer wanted.
    if (!m_running || !m_worker || m_worker->number != worker) return;
    // Stopped before passOver(), which may start the next pass and with it a new bound.
    m_bound.stop();
    passOver(result);
}

// Abandons the thread together with its store, without waiting. The pass may still finish there,
// but its result is dropped because owner is null.
void RecordSender::giveUpOnWorker()
{
    if (!m_running || !m_worker) return;
    {
        std::lock_guard<std::mutex> lock(m_worker->mutex);
        m_worker->owner = nullptr;
        m_worker->quit = true;
        m_worker->leftWaiting = true;
        ++s_leftWaiting;
    }
    m_worker->wake.notify_all();
    m_worker->thread.detach();
    m_worker.reset();
    SendPassResult r;
    r.waiting = m_state.waiting;
    r.why = QStringLiteral("the database did not answer within %1 s; the next pass uses a new connection")
                .arg(m_options.workerBoundMs / 1000.0);
    passOver(r);
}

void RecordSender::passOver(const SendPassResult &result)
{
    m_running = false;
    report(result);
    if (m_again) {
        m_again = false;
        startPass();
    }
    // Also emitted when a follow-up pass has just begun, so listeners check whether one is
    // running.
    emit passEnded();
}

void RecordSender::report(const SendPassResult &r)
{
    const bool changed = !m_state.known || m_state.waiting != r.waiting;
    // Read before why is overwritten: the line about recovery is logged once, on the first pass
    // without a reason that leaves nothing waiting.
    const bool wasWaiting = !m_state.why.isEmpty();
    m_state.known = true;
    m_state.sent += r.sent;
    m_state.skipped += r.skipped;
    m_state.waiting = r.waiting;
    m_state.why = r.why;
    for (const QString &note : r.notes) m_log->printLog(note);
    if (!r.why.isEmpty()) {
        if (r.waiting > 0)
            m_log->printLog(QStringLiteral("%1 for the database (%2): %3")
                                .arg(r.waiting == 1 ? QStringLiteral("1 record line waits")
                                                    : QStringLiteral("%1 record lines wait").arg(r.waiting),
                                     m_target, r.why));
        else
            m_log->printLog(QStringLiteral("The record's database (%1): %2").arg(m_target, r.why));
    } else if (wasWaiting && r.waiting == 0) {
        m_log->printLog(QStringLiteral("Every record line is in the database again (%1)").arg(m_target));
    }
    if (changed) emit waitingChanged(r.waiting);
}

bool RecordSender::waitUntilIdle(int ms)
{
    if (!m_running) return true;
    // Results and the bound both arrive through this thread's event loop, so blocking here instead
    // would keep the pass from ever ending.
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(this, &RecordSender::passEnded, &loop, [this, &loop] {
        if (!m_running) loop.quit();
    });
    timer.start(std::max(0, ms));
    loop.exec();
    return !m_running;
}

void RecordSender::work(std::shared_ptr<Worker> worker, StoreFactory factory, QString recordFile, int batchLines)
{
    // The store is made here: a database connection belongs to the thread that opened it.
    std::unique_ptr<RecordStore> store;
    // Kept between passes, so that while the position stands still only new bytes are counted:
    // scanned to 5000, with the file now at 5200, it reads on from 5000.
    WaitingCount count;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(worker->mutex);
            worker->wake.wait(lock, [&] { return worker->wanted || worker->quit; });
            // Checked before wanted is acted on, so a pass asked for together with quit is not
            // run.
            if (worker->quit) break;
            worker->wanted = false;
        }
        SendPassResult result;
        try {
            // Made on the first pass and kept for later ones; if the factory throws, the next pass
            // tries again.
            if (!store) store = factory();
            result = RunSendPass(recordFile, *store, batchLines, &count);
        } catch (const std::exception &e) {
            result.why = QString::fromUtf8(e.what());
        }
        // Under the lock the sender cannot go away; a result it no longer waits for is dropped.
        std::lock_guard<std::mutex> lock(worker->mutex);
        if (RecordSender *owner = worker->owner)
            QMetaObject::invokeMethod(
                owner, [owner, number = worker->number, result] { owner->passDone(number, result); },
                Qt::QueuedConnection);
    }
    // Destroyed on the thread that made it and outside the lock, as closing may take time; ended
    // is set only after that.
    store.reset();
    std::lock_guard<std::mutex> lock(worker->mutex);
    worker->ended = true;
    if (worker->leftWaiting) --s_leftWaiting;
    worker->wake.notify_all();
}

std::unique_ptr<RecordSender> MakeRecordSender(LogSink *log, const QString &recordFile, const QString &database,
                                               QObject *parent)
{
    if (recordFile.isEmpty() || database.trimmed().isEmpty()) return nullptr;
    RecordSenderOptions options;
    options.recordFile = recordFile;
    options.database = database;
    options.origin = QStringLiteral("build.ini's [Record] Database");
    return std::make_unique<RecordSender>(log, options, RecordSender::StoreFactory{}, parent);
}
