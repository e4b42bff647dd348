#pragma once
// The image files a user names: enciphering one ("Apply", calder-cli encrypt),
// deciphering a downloaded one, the local FPGA bitmap ("Lattice") and writing
// a finished image ("Save As").

#include "core/logsink.h"

#include <QByteArray>
#include <QString>

// "Apply": enciphers the file at path with the key text into path + ".enc",
// replacing an older one only once the new file is complete. Throws
// CalderError("File IO error") on any failure. Returns the written file's path.
QString EncryptImageFile(const QString &path, const QString &keyText);

// "Lattice": reads the whole file as the local FPGA bitmap and logs
// "Bitmap size:N". Throws CalderError naming the file when it cannot be read;
// bitmap is then left as it was.
void LoadFpgaBitmapFile(const QString &fileName, QByteArray &bitmap, LogSink &log);

// The name "Save As" suggests for the image made from the firmware file: its
// name with ".bin" for its last suffix ("main.enc" gives "main.bin",
// "fw.bin.enc" gives "fw.bin", "index.html" gives "index.bin").
QString SuggestedImageFileName(const QString &firmwareFile);

// "Save As": writes the finished image to fileName through a temporary, so
// that a failure never leaves a half-written file. Throws CalderError naming it.
void SaveImageFile(const QString &fileName, const QByteArray &image);

// Deciphers the downloaded image inPath into outPath with the passphrase's
// key. Streamed block by block, so memory stays bounded whatever the file's
// size. Throws CalderError naming the file that failed and why (a FIFO or a
// device as input, a full disk); an older outPath then stays whole.
void DecryptImageFile(const QString &inPath, const QString &outPath, const QString &passphrase);
