#include "stepworker.h"

#include "core/errors.h"
#include "firmware/download.h"

#include <QEventLoop>
#include <QThread>

#include <algorithm>
#include <exception>
#include <memory>

StepWorker::StepWorker(QObject *parent) : QObject(parent) {}

StepWorker::~StepWorker() = default;

QString StepWorker::stopMessage() const
{
    return stopped() ? QStringLiteral("Stopped: %1.").arg(m_why) : QString();
}

void StepWorker::run(const std::function<void()> &step)
{
    if (stopped()) throw OperationCancelled(stopMessage());
    std::exception_ptr error;
    std::unique_ptr<QThread> worker(QThread::create([&step, &error] {
        try {
            step();
        } catch (...) {
            error = std::current_exception();
        }
        // Waiting for the thread returns before its own clean-up has run.
        ReleaseDownloadThreadState();
    }));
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

void StepWorker::stop(const QString &why)
{
    if (stopped()) return;
    m_why = why;
    for (QThread *t : m_running) t->requestInterruption();
    emit stopRequested(why);
}
