#pragma once

// The built program as a black box: FakeCloud in this process on 127.0.0.1,
// the tray program a child with a HOME, runtime folder and PATH of its own,
// whose first `xdg-open` plays the browser (it follows the authorize page's
// redirect to the program's loopback callback). The harness acts only where
// a member, the service or an agent could: workspace files, FakeCloud,
// `tessaline tessaline://sync`, the test control's "press", an MCP child;
// it learns what happened from the log, waiting with a bound, never for a
// fixed time.
//
// Run it under testing/with-keyring: the child then keeps its session in a
// throwaway keyring, and a restart restores it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/FakeCloud.h"
#include "testing/blackbox/TrayProgram.h"
#include "testing/main/TempDir.h"
#include "testing/reliability/StateCheck.h"
#include "testing/support/MCPChildProcess.h"

namespace tessaline::testsupport {

class BlackBox {
  public:
    BlackBox();
    ~BlackBox();
    BlackBox(const BlackBox&) = delete;
    BlackBox& operator=(const BlackBox&) = delete;

    FakeCloud& cloud() { return cloud_; }
    const FakeCloud& cloud() const { return cloud_; }

    // The program's HOME, ~/Tessaline and its log.
    std::filesystem::path home() const;
    std::filesystem::path workspace() const;
    std::filesystem::path logFile() const;
    // ~/Tessaline/<organisation folder>, as the program's log named it; empty
    // before the first initial sync.
    std::filesystem::path organizationFolder() const;

    // ---- the program ----

    // Starts the tray and waits until it answers on its instance channel.
    // One program at a time: start after stop or kill.
    void start();
    // Starts the tray without waiting for it.
    void launch();
    bool running();
    // SIGTERM; the exit status, or nothing when it did not end within `limit`
    // (it is then killed).
    std::optional<int> terminate(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // SIGKILL, reaped.
    void kill();
    // How many programs this harness started.
    int starts() const { return starts_; }

    // ---- doors ----

    // Lines to the running program through its instance channel, with the
    // test control on; their answers, or nothing when not delivered.
    std::optional<std::vector<std::string>> ask(const std::vector<std::string>& lines);
    // Presses a row of the menu by its title ("ok" when it was there).
    bool press(const std::string& title);
    // A second start with `tessaline://sync`, as a link would; true when it
    // handed the link over and exited 0.
    bool requestSync();
    // An agent: the program in MCP mode on this HOME.
    std::unique_ptr<MCPChildProcess> startMCP();

    // ---- the log ----

    // The file the running (or last) program writes its standard output and
    // standard error to; empty before the first start.
    std::filesystem::path outputFile() const;
    // Waits until that file holds the text; false at the bound.
    bool waitForOutput(const std::string& text,
                       std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

    // A position in the log; waits look only at what was written after it.
    using LogMark = std::uintmax_t;
    LogMark mark() const;
    // Everything the log holds after the mark.
    std::string logSince(LogMark from) const;
    // Waits until a line after the mark holds the text; false at the bound.
    bool waitForLog(const std::string& text, LogMark from,
                    std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
    // As above, for the first of several texts: its index.
    std::optional<std::size_t> waitForAnyLog(const std::vector<std::string>& texts, LogMark from,
                                             std::chrono::milliseconds bound) const;

    // ---- whole steps ----

    // Presses Sign In and waits until the first sync of the organisation
    // ended (true when it succeeded).
    bool signIn(std::chrono::milliseconds bound = std::chrono::seconds(60));
    // Asks for a cycle and waits for the end of a cycle that began after the
    // request (a busy program queues it): true when that cycle succeeded.
    // The line that ended it goes to `ending` when given.
    bool sync(std::chrono::milliseconds bound = std::chrono::seconds(30),
              std::string* ending = nullptr);
    // Cycles until two in a row moved nothing either way, at most `cycles`.
    bool settle(int cycles = 10);

    // The paths the store holds as dirty (read-only, as another reader).
    std::vector<std::string> dirtyPaths() const;
    // Waits until the program marked each file dirty: seen in the store at
    // some moment (a cycle may take it up at once), or named by the log
    // after `since` as marked when the engine released a path it had hidden
    // from the watcher. False at the bound, the files never seen then named on
    // standard output.
    bool waitUntilMarked(const std::vector<std::filesystem::path>& files, LogMark since = 0,
                         std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

    // Watches the store's dirty paths from now on, on a thread of its own,
    // so that a mark a cycle takes up at once is still seen.
    class DirtyWatch {
      public:
        explicit DirtyWatch(const BlackBox& box);
        ~DirtyWatch();
        DirtyWatch(const DirtyWatch&) = delete;
        DirtyWatch& operator=(const DirtyWatch&) = delete;
        // Waits until each file was seen dirty since the watch began, or
        // named by the log as marked at an engine's release; false at the
        // bound, the files never seen then named on standard output.
        bool waitUntilMarked(const std::vector<std::filesystem::path>& files,
                             std::chrono::milliseconds bound = std::chrono::seconds(10));

      private:
        struct State;
        const BlackBox& box_;
        LogMark since_;
        std::shared_ptr<State> state_;
        std::thread poller_;
    };
    std::unique_ptr<DirtyWatch> watchDirty() const { return std::make_unique<DirtyWatch>(*this); }

    // ---- the state check ----

    // Every file the program wrote its output to, and its log.
    std::vector<std::filesystem::path> outputs() const;
    // The issued codes and tokens, and the anonymous key.
    std::vector<std::string> secrets() const;
    // The check's input for this run, without homeBefore.
    StateCheckInput stateInput(ExpectedChanges expected) const;
    // Fails the test for every difference the state check finds; once the
    // test has failed, prints the seed that replays it and the whole log.
    void expectState(const StateCheckInput& input, std::uint64_t seed) const;

    // The item file carrying this id in its front matter below the
    // organisation folder (quarantine left out), if any.
    std::optional<std::filesystem::path> itemFile(const platform::Uuid& id) const;

  private:
    std::vector<std::string> environment() const;

    FakeCloud cloud_;
    TempDir root_{"tessaline-blackbox"};
    std::unique_ptr<TrayProgram> program_;
    int starts_ = 0;
    int secondStarts_ = 0;
};

}  // namespace tessaline::testsupport
