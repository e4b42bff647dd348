// Personalization of a decrypted CPU image, the FPGA block, the local bitmap
// and the vector table check.
#include "core/buildsettings.h"
#include "core/errors.h"
#include "core/hex.h"
#include "core/logsink.h"
#include "core/oemconfig.h"
#include "firmware/download.h"
#include "firmware/personalize.h"
#include "support/https_server.h"
#include "support/images.h"
#include "support/testutil.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace {

// Map key index by name, for readable rows.
int keyIndex(const char *key)
{
    for (size_t k = 0; k < FIRMWARE_MAP_KEYS.size(); ++k)
        if (QLatin1String(FIRMWARE_MAP_KEYS[k]) == QLatin1String(key)) return int(k);
    ADD_FAILURE() << "no map key " << key;
    return 0;
}

struct PatchCase {
    const char *name;
    std::map<const char *, const char *> offsets; // map key -> offset text
    std::map<const char *, const char *> fields;  // map key -> field text (FeedBack3 follows FeedBack2)
    QList<std::pair<int, QByteArray>> writes;     // expected bytes at their offsets
    QStringList log;                              // expected log texts, in order
    const char *error = nullptr;                  // expected message fragment
};

class PersonalizeTable : public ::testing::TestWithParam<PatchCase> {};

TEST_P(PersonalizeTable, WritesExactlyTheseBytesAndLines)
{
    const PatchCase &c = GetParam();
    PatchOffsets offsets;
    PatchTexts fields;
    for (const auto &[key, text] : c.offsets) offsets[size_t(keyIndex(key))] = QString::fromUtf8(text);
    for (const auto &[key, text] : c.fields) {
        fields[size_t(keyIndex(key))] = QString::fromUtf8(text);
        if (QLatin1String(key) == QLatin1String("FeedBack2")) fields[11] = QString::fromUtf8(text);
    }

    // A filled image shows every byte that is (or is not) written.
    const QByteArray original(0x300, char(0xEE));
    QByteArray image = original;
    MemoryLogSink log;
    std::optional<QString> error;
    try {
        PersonalizeImage(image, offsets, fields, log);
    } catch (const CalderError &e) {
        error = e.message();
    }

    if (c.error) {
        ASSERT_TRUE(error.has_value());
        EXPECT_TRUE(error->contains(QString::fromUtf8(c.error))) << error->toStdString();
    } else {
        EXPECT_FALSE(error.has_value()) << error->toStdString();
    }
    QByteArray expected = original;
    for (const auto &[at, data] : c.writes) WriteAt(expected, at, data);
    EXPECT_EQ(image.toHex(' ').toStdString(), expected.toHex(' ').toStdString());
    EXPECT_EQ(log.texts, c.log);
}

const std::map<const char *, const char *> kDevice = {{"DeviceName", "D"}};

INSTANTIATE_TEST_SUITE_P(
    Examples, PersonalizeTable,
    ::testing::Values(
        PatchCase{"ManufacturerWithTwoTrailingZeros",
                  {{"Manufacturer", "0x100"}},
                  {{"Manufacturer", "ACME"}},
                  {{0x100, Bytes({0x0A, 0x03, 0x41, 0, 0x43, 0, 0x4D, 0, 0x45, 0, 0, 0})}},
                  {QStringLiteral("Manufacturer:ACME")}},
        PatchCase{"NameBeyondLatin1KeepsTheHighBytes",
                  {{"Manufacturer", "0x100"}, {"DeviceName", "0x200"}},
                  {{"Manufacturer", "Łódź"}, {"DeviceName", "音"}},
                  {{0x100, Bytes({0x0A, 0x03, 0x41, 0x01, 0xF3, 0x00, 0x64, 0x00, 0x7A, 0x01, 0, 0})},
                   {0x200, Bytes({0x04, 0x03, 0xF3, 0x97})}},
                  {QStringLiteral("Manufacturer:Łódź"), QStringLiteral("Device Name:音")}},
        PatchCase{"FullSpeedManufacturerToo",
                  {{"Manufacturer10", "256"}},
                  {{"Manufacturer", "x"}, {"Manufacturer10", "AB"}},
                  {{0x100, Bytes({0x06, 0x03, 0x41, 0, 0x42, 0, 0, 0})}},
                  {QStringLiteral("Manufacturer10:AB")}},
        PatchCase{"DeviceNameWithoutTrailingZeros",
                  {{"DeviceName", "0x200"}},
                  {{"DeviceName", "ACME"}},
                  {{0x200, Bytes({0x0A, 0x03, 0x41, 0, 0x43, 0, 0x4D, 0, 0x45, 0})}},
                  {QStringLiteral("Device Name:ACME")}},
        PatchCase{"VidSixteenBitsLittleEndian",
                  {{"DeviceName", "0x2F0"}, {"VID", "0x12"}},
                  {{"DeviceName", "D"}, {"VID", "0x16d0"}},
                  {{0x2F0, Bytes({4, 3, 'D', 0})}, {0x12, Bytes({0xD0, 0x16})}},
                  {QStringLiteral("Device Name:D"), QStringLiteral("VID:0x16d0")}},
        PatchCase{"VidWithoutPrefixIsRefused",
                  {{"DeviceName", "0x2F0"}, {"VID", "0x12"}},
                  {{"DeviceName", "D"}, {"VID", "16d0"}},
                  {{0x2F0, Bytes({4, 3, 'D', 0})}},
                  {QStringLiteral("Device Name:D")},
                  kInvalidHexMessage},
        PatchCase{"InvalidOffsetIsRefusedBeforeItsLine",
                  {{"Manufacturer", "0x100"}, {"Manufacturer10", "0xZZ"}},
                  {{"Manufacturer", "A"}, {"Manufacturer10", "B"}},
                  {{0x100, Bytes({4, 3, 'A', 0, 0, 0})}},
                  {QStringLiteral("Manufacturer:A")},
                  kInvalidHexMessage},
        PatchCase{"IdsOfBothSpeeds",
                  {{"DeviceName", "0x2F0"}, {"VID10", "0x14"}, {"PID", "0x16"}, {"PID10", "0x18"}},
                  {{"DeviceName", "D"}, {"VID10", "0x1234"}, {"PID", "4660"}, {"PID10", "-1"}},
                  {{0x2F0, Bytes({4, 3, 'D', 0})},
                   {0x14, Bytes({0x34, 0x12})},
                   {0x16, Bytes({0x34, 0x12})},
                   {0x18, Bytes({0xFF, 0xFF})}},
                  {QStringLiteral("Device Name:D"), QStringLiteral("VID10:0x1234"), QStringLiteral("PID:4660"),
                   QStringLiteral("PID10:-1")}},
        PatchCase{"Power500",
                  {{"DeviceName", "0x2F0"}, {"FeedBack", "0x30"}},
                  {{"DeviceName", "D"}, {"FeedBack", "500"}},
                  {{0x2F0, Bytes({4, 3, 'D', 0})}, {0x30, Bytes({0xFA, 0})}},
                  {QStringLiteral("Device Name:D"), QStringLiteral("Power:FA (500) mA")}},
        PatchCase{"PowerInHex",
                  {{"DeviceName", "0x2F0"}, {"FeedBack", "0x30"}},
                  {{"DeviceName", "D"}, {"FeedBack", "0x1F4"}},
                  {{0x2F0, Bytes({4, 3, 'D', 0})}, {0x30, Bytes({0xFA, 0})}},
                  {QStringLiteral("Device Name:D"), QStringLiteral("Power:FA (0x1F4) mA")}},
        PatchCase{"PowerOddDropsTheRemainder",
                  {{"DeviceName", "0x2F0"}, {"FeedBack", "0x30"}},
                  {{"DeviceName", "D"}, {"FeedBack", "9"}},
                  {{0x2F0, Bytes({4, 3, 'D', 0})}, {0x30, Bytes({4, 0})}},
                  {QStringLiteral("Device Name:D"), QStringLiteral("Power:04 (9) mA")}},
        PatchCase{"Feedback1ms",
                  {{"DeviceName", "0x2F0"}, {"FeedBack1", "0x32"}},
                  {{"DeviceName", "D"}, {"FeedBack1", "1"}},
                  {{0x2F0, Bytes({4, 3, 'D', 0})}, {0x32, Bytes({4, 0})}},
                  {QStringLiteral("Device Name:D"), QStringLiteral("FeedBack:04 (1) ms")}},
        PatchCase{"Feedback3msRoundsToTheNearestExponent",
                  {{"DeviceName", "0x2F0"}, {"FeedBack1", "0x32"}},
                  {{"DeviceName", "D"}, {"FeedBack1", "3"}},
                  {{0x2F0, Bytes({4, 3, 'D', 0})}, {0x32, Bytes({6, 0})}},
                  {QStringLiteral("Device Name:D"), QStringLiteral("FeedBack:06 (3) ms")}},
        PatchCase{"Feedback16ms",
                  {{"DeviceName", "0x2F0"}, {"FeedBack1", "0x32"}},
                  {{"DeviceName", "D"}, {"FeedBack1", "16"}},
                  {{0x2F0, Bytes({4, 3, 'D', 0})}, {0x32, Bytes({8, 0})}},
                  {QStringLiteral("Device Name:D"), QStringLiteral("FeedBack:08 (16) ms")}},
        PatchCase{"FeedbackZeroNamesTheField",
                  {{"DeviceName", "0x2F0"}, {"FeedBack1", "0x32"}},
                  {{"DeviceName", "D"}, {"FeedBack1", "0"}},
                  {{0x2F0, Bytes({4, 3, 'D', 0})}},
                  {QStringLiteral("Device Name:D")},
                  "\"Feedback\" interval"},
        PatchCase{"FeedbackNegativeNamesTheField",
                  {{"DeviceName", "0x2F0"}, {"FeedBack1", "0x32"}},
                  {{"DeviceName", "D"}, {"FeedBack1", "-4"}},
                  {{0x2F0, Bytes({4, 3, 'D', 0})}},
                  {QStringLiteral("Device Name:D")},
                  "\"-4\" has no interval exponent"},
        PatchCase{"BmAttributeAtBothOffsetsLogsTheOffsets",
                  {{"DeviceName", "0x2F0"}, {"FeedBack2", "0x20"}, {"FeedBack3", "0x40"}},
                  {{"DeviceName", "D"}, {"FeedBack2", "0xC0"}},
                  {{0x2F0, Bytes({4, 3, 'D', 0})}, {0x20, Bytes({0xC0, 0})}, {0x40, Bytes({0xC0, 0})}},
                  {QStringLiteral("Device Name:D"), QStringLiteral("FeedBack2:20 (0xC0) "),
                   QStringLiteral("FeedBack3:40 (0xC0) ")}},
        PatchCase{"OffsetModulo65536",
                  {{"DeviceName", "0x2F0"}, {"VID", "0x10004"}},
                  {{"DeviceName", "D"}, {"VID", "0x16d0"}},
                  {{0x2F0, Bytes({4, 3, 'D', 0})}, {4, Bytes({0xD0, 0x16})}},
                  {QStringLiteral("Device Name:D"), QStringLiteral("VID:0x16d0")}},
        PatchCase{"WritingPastTheEndGrowsWithZeros",
                  {{"DeviceName", "0x2F0"}, {"PID", "0x400"}},
                  {{"DeviceName", "D"}, {"PID", "0x0e3b"}},
                  {{0x2F0, Bytes({4, 3, 'D', 0})}, {0x300, QByteArray(0x100, '\0')}, {0x400, Bytes({0x3B, 0x0E})}},
                  {QStringLiteral("Device Name:D"), QStringLiteral("PID:0x0e3b")}},
        PatchCase{"EmptyDeviceNameStopsAfterPatch2",
                  {{"Manufacturer", "0x100"}, {"Manufacturer10", "0x140"}, {"DeviceName", "0x200"},
                   {"VID", "0x12"}, {"PID", "0x14"}, {"FeedBack", "0x16"}, {"FeedBack2", "0x18"}},
                  {{"Manufacturer", "A"}, {"Manufacturer10", "B"}, {"VID", "0x16d0"}, {"PID", "1"},
                   {"FeedBack", "500"}, {"FeedBack2", "0xC0"}},
                  {{0x100, Bytes({4, 3, 'A', 0, 0, 0})}, {0x140, Bytes({4, 3, 'B', 0, 0, 0})}},
                  {QStringLiteral("Manufacturer:A"), QStringLiteral("Manufacturer10:B")}},
        PatchCase{"DeviceNameOffsetMissingStopsToo",
                  {{"VID", "0x12"}},
                  {{"DeviceName", "D"}, {"VID", "0x16d0"}},
                  {},
                  {}},
        PatchCase{"EmptyFieldOrOffsetSkipsOnlyThatPatch",
                  {{"DeviceName", "0x2F0"}, {"DeviceName10", "0x2E0"}, {"VID", "0x12"}, {"PID", "0x14"}},
                  {{"DeviceName", "D"}, {"DeviceName10", ""}, {"PID", "2"}},
                  {{0x2F0, Bytes({4, 3, 'D', 0})}, {0x14, Bytes({2, 0})}},
                  {QStringLiteral("Device Name:D"), QStringLiteral("PID:2")}},
        // The sandbox identifier and a failed map fetch leave every offset empty.
        PatchCase{"NoOffsetsWritesNothing",
                  {},
                  {{"Manufacturer", "A"}, {"DeviceName", "D"}, {"VID", "0x16d0"}, {"FeedBack1", "0"}},
                  {},
                  {}}),
    [](const ::testing::TestParamInfo<PatchCase> &info) { return std::string(info.param.name); });

TEST(StringDescriptor, CountsUtf16UnitsAndWrapsTheLengthByte)
{
    EXPECT_EQ(StringDescriptor(QString()), Bytes({2, 3}));
    EXPECT_EQ(StringDescriptor(QStringLiteral("\u00e9")), Bytes({4, 3, 0xE9, 0}));
    EXPECT_EQ(StringDescriptor(QString(200, u'a')).at(0), char((2 * 200 + 2) & 0xFF));
}

// ---------------------------------------------------------------------------
// FPGA block

QByteArray sampleBlock(int size)
{
    QByteArray block(size, '\0');
    for (int i = 0; i < size; ++i) block[i] = char(i * 13 + 1);
    block.replace(4, 4, Word32(0x88201));
    return block;
}

TEST(FpgaBlock, ShortImageGrowsWithAZeroGapAndTheStartAddressesAreExchanged)
{
    QByteArray image(0x100, char(0x11));
    image.replace(4, 4, Word32(0x80101));
    const QByteArray original = image;
    const QByteArray block = sampleBlock(4000);
    MemoryLogSink log;
    BuildInFpgaBlock(image, block, QStringLiteral("blk.bin"), QByteArray(), log);

    ASSERT_EQ(image.size(), 0x8000 + 4000);
    QByteArray expected = original;
    expected.replace(4, 4, Word32(0x88201));
    expected.append(QByteArray(0x8000 - 0x100, '\0'));
    QByteArray placed = block;
    placed.replace(4, 4, Word32(0x80101));
    expected.append(placed);
    EXPECT_EQ(image, expected);
    EXPECT_EQ(log.texts, QStringList{QStringLiteral("blk.bin 80101-88201")});
}

TEST(FpgaBlock, LongImageIsOverwrittenInPlace)
{
    QByteArray image(0x9000 + 17, char(0x22));
    image.replace(4, 4, Word32(0x80001));
    const QByteArray block = sampleBlock(0x100);
    MemoryLogSink log;
    BuildInFpgaBlock(image, block, QStringLiteral("b"), QByteArray(), log);
    EXPECT_EQ(image.size(), 0x9000 + 17);
    EXPECT_EQ(image.mid(4, 4), Word32(0x88201));
    EXPECT_EQ(image.mid(0x8004, 4), Word32(0x80001));
    EXPECT_EQ(image.mid(0x8008, 0xF8), block.mid(8));
    EXPECT_EQ(image.mid(0x8100), QByteArray(0x9000 + 17 - 0x8100, char(0x22)));
}

TEST(FpgaBlock, LocalBitmapReplacesBlockBytesFrom0x340)
{
    QByteArray image(0x10, '\0');
    image.replace(4, 4, Word32(0x80101));
    const QByteArray block = sampleBlock(4000);
    const QByteArray bitmap(1000, char(0xB7));
    MemoryLogSink log;
    BuildInFpgaBlock(image, block, QStringLiteral("blk"), bitmap, log);

    const QByteArray placed = image.mid(0x8000);
    ASSERT_EQ(placed.size(), 4000); // the block keeps its length
    EXPECT_EQ(placed.mid(0x340, 1000), bitmap);
    EXPECT_EQ(placed.mid(8, 0x340 - 8), block.mid(8, 0x340 - 8));
    EXPECT_EQ(placed.mid(0x728), block.mid(0x728));
    EXPECT_EQ(log.texts, (QStringList{QStringLiteral("Injecting local bitmap at 0x340 "), QStringLiteral("blk 80101-88201")}));

    // A bitmap reaching past the block's end extends it.
    QByteArray image2(0x10, '\0');
    BuildInFpgaBlock(image2, sampleBlock(0x400), QStringLiteral("blk"), QByteArray(0x200, char(0xB7)), log);
    EXPECT_EQ(image2.size(), 0x8000 + 0x540);
}

// AddFpgaBlock against a real server: the block named for the CPLD entry, or "no Lattice.".
class AddFpgaBlockTest : public ::testing::Test {
protected:
    HttpsTestServer server;
    BuildSettings build = BuildSettings::defaults(); // its firmware server is the test's
    std::map<QByteArray, TestResponse> files;
    OemConfig config; // the remote configuration whose "ice40" section names the blocks

    void SetUp() override
    {
        server.setHandler([this](const QByteArray &request) {
            const auto it = files.find(RequestPath(request));
            return it == files.end() ? TestResponse{.status = 404} : it->second;
        });
        server.start();
        build.firmwareHost = server.hostPort();
        build.caFile = TestPki::instance().caFile;
        config = OemConfig::fromData("[ice40]\nCPLD A=fpga_a.bin\nCPLD B=gone.bin\n");
    }
};

TEST_F(AddFpgaBlockTest, FetchesTheBlockOfTheCpldEntry)
{
    files["/fwdepot/fpga_a.bin"] = TestResponse{.body = sampleBlock(0x200)};
    QByteArray image(0x40, '\0');
    image.replace(4, 4, Word32(0x80101));
    MemoryLogSink log;
    bool beforeBuild = false;
    EXPECT_EQ(AddFpgaBlock(image, build, config, QStringLiteral("CPLD A"), QByteArray(), log, RunInPlace,
                           [&] { beforeBuild = true; })
                  .kind,
              FpgaBlockResult::BuiltIn);
    EXPECT_TRUE(beforeBuild);
    EXPECT_EQ(image.size(), 0x8200);
    EXPECT_EQ(log.texts, QStringList{QStringLiteral("fpga_a.bin 80101-88201")});
}

TEST_F(AddFpgaBlockTest, NoLatticeLeavesTheImageUnchanged)
{
    const QByteArray original(0x40, char(0x5A));
    struct Case {
        const char *entry;
        int requests;
    } cases[] = {{"CPLD B", 1}, {"CPLD X", 0}, {"", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry);
        const int before = server.requestCount();
        QByteArray image = original;
        MemoryLogSink log;
        EXPECT_EQ(AddFpgaBlock(image, build, config, QString::fromLatin1(c.entry), QByteArray(), log).kind,
                  FpgaBlockResult::Absent);
        EXPECT_EQ(image, original);
        ASSERT_FALSE(log.texts.isEmpty());
        EXPECT_EQ(log.texts.first(), QStringLiteral("no Lattice."));
        EXPECT_LE(log.texts.size(), 2);
        EXPECT_EQ(server.requestCount() - before, c.requests);
    }
}

// A block the server has but that cannot be used stops the update; a short
// block is judged only after the local bitmap has lengthened it.
TEST_F(AddFpgaBlockTest, UnusableBlockStopsWithItsNameAndTheImageUnchanged)
{
    files["/fwdepot/tiny.bin"] = TestResponse{.body = "1234567"};
    files["/fwdepot/empty.bin"] = TestResponse{.body = QByteArray()};
    files["/fwdepot/huge.bin"] = TestResponse{.body = sampleBlock(int(MaxDownloadSize(DownloadKind::FpgaBlock)) + 1)};
    config = OemConfig::fromData("[ice40]\nCPLD T=tiny.bin\nCPLD E=empty.bin\nCPLD H=huge.bin\n");
    const QByteArray original = Word32(0x20004000) + Word32(0x80101) + QByteArray(0x38, char(0x5A));
    const struct {
        const char *entry;
        const char *message;
    } cases[] = {{"CPLD T", "The FPGA block tiny.bin is 7 bytes long"},
                 {"CPLD E", "The FPGA block empty.bin is 0 bytes long"},
                 {"CPLD H", "The FPGA block huge.bin of the CPLD entry \"CPLD H\" cannot be used: the file is larger"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        QByteArray image = original;
        MemoryLogSink log;
        try {
            AddFpgaBlock(image, build, config, QString::fromLatin1(c.entry), QByteArray(), log);
            ADD_FAILURE() << "no error";
        } catch (const CalderError &e) {
            EXPECT_TRUE(e.message().contains(QString::fromLatin1(c.message))) << e.message().toStdString();
        }
        EXPECT_EQ(image, original);
        EXPECT_FALSE(log.texts.contains(QStringLiteral("no Lattice."))) << log.texts.join(u'|').toStdString();
    }

    // A loaded bitmap puts bytes from 0x340 on: the short block is long enough then.
    QByteArray image = original;
    MemoryLogSink log;
    EXPECT_EQ(AddFpgaBlock(image, build, config, QStringLiteral("CPLD T"), QByteArray(16, char(0xB7)), log).kind,
              FpgaBlockResult::BuiltIn);
    EXPECT_EQ(image.size(), 0x8000 + 0x350);
    EXPECT_EQ(log.texts, (QStringList{QStringLiteral("Injecting local bitmap at 0x340 "),
                                      QStringLiteral("tiny.bin 80101-373635")}));
}

// Each way the block's download can fail, through a real TLS server: only the
// server's word that it has no such file (404, 410) means there is no block
// and the update goes on with "no Lattice."; any other answer and any
// transfer that did not complete stop the update, nothing logged here (the
// update logs its failure line), the image unchanged.
TEST(AddFpgaBlockFailures, OnlyNotFoundOrGoneMeansNoBlock)
{
    using namespace std::chrono_literals;
    QByteArray whole(0x200, char(0x6B));
    const struct {
        const char *name;
        ServerCert cert;
        TestResponse answer;
        FpgaBlockResult::Kind kind;
        const char *said; // Absent: the cause line after "no Lattice."; NotDownloaded: the end of the cause
    } cases[] = {
        {"not found", ServerCert::Valid, {.status = 404}, FpgaBlockResult::Absent, "The server answered 404."},
        {"gone", ServerCert::Valid, {.status = 410}, FpgaBlockResult::Absent, "The server answered 410."},
        {"forbidden", ServerCert::Valid, {.status = 403}, FpgaBlockResult::NotDownloaded, "the server answered 403"},
        {"server error", ServerCert::Valid, {.status = 500}, FpgaBlockResult::NotDownloaded,
         "the server answered 500"},
        {"unavailable", ServerCert::Valid, {.status = 503}, FpgaBlockResult::NotDownloaded,
         "the server answered 503"},
        {"redirected", ServerCert::Valid, {.status = 302, .headers = {"Location: /fwdepot/other.bin"}},
         FpgaBlockResult::NotDownloaded, "the server answered 302"},
        {"shorter than announced", ServerCert::Valid, {.body = whole.left(0x80), .announcedLength = whole.size()},
         FpgaBlockResult::NotDownloaded, "the file arrived incomplete: "},
        {"connection dropped", ServerCert::Valid, {.body = whole, .breakAfter = 0x40}, FpgaBlockResult::NotDownloaded,
         "the file arrived incomplete: "},
        {"certificate of another host", ServerCert::WrongHost, {.body = whole}, FpgaBlockResult::NotDownloaded,
         "the server cannot be reached: "},
        {"no answer in time", ServerCert::Valid, {.body = whole, .delay = 2500ms}, FpgaBlockResult::NotDownloaded,
         "the server sent nothing for 1 s"},
    };
    const OemConfig config = OemConfig::fromData("[ice40]\nCPLD A=blk.bin\n");
    const QByteArray original = Word32(0x20004000) + Word32(0x80101) + QByteArray(0x38, char(0x5A));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HttpsTestServer server(c.cert);
        server.setResponse(c.answer);
        server.start();
        BuildSettings build = BuildSettings::defaults();
        build.firmwareHost = server.hostPort();
        build.caFile = TestPki::instance().caFile;
        QByteArray image = original;
        MemoryLogSink log;
        const FpgaBlockResult result = AddFpgaBlock(image, build, config, QStringLiteral("CPLD A"), QByteArray(), log,
                                                    RunInPlace, {}, {.dataTimeout = 1000ms, .totalTimeout = 30000ms});
        EXPECT_EQ(result.kind, c.kind);
        EXPECT_EQ(image, original);
        if (c.kind == FpgaBlockResult::Absent) {
            EXPECT_EQ(log.texts, (QStringList{QStringLiteral("no Lattice."), QString::fromLatin1(c.said)}));
            EXPECT_EQ(server.requestCount(), 1); // a status is not retried
            continue;
        }
        EXPECT_TRUE(log.texts.isEmpty()) << log.texts.join(u'|').toStdString();
        const QString start = QStringLiteral("the FPGA block blk.bin of the CPLD entry \"CPLD A\" did not arrive: ");
        EXPECT_TRUE(result.cause.startsWith(start + QString::fromLatin1(c.said))) << result.cause.toStdString();
        EXPECT_TRUE(result.cause.endsWith(QStringLiteral(". Nothing was programmed or saved; try again")))
            << result.cause.toStdString();
    }
}

TEST(LatticeBitmap, LoadsTheWholeFileAndKeepsTheOldOneOnError)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bitmap.bin"));
    WriteFileBytes(path, QByteArray(1000, char(0x42)));
    QByteArray bitmap = "old";
    MemoryLogSink log;
    LoadFpgaBitmap(path, bitmap, log);
    EXPECT_EQ(bitmap, QByteArray(1000, char(0x42)));
    EXPECT_EQ(log.texts, QStringList{QStringLiteral("Bitmap size:1000")});

    try {
        LoadFpgaBitmap(dir.filePath(QStringLiteral("missing.bin")), bitmap, log);
        ADD_FAILURE() << "no error";
    } catch (const CalderError &e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("missing.bin"))) << e.message().toStdString();
    }
    EXPECT_EQ(bitmap.size(), 1000);
}

// ---------------------------------------------------------------------------
// Vector table check

struct VectorCase {
    const char *name;
    uint32_t sp;
    uint32_t reset;
    const char *problem; // null: plausible
};

class VectorTable : public ::testing::TestWithParam<VectorCase> {};

TEST_P(VectorTable, ChecksStackPointerAndResetEntry)
{
    const VectorCase &c = GetParam();
    QByteArray image = Word32(c.sp) + Word32(c.reset) + QByteArray(0x100, '\0');
    const QString problem = ImageVectorProblem(image);
    if (!c.problem) {
        EXPECT_TRUE(problem.isEmpty()) << problem.toStdString();
    } else {
        EXPECT_TRUE(problem.contains(QString::fromLatin1(c.problem))) << problem.toStdString();
        EXPECT_TRUE(problem.contains(QStringLiteral("passphrase"))) << problem.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VectorTable,
    ::testing::Values(VectorCase{"TopOfSram0", 0x20008000, 0x80101, nullptr},
                      VectorCase{"InsideSram0", 0x20004000, 0x9FFFF, nullptr},
                      VectorCase{"Sram0Start", 0x20000000, 0x80101, "outside the SRAM"},
                      VectorCase{"PastSram0", 0x20008004, 0x80101, "outside the SRAM"},
                      VectorCase{"TopOfSram1", 0x20084000, 0x80101, nullptr},
                      VectorCase{"PastSram1", 0x20084004, 0x80101, "outside the SRAM"},
                      VectorCase{"TopOfNandSram", 0x20101000, 0x80101, nullptr},
                      VectorCase{"AboveNandSram", 0x20101004, 0x80101, "outside the SRAM"},
                      VectorCase{"Misaligned", 0x20007FFE, 0x80101, "not word-aligned"},
                      VectorCase{"ErasedFlash", 0xFFFFFFFF, 0xFFFFFFFF, "not word-aligned"},
                      VectorCase{"Zeros", 0, 0, "outside the SRAM"},
                      VectorCase{"EvenReset", 0x20008000, 0x80100, "not a Thumb address"},
                      VectorCase{"ResetBelowFlash", 0x20008000, 0x7FFFF, "outside flash bank 0"},
                      VectorCase{"ResetAboveBank0", 0x20008000, 0xA0001, "outside flash bank 0"}),
    [](const ::testing::TestParamInfo<VectorCase> &info) { return std::string(info.param.name); });

TEST(VectorTableCheck, ShortImageAndTheCpuStartInsideTheFpgaBlock)
{
    EXPECT_TRUE(ImageVectorProblem(Word32(0x20008000)).contains(QStringLiteral("shorter than a vector table")));

    QByteArray image = Word32(0x20008000) + Word32(0x88101);
    image.resize(0x8100, '\0');
    image.replace(0x8004, 4, Word32(0x80101));
    EXPECT_TRUE(ImageVectorProblem(image, true).isEmpty());
    image.replace(0x8004, 4, Word32(0xFFFFFFFF));
    EXPECT_TRUE(ImageVectorProblem(image, true).contains(QStringLiteral("CPU start address")));
    EXPECT_TRUE(ImageVectorProblem(image, false).isEmpty());
}

} // namespace
