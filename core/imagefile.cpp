#include "imagefile.h"

#include "core/errors.h"
#include "core/flashmap.h"

#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

QByteArray ReadImageFile(const QString &fileName)
{
    QFile file(fileName);
#ifdef Q_OS_UNIX
    // Opened without waiting, so that a FIFO cannot block; then only a regular
    // file is read (a FIFO or a device could hang or never end).
    const int fd = ::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw CalderError(QStringLiteral("Cannot open file \"%1\". %2").arg(fileName, qt_error_string(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw CalderError(QStringLiteral("Cannot open file \"%1\". It is not a regular file.").arg(fileName));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw CalderError(QStringLiteral("Cannot open file \"%1\". %2").arg(fileName, file.errorString()));
    }
#else
    if (!QFileInfo(fileName).isFile())
        throw CalderError(QStringLiteral("Cannot open file \"%1\". It is not a regular file.").arg(fileName));
    if (!file.open(QIODevice::ReadOnly))
        throw CalderError(QStringLiteral("Cannot open file \"%1\". %2").arg(fileName, file.errorString()));
#endif
    // One byte past the flash tells a file that does not fit, without reading the rest.
    const QByteArray image = file.read(qint64(FLASH_BANK0_SIZE) + 1);
    if (file.error() != QFileDevice::NoError)
        throw CalderError(QStringLiteral("Cannot read file \"%1\". %2").arg(fileName, file.errorString()));
    if (image.size() > qsizetype(FLASH_BANK0_SIZE))
        throw CalderError(QStringLiteral("The file \"%1\" is larger than the flash (%2 bytes).")
                              .arg(fileName)
                              .arg(FLASH_BANK0_SIZE));
    return image;
}
