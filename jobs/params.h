#pragma once
// The device descriptor parameters of the "Advanced" page and their copy in
// "params.ini". Storing is silent on failure: the callers carry on.

#include <QString>

#include <array>

inline constexpr const char *kParamsFileName = "params.ini";
inline constexpr const char *kParamsSection = "Parameters";

// One bus speed's identity as the descriptor shows it, as typed (unvalidated).
struct UsbIdentityTexts {
    QString deviceName;
    QString manufacturer;
    QString vid;
    QString pid;
    friend bool operator==(const UsbIdentityTexts &, const UsbIdentityTexts &) = default;
};

// The descriptor fields of the "Advanced" page, as typed (unvalidated).
struct DescriptorParams {
    UsbIdentityTexts highSpeed; // USB 2.0
    UsbIdentityTexts fullSpeed; // USB 1.0: the "...USB10" keys
    QString power;              // "Power" (mA)
    QString feedback;           // "Feedback" (ms)
    QString attributes;         // "bmAttribute", stored twice
    friend bool operator==(const DescriptorParams &, const DescriptorParams &) = default;
};

// The eleven fields in the order of the page and of "params.ini" (without
// the repeated "FeedBack3").
template <typename Params>
auto DescriptorFieldsOf(Params &p)
{
    return std::array{&p.highSpeed.deviceName, &p.highSpeed.manufacturer, &p.highSpeed.vid,
                      &p.highSpeed.pid,        &p.power,                  &p.feedback,
                      &p.attributes,           &p.fullSpeed.deviceName,   &p.fullSpeed.manufacturer,
                      &p.fullSpeed.vid,        &p.fullSpeed.pid};
}

// Writes the twelve keys of section "Parameters" of folder + "params.ini" in
// their fixed order ("FeedBack3" repeats "FeedBack2"): existing keys in place,
// missing ones appended, a missing file created, the file replaced atomically.
// A high-speed VID equal to accessWord (when not empty) is not written: the
// file keeps the VID it had, or none. Returns false when the file cannot be
// read or written, or was set aside (jobs/settingsfiles.h); the file is then
// left as it was, and notStored (when given) gets a log line saying so and why.
bool SaveParameters(const QString &folder, const DescriptorParams &params, const QString &accessWord,
                    QString *notStored = nullptr);

// Reads the eleven fields (an absent key gives an empty field; "FeedBack3" is
// never read). A missing file, or one set aside, gives all fields empty. A
// file that exists but cannot be read throws CalderError naming it and the
// cause: the identity in it must not silently become none.
DescriptorParams LoadParameters(const QString &folder);

// "Clear": stores all twelve keys empty. The caller empties its fields first.
bool ClearParameters(const QString &folder);
