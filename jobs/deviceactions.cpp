#include "deviceactions.h"

#include <utility>

ImageBuilder DeviceImageBuilder(const QString &folder, std::function<UserOptions()> options)
{
    return [folder, options = std::move(options)](std::span<uint8_t, USER_OPTIONS_IMAGE_SIZE> image) {
        CollectI2CActions(LocalSettings(folder), image);
        CollectUserOptions(options(), image);
    };
}
