#pragma once

// The flow that updates in this process, and what it shares with the launcher executable.
// commonSetup writes the runtime report of the run set-up.
#include "startup/RunSetup.h"

#include <optional>
#include <string>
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

// Takes the lock that lets only one process at a time update the data folder's components
// (and a self-updating install folder), waiting, with a message, while another holds it.
// A failure to lock is logged and the run goes on without it.
void holdUpdateLock(tarnex::platform::UpdateLock& lock, const Settings& settings);

// What the flow does on macOS and Linux once the configuration is made: the bootstrap when
// it is outdated (and nothing else in that run), otherwise the launcher component and the
// Java runtime, each failure with its box. Returns the exit code.
int updateFromConfiguration(tarnex::net::NetQueue& queue, Settings& settings, Window& window,
                            const LauncherConfiguration& configuration);

// The launcher component, then the Java runtime, when their updates are due; false, after
// the failing component's box, when one fails (the runtime is not looked at after the launcher).
bool updateCommonComponents(tarnex::net::NetQueue& queue, Settings& settings, Window& window,
                            const LauncherConfiguration& configuration);
