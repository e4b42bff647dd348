#pragma once
// Programming a firmware image file from the local disk, unchanged.

#include "core/imagefile.h"

#include <QString>

class MonitorChannel;

// The "Flash" button after its dialog returned a file: connects to the boot
// monitor, reads the file and queues its programming. False when no monitor
// was found (the channel has logged "Please Erase the Device." and the file was
// not opened). Throws CalderError when the port cannot be opened, the file
// cannot be read or the image is refused.
bool FlashLocalImage(MonitorChannel &channel, const QString &fileName);

// The "Load" button: the same path, connecting first so that nothing is sent
// to a closed port.
inline bool LoadLocalImage(MonitorChannel &channel, const QString &fileName)
{
    return FlashLocalImage(channel, fileName);
}
