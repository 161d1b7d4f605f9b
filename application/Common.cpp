#include "main.h"

#include "config/BootstrapConfig.h"
#include "logging/Log.h"
#include "net/PlatformNetwork.h"
#include "platform/Platform.h"
#include "utils/BreadcrumbPath.h"
#include "utils/SentryAPI.h"
#include "utils/Settings.h"

#include <mutex>

void createErrorReportingClient() {
    std::lock_guard lock(sentry::SentryClient::instanceMutex);
    // Lives until the process ends: statements on any thread may still reach it.
    if (!sentry::SentryClient::instance) {
        sentry::SentryClient::instance =
            new sentry::SentryClient("launcher-bootstrap@" + BootstrapBuildConfig.version, BootstrapBuildConfig.sentryHost,
                                     BootstrapBuildConfig.sentryProjectId, BootstrapBuildConfig.sentryPublicKey);
    }
}

void printRuntimeInfo(const Settings& settings) {
    SENTRY_BREADCRUMB_LOG(Info, Config) << "Native Launcher Version: " << BootstrapBuildConfig.version;
    SENTRY_BREADCRUMB_LOG(Info, Config) << "Operating System: " << tarnex::platform::getOSFriendlyName();
    SENTRY_BREADCRUMB_LOG(Info, Config) << "Application Data directory: " << breadcrumbPath(Settings::getAppDataFolder());
    SENTRY_BREADCRUMB_LOG(Info, Config) << "Executable Path: " << breadcrumbPath(settings.executablePath);
    SENTRY_BREADCRUMB_LOG(Info, Config) << "App Directory dir: " << breadcrumbPath(settings.applicationDir);
    SENTRY_BREADCRUMB_LOG(Info, Config) << "Game data directory: " << breadcrumbPath(settings.workDir);
    SENTRY_BREADCRUMB_LOG(Info, Config) << "Launcher dir: " << breadcrumbPath(settings.launcherComponentDir);
    SENTRY_BREADCRUMB_LOG(Info, Config) << "Java dir: " << breadcrumbPath(settings.javaDir);
    SENTRY_BREADCRUMB_LOG(Info, Config) << "TmpDir dir: " << breadcrumbPath(settings.tmpDir);
    SENTRY_BREADCRUMB_LOG(Info, Config) << "x64: " << (settings.is64Bit ? "true" : "false");
    printProxyInformation();
}

void printProxyInformation() {
    const auto& proxy = tarnex::platform::ProxyInformation::instance;
    if (!proxy.autoConfigURL.empty())
        SENTRY_BREADCRUMB_LOG(Info, Config) << "Auto configured proxy is used";
    if (!proxy.manualProxy.empty())
        SENTRY_BREADCRUMB_LOG(Info, Config) << "Specified proxy is used";
    if (!proxy.bypassList.empty())
        SENTRY_BREADCRUMB_LOG(Info, Config) << "A Proxy bypass list is used ";
}
