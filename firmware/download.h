#pragma once
// Fetching files from the firmware server over HTTPS.

#include "core/buildsettings.h"

#include <QIODevice>
#include <QString>

#include <chrono>

// Attempts per download, the first one included.
inline constexpr int MaxRetries = 3;

// Limits of one download. Only tests shorten them.
struct DownloadLimits {
    // No data from the server for this long fails the attempt.
    std::chrono::milliseconds dataTimeout{90000};
    // The whole call, every attempt and pause included, ends by then, however
    // slowly the server keeps sending. Room for the three attempts with
    // their data waits, so that it cuts only a server that trickles.
    std::chrono::milliseconds totalTimeout{300000};
    // A document larger than this fails the call at once, without reading
    // the rest (an announced length beyond it is not read at all).
    qint64 maxBytes = 64 * 1024 * 1024;
};

// Fetches URL with up to MaxRetries attempts (pauses of 500 and 1000 ms
// between them). A status of 100..299 is success; any other status ends the
// call after one attempt. On true the document has been written into
// TargetFile from position 0 (nothing truncated) and the position is just
// after its last byte; on false the contents are not to be used. Never throws.
// The cause of a failure goes to *why (when given). The server's certificate
// must chain to the system's roots or to those of caFile (a PEM file; empty:
// the system's only).
bool DownloadHTTP(const QString &URL, QIODevice &TargetFile, const DownloadLimits &limits = {},
                  QString *why = nullptr, const QString &caFile = QString());

// Frees what the TLS library keeps for the calling thread (its error queue,
// among others). A worker thread that ran downloads calls it before it ends:
// the thread's own clean-up may still be under way when the program exits.
void ReleaseDownloadThreadState();

// A name that stays one file inside the firmware folder: not empty, not "."
// or "..", no "/" or "\", no control characters.
bool IsSafeFirmwareFileName(const QString &fileName);

// "https://" + host + "/fwdepot/" + the percent-encoded name; an empty
// string when the name is refused by IsSafeFirmwareFileName.
QString FirmwareUrl(const QString &host, const QString &fileName);

// What a download fetches; each kind has its own size limit.
enum class DownloadKind {
    Config,    // an OEM configuration / firmware map
    Image,     // a CPU or CPLD image, which must fit the 128 KiB flash
    FpgaBlock, // an FPGA block, built into the image at 0x8000
};

// The largest document of each kind: 1 MiB for a configuration, the 128 KiB
// flash for an image, the flash from 0x8000 on (96 KiB) for an FPGA block.
qint64 MaxDownloadSize(DownloadKind kind);

// How a failed download ended, beyond its cause in words: for a caller that
// tells a file the server does not have from one that did not arrive.
struct DownloadFailure {
    // The status of a complete answer that was no success (404, 403, 503...);
    // 0 when no complete answer arrived: no connection, a TLS failure, a
    // time-out, a transfer cut short, or no request made at all.
    long status = 0;
    // The file arrived but was beyond its kind's limit: the server has it,
    // but it cannot be used.
    bool tooLarge = false;
};

// A file of the firmware server that the build names (FirmwareHost, trusted
// through CaFile): DownloadHTTP(FirmwareUrl(host, fileName), target) with the
// limits of what it fetches, false without any request when the name is
// refused; an empty configuration is a failure too. On false, *why (when
// given) holds the cause in a short sentence for the user, such as "the
// server answered 404" or "the file is larger than 131072 bytes", and
// *failure (when given) how it ended.
bool DownloadFirmwareFile(const BuildSettings &build, const QString &fileName, QIODevice &target, DownloadKind kind,
                          QString *why = nullptr, DownloadLimits limits = {}, DownloadFailure *failure = nullptr);
