#pragma once

namespace tessaline::app::ui {

// Menu-bar mode: display check, instance check (a second start hands its
// tessaline:// arguments, or "show", to the running one and exits 0), then
// the TrayProgram, with the program's own URL arguments as the first
// delivery. Returns the process's exit status.
int runTrayApplication(int argc, char** argv);

}  // namespace tessaline::app::ui
