#include "paths.h"

#include <QCoreApplication>
#include <QDir>

QString g_path;

void SetProgramFolder(const QString &folder)
{
    QString f = QDir::fromNativeSeparators(folder);
    if (!f.endsWith(u'/')) f += u'/';
    g_path = f;
}

void InitProgramFolderFromExecutable()
{
    SetProgramFolder(QCoreApplication::applicationDirPath());
}
