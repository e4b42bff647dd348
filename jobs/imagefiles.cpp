#include "imagefiles.h"

#include "core/errors.h"
#include "core/filewriter.h"
#include "firmware/cipher.h"
#include "firmware/personalize.h"
#include "monitor/flashprogram.h"

#include <QFile>
#include <QFileInfo>

void DecryptImageFile(const QString &inPath, const QString &outPath, const QString &passphrase)
{
    // Opening a FIFO would wait for a writer, and a device has no end.
    if (QFileInfo(inPath).exists() && !QFileInfo(inPath).isFile())
        throw CalderError(QStringLiteral("Cannot read %1: it is not a regular file").arg(inPath));
    QFile in(inPath);
    if (!in.open(QIODevice::ReadOnly))
        throw CalderError(QStringLiteral("Cannot read %1: %2").arg(inPath, in.errorString()));
    FileWriter out(outPath);
    if (!out.open()) throw CalderError(QStringLiteral("Cannot write %1: %2").arg(outPath, out.errorString()));
    switch (CipherStream(in, out, passphrase)) {
    case CipherStreamFailure::Read:
        throw CalderError(QStringLiteral("Cannot read %1: %2").arg(inPath, in.errorString()));
    case CipherStreamFailure::Write:
        throw CalderError(QStringLiteral("Cannot write %1: %2").arg(outPath, out.errorString()));
    case CipherStreamFailure::None:
        break;
    }
    if (!out.commit()) throw CalderError(QStringLiteral("Cannot write %1: %2").arg(outPath, out.errorString()));
}

QString EncryptImageFile(const QString &path, const QString &keyText) { return EncryptFile(path, keyText); }

QString SuggestedImageFileName(const QString &firmwareFile)
{
    const QString name = QFileInfo(firmwareFile).fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    // A leading dot starts a name, not a suffix.
    const QString stem = dot > 0 ? name.left(dot) : name;
    if (stem.isEmpty()) return QStringLiteral("firmware.bin");
    return stem.endsWith(QStringLiteral(".bin"), Qt::CaseInsensitive) ? stem : stem + QStringLiteral(".bin");
}

void LoadFpgaBitmapFile(const QString &fileName, QByteArray &bitmap, LogSink &log)
{
    LoadFpgaBitmap(fileName, bitmap, log);
}

void SaveImageFile(const QString &fileName, const QByteArray &image) { SaveFlash(fileName, image); }
