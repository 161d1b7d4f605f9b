#pragma once

#include <string>

namespace tarnex::platform {

// product + "/" + version + "(" + system name + "; " + dotted version + "; " + architecture + ")".
std::string getUserAgent(const std::string& product, const std::string& version);

} // namespace tarnex::platform

namespace utils {

// The bootstrap's own user agent, sent with every request of the main network queue.
std::string getUserAgent();

} // namespace utils
