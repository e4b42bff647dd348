#include "oemid.h"

#include "core/errors.h"
#include "jobs/localsettings.h"

#include <exception>

QString StoreOemIdFromDialog(const QString &folder, const QString &text)
{
    const QString id = text.isEmpty() ? QString::fromLatin1(kDefaultOemId) : text;
    LocalSettings(folder).writeOemId(id);
    return id;
}

QString StoreIdentity(const QString &folder, const QString &oemDisplay, const QString &deviceIdentity)
{
    try {
        LocalSettings(folder).writeIdentity(oemDisplay, deviceIdentity);
        return {};
    } catch (const CalderError &e) {
        return QStringLiteral("The device identity \"%1\" was not stored, so the next start shows the one stored "
                              "before. %2")
            .arg(deviceIdentity, CauseSentence(e.message()));
    }
}

QString ReadStoredOemId(const QString &folder)
{
    // Runs while the dialog is built at program start, before any error report
    // can be shown; an unreadable file is reported by the start-up sequence instead.
    try {
        return LocalSettings(folder).readOemId(QString());
    } catch (const std::exception &) {
        return QString();
    }
}

bool AccessWordMatches(const QString &vidText, const QString &accessWord)
{
    return vidText.compare(accessWord, Qt::CaseSensitive) == 0;
}
