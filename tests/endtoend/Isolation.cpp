/*
 * Gives the calling process its own network and mount namespaces, then fakes a connected machine
 * and read-only folders inside them. enterPrivateNetwork has to succeed first, since the other
 * functions act on whatever namespaces are current. Failures return false with the reason in
 * `why`.
 */
#include "Isolation.h"

#include "support/Publish.h"

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>

namespace endtoend {

namespace {

bool ip(const std::vector<std::string>& arguments, std::string& why) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const testsupport::ProcessResult result = testsupport::runProcess(argv);
    if (result.exitCode == 0)
        return true;
    // A failed {"link", "set", "lo", "up"} gives "ip link set lo up: " plus the command's error
    // output; on success `why` stays untouched.
    why = "ip";
    for (const auto& a : arguments)
        why += " " + a;
    why += ": " + result.err;
    return false;
}

} // namespace

bool enterPrivateNetwork(std::string& why) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        why = std::string("unshare: ") + std::strerror(errno) + " (the end-to-end tests need root)";
        return false;
    }
    // Mounts made later stay inside this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("mount --make-rprivate /: ") + std::strerror(errno);
        return false;
    }
    // A new network namespace starts with its loopback interface down.
    return ip({"link", "set", "lo", "up"}, why) && restoreNetworkLink(why);
}

bool removeNetworkLink(std::string& why) {
    // Deleting one end of a veth pair removes its peer too, so restoreNetworkLink can create both
    // names again.
    return ip({"link", "del", "zvnet0"}, why);
}

bool restoreNetworkLink(std::string& why) {
    std::string ignored;
    // A failure here just means the link is absent, so its message is dropped.
    if (ip({"link", "show", "zvnet0"}, ignored))
        return true;
    // 198.51.100.0/24 is reserved for documentation; nothing is ever sent there, the link
    // only makes the machine look connected.
    return ip({"link", "add", "zvnet0", "type", "veth", "peer", "name", "zvnet1"}, why) &&
           ip({"addr", "add", "198.51.100.1/24", "dev", "zvnet0"}, why) && ip({"link", "set", "zvnet0", "up"}, why) &&
           ip({"link", "set", "zvnet1", "up"}, why);
}

bool makeReadOnly(const std::string& folder, std::string& why) {
    // Two calls are needed: the kernel ignores MS_RDONLY on the initial bind, and the remount
    // needs an existing mount point.
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        why = std::string("read-only bind mount of ") + folder + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// MNT_DETACH lets the unmount succeed even while files below the folder are still open.
void undoReadOnly(const std::string& folder) {
    ::umount2(folder.c_str(), MNT_DETACH);
}

} // namespace endtoend
