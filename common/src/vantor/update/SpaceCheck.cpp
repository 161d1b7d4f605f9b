// The space stage: before anything is downloaded or changed (and again before the apply),
// whether the staging and the folder's filesystems can hold what the update writes.

#include <cstdio>
#include <sstream>

#include "logging/Log.h"
#include "vantor/update/Stages.h"

using tarnex::filesystem::base_filesystem;
using tarnex::filesystem::path;

namespace vantor {

namespace {

// "1.2 GB", "310 MB", "12 kB": what a player reads in a message.
std::string readableSize(std::uint64_t bytes) {
    char text[32];
    const double value = static_cast<double>(bytes);
    if (bytes >= 1000000000ull)
        std::snprintf(text, sizeof text, "%.1f GB", value / 1e9);
    else if (bytes >= 10000000ull)
        std::snprintf(text, sizeof text, "%.0f MB", value / 1e6);
    else if (bytes >= 1000000ull)
        std::snprintf(text, sizeof text, "%.1f MB", value / 1e6);
    else if (bytes >= 1000ull)
        std::snprintf(text, sizeof text, "%.0f kB", value / 1e3);
    else
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    return text;
}

// Whether `folder`'s filesystem has `needed` bytes available; `sentence` says so when not.
bool roomIn(base_filesystem& fs, const path& folder, std::uint64_t needed, std::string& sentence) {
    if (needed == 0)
        return true;
    std::error_code ec;
    const tarnex::filesystem::space_info space = fs.space(folder, ec);
    // Not knowing is no reason to refuse: the writes themselves still fail cleanly.
    if (ec || !space.valid || space.available >= needed)
        return true;
    std::ostringstream message;
    message << "The update needs " << readableSize(needed) << " free in " << folder << "; "
            << readableSize(space.available) << " are free.";
    sentence = message.str();
    SENTRY_BREADCRUMB_LOG(Error, Update) << sentence;
    return false;
}

} // namespace

UpdateResult ComponentUpdate::checkSpace(std::uint64_t downloaded, std::uint64_t applied) {
    // Staging and folder on one filesystem need room for both at once.
    std::error_code ec;
    const auto stagingStatus = fs_.status(staging_, ec);
    const bool stagingKnown = !ec;
    const auto targetStatus = fs_.status(target_, ec);
    const bool shared = stagingKnown && !ec && stagingStatus.device == targetStatus.device;
    std::string sentence;
    const bool room = shared ? roomIn(fs_, target_, downloaded + applied, sentence)
                             : roomIn(fs_, staging_, downloaded, sentence) && roomIn(fs_, target_, applied, sentence);
    if (room)
        return {};
    return {UpdateStage::Space, std::make_error_code(std::errc::no_space_on_device), sentence};
}

} // namespace vantor
