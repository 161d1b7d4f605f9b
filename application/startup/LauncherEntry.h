#pragma once

// The launcher executable (zorvane-launcher): it never updates in its own process. When
// something is outdated it runs the updater executable beside it, waits, and starts itself
// again; otherwise it hands over to the launcher core. What a start does is decided in
// StartDecision.h; the functions here act on it.
#include "startup/StartDecision.h"

#include <functional>
#include <string>
#include <vector>

namespace tarnex::platform {
class UpdateLock;
}
class Settings;

int bootstrapMain(int argc, char** argv);

// Set in the environment of a process the launcher starts after an updater run: what that
// run brought up to date ("bootstrap" or "components"). The arguments stay the user's.
inline constexpr const char* relaunchMarkVariable = "ZORVANE_RELAUNCHED_AFTER";

// Reads the relaunch mark and removes it from the environment, so that nothing this process
// starts later (the launcher core, a bootstrap the core starts again) inherits it.
startup::RelaunchMark takeRelaunchMark();

// Runs the updater executable beside this one and waits for it: the install folder, this
// run's arguments, then `extra`; a held update lock passes to it. When it succeeds, the lock
// is released and this executable started again, marked `relaunchAs`: true. False when the
// updater could not run or failed.
bool updateAndRelaunch(int argc, char** argv, const Settings& settings, startup::RelaunchMark relaunchedAfter,
                       tarnex::platform::UpdateLock& lock, const std::vector<std::string>& extra,
                       startup::RelaunchMark relaunchAs);

// Makes the statement of a start's decision: its log line, with its breadcrumb or error
// event. `stagingProblem` is what the staging folder's preparation said.
void writeStatement(startup::Statement statement, const std::string& stagingProblem);

// Starts this executable again as a process of its own with the same arguments, marked with
// what the finished updater run brought up to date, so that the new process does not run
// the updater in a loop. Always 0.
int relaunch(int argc, char** argv, const Settings& settings, startup::RelaunchMark updated);

// Tests make the network library's set-up fail through this seam; an empty function restores
// the real one. Returns the one it replaces.
using NetworkInitializer = std::function<bool()>;
NetworkInitializer setNetworkInitializer(NetworkInitializer initializer);
