#pragma once

// What the reliability stages do to a running program: a seeded organisation,
// a sentinel tree beside the workspace, and batches of changes on both sides
// (each edit and creation carrying a marker unique in the run), recorded so
// the state check can tell a lost edit from one the cloud overrode.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/model/Space.h"
#include "testing/blackbox/BlackBox.h"
#include "testing/reliability/StateCheck.h"

namespace tessaline::testsupport {

// TESSALINE_STAGE_SEED when set, else a fresh one.
std::uint64_t stageSeed();
// TESSALINE_SOAK=1: the soak's counts.
bool soakRun();
// Runs the stage once with stageSeed(), or for the soak ten times with the
// seeds that follow it, stopping at the first run that fails.
void runStage(const std::function<void(std::uint64_t seed)>& run);

struct SeededOrganization {
    std::vector<core::Space> spaces;
    // Titles and file names chosen to escape a careless path join.
    std::vector<std::string> hostileNames;
};

// `spaces` spaces (unit spaces, the first with the hostile name), `items`
// tasks spread over them (one with the hostile title), and `attachments`
// attachments (one with the hostile file name).
SeededOrganization seedOrganization(FakeCloud& cloud, std::mt19937_64& random, int spaces = 3,
                                    int items = 300, int attachments = 2);
// HOME/sentinel: files named as the hostile names would land outside the
// workspace. The state check's snapshot of HOME covers it.
void plantSentinel(const std::filesystem::path& home, const std::vector<std::string>& hostileNames);

// Where a stage starts: the default organisation seeded from `seed` on the
// box's cloud, the sentinel planted, and HOME as it was before any start.
struct StageStart {
    SeededOrganization seeded;
    TreeSnapshot homeBefore;
};
StageStart prepareStage(BlackBox& box, std::uint64_t seed);

class Workload {
  public:
    Workload(BlackBox& box, std::uint64_t seed);

    ExpectedChanges expected;
    std::mt19937_64& random() { return random_; }

    // A text unique in the run.
    std::string marker();

    // ---- the member's side (files) ----
    // Each returns false when the item has no file (revoked, archived, gone).
    bool editLocally(const platform::Uuid& id);
    // A new task file in the space's open folder, its title a marker.
    void createLocally(const core::Space& space);
    // Moves the item's file into the folder of another status of its type.
    bool moveLocally(const platform::Uuid& id);
    bool deleteLocally(const platform::Uuid& id);

    // ---- an agent's side ----
    bool editThroughMCP(MCPChildProcess& mcp, const platform::Uuid& id);
    bool createThroughMCP(MCPChildProcess& mcp, const core::Space& space);

    // ---- the cloud's side ----
    void editRemotely(const platform::Uuid& id);
    // Into another visible space.
    void moveRemotely(const platform::Uuid& id);
    void archiveRemotely(const platform::Uuid& id);

    // Live items the member can see, not yet touched since forgetTouched().
    std::vector<platform::Uuid> untouchedItems();
    // `count` distinct untouched items, at random.
    std::vector<platform::Uuid> pick(std::size_t count);
    void forgetTouched() { touched_.clear(); }

    // A random batch: `local` changes to files (edits, creations, status
    // moves, deletions) and `remote` changes in the cloud (edits, moves,
    // archives), never two to one item.
    void randomBatch(int local, int remote);

    // Files written, moved or deleted since the last call: what the
    // program's watcher must have seen.
    std::vector<std::filesystem::path> takeWritten();

  private:
    BlackBox& box_;
    std::mt19937_64 random_;
    std::uint64_t seed_;
    int markers_ = 0;
    std::set<platform::Uuid> touched_;
    std::vector<std::filesystem::path> written_;
};

// Prints the stage's name and seed at once, and its wall time when it goes.
class StageClock {
  public:
    StageClock(std::string stage, std::uint64_t seed);
    ~StageClock();

  private:
    std::string stage_;
    std::chrono::steady_clock::time_point started_;
};

}  // namespace tessaline::testsupport
