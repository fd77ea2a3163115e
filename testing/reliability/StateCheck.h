#pragma once

// The state check of the reliability stages: once faults have stopped and two
// quiet cycles ran, it compares the workspace folder, the store (opened
// read-only) and FakeCloud, and names every difference it finds. An empty
// list means the client and the cloud agree and nothing was lost, doubled,
// leaked or written outside the workspace.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/uuid/Uuid.h"
#include "testing/FakeCloud.h"

namespace tessaline::testsupport {

// What the test did to the client's side, so the check can tell a lost edit
// from one the cloud overrode. Every edit and creation carries a marker: a
// text unique in the whole run, written into the item's body (edits) or
// title (creations).
struct ExpectedChanges {
    struct Edit {
        platform::Uuid itemId;
        std::string marker;
    };
    // Local or MCP edits written before a kill or fault.
    std::vector<Edit> edits;
    // Title markers of local or MCP creations.
    std::vector<std::string> creations;
    // Items whose file deletion the client recorded before a kill or fault.
    std::vector<platform::Uuid> deletions;
};

// Every regular file and link below a folder with its bytes (a link's
// target), taken before the run to show later that nothing changed there.
struct TreeSnapshot {
    std::map<std::filesystem::path, std::string> entries;  // relative path -> bytes
};
TreeSnapshot snapshotTree(const std::filesystem::path& root,
                          const std::vector<std::filesystem::path>& excluded = {});

struct StateCheckInput {
    // The program's HOME; the workspace is HOME/Tessaline.
    std::filesystem::path home;
    // HOME/Tessaline/<organisation folder>.
    std::filesystem::path organizationFolder;
    const FakeCloud* cloud = nullptr;
    ExpectedChanges expected;
    // I5: HOME as it was before the run. Paths below HOME/Tessaline, the
    // desktop entry, the icon and the test keyring are left out of the
    // comparison; everything else must be byte for byte the same.
    std::optional<TreeSnapshot> homeBefore;
    // I6: tokens, codes and the anonymous key the run issued or used, and the
    // files holding the program's standard output, standard error and log.
    std::vector<std::string> secrets;
    std::vector<std::filesystem::path> outputs;

    // The store's file when it is not HOME/Tessaline/.state.db.
    std::optional<std::filesystem::path> storePath;
    // I1: our temporary files (AtomicFile's ".tessaline-tmp" names) below
    // HOME/Tessaline younger than this are passed over. A kill between a
    // temporary file and its rename leaves one that start-up keeps for ten
    // minutes, since an agent's write may still own it; zero (the default)
    // counts every one.
    std::chrono::seconds freshTemporaryAge{0};
    // I5: more paths (relative to HOME, or absolute below it) the run may change.
    std::vector<std::filesystem::path> confinementExcluded;
};

// I1 agreement: each live item the member can see in the cloud has exactly
// one item file at the path the naming rules give, with the cloud's fields
// and version, and an equal store row; no other file carries an item id; the
// store's cursor is the cloud's latest sequence; no dirty row is left but for
// files marked with a sync error. A stray temporary file of ours below
// HOME/Tessaline counts here, as a write that never finished: it lies inside
// the workspace, so it is no confinement breach; a file of any name that
// appears outside HOME/Tessaline is I5's.
std::vector<std::string> checkAgreement(const StateCheckInput& input);
// I2 no lost edit: each expected edit's marker is in the cloud's item, or in
// a quarantine copy; each expected creation is in the cloud or quarantined;
// each recorded deletion archived the item in the cloud or was quarantined.
std::vector<std::string> checkNoLostEdit(const StateCheckInput& input);
// I3 nothing doubled: each creation marker is on at most one live cloud item;
// no two files share an item id; no conflict copy holds what the cloud holds.
std::vector<std::string> checkNothingDoubled(const StateCheckInput& input);
// I4 the store and files survive: integrity_check says ok and every item file
// parses. Run it after a kill and before the restart.
std::vector<std::string> checkStoreAndFiles(const StateCheckInput& input);
// I5 confinement, when homeBefore is set.
std::vector<std::string> checkConfinement(const StateCheckInput& input);
// I6 secrets: no secret beyond its first 10 characters in any output.
std::vector<std::string> checkSecrets(const StateCheckInput& input);

// All of the above, in that order; each difference names its invariant
// ("I1 ...", "I2 ...") and the item, file or text it is about.
std::vector<std::string> checkState(const StateCheckInput& input);

}  // namespace tessaline::testsupport
