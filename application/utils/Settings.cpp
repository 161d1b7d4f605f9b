/*
 * Works out the configuration of a run from its arguments, the build settings, the environment and
 * the platform. The constructor reads the options first, because the defaults fill only the
 * folders that are still empty, and then prepares those folders. The work folder must be settled
 * before detectLocale looks there for the settings document, and the locale must be known before
 * the messages exist. Folder problems are therefore held in locals until the messages can take
 * them. The functions in the settings namespace do the file and number handling and receive their
 * filesystem or value from the caller.
 */
#include "utils/Settings.h"

#include "config/BootstrapConfig.h"
#include "localization/localization.h"
#include "utils/Messages.h"
#include "platform/Platform.h"

#include "logging/Log.h"
#include "utils/StringUtils.h"

#include <json/reader.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>

using tarnex::filesystem::path;
namespace platform = tarnex::platform;

namespace {

// Testing only the start of the argument lets the form with an attached value match too, as in
// "--workdir=/data" for "--workDir".
bool startsWithCaseInsensitive(std::string_view text, std::string_view prefix) {
    return util::startsWith(util::toLower(text), util::toLower(prefix));
}

} // namespace

Settings::Settings(std::vector<std::string>& arguments_) : arguments(arguments_) {
    tarnex::filesystem::posix_filesystem filesystem;

    executablePath = platform::getApplicationExecutableName(arguments);
    launcherJarName = "launcher.jar";
    updateBehaviour = UpdateBehaviour::Normal;

    // Appended before the options are read, so the legacy jar always learns the version.
    arguments.push_back("--nativeLauncherVersion");
    // The value goes in as a separate argument right behind its option, and getJavaArguments
    // passes both on.
    arguments.push_back(BootstrapBuildConfig.version);

    readOptions();

    applicationDir = platform::getApplicationDir(arguments);
    std::error_code ec;
    // Held in a local because the assignment of messages further down replaces the whole struct
    // and would wipe a text stored there now.
    std::string applicationDirectoryProblem;
    if (!filesystem.chdir(applicationDir, ec)) {
        applicationDirectoryProblem = "Cannot access application directory \"" + applicationDir.toUnixyPath() +
                                      "\". Error message: " + ec.message();
    }

    productManifestMaxBytes = BootstrapBuildConfig.productManifestMaxBytes;
    // The limit is chosen in seconds and kept in milliseconds: a build limit of 30 with "5" in the
    // environment gives 5 * 1000 = 5000.
    manifestTimeoutMs = settings::manifestTimeoutSeconds(BootstrapBuildConfig.manifestTimeoutSeconds,
                                                         std::getenv("ZORVANE_MANIFEST_TIMEOUT_SECONDS")) *
                        1000;

    is64Bit = platform::is64Compatible();
    jreName = is64Bit ? "jre-x64" : "jre-x86";

    if (workDir.empty())
        workDir = platform::getAppDataFolder(BootstrapBuildConfig.gameDataFolderName);

    // A failure is only remembered here; its text needs the localized template, which is not
    // loaded yet.
    const std::error_code workDirProblem = settings::prepareFolder(filesystem, workDir);

    // On macOS and Linux the components live below the work folder, elsewhere beside the
    // application.
    bool unixLayout = platform::isOSX() || platform::isLinux();
    if (launcherComponentDir.empty())
        launcherComponentDir = unixLayout ? workDir / "launcher" : applicationDir / "game";
    // No option sets this folder, so it is computed on each run, for example
    // workDir/runtime/jre-x64 on 64-bit Linux.
    javaDir = (unixLayout ? workDir : applicationDir) / "runtime" / jreName;

    // Not the shared /tmp: whoever can write where an update stages its contents decides
    // what it installs.
    if (tmpDir.empty())
        tmpDir = platform::getCacheFolder(BootstrapBuildConfig.gameDataFolderName);

    // Staging lives in the temporary folder: it must be the user's alone.
    ec.clear();
    // This has to be asked before prepareFolder, which creates the folder and so removes the
    // difference.
    const bool tmpDirExisted = filesystem.exists(tmpDir, ec);
    const std::error_code tmpDirProblem = settings::prepareFolder(filesystem, tmpDir);
    // Only a folder made just now is narrowed to its owner (0700); one that was already there
    // keeps its mode.
    if (!tmpDirExisted && !tmpDirProblem)
        filesystem.set_mode(tmpDir, 0700, ec);
    // A failure here shows up where the launcher folder is used.
    ec.clear();
    if (!filesystem.exists(launcherComponentDir, ec))
        filesystem.recursive_mkdir(launcherComponentDir, ec);

    javaMainClass = BootstrapBuildConfig.javaMainClass;

    // Replaces every field of messages, so the error texts have to be assigned after it.
    messages = Messages::localized(detectLocale());
    messages.applicationDirectoryError = std::move(applicationDirectoryProblem);
    // An empty error text means the folder is usable, so the field is set only on a problem;
    // checkValidStartDirectory tests exactly that.
    if (workDirProblem)
        messages.startDirectoryError = messages.folderMessage(workDir, workDirProblem);
    if (tmpDirProblem)
        messages.temporaryFolderError = messages.folderMessage(tmpDir, tmpDirProblem);
}

// Arguments are taken from left to right and a later folder option overrides an earlier one:
// "--workDir=/a --workDir=/b" ends with /b. Unknown arguments are passed over and stay in the
// list.
void Settings::readOptions() {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (startsWithCaseInsensitive(argument, "--workDir")) {
            if (std::optional<std::string> value = parseCommandLineArgument(i))
                workDir = path::fromUnixyPath(*value);
        } else if (startsWithCaseInsensitive(argument, "--tmpDir")) {
            if (std::optional<std::string> value = parseCommandLineArgument(i))
                tmpDir = path::fromUnixyPath(*value);
        } else if (startsWithCaseInsensitive(argument, "--lockDir")) {
            if (std::optional<std::string> value = parseCommandLineArgument(i))
                lockDir = path::fromUnixyPath(*value);
        } else if (startsWithCaseInsensitive(argument, "--skipUpdate")) {
            updateBehaviour = UpdateBehaviour::Skip;
        } else if (startsWithCaseInsensitive(argument, "--repair")) {
            // Skip wins in either order: after "--skipUpdate" this test keeps it, and after
            // "--repair" the branch above overwrites Force.
            if (updateBehaviour != UpdateBehaviour::Skip)
                updateBehaviour = UpdateBehaviour::Force;
        } else if (startsWithCaseInsensitive(argument, "--launcherComponentDir")) {
            if (std::optional<std::string> value = parseCommandLineArgument(i)) {
                launcherComponentDir = path::fromUnixyPath(*value);
                // Reached only when a folder was really given; an option without a value leaves
                // the update behaviour alone.
                updateBehaviour = UpdateBehaviour::Skip;
            }
        }
    }
}

// Splits at the first "=", so "--workDir=/a=b" gives "/a=b" and "--workDir=" gives an empty string
// rather than no value. With "--workDir" followed by "/data", the result is "/data".
std::optional<std::string> Settings::parseCommandLineArgument(std::size_t position) const {
    if (position >= arguments.size())
        return std::nullopt;
    const std::string& argument = arguments[position];
    std::size_t equals = argument.find('=');
    if (equals != std::string::npos)
        return argument.substr(equals + 1);
    if (position + 1 < arguments.size())
        return arguments[position + 1];
    return std::nullopt;
}

// Once the first "--" argument is seen, plain words pass too, since they may be option values.
// From "app", "--workDir", "/d", "--repair" and the appended version pair, the result is
// "--workDir", "/d" and that pair.
std::vector<std::string> Settings::getJavaArguments() const {
    std::vector<std::string> result;
    bool started = false;
    for (const std::string& argument : arguments) {
        started = started || util::startsWith(argument, "--");
        if (started && argument != "--repair" && argument != "--skipUpdate")
            result.push_back(argument);
    }
    return result;
}

path Settings::getAppDataFolder() { return platform::getAppDataFolder(BootstrapBuildConfig.gameDataFolderName); }

std::string Settings::getApplicationName() {
    return platform::shouldUseJar() ? "Legacy Java Launcher" : "Zorvane Launcher";
}

std::string Settings::detectLocale() {
    tarnex::filesystem::posix_filesystem filesystem;
    Json::Value document;
    // When the document cannot be read, loadSettings logs it and the choice falls to the system
    // languages. The object test matters because JsonCpp does not allow a lookup by name on an
    // array, which is also a valid document root.
    if (settings::loadSettings(filesystem, workDir, document) && document.isObject()) {
        // On a non-const value this lookup adds a null member when the name is absent, and the
        // string test then turns it down.
        const Json::Value& locale = document["locale"];
        if (locale.isString())
            return locale.asString();
    }
    for (const std::string& language : platform::getOSLanguages())
        if (std::optional<std::string> catalog = localization::catalogForLanguage(language))
            return *catalog;
    return DEFAULT_LOCALE;
}

namespace settings {

// With a build limit of 30, "5" gives 5 and "90" gives 30. "0", "-3", "5s" and a number too large
// for 64 bits also give 30, as does an unset or empty variable.
std::int64_t manifestTimeoutSeconds(std::int64_t buildSeconds, const char* environmentValue) {
    if (!environmentValue || !*environmentValue)
        return buildSeconds;
    std::int64_t value = 0;
    const char* end = environmentValue + std::strlen(environmentValue);
    const auto [rest, error] = std::from_chars(environmentValue, end, value);
    // The whole text must have been consumed, otherwise "5s" would count as 5.
    if (error != std::errc() || rest != end || value < 1)
        return buildSeconds;
    return std::min(buildSeconds, value);
}

std::error_code prepareFolder(tarnex::filesystem::base_filesystem& filesystem, const path& folder) {
    std::error_code ec;
    const tarnex::filesystem::file_status status = filesystem.status(folder, ec);
    // An error that comes with not_found only says the folder is missing, which is the case
    // handled next; any other error ends the check.
    if (ec && status.type != tarnex::filesystem::file_type::not_found)
        return ec;
    if (status.type == tarnex::filesystem::file_type::not_found) {
        // Another start may make the same folders at the same moment: what it made is as
        // good, and a parent it made while this one tried is taken on a second try.
        bool made = false;
        for (int attempt = 0; attempt < 2 && !made; ++attempt) {
            ec.clear();
            made = filesystem.recursive_mkdir(folder, ec);
            // A separate code keeps the reason from recursive_mkdir in ec, which is what the
            // caller gets if both tries fail.
            std::error_code again;
            if (!made && filesystem.status(folder, again).type == tarnex::filesystem::file_type::directory)
                made = true;
        }
        // A default error code would read as success to the caller, so a failure without a reason
        // becomes EIO.
        if (!made)
            return ec ? ec : tarnex::filesystem::error_from_errno(EIO);
    } else if (status.type != tarnex::filesystem::file_type::directory) {
        return tarnex::filesystem::error_from_errno(ENOTDIR);
    }
    // ec may still hold the error of a creation attempt that was accepted after all; left there,
    // it could be returned as the reason for a failed write check.
    ec.clear();
    if (!filesystem.is_writable(folder, ec))
        return ec ? ec : tarnex::filesystem::error_from_errno(EACCES);
    return {};
}

// Works through size, open, read, close and parse, and each failure is reported under its own
// step. The report comes before the return, so a caller that gets no value has already been told
// why.
std::optional<Json::Value> readConfigurationFile(tarnex::filesystem::base_filesystem& filesystem, const path& file,
                                                 bool closeFailureEnds, const ReadFailureReport& report) {
    std::error_code ec;
    std::uint64_t size = filesystem.file_size(file, ec);
    // Anything but a regular file (a folder of that name) has no size: reading "all of it"
    // would ask for 2^64 bytes.
    if (!ec && size == std::numeric_limits<std::uint64_t>::max())
        ec = std::make_error_code(std::errc::invalid_argument);
    if (ec) {
        report(ReadStep::Size, "Failed to determine configuration file size: " + ec.message());
        return std::nullopt;
    }
    tarnex::filesystem::file_handle handle = filesystem.open_file(file, "rb", ec);
    if (ec) {
        report(ReadStep::Open, "Failed to open configuration file: " + ec.message());
        return std::nullopt;
    }
    std::string buffer;
    if (!filesystem.read_file(handle, buffer, size, ec)) {
        report(ReadStep::Read, "Failed to read configuration file: " + ec.message());
        // The read failure is already reported, so the result of this close is dropped; the close
        // itself still releases the handle.
        std::error_code ignored;
        filesystem.close_file(handle, ignored);
        return std::nullopt;
    }
    if (!filesystem.close_file(handle, ec)) {
        report(ReadStep::Close, "Failed to close configuration file: " + ec.message());
        // The contents are already in the buffer here, so a caller may choose to go on to the
        // parse.
        if (closeFailureEnds)
            return std::nullopt;
    }

    try {
        Json::CharReaderBuilder builder;
        // Overwrites the builder's settings as a whole, so any further setting has to be made
        // after this call.
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        Json::Value parsed;
        if (!reader->parse(buffer.data(), buffer.data() + buffer.size(), &parsed, &errors)) {
            report(ReadStep::Parse, "Failed to parse configuration file: " + errors);
            return std::nullopt;
        }
        return parsed;
    } catch (const Json::RuntimeError& error) {
        // JsonCpp throws instead of returning false in some cases, such as nesting beyond its
        // stack limit. Catching both kinds turns them into an ordinary parse failure for the
        // caller.
        report(ReadStep::Parse, std::string("Failed to parse configuration file (RuntimeError): ") + error.what());
    } catch (const Json::LogicError& error) {
        report(ReadStep::Parse, std::string("Failed to parse configuration file (LogicError): ") + error.what());
    }
    return std::nullopt;
}

// The document is assigned only after a complete read, so on failure the caller's value is
// unchanged.
bool loadSettings(tarnex::filesystem::base_filesystem& filesystem, const path& directory, Json::Value& document) {
    std::optional<Json::Value> read = readConfigurationFile(
        filesystem, directory / "launcher_settings.json", true,
        [](ReadStep, const std::string& text) { LOG(Error) << text; });
    if (!read)
        return false;
    document = std::move(*read);
    return true;
}

} // namespace settings
