#pragma once
// What differs between the systems the program runs on. Each system has one
// implementation file of its own; nothing else in the tree asks which system
// it runs on.

#include <QByteArray>
#include <QString>

#include <functional>

class QFile;
class QSerialPort;
struct x509_store_st;

namespace Platform {

// True when a file can really be created in folder (a read-only mount, an ACL
// or a protected program folder all say no).
bool FolderIsWritable(const QString &folder);

// The per-user folder that keeps the settings of a copy whose program folder
// cannot be written (not created here).
QString UserSettingsFolderPath();

// Opens fileName for reading when it is a regular file; a FIFO or a device is
// refused at once without blocking. False with why (a sentence) otherwise.
bool OpenRegularFile(QFile &file, const QString &fileName, QString &why);

// Appends line to fileName (created, 0644 on POSIX, when missing) with one
// write under an exclusive lock that other appenders honour, and flushes it to
// the disk. When the file ends in a line torn by a crash, a '\n' goes first so
// that line stays apart from the new one. False with why (the cause) otherwise.
bool AppendToFileLocked(const QString &fileName, const QByteArray &line, QString &why);

// Runs action while holding the exclusive lock that AppendToFileLocked takes
// on fileName, which must exist: no line is appended meanwhile, so action is
// kept short. An exception of action passes through, the lock released. False
// with why (the cause) when the file cannot be opened or locked.
bool WithFileLocked(const QString &fileName, const std::function<void()> &action, QString &why);

// Adds the system's trusted root certificates to store; false when none could be read.
bool AddSystemRootCertificates(x509_store_st *store);

// What to do when the boot monitor's serial port refuses to open for lack of
// permission or because another program holds it.
QString SerialPortAccessHint();

// What to do when the audio device's USB interface refuses access (libusb's
// access or not-supported errors).
QString UsbAccessHint();

// Bytes the serial driver behind an open port still holds to send; -1 when
// it cannot tell (not a serial device).
qint64 SerialDriverQueue(QSerialPort &port);
// Lets the driver send its last character, once its queue is empty (the
// system's own drain has no time limit, so it is called only then).
void FlushSerialDriver(QSerialPort &port);

// True when standard error is an interactive terminal.
bool StderrIsTerminal();

// Makes the console show the UTF-8 the program writes (a Windows console
// otherwise reads it in its own code page) until the program ends.
void UseUtf8Console();

} // namespace Platform
