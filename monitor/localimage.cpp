#include "localimage.h"

#include "core/errors.h"
#include "monitor/monitorchannel.h"

#include <QFile>

QByteArray ReadImageFile(const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        throw CalderError(QStringLiteral("Cannot open file \"%1\". %2").arg(fileName, file.errorString()));
    QByteArray image = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw CalderError(QStringLiteral("Cannot read file \"%1\". %2").arg(fileName, file.errorString()));
    return image;
}

bool FlashLocalImage(MonitorChannel &channel, const QString &fileName)
{
    if (!channel.ConnectMonitor()) return false;
    channel.ProgramFlash(ReadImageFile(fileName));
    return true;
}
