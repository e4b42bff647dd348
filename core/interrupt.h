#pragma once
// Ctrl-C for a program that wants to end its work cleanly: the first one
// (SIGINT or SIGTERM, a console's Ctrl-C or Ctrl-Break) calls a function on
// the event loop; a second one ends the program at once, as usual.

#include <QObject>

#include <functional>

namespace Platform {

// Installs the handler for the rest of the program's life; onInterrupt runs
// on context's thread, at most once.
void CallOnInterrupt(QObject *context, std::function<void()> onInterrupt);

} // namespace Platform
