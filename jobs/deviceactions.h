#pragma once
// The audio device's commands as a user starts them: "Write Flash" with the
// device image, "Test" and "Erase" (devicecommands), and the I2C command
// lists they carry (i2ctable, localsettings).

#include "device/devicecommands.h"
#include "device/i2ctable.h"
#include "device/useroptions.h"
#include "jobs/localsettings.h"

#include <QString>

#include <functional>

// What "Write Flash" hands the device once it has opened: the I2C command
// lists of "lunivo.ini" in folder, then the options word over them. options
// is asked only then, so that a device that is not there reports no problem
// of the options.
ImageBuilder DeviceImageBuilder(const QString &folder, std::function<UserOptions()> options);
