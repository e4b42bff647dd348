#include "imagefile.h"

#include "core/errors.h"
#include "core/flashmap.h"
#include "core/platform.h"

#include <QFile>

QByteArray ReadImageFile(const QString &fileName)
{
    QFile file(fileName);
    QString why;
    if (!Platform::OpenRegularFile(file, fileName, why))
        throw CalderError(QStringLiteral("Cannot open file \"%1\". %2").arg(fileName, why));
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
