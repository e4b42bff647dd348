#pragma once
// Small helpers shared by the tests.

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// Reads a whole file (empty when missing).
QByteArray ReadFileBytes(const QString &path);
// Writes a whole file, creating folders; fails the test on error.
void WriteFileBytes(const QString &path, const QByteArray &data);
// The build and source folders (from the environment CTest sets, else the compiled-in paths).
QString BuildDir();
QString SourceDir();
