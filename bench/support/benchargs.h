#pragma once
// What the benchmark programs share: their integer options and the random
// image file they program.

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

// The number after --name, or def when it is not given.
inline int IntOption(const QStringList &args, const char *name, int def)
{
    const qsizetype i = args.indexOf(QLatin1String(name));
    return i >= 0 && i + 1 < args.size() ? args.at(i + 1).toInt() : def;
}

// Writes size random bytes (from seed, so runs compare) to path; false when
// the file cannot be written whole.
inline bool WriteRandomImage(const QString &path, int size, quint32 seed)
{
    QByteArray image(size, Qt::Uninitialized);
    QRandomGenerator rng(seed);
    for (char &c : image) c = char(rng.bounded(256));
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(image) == image.size() && f.flush();
}
