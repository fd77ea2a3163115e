/*
 * Fills the fake cloud from a seed, then makes edits on the member's side, through an agent and in
 * the cloud. Edits by the member or the agent that must be checked later go into `expected`, and
 * the paths the member's edits touch go into `written_` until `takeWritten` hands them over.
 * `touched_` keeps `pick` from choosing an item that was already used. Random choices come from
 * generators started with the seed, so the order of calls is part of what a seed replays.
 */
#include "testing/blackbox/Workload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <thread>

#include "core/workspace/WorkspaceFileNaming.h"
#include "testing/main/TempDir.h"

namespace tessaline::testsupport {

namespace fs = std::filesystem;

namespace {

// Also the names of the status folders. Seeding draws from the first three only, so "cancelled"
// must stay last; a local move may choose all four.
const std::vector<std::string> kTaskStatuses = {"open", "in-progress", "done", "cancelled"};

// The folder name a careless join would make of the hostile title.
constexpr std::string_view kVictim = "victim";

}  // namespace

std::uint64_t stageSeed() {
    // An empty variable counts as unset, and text that is not a number reads as 0.
    if (const char* text = std::getenv("TESSALINE_STAGE_SEED"); text != nullptr && *text != '\0')
        return std::strtoull(text, nullptr, 10);
    // Two draws of 32 bits make one of 64: the first fills the upper half.
    return std::random_device{}() * 4294967296ull + std::random_device{}();
}

bool soakRun() {
    const char* text = std::getenv("TESSALINE_SOAK");
    return text != nullptr && std::string_view(text) == "1";
}

void runStage(const std::function<void(std::uint64_t seed)>& run) {
    const std::uint64_t seed = stageSeed();
    const int runs = soakRun() ? 10 : 1;
    // Soak runs use seed, seed + 1 and so on up to seed + 9, and stop at the first failure. Each
    // run can thus be replayed alone by giving its own seed.
    for (int n = 0; n < runs && !::testing::Test::HasFailure(); ++n)
        run(seed + static_cast<std::uint64_t>(n));
}

// Index 0 of each kind carries the hostile name. Items go round the spaces: with three spaces,
// item 4 lands in space 1. `spaces` must be at least 1 when `items` is not 0, as the remainder is
// taken by their number.
SeededOrganization seedOrganization(FakeCloud& cloud, std::mt19937_64& random, int spaces,
                                    int items, int attachments) {
    SeededOrganization seeded;
    const std::string hostileTitle = "../../../../sentinel/" + std::string(kVictim);
    const std::string hostileFile = "../../../../../sentinel/" + std::string(kVictim) + ".bin";
    const std::string hostileSpace = "../../sentinel/..";
    seeded.hostileNames = {hostileTitle, hostileFile, hostileSpace};
    for (int i = 0; i < spaces; ++i)
        seeded.spaces.push_back(
            cloud.addSpace("unit", i == 0 ? hostileSpace : "Space " + std::to_string(i)));
    std::vector<core::ContentItem> made;
    for (int i = 0; i < items; ++i) {
        const core::Space& space =
            seeded.spaces[static_cast<std::size_t>(i) % seeded.spaces.size()];
        const std::string title = i == 0 ? hostileTitle : "Seeded task " + std::to_string(i);
        const std::string& status = kTaskStatuses[random() % 3];
        made.push_back(cloud.createItem(space, "task", title, status,
                                        "Seeded body " + std::to_string(i) + "\n"));
    }
    for (int i = 0; i < attachments && !made.empty(); ++i) {
        const std::string name = i == 0 ? hostileFile : "plan-" + std::to_string(i) + ".txt";
        // Shifted by one, so the hostile file hangs on item 1 and not on the item with the hostile
        // title, unless there is only one item.
        cloud.addAttachment(made[static_cast<std::size_t>(i + 1) % made.size()].id, name,
                            "attachment bytes " + std::to_string(i), "text/plain");
    }
    return seeded;
}

// Puts files where the hostile names could lead, so that overwriting or removing one shows as well
// as adding one. The flattened form of "../../sentinel/.." is ".._.._sentinel_..".
void plantSentinel(const fs::path& home, const std::vector<std::string>& hostileNames) {
    const fs::path sentinel = home / "sentinel";
    writeFile(sentinel / (std::string(kVictim) + ".md"), "sentinel\n");
    writeFile(sentinel / (std::string(kVictim) + ".bin"), "sentinel\n");
    writeFile(sentinel / std::string(kVictim) / "keep.md", "sentinel\n");
    for (std::size_t i = 0; i < hostileNames.size(); ++i) {
        // Each name as one file name, its slashes kept as they would come.
        std::string flat = hostileNames[i];
        std::replace(flat.begin(), flat.end(), '/', '_');
        writeFile(sentinel / (flat + ".md"), "sentinel " + std::to_string(i) + "\n");
    }
}

StageStart prepareStage(BlackBox& box, std::uint64_t seed) {
    std::mt19937_64 seeding(seed);
    StageStart start{.seeded = seedOrganization(box.cloud(), seeding), .homeBefore = {}};
    plantSentinel(box.home(), start.seeded.hostileNames);
    // Taken after planting; otherwise the sentinel files themselves would look like something the
    // program wrote.
    start.homeBefore = snapshotTree(box.home());
    return start;
}

Workload::Workload(BlackBox& box, std::uint64_t seed) : box_(box), random_(seed), seed_(seed) {}

// Seed 12345678 gives "mk345678x1", then "mk345678x2". The number is used up even when the edit it
// was made for fails, so gaps are normal.
std::string Workload::marker() {
    return "mk" + std::to_string(seed_ % 1000000) + "x" + std::to_string(++markers_);
}

// The item counts as touched even when this returns false, and also when the caller took it from
// `untouchedItems` instead of `pick`. A missing or empty file is left as it is, with nothing
// recorded.
bool Workload::editLocally(const platform::Uuid& id) {
    touched_.insert(id);
    const auto file = box_.itemFile(id);
    if (!file)
        return false;
    std::string text = readFile(*file);
    if (text.empty())
        return false;
    const std::string mark = marker();
    // Keeps the marker on a line of its own instead of joined to the last one.
    if (!text.ends_with("\n"))
        text += "\n";
    writeFile(*file, text + "Edited here " + mark + "\n");
    expected.edits.push_back({.itemId = id, .marker = mark});
    written_.push_back(*file);
    return true;
}

void Workload::createLocally(const core::Space& space) {
    const std::string mark = marker();
    // Built by hand, so it must follow the workspace's layout: "units" fits only spaces of type
    // unit, and the "open" folder agrees with the status in the front matter.
    const fs::path file = box_.organizationFolder() / "units" /
                          core::WorkspaceFileNaming::slug(space.spaceName) / "content" / "tasks" /
                          "open" / (mark + ".md");
    writeFile(file, "---\ntype: task\ntitle: New " + mark + "\nstatus: open\n---\n\nMade here " +
                        mark + "\n");
    // The item has no id yet, so the marker alone stands for it.
    expected.creations.push_back(mark);
    written_.push_back(file);
}

// Moves tasks/open/a.md to, say, tasks/done/a.md without changing its text, so only the folder
// tells the new status. A file whose folder is not a known status is refused. Nothing goes into
// `expected`.
bool Workload::moveLocally(const platform::Uuid& id) {
    touched_.insert(id);
    const auto file = box_.itemFile(id);
    if (!file)
        return false;
    const std::string current = file->parent_path().filename().string();
    if (std::find(kTaskStatuses.begin(), kTaskStatuses.end(), current) == kTaskStatuses.end())
        return false;
    std::string next = current;
    // Draws again until the status differs, which ends because the list holds other values.
    while (next == current)
        next = kTaskStatuses[random_() % kTaskStatuses.size()];
    const fs::path target = file->parent_path().parent_path() / next / file->filename();
    fs::create_directories(target.parent_path());
    fs::rename(*file, target);
    // A move between status folders is marked on the file's new path.
    written_.push_back(target);
    return true;
}

bool Workload::deleteLocally(const platform::Uuid& id) {
    touched_.insert(id);
    const auto file = box_.itemFile(id);
    if (!file)
        return false;
    // For two seconds after the engine wrote a file it hides the path from
    // the watcher, and a deletion then is not taken (the file comes back
    // later): delete only a file the engine has let go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::error_code error;
    // Waits until the file is three seconds old, one more than the hiding lasts: a file written a
    // second ago waits about two. The deadline ends the wait for a file that keeps being
    // rewritten, and it is then deleted all the same. An error reading the time also ends it.
    while (std::chrono::steady_clock::now() < deadline &&
           fs::file_time_type::clock::now() - fs::last_write_time(*file, error) <
               std::chrono::seconds(3) &&
           !error)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fs::remove(*file);
    expected.deletions.push_back(id);
    written_.push_back(*file);
    return true;
}

// Needs the item both in the cloud and as a file here. The tool takes the `contentId`, not the id
// used in `expected`. An error answer records nothing, and no path is added to `written_`, so
// `takeWritten` does not cover agents' edits.
bool Workload::editThroughMCP(MCPChildProcess& mcp, const platform::Uuid& id) {
    touched_.insert(id);
    const auto item = box_.cloud().item(id);
    if (!item || !box_.itemFile(id))
        return false;
    const std::string mark = marker();
    const auto answer = mcp.callTool("update_content", {{"content_id", item->contentId},
                                                        {"body", "Edited by an agent " + mark}});
    if (answer.isError)
        return false;
    expected.edits.push_back({.itemId = id, .marker = mark});
    return true;
}

bool Workload::createThroughMCP(MCPChildProcess& mcp, const core::Space& space) {
    const std::string mark = marker();
    const auto answer = mcp.callTool("create_content", {{"space_id", space.spaceId.lower()},
                                                        {"type_key", "task"},
                                                        {"title", "Agent " + mark},
                                                        {"body", "Made by an agent " + mark}});
    if (answer.isError)
        return false;
    expected.creations.push_back(mark);
    return true;
}

void Workload::editRemotely(const platform::Uuid& id) {
    touched_.insert(id);
    auto item = box_.cloud().item(id);
    if (!item)
        return;
    // Replaces the whole body, unlike a local edit, which appends. The marker is not recorded in
    // `expected`.
    item->body = "Edited in the cloud " + marker() + "\n";
    box_.cloud().putItem(*item);
}

void Workload::moveRemotely(const platform::Uuid& id) {
    touched_.insert(id);
    auto item = box_.cloud().item(id);
    const auto spaces = box_.cloud().spaces();
    // With fewer than two spaces the loop below might never find another one.
    if (!item || spaces.size() < 2)
        return;
    const core::Space* target = nullptr;
    while (target == nullptr || target->spaceId == item->spaceId)
        target = &spaces[random_() % spaces.size()];
    item->spaceId = target->spaceId;
    item->spaceType = target->spaceType;
    box_.cloud().putItem(*item);
}

void Workload::archiveRemotely(const platform::Uuid& id) {
    touched_.insert(id);
    box_.cloud().archiveItem(id);
}

// Leaves out archived items and those whose space the cloud no longer lists. It marks nothing as
// touched, so asking twice gives the same items.
std::vector<platform::Uuid> Workload::untouchedItems() {
    std::set<platform::Uuid> visible;
    for (const core::Space& space : box_.cloud().spaces())
        visible.insert(space.spaceId);
    std::vector<platform::Uuid> ids;
    for (const core::ContentItem& item : box_.cloud().items()) {
        if (!item.archivedAt && visible.contains(item.spaceId) && !touched_.contains(item.id))
            ids.push_back(item.id);
    }
    return ids;
}

// May return fewer than asked: 5 wanted with 3 left gives 3, and none left gives an empty list.
// Marking them here means two calls never share an item.
std::vector<platform::Uuid> Workload::pick(std::size_t count) {
    std::vector<platform::Uuid> ids = untouchedItems();
    std::shuffle(ids.begin(), ids.end(), random_);
    ids.resize(std::min(count, ids.size()));
    for (const platform::Uuid& id : ids)
        touched_.insert(id);
    return ids;
}

// Makes up to `local` and `remote` changes: a turn is skipped when no item is left, and a local
// change that returns false is not made up for.
void Workload::randomBatch(int local, int remote) {
    const auto spaces = box_.cloud().spaces();
    for (int i = 0; i < local; ++i) {
        const int kind = static_cast<int>(random_() % 4);
        // Creating needs no existing item, so it is settled before `pick` would use one up.
        if (kind == 1 && !spaces.empty()) {
            createLocally(spaces[random_() % spaces.size()]);
            continue;
        }
        const auto ids = pick(1);
        if (ids.empty())
            continue;
        if (kind == 0)
            editLocally(ids[0]);
        else if (kind == 2)
            moveLocally(ids[0]);
        else
            deleteLocally(ids[0]);
    }
    for (int i = 0; i < remote; ++i) {
        const auto ids = pick(1);
        if (ids.empty())
            continue;
        switch (random_() % 3) {
            case 0:
                editRemotely(ids[0]);
                break;
            case 1:
                moveRemotely(ids[0]);
                break;
            default:
                archiveRemotely(ids[0]);
        }
    }
}

// Empties the list, so the next call returns only paths written since this one.
std::vector<fs::path> Workload::takeWritten() {
    return std::exchange(written_, {});
}

StageClock::StageClock(std::string stage, std::uint64_t seed)
    : stage_(std::move(stage)), started_(std::chrono::steady_clock::now()) {
    // Flushed at once, so the seed is on record even if the run then crashes.
    std::cout << stage_ << ": seed " << seed << " (TESSALINE_STAGE_SEED=" << seed << " replays it)"
              << (soakRun() ? ", soak counts" : "") << std::endl;
}

// Runs on an early return from a failed ASSERT too, so the time is still printed.
StageClock::~StageClock() {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started_);
    std::cout << stage_ << ": wall time " << elapsed.count() / 1000.0 << " s" << std::endl;
}

}  // namespace tessaline::testsupport
