#pragma once
// ServerWindow: the window shell in Qt 6 Widgets. The window shows the server's status,
// port, address and read speed above a memo with the log, and a Close button; the presenter
// (app/shell/ServerWindowPresenter.h) decides what it shows. While the window lives it
// drains the main thread's queue from Qt's event loop and closes on a stop signal.
// Only the window program links this; the console program never does.
#include <cstdint>
#include <memory>

#include "app/shell/ServerShell.h"

class QWidget;

namespace ds {

// The window, not shown yet; the server starts when it is first shown. Qt's application
// object must exist. Made and used on the main thread.
std::unique_ptr<QWidget> MakeServerWindow(int32_t port, ShellEnvironment& environment);

// The window shell: makes the application object, shows the window and runs Qt's event loop
// until the window closes. 0 when it ended cleanly.
int RunGui(int32_t port, ShellEnvironment& environment);

}  // namespace ds
