#pragma once
// Reading an image file from the local disk: a firmware image or an FPGA bitmap.

#include <QByteArray>
#include <QString>

// Reads a whole image file: a regular file of at most the flash's 128 KiB
// (a FIFO or a device is refused at once, and no more than one byte past the
// limit is read). Throws CalderError naming the file.
QByteArray ReadImageFile(const QString &fileName);
