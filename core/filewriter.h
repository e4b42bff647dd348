#pragma once
// Replacing a file so that a failure never costs the old one: the data go to
// a temporary file beside it, every write and the final flush are checked,
// and only a file that reached the disk whole is renamed over the old one.

#include <QByteArray>
#include <QSaveFile>
#include <QString>

class FileWriter {
public:
    explicit FileWriter(const QString &path);

    // False when the file cannot be made, or when something other than a
    // regular file (a folder, a FIFO, a device) has the name: it stays.
    bool open();
    bool write(const char *data, qint64 size);
    bool write(const QByteArray &data) { return write(data.constData(), data.size()); }
    // Flushes and renames; false when anything did not reach the disk, and
    // the old file is then left as it was.
    bool commit();

    // Why the last step failed, such as "No space left on device"; never empty.
    QString errorString() const { return m_error; }

private:
    bool fail();

    QSaveFile m_file;
    QString m_error;
    qint64 m_written = 0;
};

// The whole file in one go; throws CalderError("Cannot write <path>: <cause>").
void WriteFileReplacing(const QString &path, const QByteArray &data);
