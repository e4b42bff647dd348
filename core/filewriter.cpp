#include "filewriter.h"

#include "errors.h"

#include <QFileInfo>
#include <QStorageInfo>

FileWriter::FileWriter(const QString &path) : m_file(path) {}

bool FileWriter::fail()
{
    m_error = m_file.errorString();
    // Some failures (a flush inside commit, say) leave no text of their own;
    // a full disk is the usual reason, and the one the user can act on.
    if (m_error.isEmpty() || m_error == QStringLiteral("Unknown error")) {
        const QStorageInfo volume(QFileInfo(m_file.fileName()).absolutePath());
        if (volume.isValid() && volume.bytesAvailable() < m_written + 4096)
            m_error = QStringLiteral("No space left on device (%1 bytes free)").arg(volume.bytesAvailable());
        else
            m_error = QStringLiteral("the data could not be written");
    }
    m_file.cancelWriting();
    return false;
}

bool FileWriter::open()
{
    // The new file is renamed into place, so a FIFO, a device or a socket
    // there would be replaced by a regular file (QSaveFile refuses folders
    // only): what is there, after its links, must be a regular file or nothing.
    const QFileInfo target(m_file.fileName());
    if (target.exists() && !target.isFile()) {
        m_error = target.isDir() ? QStringLiteral("it is a folder, not a file")
                                 : QStringLiteral("it is not a regular file");
        return false;
    }
    if (!m_file.open(QIODevice::WriteOnly)) return fail();
    return true;
}

bool FileWriter::write(const char *data, qint64 size)
{
    if (m_file.write(data, size) != size) return fail();
    m_written += size;
    return true;
}

bool FileWriter::commit()
{
    // commit() alone can report success after a buffered write failed at its
    // flush (QTBUG-75077), and would rename the short file over the old one.
    if (!m_file.flush()) return fail();
    if (m_file.error() != QFileDevice::NoError) return fail();
    if (!m_file.commit()) return fail();
    return true;
}

void WriteFileReplacing(const QString &path, const QByteArray &data)
{
    FileWriter file(path);
    if (!file.open() || !file.write(data) || !file.commit())
        throw CalderError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
}
