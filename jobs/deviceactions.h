#pragma once
// The audio device's commands as the front ends start them: "Write Flash"
// with the device image of "lunivo.ini" and the options, "Test" and "Erase".
// Each is a blocking call, one transfer at a time, for the command line; as
// an operation their work runs in the background, for the session, which
// runs one thing at a time. Also the device image alone and the stored
// options it is made with.

#include "core/logsink.h"
#include "core/useroptions.h"
#include "jobs/operation.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <utility>

class MonitorChannel;

// The outcome of a device command as a front end shows it.
struct DeviceResult {
    enum Kind { NotFound, Done, Failed };
    Kind kind = NotFound;
    QString status;    // the status line's text
    QString identity;  // Erase: the identity that answered
    QString note;      // a log line that goes before the status (empty: none)
    bool ok() const { return kind == Done; }
    // "Audio Device Not Found!": the status line alone says it all.
    bool plainNotFound() const;
};

enum class DeviceCommand { WriteFlash, Test, Erase };

// The options of the "Configuration bits" page as the window restores them
// from "lunivo.ini" in folder, and "Bit Offset", which the window does not
// store, from the optional USER_OPTIONS/BitOffset (default 0). Values out of
// range are logged.
UserOptions StoredUserOptions(const QString &folder, LogSink &log);

// The 1024-byte image "Write Flash" sends, as bytes.
QByteArray DeviceImageBytes(const QString &folder, const UserOptions &options);

// The commands on the caller's thread. Write Flash sends the device image of
// the settings in folder with options, asked only once the device has
// opened; Test sends the event's test command (-1: none); Erase tries
// identity, then the fallbacks, and waits for the boot monitor.
DeviceResult WriteDeviceImageBlocking(const QString &folder, const QString &identity,
                                      std::function<UserOptions()> options);
DeviceResult SendTestBlocking(const QString &identity, int eventIndex);
DeviceResult EraseDeviceBlocking(const QString &identity);

// The line that follows "Please Erase the Device." when no boot monitor was
// found: the module's audio device (identity, or one of Erase's fallbacks) is
// attached, so that Erase can restart it into its boot monitor, or nothing of
// the module is. The bus is only listed, nothing opened.
QString NoMonitorAdvice(const QString &identity);
// Opens the channel's boot monitor; when none is there, the channel's "Please
// Erase the Device." is followed by NoMonitorAdvice(identity) in log. False then.
bool ConnectMonitorOrAdvise(MonitorChannel &channel, LogSink &log, const QString &identity);

// One command as an operation: its transfers, and Erase's wait, in the work
// stage; its results handed to report in the finish stage, in order. Test
// writes first, then sends the event, and so gives two results, the write's
// and the test's.
class DeviceCommandOperation : public Operation {
public:
    using Report = std::function<void(DeviceCommand, const DeviceResult &)>;
    DeviceCommandOperation(QString folder, DeviceCommand command, QString identity, UserOptions options,
                           int eventIndex, Report report);

    bool start() override { return true; }
    void work(WorkContext &context) override;
    void finish() override;

private:
    QString m_folder;
    DeviceCommand m_command;
    QString m_identity;
    UserOptions m_options;
    int m_eventIndex;
    Report m_report;
    QList<std::pair<DeviceCommand, DeviceResult>> m_results;
};
