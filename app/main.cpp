#include <cstdio>

#include "app/Version.h"

int main(int /*argc*/, char** /*argv*/) {
    std::printf("%s %s\n", tessaline::app::kProgramName, tessaline::app::kProgramVersion);
    return 0;
}
