#include "core/buildsettings.h"
#include "core/errors.h"
#include "support/testutil.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(BuildSettings, DefaultsKeepTheShippedValues)
{
    const BuildSettings s = BuildSettings::defaults();
    EXPECT_EQ(s.firmwarePassphrase, QStringLiteral("Keyphrase 2031 Bluefern Audio Works"));
    EXPECT_EQ(s.accessWord, QStringLiteral("Pluvo"));
    EXPECT_FALSE(s.firmwareHost.isEmpty());
}

TEST(BuildSettings, WithoutBuildIniTheDefaultsApply)
{
    QTemporaryDir dir;
    const BuildSettings s = BuildSettings::load(dir.path());
    EXPECT_EQ(s.firmwareHost, BuildSettings::defaults().firmwareHost);
    EXPECT_EQ(s.caFile, BuildSettings::defaults().caFile);
}

TEST(BuildSettings, BuildIniOverridesEachKeyAndResolvesARelativeCaFile)
{
    QTemporaryDir dir;
    WriteFileBytes(dir.filePath(QStringLiteral("build.ini")),
                   "[build]\nfirmwarehost=localhost:8443\nAccessWord=Other\nCaFile=certs/ca.pem\n");
    const BuildSettings s = BuildSettings::load(dir.path());
    EXPECT_EQ(s.firmwareHost, QStringLiteral("localhost:8443"));
    EXPECT_EQ(s.accessWord, QStringLiteral("Other"));
    EXPECT_EQ(s.firmwarePassphrase, BuildSettings::defaults().firmwarePassphrase);
    EXPECT_EQ(s.caFile, dir.path() + QStringLiteral("/certs/ca.pem"));
}

TEST(BuildSettings, ALineNotUnderstoodIsRefusedNamingFileAndLine)
{
    // The line is named by its number and, where it starts with one, the key;
    // its text never appears (it may be the passphrase).
    const struct {
        QByteArray text;
        const char *says;
        const char *hidden;
    } cases[] = {
        {QByteArray("[Build]\nFirmwareHost=zq\0b\nCaFile=ca.pem\n", 40), "NUL byte", "zq"},
        {"[Build]\nFirmwareHost example.org\n", "key FirmwareHost", "example.org"},
        {"[Build]\n  firmwarepassphrase Open Sesame 42\n", "key FirmwarePassphrase", "Sesame"},
        {"[Build]\nOpen Sesame 42\n", "no section header and no key=value entry", "Sesame"},
        {"[Build]\n[Other\nFirmwareHost=example.org\n", "section header", "Other"},
    };
    for (const auto &c : cases) {
        QTemporaryDir dir;
        WriteFileBytes(dir.filePath(QStringLiteral("build.ini")), c.text);
        try {
            BuildSettings::load(dir.path());
            ADD_FAILURE() << "accepted: " << c.says;
        } catch (const CalderError &e) {
            EXPECT_TRUE(e.message().contains(QStringLiteral("build.ini"))) << e.message().toStdString();
            EXPECT_TRUE(e.message().contains(QStringLiteral("line 2"))) << e.message().toStdString();
            EXPECT_TRUE(e.message().contains(QString::fromLatin1(c.says))) << e.message().toStdString();
            EXPECT_FALSE(e.message().contains(QString::fromLatin1(c.hidden))) << e.message().toStdString();
        }
    }
}

} // namespace
