#include "platform.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSerialPort>
#include <QStandardPaths>
#include <QThread>

#include <openssl/x509.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace Platform {

bool FolderIsWritable(const QString &folder)
{
    // access() asks the kernel, so read-only mounts and ACLs count too.
    return ::access(QFile::encodeName(folder).constData(), W_OK) == 0;
}

QString UserSettingsFolderPath()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return (base.isEmpty() ? QDir::homePath() + QStringLiteral("/.config") : base) + QStringLiteral("/calder");
}

bool OpenRegularFile(QFile &file, const QString &fileName, QString &why)
{
    // Opened without waiting, so that a FIFO cannot block; then only a regular
    // file is read (a FIFO or a device could hang or never end).
    const int fd = ::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = qt_error_string(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        why = QStringLiteral("It is not a regular file.");
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        why = file.errorString();
        return false;
    }
    return true;
}

bool AddSystemRootCertificates(x509_store_st *store)
{
    return X509_STORE_set_default_paths(store) == 1;
}

QString SerialPortAccessHint()
{
    return QStringLiteral("To use the port without root, install the udev rules file "
                          "/usr/lib/udev/rules.d/70-calder.rules shipped with the program and replug the "
                          "module, or add your user to the dialout group (sudo usermod -aG dialout $USER) "
                          "and log in again.");
}

QString UsbAccessHint()
{
    return QStringLiteral("install the udev rules file /usr/lib/udev/rules.d/70-calder.rules shipped with the "
                          "program (then replug the device), or run with access to the device.");
}

qint64 SerialDriverQueue(QSerialPort &port)
{
    int queued = 0;
    if (::ioctl(port.handle(), TIOCOUTQ, &queued) != 0) return -1;  // not a tty
    return queued;
}

void FlushSerialDriver(QSerialPort &port)
{
    ::tcdrain(port.handle());
}

bool StderrIsTerminal()
{
    return ::isatty(STDERR_FILENO) == 1;
}

void UseUtf8Console()
{
    // Terminals here take the locale's encoding, UTF-8 on the systems the program supports.
}

} // namespace Platform
