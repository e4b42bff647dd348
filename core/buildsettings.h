#pragma once
// Settings fixed by the build, which "build.ini" in the program folder may override.

#include <QString>

struct BuildSettings {
    QString firmwareHost;       // host name, optionally ":port"
    QString firmwarePassphrase; // its SHA-1 digest keys the firmware cipher
    QString accessWord;         // reveals the maintenance controls
    QString caFile;             // extra trusted roots (PEM); empty: system roots only
    // Section "Record": the shared production record.
    QString recordDatabase;     // a libpq connection string; empty: the record stays in its file
    QString stationName;        // the station's name in the record; empty: the host name

    static BuildSettings defaults();
    // Defaults overridden by sections "Build" and "Record" of folder + "build.ini", when present.
    static BuildSettings load(const QString &folder);
};
