#pragma once
// How far a programming run has come, as the terminal's progress line and the
// window's progress bar both say it.

#include <QString>

#include <cstdint>

// "42% 55296/131072 bytes, elapsed 0:21, remaining 0:29": percent, bytes done
// of the total, the time so far and the time still to go at the pace so far
// ("-:--" before anything is done).
QString ProgressLine(int64_t doneBytes, int64_t totalBytes, int64_t elapsedMs);
// "FAILED at 42% 55296/131072 bytes, elapsed 0:21": where a run that failed
// stopped, with no time left to go; "FAILED" for a run without bytes to count.
QString FailedProgressLine(int64_t doneBytes, int64_t totalBytes, int64_t elapsedMs);
QString FailedProgressLine();
// "m:ss", or "h:mm:ss" from an hour on.
QString ProgressDuration(int64_t ms);
