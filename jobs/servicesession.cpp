#include "servicesession.h"

#include "core/errors.h"
#include "core/imagefile.h"
#include "core/progresstext.h"
#include "jobs/localsettings.h"
#include "jobs/productionstation.h"
#include "jobs/recorddatabase.h"
#include "jobs/recordsender.h"
#include "jobs/stationfirmware.h"
#include "jobs/stepworker.h"
#include "monitor/monitorchannel.h"

#include <QFileInfo>
#include <QScopeGuard>
#include <QThread>

#include <algorithm>
#include <utility>

namespace {

// Why a run or an operation ends when a new start takes its place.
const QString kReplacedWhy = QStringLiteral("a new operation was started");

} // namespace

// What an operation's work stage, on its worker thread, has the session do:
// each line and action is queued to the session's thread, in order, and runs
// before the operation's finish stage.
class ServiceSession::Background : public WorkContext, public LogSink {
public:
    explicit Background(ServiceSession &session) : s(session) {}

    LogSink &log() override { return *this; }
    void printLog(const QString &text) override
    {
        onFrontEnd([&session = s, text] { session.printLog(text); });
    }
    void appendRaw(const QString &text) override
    {
        onFrontEnd([&session = s, text] { session.appendRaw(text); });
    }
    void onFrontEnd(std::function<void()> action) override
    {
        QMetaObject::invokeMethod(&s, std::move(action), Qt::QueuedConnection);
    }
    void runBlocking(const std::function<void()> &step) override
    {
        // A stopped operation takes no further step, and a step cut short by
        // the stop is no failure of its own to report.
        if (QThread::currentThread()->isInterruptionRequested()) throw OperationCancelled(QString());
        step();
        if (QThread::currentThread()->isInterruptionRequested()) throw OperationCancelled(QString());
    }

private:
    ServiceSession &s;
};

ServiceSession::ServiceSession(QString folder, QObject *parent)
    : QObject(parent), m_folder(std::move(folder)), m_steps(std::make_unique<StepWorker>()),
      m_background(std::make_unique<Background>(*this))
{
    m_channel = std::make_unique<MonitorChannel>(this);
    m_channel->setProgrammingModeSource([this] { return LocalSettings(m_folder).readProgrammingMode(); });
    // Every run starts here, identified or not: it counts until its end.
    connect(m_channel.get(), &MonitorChannel::progressMaximumChanged, this, [this](int maximum) {
        m_identifying = false;
        m_runUnderWay = true;
        m_runClock.start();
        m_quartersLogged = 0;
        settle();
        emit progressMaximumChanged(maximum);
        showProgress(0);
    });
    connect(m_channel.get(), &MonitorChannel::progressValueChanged, this, &ServiceSession::showProgress);
    connect(m_channel.get(), &MonitorChannel::runFinished, this, [this](bool ok) {
        const QString note = std::exchange(m_noteAfterRun, QString());
        if (ok && !note.isEmpty()) printLog(note);
        // The bar's last estimate would read as a run still going.
        if (!ok) showFailedRun();
        // Ended for whoever hears of it; busy, and a start waiting, follow.
        m_runUnderWay = false;
        emit runFinished(ok);
        settle();
    });
}

ServiceSession::~ServiceSession()
{
    // The station's runs and the channel end before the session they log to.
    m_station.reset();
    m_channel.reset();
}

bool ServiceSession::startOperation(std::shared_ptr<Operation> operation, std::function<void()> then)
{
    return begin([this, operation = std::move(operation), then = std::move(then)] { return launch(operation, then); });
}

bool ServiceSession::somethingRuns() const
{
    // A station told to stop still finishes the modules under way, on ports
    // a new start could take.
    return m_operationRunning || m_identifying || m_runUnderWay || m_starting
           || (m_station && m_station->isStopping());
}

bool ServiceSession::begin(std::function<bool()> start)
{
    if (m_closed) return false;
    if (!somethingRuns() && !m_pendingStart) {
        m_starting = true;
        const auto started = qScopeGuard([this] {
            m_starting = false;
            settle();
        });
        settle();
        return start();
    }
    // Two runs never share the port, nor two operations the session: what
    // runs ends first, saying so, and a later press replaces an earlier one
    // that still waits.
    m_pendingStart = std::move(start);
    stopCurrent(kReplacedWhy);
    settle();
    return true;
}

void ServiceSession::stopCurrent(const QString &why)
{
    if (m_operationRunning) m_steps->stop(why);
    if (m_identifying) {
        // Only the chip's registers were read: the identification just ends.
        m_channel->stopRun(why);
        m_identifying = false;
        m_noteAfterRun.clear();
        printLog(QStringLiteral("Programming stopped: %1. The module on %2 was being identified; nothing was written "
                                "to its flash.")
                     .arg(why, m_channel->portName()));
    }
    // The channel's line says what the module holds and what to do next;
    // runFinished(false) follows.
    if (m_runUnderWay) m_channel->stopRun(why);
}

void ServiceSession::settle()
{
    if (busy() != m_busyShown) {
        m_busyShown = busy();
        emit busyChanged(m_busyShown);
    }
    if (working() != m_workingShown) {
        m_workingShown = working();
        emit workingChanged(m_workingShown);
    }
    if (!m_pendingStart || m_pendingQueued || somethingRuns()) return;
    // From the event loop: what ended may still be on the stack (the
    // worker's callback, the channel's end of run).
    m_pendingQueued = true;
    QMetaObject::invokeMethod(this, [this] {
        m_pendingQueued = false;
        runPendingStart();
    }, Qt::QueuedConnection);
}

void ServiceSession::runPendingStart()
{
    if (!m_pendingStart || m_closed) return;
    if (somethingRuns()) {
        settle();
        return;
    }
    m_starting = true;
    const std::function<bool()> start = std::exchange(m_pendingStart, {});
    // Its start stage may ask the user (the save dialog): the front end
    // stops waiting meanwhile.
    settle();
    try {
        start();
    } catch (...) {
        // Nobody waits for the call any more: reported as the work's errors are.
        emit operationFailed(std::current_exception());
    }
    m_starting = false;
    settle();
}

bool ServiceSession::launch(const std::shared_ptr<Operation> &operation, std::function<void()> then)
{
    if (!operation->start()) return false;
    // A replaced operation's worker refuses every step from its stop on.
    if (m_steps->stopped()) m_steps = std::make_unique<StepWorker>();
    m_operationRunning = true;
    settle();
    m_steps->start([operation, context = m_background.get()] { operation->work(*context); },
                   [this, operation, then = std::move(then)](std::exception_ptr error) {
                       // Still busy while the finish stage starts a run: the
                       // chip's identification, then the run, keep it so.
                       const auto idle = qScopeGuard([this] {
                           m_operationRunning = false;
                           settle();
                       });
                       try {
                           if (error) {
                               try {
                                   std::rethrow_exception(error);
                               } catch (const OperationCancelled &e) {
                                   // No report for a stop the user asked for.
                                   printLog(e.message());
                                   return;
                               }
                           }
                           operation->finish();
                           if (then) then();
                       } catch (...) {
                           emit operationFailed(std::current_exception());
                       }
                   });
    return true;
}

bool ServiceSession::connectMonitor(const QString &deviceIdentity)
{
    return ConnectMonitorOrAdvise(*m_channel, *this, deviceIdentity);
}

void ServiceSession::programFlash(const QByteArray &image)
{
    // Alone, during a run: a start of its own, on a port the stop reopens.
    if (runUnderWay()) {
        begin([this, image] {
            if (!m_channel->isOpen() && !m_channel->connectMonitor()) return false;
            queueImage(image);
            return true;
        });
        return;
    }
    queueImage(image);
}

void ServiceSession::queueImage(const QByteArray &image)
{
    // The chip is identified from the event loop, the session busy meanwhile;
    // a refusal then ends the operation as one thrown here would.
    // An instruction meant for an earlier run is not shown after this one.
    m_noteAfterRun.clear();
    m_channel->programFlash(image, [this](const QString &refusal) {
        m_noteAfterRun.clear();
        m_identifying = false;
        settle();
        emit operationFailed(std::make_exception_ptr(CalderError(refusal)));
    });
    if (m_channel->identifying()) {
        m_identifying = true;
        settle();
    }
}

bool ServiceSession::monitorOpen() const
{
    return m_channel->isOpen();
}

void ServiceSession::flashImageFile(const QString &fileName, const QString &deviceIdentity)
{
    begin([this, fileName, deviceIdentity] {
        // The monitor first: without one the file is never opened.
        if (!connectMonitor(deviceIdentity)) return false;
        queueImage(ReadImageFile(fileName));
        return true;
    });
}

void ServiceSession::sendConsoleText(const QString &text)
{
    m_channel->sendConsoleText(text);
}

qint64 ServiceSession::runBytes() const
{
    return m_channel->runBytes();
}

int ServiceSession::progressMaximum() const
{
    return m_channel->progressMaximum();
}

int ServiceSession::progressValue() const
{
    return m_channel->progressValue();
}

void ServiceSession::showProgress(int value)
{
    const qint64 total = m_channel->runBytes();
    const int maximum = m_channel->progressMaximum();
    // Only a flash run has bytes to count; other runs show the bar alone.
    QString text;
    if (total > 0 && maximum > 0) {
        const qint64 done = total * std::clamp(value, 0, maximum) / maximum;
        text = ProgressLine(done, total, m_runClock.isValid() ? m_runClock.elapsed() : 0);
        // The log keeps a line at each quarter, so that how long the run took
        // and had to go stays readable after the bar has moved on.
        const int quarters = int(4 * qint64(std::clamp(value, 0, maximum)) / maximum);
        if (quarters > m_quartersLogged) {
            m_quartersLogged = quarters;
            printLog(text);
        }
    }
    emit progressChanged(value, text);
}

void ServiceSession::showFailedRun()
{
    const qint64 total = m_channel->runBytes();
    const int maximum = m_channel->progressMaximum();
    const int value = m_channel->progressValue();
    const qint64 done = total > 0 && maximum > 0 ? total * std::clamp(value, 0, maximum) / maximum : 0;
    emit progressChanged(value, total > 0 ? FailedProgressLine(done, total, m_runClock.isValid() ? m_runClock.elapsed() : 0)
                                          : FailedProgressLine());
}

bool ServiceSession::runDeviceCommand(DeviceCommand command, const QString &identity, const UserOptions &options,
                                      int eventIndex)
{
    return startOperation(std::make_shared<DeviceCommandOperation>(
        m_folder, command, identity, options, eventIndex,
        [this](DeviceCommand done, const DeviceResult &result) { emit deviceFinished(done, result); }));
}

void ServiceSession::setPortOverride(const QString &port)
{
    m_channel->setPortOverride(port);
}

void ServiceSession::setProgrammingMode(const ProgrammingMode &mode)
{
    m_channel->setProgrammingModeSource({});
    m_channel->setProgrammingMode(mode);
}

bool ServiceSession::runInProgress() const
{
    return m_channel->isRunning();
}

QString ServiceSession::runError() const
{
    return m_channel->lastError();
}

QString ServiceSession::portName() const
{
    return m_channel->portName();
}

void ServiceSession::stopRun(const QString &why)
{
    m_channel->stopRun(why);
}

void ServiceSession::checkStationCanStart(const QString &recordFile) const
{
    // The firmware is fetched only for a station that can start.
    if (m_station)
        throw CalderError(QStringLiteral("Modules are already being programmed as they are plugged in: untick "
                                         "\"Program each module as it is plugged in\" to stop first."));
    CheckRecordFile(recordFile);
}

void ServiceSession::prepareStation(std::shared_ptr<StationFirmwareJob> job, const QString &oemId,
                                    const QString &recordFile)
{
    startOperation(job, [this, job, oemId, recordFile] {
        if (!job->ready()) return;
        StationFirmware firmware = job->firmware();
        firmware.oemId = oemId;
        startStation(std::move(firmware), recordFile);
    });
}

void ServiceSession::startStationWithImageFile(const QString &fileName, const QString &oemId,
                                               const QString &recordFile)
{
    begin([this, fileName, oemId, recordFile] {
        startStation({ReadImageFile(fileName), oemId, QFileInfo(fileName).fileName(), {}}, recordFile);
        return true;
    });
}

void ServiceSession::startStation(StationFirmware firmware, const QString &recordFile)
{
    firmware.mode = LocalSettings(m_folder).readProgrammingMode();
    ProductionStation::Options options;
    options.reportFile = recordFile;
    options.stationName = m_stationName;
    m_station = std::make_unique<ProductionStation>(this, std::move(firmware), options);
    // The lines that wait go when the station starts, and after each run.
    m_recordSender = MakeRecordSender(this, recordFile, m_recordDatabase);
    if (m_recordSender) {
        connect(m_recordSender.get(), &RecordSender::waitingChanged, this, &ServiceSession::recordsWaiting);
        connect(m_station.get(), &ProductionStation::moduleFinished, m_recordSender.get(), &RecordSender::sendSoon);
        m_recordSender->sendSoon();
    } else {
        emit recordsWaiting(0);
    }
    connect(m_station.get(), &ProductionStation::moduleFinished, this, [this](const ModuleRun &run) {
        const StationTally &tally = m_station->tally();
        StationRunView view;
        view.port = run.port;
        view.ok = run.ok;
        view.cause = run.cause;
        view.recorded = m_station->recordError().isEmpty();
        view.programmed = tally.programmed;
        view.failed = tally.failed;
        emit stationRunFinished(view);
    });
    // The bar shows the station's runs under way together, in thousandths.
    connect(m_station.get(), &ProductionStation::progressChanged, this, [this] {
        const StationProgress progress = m_station->progress();
        emit progressMaximumChanged(1000);
        emit progressChanged(progress.permille, progress.text());
    });
    connect(m_station.get(), &ProductionStation::finished, this, [this] {
        emit progressChanged(0, QString());
        for (const QString &line : m_station->tally().summaryLines()) printLog(line);
        const bool recordFailed = !m_station->recordError().isEmpty();
        m_station.release()->deleteLater();
        emit stationFinished(recordFailed);
        settle();
    });
    emit stationStarted();
    m_station->start();
}

void ServiceSession::setRecordSettings(const QString &database, const QString &stationName)
{
    m_recordDatabase = database;
    m_stationName = stationName;
    // Now, while no run has a thread of its own.
    if (!database.trimmed().isEmpty()) RecordDatabase::loadDriver();
}

void ServiceSession::stopStation()
{
    if (m_station) m_station->stop();
}

void ServiceSession::stop(const QString &why)
{
    m_closed = true;
    m_pendingStart = {};
    m_steps->stop(why);
    stopCurrent(why);
    stopStation();
    settle();
}
