#pragma once

// What a start of the launcher executable does, decided from plain facts: whether it runs
// the updater, and afterwards (or when it did not) whether it repairs and relaunches, starts
// the installed launcher core, or fails. Nothing here touches a file, the network or a
// process; the launcher entry gathers the facts and acts on the answer.
#include "tasks/UpdateTasks.h"
#include "utils/Settings.h"

#include <string_view>
#include <vector>

namespace startup {

// What the updater run before a relaunch brought up to date, as the relaunched process finds
// it in its environment.
enum class RelaunchMark { None, Bootstrap, Components };
// "" is no mark and "bootstrap" a self-update; anything else counts as the components, so an
// unknown mark can never allow another updater run.
RelaunchMark readRelaunchMark(std::string_view text);
const char* relaunchMarkText(RelaunchMark mark);

// A run relaunched after "components" never runs the updater again: what is still outdated
// after an update would otherwise relaunch for ever. After a bootstrap self-update the new
// bootstrap still has the other components to bring up.
bool mayRunUpdater(RelaunchMark relaunchedAfter);

// The staging folder, as the start found it when it meant to run the updater.
enum class Staging {
    Usable,
    TemporaryFolderUnusable, // Settings found the temporary folder unusable
    Unpreparable,            // the staging folder in it could not be made the user's own
};

// What the start says on its way. The texts are written where the start acts on them.
enum class Statement {
    StagingProblem,                  // the staging folder's problem, on the terminal
    ForcedUpdateRan,                 // Info: the forced update has run, the core starts
    StillOutdated,                   // Error event: outdated after an update, the core starts
    NothingInstalledNoManifest,      // Error: no core and no manifest
    UpdaterFailedExiting,            // Error event: the updater failed, the start fails
    UpdaterFailedStartingInstalled,  // Error event: the updater failed, the installed core starts
    DamagedNotRepaired,              // Error: the damaged core could not be repaired
};

// The box the player gets; at most one per decision.
enum class Box {
    None,
    TemporaryFolder,               // Settings' text about the temporary folder
    ManifestFailed,                // why the manifest did not arrive (or that the download failed)
    CoreDamaged,                   // installedCoreDamagedMessage
    UpdateFailedStartingInstalled, // updateFailedStartingInstalledMessage
};

// Before the updater.
struct UpdateFacts {
    bool needsUpdate = false;
    bool shouldUpdateBootstrap = false;
    RelaunchMark relaunchedAfter = RelaunchMark::None;
    UpdateBehaviour updateBehaviour = UpdateBehaviour::Normal;
    bool updateLockHeld = false;
    // Read only when wantsUpdater() says so: the staging folder is looked at (and created)
    // only by a run that is about to update.
    Staging staging = Staging::Usable;
};

// Whether the start means to run the updater, before it looks at the staging folder.
bool wantsUpdater(const UpdateFacts& facts);

struct UpdatePlan {
    bool runUpdater = false;
    // What the relaunch after a successful updater run says it updated.
    RelaunchMark relaunchAs = RelaunchMark::Components;
    std::vector<Statement> statements;
    Box box = Box::None;
    // Everything is current and this run holds the update lock: what a killed update left in
    // staging goes.
    bool removeStaging = false;
};
UpdatePlan planUpdate(const UpdateFacts& facts);

// After the updater failed, or when it was not run.
struct StartFacts {
    bool hasManifest = false;
    bool hasLauncherEntry = false;
    bool shouldUpdateBootstrap = false;
    RelaunchMark relaunchedAfter = RelaunchMark::None;
    UpdateBehaviour updateBehaviour = UpdateBehaviour::Normal;
    InstalledCore::State core = InstalledCore::Missing;
    bool updaterFailed = false;
    // False once preparing the staging folder for a repair failed.
    bool stagingUsable = true;
};

enum class StartAction {
    RepairAndRelaunch,          // run the updater with --repair, then relaunch
    StartCore,                  // start the installed launcher core
    StartCoreAfterFailedUpdate, // the same, after the box that says the update failed
    FailNothingInstalled,       // exit code 1: nothing to start and nothing learnt
    FailDamaged,                // exit code 1: the damaged core is not loaded
    FailUpdateFailed,           // exit code 1: the updater failed and nothing whole is installed
};

struct StartPlan {
    StartAction action = StartAction::StartCore;
    RelaunchMark relaunchAs = RelaunchMark::Components; // for RepairAndRelaunch
    std::vector<Statement> statements;                  // in the order they are made
    Box box = Box::None;
};
// A repair that cannot stage or whose updater run fails is decided again with
// stagingUsable or updaterFailed changed.
StartPlan planStart(const StartFacts& facts);

} // namespace startup
