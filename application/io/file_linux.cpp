#include "io/File.h"

#include "platform/Platform.h"

#include "logging/Log.h"

bool File::launchApplication(const std::vector<std::string>& arguments, const std::string& directory, bool wait) {
    tarnex::platform::ChildProcess child;
    if (!directory.empty()) {
        LOG(Info) << "Launch directory " << directory;
        child.directory = directory;
    }
    LOG(Info) << "Launch file: " << path.toUnixyPath();
    child.executable = path;
    child.arguments = arguments;
    child.wait = wait;
    // Like the task launch it stands in for, success means the child started: its exit
    // status is not read.
    return tarnex::platform::spawnProcess(child).has_value();
}
