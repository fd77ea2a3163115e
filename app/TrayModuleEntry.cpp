// The one symbol the tray module exports; the program finds it by name.
#include "app/TrayModule.h"
#include "app/ui/TrayApplication.h"

extern "C" int tessaline_run_tray(int argc, char** argv) {
    return tessaline::app::ui::runTrayApplication(argc, argv);
}
