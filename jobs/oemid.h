#pragma once
// The OEM identifier: stored under OEM/ID of "lunivo.ini", asked for by the
// identifier dialog, shown in the caption panel; and the access word that
// reveals the maintenance controls.

#include <QString>

// Stored by the dialog when its field is left empty; turns personalization off.
inline constexpr const char *kDefaultOemId = "lunivo";

// The dialog's OK: an empty text becomes "lunivo"; stores it under OEM/ID and
// returns what was stored (for the field). Throws CalderError naming the file
// when it cannot be written.
QString StoreOemIdFromDialog(const QString &folder, const QString &text);

// Leaving the device identity field: stores the displayed identifier (possibly
// empty) under OEM/ID, then the identity under USB/ID. Nothing is thrown, for
// the field is left in the middle of whatever the user does next: returns the
// log line that says what was not stored and why, empty once stored.
QString StoreIdentity(const QString &folder, const QString &oemDisplay, const QString &deviceIdentity);

// The dialog's initial text: OEM/ID, empty when absent or when the file cannot be read.
QString ReadStoredOemId(const QString &folder);

// The VID field against the access word: exact, letter case counts, nothing trimmed.
bool AccessWordMatches(const QString &vidText, const QString &accessWord);
