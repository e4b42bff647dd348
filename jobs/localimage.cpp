#include "localimage.h"

#include "core/imagefile.h"
#include "monitor/monitorchannel.h"

bool FlashLocalImage(MonitorChannel &channel, const QString &fileName)
{
    if (!channel.ConnectMonitor()) return false;
    channel.ProgramFlash(ReadImageFile(fileName));
    return true;
}
