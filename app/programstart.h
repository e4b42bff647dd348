#pragma once
// The program's start: folder and build settings, the application object, the
// two windows and the event loop.

#include <functional>

class MainWindow;

// Runs the program; whenShown, when given, is called once the main window has
// first been painted (measuring the start-up).
int CalderMain(int argc, char *argv[], const std::function<void(MainWindow &)> &whenShown = {});
