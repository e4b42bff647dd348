#pragma once
// Settings fixed by the build, which "build.ini" in the program folder may override.

#include <QString>

struct BuildSettings {
    QString firmwareHost;       // host name, optionally ":port"
    QString firmwarePassphrase; // its SHA-1 digest keys the firmware cipher
    QString accessWord;         // reveals the maintenance controls
    QString caFile;             // extra trusted roots (PEM); empty: system roots only

    static BuildSettings defaults();
    // Defaults overridden by section "Build" of folder + "build.ini", when present.
    static BuildSettings load(const QString &folder);
};
