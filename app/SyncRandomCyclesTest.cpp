/*
 * Plays random histories against a fake cloud and checks that the sync engine loses no local edit.
 * For a given seed, RandomRun mixes changes in the cloud, changes on disk, scripted faults and
 * edits made while the engine runs, with a sync cycle after each round. Local edits carry a unique
 * marker, which is crossed off once a cycle leaves it in the cloud. Quiet cycles follow, and then
 * the disk must agree with the cloud and the remaining markers must be found in the cloud or in
 * the quarantined copies.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "core/sync/UploadDecisions.h"
#include "core/workspace/MarkdownSerializer.h"
#include "testing/support/SyncHarness.h"

namespace tessaline::app::cycletest {
namespace {

using namespace ::tessaline::testsupport;

using core::ContentItem;
using core::Space;
using platform::Json;
using testsupport::CannedReply;
using testsupport::readFile;

// The seeds CI runs; TESSALINE_SYNC_SEEDS asks for more (or fewer).
constexpr int kDefaultSeeds = 300;
// The seeds are dealt out over this many test instances, so a test runner can spread them. With
// 300 seeds an instance gets 50.
constexpr int kShards = 6;
constexpr int kRounds = 8;

int seedCount() {
    const char* text = std::getenv("TESSALINE_SYNC_SEEDS");
    if (text == nullptr)
        return kDefaultSeeds;
    // std::atoi yields 0 for text that isn't a number, and a negative count is raised to 0. With 0
    // the seed loop runs nothing.
    return std::max(0, std::atoi(text));
}

// Where an edit made during a cycle lands: inside one of the cloud
// operations, or on a file the download is about to replace, move or remove.
enum class Phase { none, fetch, upload, create, archive, download };

class RandomRun {
  public:
    // The hooks capture this, so the object has to stay where it was built. They read midCycle_
    // when the engine calls them, not when they are installed.
    explicit RandomRun(unsigned seed)
        : seed_(seed), rng_(seed), h(overFakeCloud({.wrap = [this](auto& deps) { wrap(deps); }})) {
        h.beforeFileChange = [this](const fs::path& file) { saveDuringDownload(file); };
    }

    // All choices come from the one generator, in call order. Adding or removing a draw anywhere
    // shifts the ones after it, so a seed then plays another history.
    void run() {
        core_ = h.cloud->addSpace("unit", "Core");
        apollo_ = h.cloud->addSpace("project", "Apollo");
        const int initial = pick(3, 10);
        for (int i = 0; i < initial; ++i)
            remoteCreate();
        cycle();
        for (int round = 0; round < kRounds; ++round) {
            note("round " + std::to_string(round));
            // The count is drawn once, when the loop starts: 0 to 3 changes.
            for (int n = pick(0, 3); n > 0; --n)
                remoteChange();
            for (int n = pick(0, 3); n > 0; --n)
                localChange();
            if (chance(0.3))
                scriptFault();
            if (chance(0.3)) {
                static constexpr Phase phases[] = {Phase::fetch, Phase::upload, Phase::create,
                                                   Phase::archive, Phase::download};
                // The bounds of pick are inclusive, so 0 to 4 covers the five phases; a phase
                // added to the array needs a wider range.
                midCycle_ = phases[pick(0, 4)];
                note("mid-cycle edit planned in phase " +
                     std::to_string(static_cast<int>(midCycle_)));
            }
            cycle();
            // A planned edit whose phase never came up is dropped here, so that it can't slip into
            // a later cycle or a quiet one.
            midCycle_ = Phase::none;
            // EXPECT failures don't count as fatal, so the run goes on after them.
            if (::testing::Test::HasFatalFailure())
                return;
        }
        // Quiet cycles: faults still queued are played out, then two clean ones.
        for (int quiet = 0; quiet < 6 && pendingFaults(); ++quiet)
            cycle();
        // The first of these cycles may still send something. The requests are cleared after it,
        // so check() sees those of the last cycle alone.
        cycle();
        h.cloud->clearRequests();
        cycle();
        check();
    }

  private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    // The counter covers remote and local markers alike, so no marker repeats within a run: seed 3
    // gives m3x1, m3x2 and so on.
    std::string marker() { return "m" + std::to_string(seed_) + "x" + std::to_string(++markers_); }

    void cycle() {
        // allowed_ is filled by the hooks while this call runs, and cleared afterwards so that a
        // path is passed over in one cycle at most.
        const core::SyncResult result = h.cycle(allowed_);
        allowed_.clear();
        journal_.push_back("cycle → " + result.debugText());
        for (const auto& line : h.lines())
            journal_.push_back("    " + line);
        // An edit that reached the cloud is kept even if a later edit of
        // someone else replaces it there.
        const std::string cloudText = everythingInTheCloud();
        std::erase_if(edits_, [&](const std::string& mark) { return holds(cloudText, mark); });
    }

    std::string everythingInTheCloud() const {
        std::string text;
        // The line break after title and body matters: holds() doesn't find a marker that ends the
        // text with nothing behind it. Archived items are among these too.
        for (const auto& item : h.cloud->items())
            text += item.title + "\n" + item.body.value_or("") + "\n";
        return text;
    }
    // A marker is a prefix of longer ones ("m1x1" of "m1x12"): match it whole.
    static bool holds(const std::string& text, const std::string& mark) {
        // Looking for "m1x1" in "m1x12\n" tries "m1x1\n", "m1x1-" and "m1x1." and finds none of
        // them.
        for (const char* after : {"\n", "-", "."})
            if (text.find(mark + after) != std::string::npos)
                return true;
        return false;
    }

  public:
    // What happened, for the report of a failing seed.
    const std::vector<std::string>& journal() const { return journal_; }

  private:
    void note(std::string text) { journal_.push_back(std::move(text)); }

    // ---- the cloud's side ----

    void remoteCreate() {
        // Remote markers are not put in edits_: they make the text distinct, but check() doesn't
        // demand that they survive.
        const ContentItem item =
            h.cloud->createItem(chance(0.5) ? core_ : apollo_, "task", "Remote " + marker(),
                                chance(0.5) ? "open" : "done", "Body " + marker());
        note("remote create " + item.contentId);
    }
    void remoteChange() {
        const auto all = h.cloud->items();
        // The empty test comes first because pick(0, -1) below would be an invalid range.
        if (all.empty() || chance(0.15))
            return remoteCreate();
        // This is a copy. The cases that change its fields rely on putItem at the end to store it.
        ContentItem item = all[static_cast<std::size_t>(pick(0, static_cast<int>(all.size()) - 1))];
        if (item.archivedAt) {
            h.cloud->restoreItem(item.id);
            note("remote restore " + item.contentId);
            return;
        }
        switch (pick(0, 4)) {
            case 0:
                item.body = "Remote body " + marker();
                note("remote body " + item.contentId);
                break;
            case 1:
                // An item that is "done" goes to "open", and from then on it alternates between
                // "open" and "in-progress".
                item.status = item.status == "open" ? "in-progress" : "open";
                note("remote status " + item.contentId + " " + *item.status);
                break;
            case 2:
                item.slug = "renamed-" + marker();
                note("remote rename " + item.contentId + " " + *item.slug);
                break;
            case 3:
                h.cloud->archiveItem(item.id);
                note("remote archive " + item.contentId);
                // Returning skips putItem, which would hand the cloud the copy taken before the
                // archiving, with no archivedAt.
                return;
            case 4: {
                const Space& to = item.spaceId == core_.spaceId ? apollo_ : core_;
                item.spaceId = to.spaceId;
                item.spaceType = to.spaceType;
                note("remote move " + item.contentId + " to " + to.spaceName);
                break;
            }
        }
        h.cloud->putItem(item);
    }

    // Queues one bad reply for one endpoint: an error status, a dropped reply, or a 200 whose body
    // is cut short. The reply may wait through several cycles until the engine calls that
    // endpoint.
    void scriptFault() {
        static const char* endpoints[] = {"sync-state", "upsert-content", "archive-content"};
        const char* endpoint = endpoints[pick(0, 2)];
        const int kind = pick(0, 2);
        note(std::string("fault ") + endpoint + " " + std::to_string(kind));
        switch (kind) {
            case 0:
                h.cloud->script(endpoint, CannedReply::json(500, Json{{"error", "internal"}}));
                break;
            case 1:
                h.cloud->script(endpoint, CannedReply::dropped());
                break;
            case 2:
                h.cloud->script(endpoint,
                                CannedReply::truncated(200, R"({"items":[],"mode":"x"})", 9));
                break;
        }
    }
    bool pendingFaults() const {
        // Keep this list equal to the one in scriptFault(), or a fault could go unnoticed and hit
        // the final cycles.
        for (const char* endpoint : {"sync-state", "upsert-content", "archive-content"})
            if (h.cloud->pendingScripts(endpoint) > 0)
                return true;
        return false;
    }

    // ---- the member's side ----

    // A synced item whose file is where its row puts it.
    std::optional<std::pair<ContentItem, fs::path>> syncedFile() {
        std::vector<std::pair<ContentItem, fs::path>> candidates;
        for (const auto& row : h.store->fetchContentItems(h.orgId)) {
            auto space = h.storedSpace(row.spaceId);
            if (!space || row.archivedAt)
                continue;
            // The path is worked out from the stored row, so an item whose file is missing from
            // that place is passed over.
            fs::path path = h.workspace->fileURL(row, *space);
            if (fs::exists(path))
                candidates.emplace_back(row, path);
        }
        if (candidates.empty())
            return std::nullopt;
        return candidates[static_cast<std::size_t>(
            pick(0, static_cast<int>(candidates.size()) - 1))];
    }

    // midCycle: made while the engine runs, so the recorder is told to pass it over.
    void localEdit(bool midCycle = false) {
        auto target = syncedFile();
        if (!target)
            return;
        const std::string mark = marker();
        std::string text = readFile(target->second);
        text += "\n" + mark + "\n";
        h.userWrite(target->second, text, "modified");
        edits_.push_back(mark);
        // The marker is also filed under its item, so that localDelete() can withdraw it from
        // edits_.
        editsOf_[target->first.id].push_back(mark);
        if (midCycle)
            allowed_.insert(target->second.string());
        note(std::string(midCycle ? "mid-cycle " : "") + "local edit " + target->first.contentId +
             " " + mark + " at " + target->second.string());
    }
    // The member saves the very file the download is about to change. The
    // watcher drops the event (the path is hidden while the engine writes it):
    // whatever keeps the save is the engine's doing.
    void saveDuringDownload(const fs::path& file) {
        // symlink_status doesn't follow links, so a link is skipped, and so is a path where
        // nothing exists yet.
        if (midCycle_ != Phase::download || file.extension() != ".md" ||
            !fs::is_regular_file(fs::symlink_status(file)))
            return;
        std::string text = readFile(file);
        const auto parsed = core::MarkdownSerializer::parseFrontMatter(text);
        const auto id = parsed ? core::frontMatterUuid(parsed->frontMatter, "id") : std::nullopt;
        // Without an id the marker couldn't be filed under an item. The plan stays armed, so a
        // later file in the same cycle can still take the edit.
        if (!id)
            return;
        midCycle_ = Phase::none;
        const std::string mark = marker();
        text += "\n" + mark + "\n";
        // Written directly and not through userWrite, so no "modified" event is reported to the
        // harness.
        testsupport::writeFile(file, text);
        edits_.push_back(mark);
        editsOf_[*id].push_back(mark);
        allowed_.insert(file.string());
        note("save during the download " + mark + " at " + file.string());
    }
    void localCreate() {
        const std::string mark = marker();
        // The marker makes the file name unique. The front matter has no id, so there is no item
        // yet to file the marker under in editsOf_.
        const fs::path path = h.root / "units/core/content/tasks/open" / ("new-" + mark + ".md");
        h.userWrite(path, "---\ntype: task\ntitle: New " + mark + "\n---\n\nBody " + mark + "\n",
                    "created");
        edits_.push_back(mark);
        created_.push_back("New " + mark);
        note("local create " + mark);
    }
    void localDelete() {
        auto target = syncedFile();
        if (!target)
            return;
        h.userDelete(target->first);
        note("local delete " + target->first.contentId);
        // The member threw away the edits of a file they deleted.
        for (const auto& mark : editsOf_[target->first.id])
            std::erase(edits_, mark);
        editsOf_.erase(target->first.id);
    }
    void localChange() {
        // Half of the draws edit a file, a third create one and a sixth delete one.
        switch (pick(0, 5)) {
            case 0:
            case 1:
            case 2:
                return localEdit();
            case 3:
            case 4:
                return localCreate();
            case 5:
                return localDelete();
        }
    }

    // Cloud operations that make one edit of the member's first, when this
    // cycle's edit belongs to their phase.
    void wrap(core::SyncEngineDependencies& deps) {
        auto during = [this](Phase phase) {
            if (midCycle_ != phase)
                return;
            // Disarmed before the edit, so a cycle that calls the same operation several times
            // still gets one edit.
            midCycle_ = Phase::none;
            localEdit(true);
        };
        // The init-capture copies the old function before the assignment replaces it, so inner is
        // the real operation and not this wrapper. The download phase has no wrapper;
        // beforeFileChange serves it.
        deps.fetchSyncState = [during, inner = deps.fetchSyncState](
                                  const platform::Uuid& org, std::optional<std::int64_t> since) {
            during(Phase::fetch);
            return inner(org, since);
        };
        deps.uploadContent = [during, inner = deps.uploadContent](
                                 const platform::Uuid& org, const std::vector<ContentItem>& items) {
            // The items to send are already chosen at this point, so the edit is newer than what
            // goes up.
            during(Phase::upload);
            return inner(org, items);
        };
        deps.createContent = [during, inner = deps.createContent](
                                 const platform::Uuid& org,
                                 const std::vector<core::NewContentCreateItem>& items) {
            during(Phase::create);
            return inner(org, items);
        };
        deps.archiveContent = [during, inner = deps.archiveContent](const platform::Uuid& id,
                                                                    std::int64_t version) {
            during(Phase::archive);
            inner(id, version);
        };
    }

    void check() {
        EXPECT_THAT(h.differencesFromCloud(), ::testing::IsEmpty());
        EXPECT_THAT(h.dirtyPaths(), ::testing::IsEmpty());
        // A quiet cycle has nothing to send.
        for (const char* endpoint : {"upsert-content", "archive-content"}) {
            for (const auto& request : h.cloud->requests(endpoint))
                ADD_FAILURE() << "a quiet cycle sent " << endpoint << ": " << request.body;
        }
        // A marker counts as kept if it is in the cloud or in a quarantined copy.
        std::string everything = everythingInTheCloud();
        for (const auto& copy : h.quarantined())
            everything += readFile(copy);
        for (const auto& mark : edits_) {
            EXPECT_TRUE(holds(everything, mark))
                << "local edit " << mark << " is neither in the cloud nor kept aside";
        }
        for (const auto& title : created_) {
            int count = 0;
            for (const auto& item : h.cloud->items())
                count += item.title == title;
            EXPECT_LE(count, 1) << title << " was created " << count << " times";
        }
    }

    unsigned seed_;
    std::mt19937 rng_;
    Space core_;
    Space apollo_;
    int markers_ = 0;
    Phase midCycle_ = Phase::none;
    // Markers of local edits not yet seen in the cloud after a cycle.
    std::vector<std::string> edits_;
    std::vector<std::string> created_;
    std::set<std::string> allowed_;
    std::vector<std::string> journal_;
    // Markers by item, including those that have already reached the cloud.
    std::map<platform::Uuid, std::vector<std::string>> editsOf_;

  public:
    // Declared last, so it is built after the members its hooks use and destroyed before them.
    SyncHarness h;
};

class SyncRandomCycles : public ::testing::TestWithParam<int> {};

TEST_P(SyncRandomCycles, NoEditIsLostAndQuietCyclesAgreeWithTheCloud) {
    const int seeds = seedCount();
    // Instance 2 runs seeds 2, 8, 14 and so on up to 296 when there are 300.
    for (int seed = GetParam(); seed < seeds; seed += kShards) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomRun run(static_cast<unsigned>(seed));
        run.run();
        if (HasFailure()) {
            std::string journal;
            for (const auto& line : run.journal())
                journal += line + "\n";
            // For seed 17 this prints a count of 18 and instance 5, which runs 5, 11 and 17. The
            // failing seed is thus the last one played.
            ADD_FAILURE() << "failing seed: " << seed << " (TESSALINE_SYNC_SEEDS=" << seed + 1
                          << " --gtest_filter='*/" << seed % kShards << "' repeats it)\n"
                          << journal;
            return;
        }
    }
}

// Range leaves out its end and starts at 0, so the index in the test name equals the parameter, as
// the printed filter assumes.
INSTANTIATE_TEST_SUITE_P(Shard, SyncRandomCycles, ::testing::Range(0, kShards));

}  // namespace
}  // namespace tessaline::app::cycletest
