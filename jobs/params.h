#pragma once
// The device descriptor parameters of the "Advanced" page and their copy in
// "params.ini". Both operations are silent on failure: the callers carry on.

#include <QString>

#include <optional>

inline constexpr const char *kParamsFileName = "params.ini";
inline constexpr const char *kParamsSection = "Parameters";

// The eleven edit fields, named after their controls, as typed (unvalidated).
struct DescriptorParams {
    QString DevNameEdit;       // device name, high speed
    QString ManufacturerEdit;  // manufacturer, high speed
    QString VidEdit;           // vendor ID, high speed
    QString PIDEdit;           // product ID, high speed
    QString FeedBackEdit;      // "Power" (mA)
    QString FeedBackEdit1;     // "Feedback" (ms)
    QString FeedBackEdit2;     // "bmAttribute", stored twice
    QString DevNameEdit1;      // device name, full speed
    QString ManufacturerEdit1; // manufacturer, full speed
    QString VidEdit1;          // vendor ID, full speed
    QString PIDEdit1;          // product ID, full speed
    friend bool operator==(const DescriptorParams &, const DescriptorParams &) = default;
};

// Writes the twelve keys of section "Parameters" of folder + "params.ini" in
// their fixed order ("FeedBack3" repeats "FeedBack2"): existing keys in place,
// missing ones appended, a missing file created, the file replaced atomically.
// Returns false, without a message, when the file cannot be read or written;
// the file is then left as it was.
bool SaveParameters(const QString &folder, const DescriptorParams &params);

// Reads the eleven fields (an absent key gives an empty field; "FeedBack3" is
// never read). A missing file gives all fields empty. nullopt when the file
// cannot be read: the caller keeps what its fields hold.
std::optional<DescriptorParams> LoadParameters(const QString &folder);

// "Clear": stores all twelve keys empty. The caller empties its fields first.
bool ClearParameters(const QString &folder);
