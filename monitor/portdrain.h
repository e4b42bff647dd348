#pragma once
// Waits until what was written to a serial port has left the computer, not
// only Qt's buffer: closing a port may drop what its driver still holds (a
// pseudo-terminal keeps it, a USB serial driver on some systems does not), and
// the last command of a run, the reset, must reach the module.

class QSerialPort;

// Writes out Qt's buffer (for at most timeoutMs) and then waits for the
// driver to send its own. False when Qt's buffer did not empty in time.
bool DrainPort(QSerialPort &port, int timeoutMs);
