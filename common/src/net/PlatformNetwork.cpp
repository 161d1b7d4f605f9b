/*
 * Decides whether the machine is online by walking the system's interface list until one entry
 * qualifies, and joins the user agent text from its parts; the proxy fetch methods leave the
 * configuration they receive untouched.
 */
#include "net/PlatformNetwork.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

namespace tarnex::platform {

bool hasNetworkAccess() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
        // Interfaces can be listed without an address, and the family test below would then read
        // through a null pointer.
        if (!it->ifa_addr)
            continue;
        const unsigned flags = it->ifa_flags;
        const bool upAndRunning = (flags & IFF_UP) && (flags & IFF_RUNNING);
        const int family = it->ifa_addr->sa_family;
        // The same interface may also be listed with a link-layer address; the family test keeps
        // such an entry from counting as a connection.
        found = upAndRunning && !(flags & IFF_LOOPBACK) && (family == AF_INET || family == AF_INET6);
    }
    freeifaddrs(list);
    return found;
}

std::string composeUserAgent(std::string_view product, std::string_view version, std::string_view osFriendlyName,
                             std::string_view osVersion, std::string_view osArchitecture) {
    std::string agent;
    agent.append(product).append("/").append(version);
    agent.append("(").append(osFriendlyName).append("; ").append(osVersion).append("; ").append(osArchitecture);
    agent.append(")");
    return agent;
}

ProxyInformation ProxyInformation::instance;

void ProxyInformation::_fetchProxyAutoConfigURL(ProxyConfig&) {}
void ProxyInformation::_fetchManualProxy(ProxyConfig&) {}
void ProxyInformation::_fetchProxyBypassList(ProxyConfig&) {}

} // namespace tarnex::platform
