#pragma once
// Programming a firmware image file from the local disk, unchanged.

#include <QByteArray>
#include <QString>

class MonitorChannel;

// Reads a whole image file: a regular file of at most the flash's 128 KiB
// (a FIFO or a device is refused at once, and no more than one byte past the
// limit is read). Throws CalderError naming the file.
QByteArray ReadImageFile(const QString &fileName);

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
