#pragma once
// How the window shows the outcome of the audio device's commands: the
// status lines of the "I2C Actions Setup" and "Configuration bits" pages,
// which a timer empties 2 s after the first of a series was shown, and the
// log for what those short lines cannot hold.

#include "core/logsink.h"
#include "jobs/deviceactions.h"

class QLabel;
class QLineEdit;
class QTimer;

class DeviceStatusLines {
public:
    // identityField gets the identity that answered Erase.
    DeviceStatusLines(QLabel *i2cStatus, QLabel *configStatus, QTimer *clearTimer, QLineEdit *identityField,
                      LogSink &log);

    // One result of a command (Test gives two: the write's, then the test's).
    void show(DeviceCommand command, const DeviceResult &result);
    void clear();

private:
    // Both lines, the timer started; a failure other than "not found" is
    // logged too, and with alwaysLog every status.
    void showOnBoth(const DeviceResult &result, bool alwaysLog = false);

    QLabel *m_i2cStatus;
    QLabel *m_configStatus;
    QTimer *m_clearTimer;
    QLineEdit *m_identityField;
    LogSink &m_log;
};
