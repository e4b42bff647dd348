// Settings files in shapes the INI layer does not understand: every saver
// keeps every line it did not change.
#include "core/inifile.h"
#include "jobs/localsettings.h"
#include "jobs/oemid.h"
#include "jobs/params.h"
#include "support/testutil.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

namespace {

struct Shape {
    friend void PrintTo(const Shape &s, std::ostream *os) { *os << s.name; }
    const char *name;
    QByteArray odd; // the line the layer does not understand (without its line end)
};

const Shape kShapes[] = {
    {"NulInALine", QByteArray("Vendor=acme\0tail=1", 18)},
    {"NulAsFirstByte", QByteArray("\0[Broken]", 9)},
    {"UnclosedHeader", "[Unclosed"},
    {"LineWithoutEquals", "just some words"},
    {"TrailingComment", "; kept at the end"},
    {"Garbage", "\x01\x02\xff\xfe%%]]["},
    {"HeaderFollowedByText", "[Sec] text"},
};

struct Saver {
    friend void PrintTo(const Saver &s, std::ostream *os) { *os << s.name; }
    const char *file;
    const char *name;
    std::function<void(const QString &folder)> save;
};

const Saver kSavers[] = {
    {"params.ini", "SaveParameters",
     [](const QString &folder) {
         DescriptorParams p;
         p.highSpeed.deviceName = QStringLiteral("New name");
         p.highSpeed.vid = QStringLiteral("0x16d0");
         ASSERT_TRUE(SaveParameters(folder, p, QString()));
     }},
    {"lunivo.ini", "OemDialogOk", [](const QString &folder) { StoreOemIdFromDialog(folder, QStringLiteral("acme")); }},
    {"lunivo.ini", "StoreIdentity",
     [](const QString &folder) {
         ASSERT_EQ(StoreIdentity(folder, QStringLiteral("acme"), QStringLiteral("vid_1111&pid_2222")), QString());
     }},
    {"lunivo.ini", "UpdateIni",
     [](const QString &folder) {
         LocalSettings(folder).updateIni(QStringLiteral("OnMute"),
                                         {{QStringLiteral("0x4A"), QStringLiteral("0x1"), QStringLiteral("0x2"),
                                           QStringLiteral("mute")}},
                                         UserOptions{}, QStringLiteral("vid_16d0&pid_0e3b"));
     }},
};

// A file of the saver's kind with the odd line in the middle of the sections
// and, for the trailing comment, at the very end.
QByteArray fixture(const Shape &shape)
{
    const QByteArray head = "; settings\n[OEM]\nID=old\n[USB]\nID=vid_16d0&pid_0e3b\n";
    const QByteArray tail = "[Parameters]\nDeviceName=Old name\nManufacturer=Maker\n[OnMute]\np0_Address=0x10\n"
                            "p0_Register=0x0\np0_Value=0x0\np0_Description=old\n[Keep]\nother=1\n";
    if (shape.odd.startsWith('\0')) return shape.odd + '\n' + head + tail;
    if (shape.odd.startsWith(';')) return head + tail + shape.odd + '\n';
    return head + shape.odd + '\n' + tail;
}

QList<QByteArray> linesOf(const QByteArray &data)
{
    QList<QByteArray> out = data.split('\n');
    if (!out.isEmpty() && out.last().isEmpty()) out.removeLast();
    return out;
}

class SettingsShapes : public ::testing::TestWithParam<std::tuple<Shape, Saver>> {};

TEST_P(SettingsShapes, SaveKeepsEveryLineItDidNotUnderstand)
{
    const auto &[shape, saver] = GetParam();
    QTemporaryDir dir;
    const QString folder = dir.path() + u'/';
    const QString path = folder + QString::fromLatin1(saver.file);
    const QByteArray before = fixture(shape);
    WriteFileBytes(path, before);

    saver.save(folder);
    const QByteArray after = ReadFileBytes(path);
    const QList<QByteArray> now = linesOf(after);

    // The odd line is there byte for byte, and so is every line that is not
    // one the saver rewrites.
    EXPECT_TRUE(now.contains(shape.odd)) << saver.name << " lost the line";
    for (const QByteArray &line : linesOf(before)) {
        const bool rewritten = line.startsWith("ID=") || line.startsWith("p0_") || line.startsWith("DeviceName=")
            || line.startsWith("Manufacturer=") || line == "[OnMute]";
        if (!rewritten) {
            EXPECT_TRUE(now.contains(line)) << saver.name << " dropped: " << line.toStdString();
        }
    }
    // Saving again adds nothing: the file does not grow by a line at every save.
    saver.save(folder);
    EXPECT_EQ(ReadFileBytes(path).size(), after.size());
}

TEST_P(SettingsShapes, ReadsAfterTheOddLineStillWork)
{
    const auto &[shape, saver] = GetParam();
    (void)saver;
    const IniFile ini = IniFile::fromData(fixture(shape));
    EXPECT_EQ(ini.readString(QStringLiteral("keep"), QStringLiteral("OTHER"), {}), QStringLiteral("1"));
    EXPECT_EQ(ini.readString(QStringLiteral("Parameters"), QStringLiteral("Manufacturer"), {}), QStringLiteral("Maker"));
    // A comment is understood; every other shape is reported as a line not understood.
    EXPECT_EQ(ini.unparsedLines().isEmpty(), shape.odd.startsWith(';'));
}

INSTANTIATE_TEST_SUITE_P(All, SettingsShapes, ::testing::Combine(::testing::ValuesIn(kShapes), ::testing::ValuesIn(kSavers)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

} // namespace
