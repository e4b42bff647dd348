#include "settingsfiles.h"

#include "core/errors.h"
#include "core/paths.h"
#include "jobs/params.h"

#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>

namespace {

const QString kNextStep =
    QStringLiteral("Replace it with a settings file or remove it, then start the window again.");

struct SetAside {
    QString cause; // why it could not be read, such as "it is not a regular file"
    int holders = 0;
};

// Read from the device commands' worker thread too.
QMutex &registryLock()
{
    static QMutex lock;
    return lock;
}

QHash<QString, SetAside> &registry()
{
    static QHash<QString, SetAside> files;
    return files;
}

QString keyOf(const QString &path) { return QFileInfo(path).absoluteFilePath(); }

// The cause alone of IniFile::load's "Cannot read PATH: cause".
QString causeOf(const QString &message, const QString &path)
{
    const QString prefix = QStringLiteral("Cannot read %1: ").arg(path);
    return message.startsWith(prefix) ? message.mid(prefix.size()) : message;
}

bool setAsideCause(const QString &path, QString &cause)
{
    const QMutexLocker locker(&registryLock());
    const auto it = registry().constFind(keyOf(path));
    if (it == registry().cend()) return false;
    cause = it->cause;
    return true;
}

} // namespace

SettingsFilesCheck::SettingsFilesCheck(const QString &folder)
{
    const struct {
        const char *name;
        const char *without; // what the window does without the file
    } files[] = {
        {kLocalSettingsFileName, "The window runs on the default settings"},
        {kParamsFileName, "The fields of the \"Advanced\" page stay empty"},
    };
    for (const auto &f : files) {
        const QString path = folder + QLatin1String(f.name);
        try {
            IniFile::load(path);
            continue;
        } catch (const CalderError &e) {
            {
                const QMutexLocker locker(&registryLock());
                SetAside &entry = registry()[keyOf(path)];
                if (entry.holders++ == 0) entry.cause = causeOf(e.message(), path);
            }
            m_paths << path;
            m_messages << CauseSentence(e.message()) + u'\n' + QLatin1String(f.without)
                    + QStringLiteral(", and it does not write this file until it is started again. ") + kNextStep;
        }
    }
}

SettingsFilesCheck::~SettingsFilesCheck()
{
    const QMutexLocker locker(&registryLock());
    for (const QString &path : m_paths) {
        const auto it = registry().find(keyOf(path));
        if (it != registry().end() && --it->holders == 0) registry().erase(it);
    }
}

IniFile LoadSettingsFile(const QString &path)
{
    QString cause;
    if (setAsideCause(path, cause)) return IniFile();
    return IniFile::load(path);
}

IniFile LoadSettingsFileForStore(const QString &path)
{
    QString cause;
    if (setAsideCause(path, cause))
        throw CalderError(QStringLiteral("Cannot write %1: it could not be read when the window started (%2). ")
                              .arg(path, cause)
                          + kNextStep);
    return IniFile::load(path);
}
