#include "update/InstalledState.h"

#include "config/BootstrapConfig.h"
#include "filesystem/filesystem.h"
#include "logging/Log.h"
#include "sentry/SentryAPI.h"
#include "utils/Settings.h"

#include <algorithm>

namespace fs = tarnex::filesystem;

namespace {

// The first of the run's own folders (game data, components, temporary files) that lies
// inside `installDir`, or null.
const fs::path* folderInside(const fs::path& installDir, const Settings& settings) {
    fs::posix_filesystem filesystem;
    for (const fs::path* dir : {&settings.workDir, &settings.launcherComponentDir, &settings.javaDir, &settings.tmpDir}) {
        std::error_code ec;
        if (filesystem.is_in_subtree(installDir, *dir, ec) && !ec)
            return dir;
    }
    return nullptr;
}

} // namespace

bool isSelfUpdatingInstall(const Settings& settings) {
    const fs::path installDir = settings.applicationDir.parent_path();
    if (installDir.empty())
        return false;
    fs::posix_filesystem filesystem;
    std::error_code ec;
    const fs::file_status marker = filesystem.symlink_status(installDir / fs::path::fromAbstractPath(bootstrapMarkerFileName), ec);
    return !ec && marker.type == fs::file_type::regular;
}

SelfUpdateFacts readSelfUpdateFacts(const Settings& settings, bool updatedThisStart) {
    SelfUpdateFacts facts;
    facts.installDir = settings.applicationDir.parent_path();
    facts.updatedThisStart = updatedThisStart;
    facts.markerPresent = isSelfUpdatingInstall(settings);
    if (!facts.markerPresent)
        return facts;
    fs::posix_filesystem filesystem;
    std::error_code ec;
    facts.installWritable =
        filesystem.is_writable(facts.installDir, ec) && filesystem.is_writable(settings.applicationDir, ec);
    if (const fs::path* inside = folderInside(facts.installDir, settings))
        facts.userFolderInside = *inside;
    return facts;
}

InstalledVersions readInstalledVersions(const Settings& settings, bool withBootstrapRecord) {
    InstalledVersions installed;
    fs::posix_filesystem filesystem;

    // The installed version is the one built in, unless a self-update recorded another. It
    // is kept in the bootstrap's own folder: an update of the launcher component makes that
    // component's folder match its release and would delete it there.
    installed.bootstrap.version = BootstrapBuildConfig.version;
    installed.bootstrap.versionFile =
        settings.applicationDir.parent_path() / fs::path::fromAbstractPath(bootstrapVersionFileName);
    if (withBootstrapRecord)
        readComponentVersionFile(installed.bootstrap.versionFile, installed.bootstrap.version);

    std::error_code ec;
    // Settings created the folder; should the system still not resolve it, its own form will do.
    fs::path launcherDir = filesystem.absolute_path(settings.launcherComponentDir, ec);
    if (ec || launcherDir.empty())
        launcherDir = settings.launcherComponentDir;
    installed.launcher = {"unknown", launcherDir / fs::path::fromAbstractPath(".version")};
    readComponentVersionFile(installed.launcher.versionFile, installed.launcher.version);

    // The runtime folder does not exist before the first install, so it is made absolute
    // against the current directory rather than resolved by the system (which needs it to
    // exist and would keep a fresh machine from ever getting its runtime).
    std::error_code javaEc;
    const fs::path cwd = filesystem.getcwd(javaEc);
    const fs::path javaDir = javaEc ? fs::path() : filesystem.absolute_path(settings.javaDir, cwd, javaEc);
    if (javaEc || javaDir.empty())
        return installed;
    installed.javaRuntime = InstalledComponent{"unknown", javaDir / fs::path::fromAbstractPath(".version")};
    readComponentVersionFile(installed.javaRuntime->versionFile, installed.javaRuntime->version);
    return installed;
}

void readComponentVersionFile(const fs::path& file, std::string& version) {
    fs::posix_filesystem filesystem;
    std::error_code ec;
    fs::file_handle handle = filesystem.open_file(file, "rb", ec);
    if (ec) {
        SENTRY_BREADCRUMB_LOG(Info, Update) << "Error opening: " << file << ", Error message: " << ec.message();
        return;
    }
    // What the file holds, but never more than a product manifest could name.
    const std::uint64_t size = filesystem.file_size(handle, ec);
    const std::uint64_t limit = BootstrapBuildConfig.productManifestMaxBytes;
    std::string content;
    if (!ec)
        filesystem.read_file(handle, content, static_cast<std::size_t>(std::min(size, limit)), ec);
    std::error_code closeEc;
    filesystem.close_file(handle, closeEc);
    if (ec) {
        SENTRY_BREADCRUMB_LOG(Info, Update) << "Error reading component version from: " << file << ", Error message: " << ec.message();
        return;
    }
    version = std::move(content);
}

void invalidateVersionFile(const fs::path& directory, const std::string& label) {
    fs::posix_filesystem filesystem;
    std::error_code ec;
    const fs::path absolute = filesystem.absolute_path(directory, ec);
    if (ec) {
        SENTRY_BREADCRUMB_LOG(Error, Update) << "Couldn't find absolute path to " << label << " component: " << ec.message();
        return;
    }
    filesystem.remove(absolute / fs::path::fromAbstractPath(".version"), ec);
    if (ec)
        SENTRY_BREADCRUMB_LOG(Error, Update) << "Couldn't remove " << label << " component .version: " << ec.message();
}
