#pragma once
// The image files a user names: enciphering one ("Apply", calder-cli encrypt),
// deciphering a downloaded one, the local FPGA bitmap ("Lattice") and writing
// a finished image ("Save As").

#include "firmware/cipher.h"      // EncryptFile
#include "firmware/personalize.h" // LoadFpgaBitmap
#include "monitor/flashprogram.h" // SaveFlash

#include <QString>

// Deciphers the downloaded image inPath into outPath with the passphrase's
// key. Streamed block by block, so memory stays bounded whatever the file's
// size. Throws CalderError naming the file that failed and why (a FIFO or a
// device as input, a full disk); an older outPath then stays whole.
void DecryptImageFile(const QString &inPath, const QString &outPath, const QString &passphrase);
