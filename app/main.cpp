#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/BlockingMainQueue.h"
#include "app/MCPServerMode.h"
#include "app/MakeAppState.h"

namespace {

// The headless core until the tray brings its own loop: restore, sync and
// watch on a plain main loop; SIGINT or SIGTERM stops every thread.
int runCore() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before any thread starts, so only the waiter below takes them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto queue = std::make_shared<tessaline::app::BlockingMainQueue>();
    std::thread waiter([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        queue->stop();
    });

    const char* home = std::getenv("HOME");
    tessaline::app::AppEnvironment environment;
    environment.home = home != nullptr ? home : ".";
    environment.mainQueue = queue;
    int status = 0;
    if (auto state = tessaline::app::makeAppState(std::move(environment))) {
        queue->run();
        state->shutdown();
    } else {
        status = 1;
    }
    // Wakes the waiter when the loop ended for another reason.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (tessaline::app::selectsMCPMode(argc, argv)) {
        tessaline::app::runMCPServerMode();
        return 0;
    }
    return runCore();
}
