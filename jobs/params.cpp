#include "params.h"

#include "core/inifile.h"

#include <array>
#include <exception>

namespace {

struct ParamKey {
    const char *key;
    QString DescriptorParams::*field;
};

// Stored order; the bmAttribute field is written twice because personalization
// puts it in two places of the image.
constexpr std::array<ParamKey, 12> kSaveKeys{{
    {"DeviceName", &DescriptorParams::DevNameEdit},
    {"Manufacturer", &DescriptorParams::ManufacturerEdit},
    {"VID", &DescriptorParams::VidEdit},
    {"PID", &DescriptorParams::PIDEdit},
    {"FeedBack", &DescriptorParams::FeedBackEdit},
    {"FeedBack1", &DescriptorParams::FeedBackEdit1},
    {"FeedBack2", &DescriptorParams::FeedBackEdit2},
    {"FeedBack3", &DescriptorParams::FeedBackEdit2},
    {"DeviceNameUSB10", &DescriptorParams::DevNameEdit1},
    {"ManufacturerUSB10", &DescriptorParams::ManufacturerEdit1},
    {"VIDUSB10", &DescriptorParams::VidEdit1},
    {"PIDUSB10", &DescriptorParams::PIDEdit1},
}};

// Names match without regard to letter case, so these read the entries written above.
constexpr std::array<ParamKey, 11> kLoadKeys{{
    {"DeviceName", &DescriptorParams::DevNameEdit},
    {"Manufacturer", &DescriptorParams::ManufacturerEdit},
    {"VID", &DescriptorParams::VidEdit},
    {"PID", &DescriptorParams::PIDEdit},
    {"Feedback", &DescriptorParams::FeedBackEdit},
    {"Feedback1", &DescriptorParams::FeedBackEdit1},
    {"Feedback2", &DescriptorParams::FeedBackEdit2},
    {"DeviceNameUSB10", &DescriptorParams::DevNameEdit1},
    {"ManufacturerUSB10", &DescriptorParams::ManufacturerEdit1},
    {"VIDUSB10", &DescriptorParams::VidEdit1},
    {"PIDUSB10", &DescriptorParams::PIDEdit1},
}};

QString paramsPath(const QString &folder) { return folder + QLatin1String(kParamsFileName); }

} // namespace

bool SaveParameters(const QString &folder, const DescriptorParams &params)
{
    try {
        const QString path = paramsPath(folder);
        IniFile ini = IniFile::load(path);
        const QString section = QLatin1String(kParamsSection);
        for (const ParamKey &k : kSaveKeys) ini.writeString(section, QLatin1String(k.key), params.*k.field);
        ini.save(path);
        return true;
    } catch (const std::exception &) {
        // Storing is best effort: the update that called it goes on regardless.
        return false;
    }
}

std::optional<DescriptorParams> LoadParameters(const QString &folder)
{
    try {
        const IniFile ini = IniFile::load(paramsPath(folder));
        const QString section = QLatin1String(kParamsSection);
        DescriptorParams params;
        for (const ParamKey &k : kLoadKeys) params.*k.field = ini.readString(section, QLatin1String(k.key), QString());
        return params;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

bool ClearParameters(const QString &folder) { return SaveParameters(folder, DescriptorParams{}); }
