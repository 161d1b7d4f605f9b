#pragma once

#include <string>

namespace endtoend {

// Moves this test process into a network and mount namespace of its own: a loopback device,
// and (unless `withNetwork` is false) one up-and-running link with an address, so that the
// bootstrap sees a machine with a network whose only reachable server is the test's on
// loopback. The built-in manifest address (a fixed loopback port) is then free in every test
// process, whatever runs beside it. Needs root; false with the reason otherwise.
bool enterPrivateNetwork(std::string& why);

// Takes the network link away: the machine then has loopback only.
bool removeNetworkLink(std::string& why);
// Puts it back (nothing to do when it is there).
bool restoreNetworkLink(std::string& why);

// Makes `folder` read-only for this process and its children (a read-only bind mount in the
// private mount namespace): even root cannot write there then.
bool makeReadOnly(const std::string& folder, std::string& why);
// Undoes makeReadOnly.
void undoReadOnly(const std::string& folder);

} // namespace endtoend
