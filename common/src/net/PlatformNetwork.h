#pragma once

#include <string>
#include <string_view>

// The network-facing pieces of the platform layer.
namespace tarnex::platform {

// True when some non-loopback interface is up and running with an IPv4 or IPv6 address.
bool hasNetworkAccess();

// product + "/" + version + "(" + osFriendlyName + "; " + osVersion + "; " + osArchitecture + ")";
// no blank before the parenthesis. The platform layer's getUserAgent(product, version)
// fills in its own system name, version and architecture.
std::string composeUserAgent(std::string_view product, std::string_view version, std::string_view osFriendlyName,
                             std::string_view osVersion, std::string_view osArchitecture);

struct ProxyConfig {};

// The system's proxy settings. This build does not read them: every field stays empty for
// the whole run.
class ProxyInformation {
public:
    static ProxyInformation instance;

    std::string autoConfigURL;  // non-empty: an auto-configured proxy is used
    std::string manualProxy;    // non-empty: a specified proxy is used
    std::string bypassList;     // hosts that bypass the proxy
    std::string proxyHost;      // handed to the legacy jar as --proxyHost
    std::string proxyPort;      // handed to the legacy jar as --proxyPort
    bool flag = false;

    void _fetchProxyAutoConfigURL(ProxyConfig& config);
    void _fetchManualProxy(ProxyConfig& config);
    void _fetchProxyBypassList(ProxyConfig& config);
};

} // namespace tarnex::platform
