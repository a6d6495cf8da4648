#pragma once

#include <functional>

class QCoreApplication;

// SIGTERM and SIGINT end the application's event loop (through a socket pair, so nothing unsafe
// runs inside the signal handler) and the program's normal tear-down follows. `before_quit` runs
// on the event loop's thread just before the loop is told to exit.
void QuitOnTerminationSignals(QCoreApplication* app, std::function<void()> before_quit = {});
