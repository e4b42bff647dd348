#pragma once
// The one INI layer for every INI file the tool reads or writes.
//
// Section and key names match without regard to letter case; a write to an
// existing key replaces its value where it stands; a new key is appended to
// its section; other sections, keys and comments are kept; keys come back in
// file order; blanks around keys and values are ignored. Saving replaces the
// file atomically. A save writes back every line that no write changed byte
// for byte, lines that are not understood included (a NUL byte, a header
// without "]", a line without "="): those contribute nothing to reads but are
// never dropped.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>

// A settings file is a few kilobytes; anything beyond this is refused unread.
inline constexpr qint64 kMaxIniFileSize = 16 * 1024 * 1024;

class IniFile {
public:
    IniFile();
    ~IniFile();
    IniFile(IniFile &&) noexcept;
    IniFile &operator=(IniFile &&) noexcept;
    IniFile(const IniFile &) = delete;
    IniFile &operator=(const IniFile &) = delete;

    // Parses a document (UTF-8 text).
    static IniFile fromData(const QByteArray &data);
    // Reads a file; a missing file reads as empty. Throws CalderError naming
    // the file when it exists but cannot be read, is no regular file or is
    // larger than kMaxIniFileSize.
    static IniFile load(const QString &path);

    QString readString(const QString &section, const QString &key, const QString &def) const;
    // Decimal or "$"/"0x" hex integer; anything else gives def.
    int readInteger(const QString &section, const QString &key, int def) const;
    bool hasSection(const QString &section) const;
    bool hasKey(const QString &section, const QString &key) const;
    // Sections and a section's keys in file order (comments excluded).
    QStringList sections() const;
    QStringList sectionKeys(const QString &section) const;
    // Numbers (from 1) of the lines that are neither blank, a comment, a
    // section header nor a key=value entry; and the raw text of a line.
    QList<int> unparsedLines() const;
    QByteArray lineText(int number) const;

    // Line breaks and other control characters in names and values become
    // blanks, so a value can never add lines, keys or sections. Throws
    // CalderError for a key or section name that would read back as
    // something else (a key with "=", a section name with "]").
    void writeString(const QString &section, const QString &key, const QString &value);
    void writeInteger(const QString &section, const QString &key, int value);
    void eraseSection(const QString &section);
    void deleteKey(const QString &section, const QString &key);

    QByteArray toData() const;
    // Writes to a temporary file beside path and renames it over path, so an
    // interrupted write never leaves a truncated file. Throws CalderError naming the file.
    void save(const QString &path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
