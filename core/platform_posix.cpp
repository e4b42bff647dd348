#include "platform.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSerialPort>
#include <QStandardPaths>
#include <QThread>

#include <openssl/x509.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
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

bool AppendToFileLocked(const QString &fileName, const QByteArray &line, QString &why)
{
    const QByteArray name = QFile::encodeName(fileName);
    auto failed = [&why](int error) {
        why = qt_error_string(error);
        return false;
    };
    // O_NONBLOCK: opening a FIFO must not wait for a reader (it is refused below).
    const int fd = ::open(name.constData(), O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        struct stat st {};
        if (error == ENXIO && ::stat(name.constData(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
            why = QStringLiteral("It is not a regular file.");
            return false;
        }
        return failed(error);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }  // also drops the lock
    } closer{fd};

    struct stat st {};
    if (::fstat(fd, &st) != 0) return failed(errno);
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        why = QStringLiteral("It is not a regular file.");
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return failed(errno);

    // A device (such as /dev/full) takes the line as it is: it has no last
    // byte to look at and nothing to flush to a disk.
    const bool regular = S_ISREG(st.st_mode);
    off_t before = 0;
    QByteArray data = line;
    if (regular) {
        // Only now, under the lock, is the end of the file settled.
        if (::fstat(fd, &st) != 0) return failed(errno);
        before = st.st_size;
        if (before > 0) {
            char last = 0;
            const ssize_t got = ::pread(fd, &last, 1, before - 1);
            if (got < 0) return failed(errno);
            if (got == 1 && last != '\n') data.prepend('\n');
        }
    }

    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            // Take back the part of the line that got in, so that the file
            // still ends with a whole record.
            if (regular && done > 0) (void)::ftruncate(fd, before);
            return failed(error);
        }
        done += n;
    }
    if (regular) {
        if (::fsync(fd) != 0) return failed(errno);
        if (before == 0) {
            // A new file's name must reach the disk too.
            const int dir = ::open(QFile::encodeName(QFileInfo(fileName).absolutePath()).constData(),
                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir >= 0) {
                ::fsync(dir);
                ::close(dir);
            }
        }
    }
    ::flock(fd, LOCK_UN);
    return true;
}

bool WithFileLocked(const QString &fileName, const std::function<void()> &action, QString &why)
{
    const int fd = ::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = qt_error_string(errno);
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }  // also drops the lock
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = QStringLiteral("It is not a regular file.");
        return false;
    }
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) {
            why = qt_error_string(errno);
            return false;
        }
    action();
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
