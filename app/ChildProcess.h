#pragma once

// Programs the client starts for the desktop: the browser opener, the
// desktop database update.

#include <sys/types.h>

#include <string>
#include <vector>

namespace tessaline::app {

// Starts the program arguments[0], found on PATH, with this process's
// environment and no shell in between. The tray blocks SIGINT and SIGTERM for
// its signal thread; the child gets the ordinary signal mask back, and only
// descriptors 0, 1 and 2 of this process. Throws
// std::system_error when the program cannot be started.
pid_t startProgram(const std::vector<std::string>& arguments);

// Waits for the child to end, through interrupted waits; true when it exited
// with status 0.
bool exitedCleanly(pid_t pid);

}  // namespace tessaline::app
