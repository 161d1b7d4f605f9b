/*
 * Joins a product name and version with the system details Platform.h reports into a user agent;
 * the overload without parameters supplies the bootstrap's own pair.
 */
#include "platform/UserAgent.h"

#include "config/BootstrapConfig.h"
#include "platform/Platform.h"

#include "net/PlatformNetwork.h"

namespace tarnex::platform {

std::string getUserAgent(const std::string& product, const std::string& version) {
    // Unanswered system queries fall back to "Linux", "0.0.0" and "unknown", so a failed lookup
    // does not stop the text from being built.
    return composeUserAgent(product, version, getOSFriendlyName(), getOSVersion(), getOSArchitecture());
}

} // namespace tarnex::platform

namespace utils {

std::string getUserAgent() {
    return tarnex::platform::getUserAgent("ZorvaneLauncherBootstrap", BootstrapBuildConfig.version);
}

} // namespace utils
