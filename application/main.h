#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tarnex::net {
class NetQueue;
}
namespace tarnex::platform {
class UpdateLock;
}
class LauncherConfiguration;
class Settings;
class Window;

// The flow that updates in this process (the updater executable runs it): the bootstrap
// itself when it is outdated, otherwise the launcher component and the Java runtime. On
// Windows it then starts the launcher. Returns the process exit code.
int commonMain(tarnex::net::NetQueue& queue, Window* window, std::vector<std::string>& arguments);

// Process locale, Settings (which extends `arguments`), the runtime report, and the user's
// folders on the error-reporting client's scrub list.
Settings commonSetup(std::vector<std::string>& arguments);

// The localized text of a box saying that the update service could not be reached and why,
// when that is why the configuration has no manifest.
std::optional<std::string> serviceUnreachableText(const Settings& settings, const LauncherConfiguration& configuration);

// Opens the run's log file `name` afresh in the data folder, keeping the previous run's once.
// The system's reason when that folder cannot be created or written: the run then has no
// log file.
std::error_code openRunLog(const std::string& name);

// Takes the lock that lets only one process at a time update the data folder's components
// (and a self-updating install folder), waiting, with a message, while another holds it.
// A failure to lock is logged and the run goes on without it.
void holdUpdateLock(tarnex::platform::UpdateLock& lock, const Settings& settings);

bool updateCommonComponents(tarnex::net::NetQueue& queue, Settings& settings, Window& window,
                            LauncherConfiguration& configuration);


// Set in the environment of a process the launcher starts after an updater run: what that
// run brought up to date ("bootstrap" or "components"). The arguments stay the user's.
inline constexpr const char* relaunchMarkVariable = "ZORVANE_RELAUNCHED_AFTER";

// Reads the relaunch mark and removes it from the environment, so that nothing this process
// starts later (the launcher core, a bootstrap the core starts again) inherits it.
std::string takeRelaunchMark();

// The process-wide error-reporting client, created once before anything else reports.
void createErrorReportingClient();
// Ends it as a process ends: a run that fails ends right after its last report, so that
// report gets up to `reportGracePeriod` to leave; then its queue stops before the process
// tears down what that worker might still use.
inline constexpr std::chrono::seconds reportGracePeriod{3};
void endErrorReporting();

void printRuntimeInfo(const Settings& settings);

// Which executable asks: the two take the same options but do different work.
enum class Executable { Launcher, Updater };
// Answers --help and --version (as the first argument) on standard output, before anything
// is set up or contacted: the exit code then; none for a run.
std::optional<int> answerInformationalOption(int argc, char** argv, Executable executable);
void printProxyInformation();

// The launcher executable: decides whether anything needs an update, runs the updater
// executable and relaunches when so, else hands over to the launcher core.
int bootstrapMain(int argc, char** argv);

// Starts this executable again as a process of its own with the same arguments. `updated`
// says what the finished updater run brought up to date ("bootstrap" or "components"); the
// new process reads it to avoid running the updater in a loop.
int relaunch(int argc, char** argv, const Settings& settings, const std::string& updated);

// The updater executable: the update-only flow with a progress window (ui/WindowFactory.h).
int updaterMain(int argc, char** argv);
