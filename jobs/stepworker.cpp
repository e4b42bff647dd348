#include "stepworker.h"

#include "core/errors.h"
#include "firmware/download.h"

#include <QEventLoop>
#include <QThread>

#include <algorithm>
#include <exception>
#include <memory>

StepWorker::StepWorker(QObject *parent) : QObject(parent) {}

StepWorker::~StepWorker()
{
    // A step started and not yet ended still uses what its owner handed it:
    // it is stopped and waited for (a download ends within a second).
    for (QThread *t : m_running) t->requestInterruption();
    for (QThread *t : std::vector<QThread *>(m_running)) t->wait();
}

QThread *StepWorker::stepThread(std::function<void()> step, std::exception_ptr &error)
{
    return QThread::create([step = std::move(step), &error] {
        try {
            step();
        } catch (...) {
            error = std::current_exception();
        }
        // Waiting for the thread returns before its own clean-up has run.
        ReleaseDownloadThreadState();
    });
}

QString StepWorker::stopMessage() const
{
    return stopped() ? QStringLiteral("Stopped: %1.").arg(m_why) : QString();
}

void StepWorker::run(const std::function<void()> &step)
{
    if (stopped()) throw OperationCancelled(stopMessage());
    std::exception_ptr error;
    std::unique_ptr<QThread> worker(stepThread(step, error));
    QEventLoop loop;
    connect(worker.get(), &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    m_running.push_back(worker.get());
    worker->start();
    loop.exec();
    // The loop also ends when the application quits; the step still owns its data.
    worker->wait();
    m_running.erase(std::find(m_running.begin(), m_running.end(), worker.get()));
    if (stopped()) throw OperationCancelled(stopMessage());
    if (error) std::rethrow_exception(error);
}

void StepWorker::start(std::function<void()> step, std::function<void(std::exception_ptr)> done)
{
    if (stopped()) {
        done(std::make_exception_ptr(OperationCancelled(stopMessage())));
        return;
    }
    auto error = std::make_shared<std::exception_ptr>();
    QThread *worker = stepThread(std::move(step), *error);
    // Deleted with this object when it goes before the step has ended.
    worker->setParent(this);
    m_running.push_back(worker);
    connect(worker, &QThread::finished, this, [this, worker, error, done = std::move(done)] {
        worker->wait();
        m_running.erase(std::find(m_running.begin(), m_running.end(), worker));
        worker->deleteLater();
        if (stopped()) done(std::make_exception_ptr(OperationCancelled(stopMessage())));
        else done(*error);
    }, Qt::QueuedConnection);
    worker->start();
}

void StepWorker::stop(const QString &why)
{
    if (stopped()) return;
    m_why = why;
    for (QThread *t : m_running) t->requestInterruption();
    emit stopRequested(why);
}
