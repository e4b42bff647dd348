#pragma once
// The blocking steps of an operation (downloads, the device search) run on a
// worker thread while the front end's event loop keeps going, and the user
// can stop the operation: Ctrl-C in the command-line tool, closing the window.
// A download under way ends at its next progress call (within a second), and
// every later step of the operation is refused, so nothing is programmed or
// written after the stop.

#include <QObject>
#include <QString>

#include <functional>
#include <vector>

class QThread;

class StepWorker : public QObject {
    Q_OBJECT
public:
    explicit StepWorker(QObject *parent = nullptr);
    ~StepWorker() override;

    // Runs step on a worker thread and waits for it, the caller's event loop
    // running meanwhile. The step must not touch widgets. Rethrows the step's
    // exception; throws OperationCancelled("Stopped: why.") when the operation
    // was stopped before or while the step ran, whatever the step returned.
    void run(const std::function<void()> &step);

    // Stops the operation: the steps under way are asked to end and later
    // ones are refused. why completes "Stopped: ..." ("Ctrl-C was pressed").
    // Emits stopRequested the first time.
    void stop(const QString &why);
    bool stopped() const { return !m_why.isEmpty(); }
    // "Stopped: why." once stopped, empty before.
    QString stopMessage() const;

signals:
    void stopRequested(const QString &why);

private:
    QString m_why;
    std::vector<QThread *> m_running; // nested steps each have their own thread
};
