#include "core/errors.h"
#include "core/inifile.h"
#include "support/testutil.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <QFileInfo>

#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

class IniFileTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path(const QString &name = QStringLiteral("settings.ini")) const { return dir.filePath(name); }
};

TEST_F(IniFileTest, MissingFileReadsAsEmpty)
{
    const IniFile ini = IniFile::load(path(QStringLiteral("none.ini")));
    EXPECT_TRUE(ini.sections().isEmpty());
    EXPECT_EQ(ini.readString(QStringLiteral("A"), QStringLiteral("k"), QStringLiteral("def")), QStringLiteral("def"));
    EXPECT_EQ(ini.readInteger(QStringLiteral("A"), QStringLiteral("k"), 7), 7);
}

TEST_F(IniFileTest, NamesMatchWithoutLetterCaseAndBlanksAreIgnored)
{
    const IniFile ini = IniFile::fromData("[Options]\n  CPLDON  =  1  \nFlatCpu=abc\n");
    for (const char *section : {"Options", "OPTIONS", "options"})
        for (const char *key : {"cpldon", "CPLDON", "CpldOn"})
            EXPECT_EQ(ini.readString(QString::fromLatin1(section), QString::fromLatin1(key), {}), QStringLiteral("1"));
    EXPECT_EQ(ini.readInteger(QStringLiteral("options"), QStringLiteral("flatcpu"), 5), 5);
}

TEST_F(IniFileTest, WriteReplacesExistingValueInPlaceKeepingTheKeyAsWritten)
{
    WriteFileBytes(path(), "; head comment\n[Parameters]\nDeviceName=A\nFEEDBACK=10\nPID=2\n\n[Other]\nx=1\n");
    IniFile ini = IniFile::load(path());
    ini.writeString(QStringLiteral("parameters"), QStringLiteral("FeedBack"), QStringLiteral("500"));
    ini.save(path());
    const QByteArray text = ReadFileBytes(path());
    EXPECT_TRUE(text.contains("; head comment\n"));
    EXPECT_TRUE(text.contains("[Parameters]\nDeviceName=A\nFEEDBACK=500\nPID=2\n")) << text.constData();
    EXPECT_EQ(text.count("=500"), 1);
    EXPECT_TRUE(text.contains("[Other]\nx=1\n"));
}

TEST_F(IniFileTest, MissingKeyIsAppendedToItsSectionAndOtherSectionsStay)
{
    WriteFileBytes(path(), "[A]\na1=1\n\n[B]\n; about b1\nb1=2\n");
    IniFile ini = IniFile::load(path());
    ini.writeString(QStringLiteral("a"), QStringLiteral("a2"), QStringLiteral("new"));
    ini.writeString(QStringLiteral("C"), QStringLiteral("c1"), QStringLiteral("3"));
    ini.save(path());
    const IniFile back = IniFile::load(path());
    EXPECT_EQ(back.sections(), (QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}));
    EXPECT_EQ(back.sectionKeys(QStringLiteral("A")), (QStringList{QStringLiteral("a1"), QStringLiteral("a2")}));
    EXPECT_TRUE(ReadFileBytes(path()).contains("; about b1\nb1=2"));
}

TEST_F(IniFileTest, KeysComeInFileOrderWithoutComments)
{
    const IniFile ini = IniFile::fromData("[list]\nzeta=z.enc\n; not a key\nalpha=a.enc\nMid=m.enc\n");
    EXPECT_EQ(ini.sectionKeys(QStringLiteral("LIST")),
              (QStringList{QStringLiteral("zeta"), QStringLiteral("alpha"), QStringLiteral("Mid")}));
    EXPECT_TRUE(ini.sectionKeys(QStringLiteral("missing")).isEmpty());
}

TEST_F(IniFileTest, ErasedSectionIsRewrittenAtTheEnd)
{
    IniFile ini = IniFile::fromData("[On96Set]\np0_Address=0x4A\n[USB]\nID=vid_16d0&pid_0e3b\n");
    ini.eraseSection(QStringLiteral("on96set"));
    EXPECT_FALSE(ini.hasSection(QStringLiteral("On96Set")));
    ini.writeString(QStringLiteral("On96Set"), QStringLiteral("p0_Address"), QStringLiteral("0x10"));
    EXPECT_EQ(ini.sections(), (QStringList{QStringLiteral("USB"), QStringLiteral("On96Set")}));
}

TEST_F(IniFileTest, ValuesCannotAddLinesKeysOrSections)
{
    IniFile ini;
    ini.writeString(QStringLiteral("OEM"), QStringLiteral("ID"), QStringLiteral("acme\n[USB]\nID=evil\r\nx=y"));
    const IniFile back = IniFile::fromData(ini.toData());
    EXPECT_EQ(back.sections(), QStringList{QStringLiteral("OEM")});
    EXPECT_EQ(back.sectionKeys(QStringLiteral("OEM")), QStringList{QStringLiteral("ID")});
    EXPECT_FALSE(back.hasSection(QStringLiteral("USB")));
}

TEST_F(IniFileTest, EmptyValuesAreKeptAsPresentKeys)
{
    IniFile ini;
    ini.writeString(QStringLiteral("OEM"), QStringLiteral("ID"), QString());
    const IniFile back = IniFile::fromData(ini.toData());
    EXPECT_TRUE(back.hasKey(QStringLiteral("oem"), QStringLiteral("id")));
    EXPECT_EQ(back.readString(QStringLiteral("OEM"), QStringLiteral("ID"), QStringLiteral("config_oem")), QString());
}

TEST_F(IniFileTest, Utf8TextSurvives)
{
    IniFile ini;
    ini.writeString(QStringLiteral("P"), QStringLiteral("Name"), QStringLiteral("Günther Åudio"));
    ini.save(path());
    EXPECT_EQ(IniFile::load(path()).readString(QStringLiteral("p"), QStringLiteral("name"), {}),
              QStringLiteral("Günther Åudio"));
}

TEST_F(IniFileTest, FailedSaveLeavesTheOldFileWhole)
{
    WriteFileBytes(path(), "[A]\nkey=original\n");
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner);
    IniFile ini = IniFile::load(path());
    ini.writeString(QStringLiteral("A"), QStringLiteral("key"), QStringLiteral("changed"));
    const bool writable = QFile(dir.filePath(QStringLiteral("probe"))).open(QIODevice::WriteOnly);
    if (!writable) {
        try {
            ini.save(path());
            ADD_FAILURE() << "save into a read-only folder succeeded";
        } catch (const CalderError &e) {
            EXPECT_TRUE(e.message().contains(path())) << e.message().toStdString();
        }
    }
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Whatever happened (root may write anyway), the file is either old or new, never cut short.
    const QByteArray now = ReadFileBytes(path());
    EXPECT_TRUE(now == "[A]\nkey=original\n" || now == "[A]\nkey=changed\n") << now.constData();
}

TEST_F(IniFileTest, SaveReplacesByRenameNotByRewrite)
{
    // A hard link to the old file keeps the old contents: the file was replaced, not truncated and rewritten.
    WriteFileBytes(path(), "[A]\nkey=original\n");
    const QString hard = path(QStringLiteral("hard.ini"));
    ASSERT_EQ(::link(path().toLocal8Bit().constData(), hard.toLocal8Bit().constData()), 0);
    IniFile ini = IniFile::load(path());
    ini.writeString(QStringLiteral("A"), QStringLiteral("key"), QStringLiteral("changed"));
    ini.save(path());
    EXPECT_EQ(ReadFileBytes(hard), QByteArray("[A]\nkey=original\n"));
    EXPECT_EQ(ReadFileBytes(path()), QByteArray("[A]\nkey=changed\n"));
}

TEST_F(IniFileTest, UnreadableExistingFileIsAnErrorNamingIt)
{
    QDir().mkpath(path(QStringLiteral("adir.ini")));
    EXPECT_THROW(IniFile::load(path(QStringLiteral("adir.ini"))), CalderError);
}

TEST_F(IniFileTest, AFileOfExactlyTheLimitIsRead)
{
    const QString full = path(QStringLiteral("full.ini"));
    {
        QFile f(full);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write("[A]\nkey=value\n"), 14);
        ASSERT_TRUE(f.resize(kMaxIniFileSize)); // the rest a sparse run of NUL bytes: one line that reads as nothing
    }
    const IniFile ini = IniFile::load(full);
    EXPECT_EQ(ini.readString(QStringLiteral("A"), QStringLiteral("key"), QString()), QStringLiteral("value"));
    EXPECT_EQ(ini.toData().size(), kMaxIniFileSize);
}

TEST_F(IniFileTest, WhatIsNoRegularSettingsFileIsRefusedAtOnce)
{
    const QString fifo = path(QStringLiteral("fifo.ini"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString huge = path(QStringLiteral("huge.ini"));
    {
        QFile f(huge);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(kMaxIniFileSize + 1)); // sparse: no disk space needed
    }
    const struct {
        QString file;
        const char *cause;
    } table[] = {
        {fifo, "it is not a regular file"},
        {QStringLiteral("/dev/zero"), "it is not a regular file"},
        {huge, "too large for a settings file"},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.file.toStdString());
        try {
            IniFile::load(row.file);
            ADD_FAILURE() << "read";
        } catch (const CalderError &e) {
            EXPECT_TRUE(e.message().startsWith(QStringLiteral("Cannot read ") + row.file)) << e.message().toStdString();
            EXPECT_TRUE(e.message().contains(QLatin1String(row.cause))) << e.message().toStdString();
        }
    }
}

TEST_F(IniFileTest, AReadErrorIsAnErrorNamingItsCause)
{
    // A regular file (as stat sees it) whose first byte cannot be read.
    const QString failing = path(QStringLiteral("eio.ini"));
    ASSERT_TRUE(QFile::link(QStringLiteral("/proc/self/mem"), failing));
    try {
        IniFile::load(failing);
        ADD_FAILURE() << "read";
    } catch (const CalderError &e) {
        EXPECT_EQ(e.message().toStdString(), QStringLiteral("Cannot read %1: Input/output error").arg(failing).toStdString());
    }
}

// Saving renames a new file into place: whatever is there that is no regular
// file would be replaced by one. It stays, and nothing is left beside it.
TEST_F(IniFileTest, SavingNeverReplacesWhatIsNoRegularFile)
{
    const QString fifo = path(QStringLiteral("fifo.ini"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString folder = path(QStringLiteral("folder.ini"));
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/inner")));
    const QString socketPath = path(QStringLiteral("socket.ini"));
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(socketPath);
    ASSERT_LT(size_t(encoded.size()), sizeof(address.sun_path));
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
    ::close(sock);
    const QString linkToFifo = path(QStringLiteral("link.ini"));
    ASSERT_TRUE(QFile::link(fifo, linkToFifo));

    const struct {
        QString file;
        const char *cause;
        mode_t type; // what must still be there, after links
    } table[] = {
        {fifo, "it is not a regular file", S_IFIFO},
        {folder, "it is a folder, not a file", S_IFDIR},
        {socketPath, "it is not a regular file", S_IFSOCK},
        {linkToFifo, "it is not a regular file", S_IFIFO},
    };
    IniFile ini;
    ini.writeString(QStringLiteral("OEM"), QStringLiteral("ID"), QStringLiteral("acme"));
    for (const auto &row : table) {
        SCOPED_TRACE(row.file.toStdString());
        try {
            ini.save(row.file);
            ADD_FAILURE() << "saved";
        } catch (const CalderError &e) {
            EXPECT_EQ(e.message().toStdString(),
                      QStringLiteral("Cannot write %1: %2").arg(row.file, QLatin1String(row.cause)).toStdString());
        }
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(row.file).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, row.type);
    }
    EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/inner")).isDir());
    EXPECT_TRUE(QFileInfo(linkToFifo).isSymLink());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size(), 4);

    // A link to a regular file is written through, the link kept.
    const QString target = path(QStringLiteral("target.ini"));
    WriteFileBytes(target, "[OEM]\nID=old\n");
    const QString linkToFile = path(QStringLiteral("file-link.ini"));
    ASSERT_TRUE(QFile::link(target, linkToFile));
    ini.save(linkToFile);
    EXPECT_TRUE(QFileInfo(linkToFile).isSymLink());
    EXPECT_EQ(ReadFileBytes(target), QByteArray("[OEM]\nID=acme\n"));
}

TEST_F(IniFileTest, NulByteDoesNotCutWhatFollows)
{
    const QByteArray data("[list]\nA=a.enc\nB=b\0.enc\nC=c.enc\n[Options]\nFlatCpu=1\n", 52);
    const IniFile ini = IniFile::fromData(data);
    EXPECT_EQ(ini.sectionKeys(QStringLiteral("list")), (QStringList{QStringLiteral("A"), QStringLiteral("C")}));
    EXPECT_EQ(ini.readInteger(QStringLiteral("options"), QStringLiteral("flatcpu"), 0), 1);
    EXPECT_EQ(ini.unparsedLines(), QList<int>{3});
    EXPECT_EQ(ini.toData(), data);
}

TEST_F(IniFileTest, UnchangedLinesAndLineEndsGoBackByteForByte)
{
    const QByteArray data = "; c\r\n[A]\r\n  key =  spaced value  \r\nword\r\n[B\r\n\r\n; end\r\n";
    IniFile ini = IniFile::fromData(data);
    EXPECT_EQ(ini.toData(), data);
    ini.writeString(QStringLiteral("a"), QStringLiteral("new"), QStringLiteral("1"));
    EXPECT_EQ(ini.toData(), "; c\r\n[A]\r\n  key =  spaced value  \r\nnew=1\r\nword\r\n[B\r\n\r\n; end\r\n");
    EXPECT_EQ(ini.readString(QStringLiteral("A"), QStringLiteral("KEY"), {}), QStringLiteral("spaced value"));
}

TEST_F(IniFileTest, ErasingASectionKeepsItsCommentsAndOddLines)
{
    IniFile ini = IniFile::fromData("[OnMute]\n; why\np0_Address=0x1\nstray text\n[USB]\nID=x\n");
    ini.eraseSection(QStringLiteral("OnMute"));
    EXPECT_EQ(ini.toData(), "; why\nstray text\n[USB]\nID=x\n");
}

TEST_F(IniFileTest, DuplicateKeysReadAndWriteTheFirstAndKeepTheOthers)
{
    IniFile ini = IniFile::fromData("[A]\nk=1\nk=2\n[B]\nx=1\n[a]\nk=3\nm=4\n");
    EXPECT_EQ(ini.readString(QStringLiteral("A"), QStringLiteral("k"), {}), QStringLiteral("1"));
    EXPECT_EQ(ini.readString(QStringLiteral("A"), QStringLiteral("m"), {}), QStringLiteral("4"));
    EXPECT_EQ(ini.sections(), (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
    ini.writeString(QStringLiteral("A"), QStringLiteral("K"), QStringLiteral("9"));
    ini.writeString(QStringLiteral("A"), QStringLiteral("n"), QStringLiteral("5"));
    EXPECT_EQ(ini.toData(), "[A]\nk=9\nk=2\n[B]\nx=1\n[a]\nk=3\nm=4\nn=5\n");
}

TEST_F(IniFileTest, NamesThatWouldReadBackOtherwiseAreRefused)
{
    IniFile ini;
    EXPECT_THROW(ini.writeString(QStringLiteral("A"), QStringLiteral("a=b"), QStringLiteral("1")), CalderError);
    EXPECT_THROW(ini.writeString(QStringLiteral("A]x"), QStringLiteral("k"), QStringLiteral("1")), CalderError);
    EXPECT_TRUE(ini.toData().isEmpty());
}

} // namespace
