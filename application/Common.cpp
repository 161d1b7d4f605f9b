#include "main.h"

#include "config/BootstrapConfig.h"
#include "logging/Log.h"
#include "net/PlatformNetwork.h"
#include "platform/Platform.h"
#include "utils/PathStatement.h"
#include "sentry/SentryAPI.h"
#include "utils/Settings.h"

#include <cstdlib>
#include <mutex>

std::string takeRelaunchMark() {
    const char* value = std::getenv(relaunchMarkVariable);
    std::string mark = value ? value : "";
    ::unsetenv(relaunchMarkVariable);
    return mark;
}

void createErrorReportingClient() {
    // Lives until the process ends: statements on any thread may still reach it.
    {
        std::lock_guard lock(sentry::SentryClient::instanceMutex);
        if (sentry::SentryClient::instance)
            return;
    }
    sentry::SentryClient::createInstance("launcher-bootstrap@" + BootstrapBuildConfig.version,
                                         BootstrapBuildConfig.sentryHost, BootstrapBuildConfig.sentryProjectId,
                                         BootstrapBuildConfig.sentryPublicKey);
}

void endErrorReporting() {
    sentry::safeFlush(reportGracePeriod);
    sentry::SentryClient::destroyInstance();
}

void printRuntimeInfo(const Settings& settings) {
    SENTRY_BREADCRUMB_LOG(Info, Config) << "Native Launcher Version: " << BootstrapBuildConfig.version;
    SENTRY_BREADCRUMB_LOG(Info, Config) << "Operating System: " << tarnex::platform::getOSFriendlyName();
    LOG_AND_BREADCRUMB(Info, Config) << "Application Data directory: " << Settings::getAppDataFolder();
    LOG_AND_BREADCRUMB(Info, Config) << "Executable Path: " << settings.executablePath;
    LOG_AND_BREADCRUMB(Info, Config) << "App Directory dir: " << settings.applicationDir;
    LOG_AND_BREADCRUMB(Info, Config) << "Game data directory: " << settings.workDir;
    LOG_AND_BREADCRUMB(Info, Config) << "Launcher dir: " << settings.launcherComponentDir;
    LOG_AND_BREADCRUMB(Info, Config) << "Java dir: " << settings.javaDir;
    LOG_AND_BREADCRUMB(Info, Config) << "TmpDir dir: " << settings.tmpDir;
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
