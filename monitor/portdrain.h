#pragma once
// Waits until what was written to a serial port has left the computer, not
// only Qt's buffer: closing a port may drop what its driver still holds (a
// pseudo-terminal keeps it, a USB serial driver on some systems does not), and
// the last command of a run, the reset, must reach the module.

#include <QtGlobal>

#include <functional>

class QSerialPort;

// Writes out Qt's buffer and then waits for the driver to send its own, both
// within timeoutMs. False when either still holds bytes then.
bool DrainPort(QSerialPort &port, int timeoutMs);

// Polls a driver's output queue until it is empty (0, or -1: it cannot tell);
// false when it still holds bytes after timeoutMs: a device that stopped
// reading must not hang the program.
bool WaitForEmptyQueue(const std::function<qint64()> &queued, int timeoutMs);
