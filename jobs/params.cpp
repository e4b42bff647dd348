#include "params.h"

#include "core/errors.h"
#include "core/inifile.h"
#include "jobs/settingsfiles.h"

#include <array>
#include <exception>

namespace {

// Stored order, after DescriptorFieldsOf; the bmAttribute field is written a
// second time as "FeedBack3" because personalization puts it in two places of
// the image.
constexpr std::array<const char *, 11> kSaveKeys{"DeviceName",      "Manufacturer",      "VID",      "PID",
                                                 "FeedBack",        "FeedBack1",         "FeedBack2", "DeviceNameUSB10",
                                                 "ManufacturerUSB10", "VIDUSB10",        "PIDUSB10"};
constexpr const char *kRepeatedAttributesKey = "FeedBack3";
constexpr int kHighSpeedVidIndex = 2;
constexpr int kAttributesIndex = 6;

// Names match without regard to letter case, so these read the entries written above.
constexpr std::array<const char *, 11> kLoadKeys{"DeviceName",      "Manufacturer",      "VID",      "PID",
                                                 "Feedback",        "Feedback1",         "Feedback2", "DeviceNameUSB10",
                                                 "ManufacturerUSB10", "VIDUSB10",        "PIDUSB10"};

QString paramsPath(const QString &folder) { return folder + QLatin1String(kParamsFileName); }

} // namespace

bool SaveParameters(const QString &folder, const DescriptorParams &params, const QString &accessWord,
                    QString *notStored)
{
    try {
        const QString path = paramsPath(folder);
        IniFile ini = LoadSettingsFileForStore(path);
        const QString section = QLatin1String(kParamsSection);
        const auto fields = DescriptorFieldsOf(params);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // The access word typed to reveal the maintenance controls is no
            // vendor ID, and a secret: the file keeps the VID it had, or none.
            if (int(i) == kHighSpeedVidIndex && !accessWord.isEmpty() && *fields[i] == accessWord) continue;
            ini.writeString(section, QLatin1String(kSaveKeys[i]), *fields[i]);
            if (int(i) == kAttributesIndex)
                ini.writeString(section, QLatin1String(kRepeatedAttributesKey), *fields[i]);
        }
        ini.save(path);
        return true;
    } catch (const std::exception &e) {
        // Storing is best effort: the update that called it goes on regardless,
        // but the user hears that the edits will be gone at the next start.
        if (notStored)
            *notStored = QStringLiteral("The descriptor parameters were not stored, so the next start shows the ones "
                                        "stored before. %1")
                             .arg(CauseSentence(QString::fromStdString(e.what())));
        return false;
    }
}

DescriptorParams LoadParameters(const QString &folder)
{
    const IniFile ini = LoadSettingsFile(paramsPath(folder));
    const QString section = QLatin1String(kParamsSection);
    DescriptorParams params;
    const auto fields = DescriptorFieldsOf(params);
    for (std::size_t i = 0; i < fields.size(); ++i)
        *fields[i] = ini.readString(section, QLatin1String(kLoadKeys[i]), QString());
    return params;
}

bool ClearParameters(const QString &folder) { return SaveParameters(folder, DescriptorParams{}, QString()); }
