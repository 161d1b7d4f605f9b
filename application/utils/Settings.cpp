/*
 * Works out at start where things live and how the run behaves, from the command line, the
 * environment, build constants and the platform, and holds the texts shown to the user. The
 * constructor drives it in a fixed order: options first, then defaults for the folders left empty,
 * then preparing the folders, then loading the translated messages, which needs the work folder
 * because the saved locale is read from there. Failures on the application, work and temporary
 * folders are kept as message texts for later rather than thrown. The helpers in the settings
 * namespace check or create a folder and read a strict JSON file, and they report problems through
 * error codes or a callback.
 */
#include "utils/Settings.h"

#include "config/BootstrapConfig.h"
#include "localization/localization.h"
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

// Matches a prefix rather than the whole argument, so both "--tmpDir" and "--TMPDIR=/x" are
// recognised as "--tmpDir".
bool startsWithCaseInsensitive(std::string_view text, std::string_view prefix) {
    return util::startsWith(util::toLower(text), util::toLower(prefix));
}

// The message keys, which are also the English texts.
constexpr const char* DOWNLOAD_FAILED = "Unable to download <game>. Please try again later.";
constexpr const char* DOWNLOAD_NATIVE_LAUNCHER_FAILED = "Unable to download the <game> Native Launcher.";
constexpr const char* UPDATE_GAME_LAUNCHER_FAILED = "Unable to update the <game> Game Launcher.";
constexpr const char* DOWNLOAD_RUNTIME_FAILED = "Unable to download the <game> Runtime Environment.";
constexpr const char* UPDATE_RUNTIME_FAILED = "Unable to update the <game> Runtime Environment.";
constexpr const char* UPDATE_NATIVE_LAUNCHER_FAILED = "Unable to update the <game> Native Launcher.";
constexpr const char* RELAUNCH_FAILED = "Unable to relaunch the Zorvane bootstrap.";
constexpr const char* START_RUNTIME_FAILED =
    "Unable to start the <game> Runtime Environment. This is most likely caused by a corruption. Please try to "
    "reinstall <game>.";
constexpr const char* NOT_WRITABLE =
    "Unable to update <game>: its install folder cannot be written. Please reinstall <game> in a folder you own and "
    "try again.";
constexpr const char* NETWORK_INIT_FAILED = "Unable to initialize the network library.";
constexpr const char* WAITING_FOR_UPDATE = "Waiting for another Zorvane launcher to finish updating...";
constexpr const char* UPDATE_FAILED_STARTING_INSTALLED = "The update failed. The installed version of <game> starts now.";
constexpr const char* INSTALLED_CORE_DAMAGED =
    "The installed <game> Game Launcher is damaged and could not be repaired. Please check your internet connection "
    "and start <game> again.";
constexpr const char* SERVICE_UNREACHABLE =
    "<game> could not reach its update service. <reason> Please check your internet connection and try again later.";
// The four reasons are whole sentences with their own full stop, because they stand between two
// other sentences in SERVICE_UNREACHABLE. Translations need the same form.
constexpr const char* NO_NETWORK = "There is no network connection.";
constexpr const char* ADDRESS_NOT_FOUND = "The address of the update service could not be found.";
constexpr const char* CONNECTION_FAILED = "No connection to the update service could be made.";
constexpr const char* NO_ANSWER = "The update service did not answer in time.";
constexpr const char* CONNECTING = "Connecting to the update service...";
// Here <reason> is the system's error text, placed before the full stop of this sentence, unlike
// the reason in SERVICE_UNREACHABLE.
constexpr const char* FOLDER_UNUSABLE =
    "<game> cannot use the folder \"<folder>\": <reason>. Please make sure that it can be created and written.";
constexpr const char* MESSAGE_BOX_TITLE = "<game> Launcher";

// Every occurrence of `placeholder` replaced, scanning on after each inserted text.
std::string replaced(std::string text, std::string_view placeholder, std::string_view value) {
    // Continuing at `at + value.size()` is what ends the loop when the value itself contains the
    // placeholder. Replacing "<a>" by "<a>!" in "x<a>" finds it at 1 and searches again from 5,
    // past the inserted text.
    for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
    return text;
}

// The environment may only shorten the limit (tests and impatient players); a longer wait
// than the build allows is never taken from it.
std::int64_t shortenedManifestTimeout(std::int64_t seconds) {
    const char* text = std::getenv("ZORVANE_MANIFEST_TIMEOUT_SECONDS");
    // Unset and empty are treated alike: the build's limit stays.
    if (!text || !*text)
        return seconds;
    std::int64_t value = 0;
    const char* end = text + std::strlen(text);
    const auto [rest, error] = std::from_chars(text, end, value);
    // The whole text has to be a number of at least 1. "30s" leaves a rest, "0" and "-5" are too
    // small, and a number too large for 64 bits sets the error; in these cases the build's limit
    // stays.
    if (error != std::errc() || rest != end || value < 1)
        return seconds;
    // With a build limit of 20, a value of 5 gives 5 and a value of 60 still gives 20.
    return std::min(seconds, value);
}

} // namespace

Settings::Settings(std::vector<std::string>& arguments_) : arguments(arguments_) {
    tarnex::filesystem::posix_filesystem filesystem;

    executablePath = platform::getApplicationExecutableName(arguments);
    launcherJarName = "launcher.jar";
    updateBehaviour = UpdateBehaviour::Normal;

    // Appended before the options are read, so the legacy jar always learns the version.
    arguments.push_back("--nativeLauncherVersion");
    // Flag and version are two separate elements. Since getJavaArguments starts at the first
    // element beginning with "--", the pair is passed on even when the user gave no option at all.
    arguments.push_back(BootstrapBuildConfig.version);

    // Has to run after updateBehaviour got its default, which the options may change, and before
    // the folder defaults below, which are filled in only where an option left the path empty.
    readOptions();

    applicationDir = platform::getApplicationDir(arguments);
    std::error_code ec;
    // A failure is recorded and construction goes on, so the rest of the settings, including the
    // messages, are still filled in.
    if (!filesystem.chdir(applicationDir, ec)) {
        applicationDirectoryError = "Cannot access application directory \"" + applicationDir.toUnixyPath() +
                                    "\". Error message: " + ec.message();
    }

    productManifestMaxBytes = BootstrapBuildConfig.productManifestMaxBytes;
    // The limit is compared in seconds and stored in milliseconds: 15 seconds become 15000.
    manifestTimeoutMs = shortenedManifestTimeout(BootstrapBuildConfig.manifestTimeoutSeconds) * 1000;

    is64Bit = platform::is64Compatible();
    jreName = is64Bit ? "jre-x64" : "jre-x86";

    if (workDir.empty())
        workDir = platform::getAppDataFolder(BootstrapBuildConfig.gameDataFolderName);

    // Only the error code is kept at this point. The message for it needs the translated template,
    // and choosing the language needs workDir, so the text is built at the end of the constructor.
    const std::error_code workDirProblem = settings::prepareFolder(filesystem, workDir);

    bool unixLayout = platform::isOSX() || platform::isLinux();
    if (launcherComponentDir.empty())
        launcherComponentDir = unixLayout ? workDir / "launcher" : applicationDir / "game";
    // On 64-bit Linux this is workDir/runtime/jre-x64; outside macOS and Linux it lies below the
    // application directory instead.
    javaDir = (unixLayout ? workDir : applicationDir) / "runtime" / jreName;

    // Not the shared /tmp: whoever can write where an update stages its contents decides
    // what it installs.
    if (tmpDir.empty())
        tmpDir = platform::getCacheFolder(BootstrapBuildConfig.gameDataFolderName);

    // Staging lives in the temporary folder: it must be the user's alone.
    ec.clear();
    // Asked before prepareFolder, which creates a missing folder and so would hide the difference.
    // The owner-only mode is set just on a folder that was not there before; an existing one keeps
    // its mode.
    const bool tmpDirExisted = filesystem.exists(tmpDir, ec);
    const std::error_code tmpDirProblem = settings::prepareFolder(filesystem, tmpDir);
    if (!tmpDirExisted && !tmpDirProblem)
        filesystem.set_mode(tmpDir, 0700, ec);
    // A failure here shows up where the launcher folder is used.
    ec.clear();
    if (!filesystem.exists(launcherComponentDir, ec))
        filesystem.recursive_mkdir(launcherComponentDir, ec);

    javaMainClass = BootstrapBuildConfig.javaMainClass;

    // Must come before the folderMessage calls below, which fill in the translated template loaded
    // here.
    localizeMessages(detectLocale());
    if (workDirProblem)
        startDirectoryError = folderMessage(workDir, workDirProblem);
    if (tmpDirProblem)
        temporaryFolderError = folderMessage(tmpDir, tmpDirProblem);
}

// Options are read but not removed, so getJavaArguments can still pass them on. When an option
// with a value is repeated, the last one wins. An option without a value leaves its folder unset,
// and the constructor's default applies where there is one.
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
            // Skipping wins over repairing in either order: "--skipUpdate --repair" stays at Skip
            // here, and "--repair --skipUpdate" is overwritten with Skip above.
            if (updateBehaviour != UpdateBehaviour::Skip)
                updateBehaviour = UpdateBehaviour::Force;
        } else if (startsWithCaseInsensitive(argument, "--launcherComponentDir")) {
            if (std::optional<std::string> value = parseCommandLineArgument(i)) {
                launcherComponentDir = path::fromUnixyPath(*value);
                // Naming a component folder also turns updates off, and because of the check above
                // a later --repair does not turn them on again. Without a value, neither the
                // folder nor the behaviour changes.
                updateBehaviour = UpdateBehaviour::Skip;
            }
        }
    }
}

// Accepts "--tmpDir=/x" and "--tmpDir /x". Only the first equals sign separates, so
// "--tmpDir=/a=b" gives "/a=b", while "--tmpDir=" gives an empty text rather than no value. In the
// second form the next element is taken whatever it looks like.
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

// Drops everything before the first element that begins with "--", such as the program name, and
// keeps what follows, including values that have no dashes. From "app --workDir /x --repair"
// remain "--workDir", "/x" and the version pair added by the constructor; --repair and
// --skipUpdate are left out.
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

// Gives the platform's default folder even when --workDir chose another one; workDir is the folder
// in use.
path Settings::getAppDataFolder() { return platform::getAppDataFolder(BootstrapBuildConfig.gameDataFolderName); }

std::string Settings::getApplicationName() {
    return platform::shouldUseJar() ? "Legacy Java Launcher" : "Zorvane Launcher";
}

std::string Settings::folderMessage(const path& folder, const std::error_code& reason) const {
    // The reason first: a folder name could hold the other placeholder.
    return replaced(replaced(folderUnusableMessage, "<reason>", reason.message()), "<folder>", folder.toUnixyPath());
}

// Needs the template loaded by localizeMessages, which the constructor has already called.
std::string Settings::serviceUnreachableText(const std::string& reason) const {
    return replaced(serviceUnreachableMessage, "<reason>", reason);
}

// The saved locale comes first and is returned without checking that a catalog exists for it.
// Otherwise the first system language with a catalog decides, in the order the platform lists
// them, and DEFAULT_LOCALE is the last resort.
std::string Settings::detectLocale() {
    tarnex::filesystem::posix_filesystem filesystem;
    Json::Value document;
    // A strict JSON document may also be an array, and looking up a key in an array makes the JSON
    // library throw, hence the isObject check.
    if (settings::loadSettings(filesystem, workDir, document) && document.isObject()) {
        const Json::Value& locale = document["locale"];
        if (locale.isString())
            return locale.asString();
    }
    for (const std::string& language : platform::getOSLanguages())
        if (std::optional<std::string> catalog = localization::catalogForLanguage(language))
            return *catalog;
    return DEFAULT_LOCALE;
}

// The English constants are the lookup keys, so rewording one also changes the key under which its
// translation is found.
void Settings::localizeMessages(const std::string& locale) {
    Localization localization(locale);
    downloadFailedMessage = localization.localize(DOWNLOAD_FAILED);
    downloadNativeLauncherFailedMessage = localization.localize(DOWNLOAD_NATIVE_LAUNCHER_FAILED);
    updateGameLauncherFailedMessage = localization.localize(UPDATE_GAME_LAUNCHER_FAILED);
    downloadRuntimeFailedMessage = localization.localize(DOWNLOAD_RUNTIME_FAILED);
    updateNativeLauncherFailedMessage = localization.localize(UPDATE_NATIVE_LAUNCHER_FAILED);
    relaunchFailedMessage = localization.localize(RELAUNCH_FAILED);
    // Shares its text with updateGameLauncherFailedMessage on purpose of the same key; a change to
    // that constant alters both messages.
    updateLegacyLauncherFailedMessage = localization.localize(UPDATE_GAME_LAUNCHER_FAILED);
    updateRuntimeFailedMessage = localization.localize(UPDATE_RUNTIME_FAILED);
    startRuntimeFailedMessage = localization.localize(START_RUNTIME_FAILED);
    notWritableMessage = localization.localize(NOT_WRITABLE);
    networkInitFailedMessage = localization.localize(NETWORK_INIT_FAILED);
    waitingForUpdateMessage = localization.localize(WAITING_FOR_UPDATE);
    updateFailedStartingInstalledMessage = localization.localize(UPDATE_FAILED_STARTING_INSTALLED);
    installedCoreDamagedMessage = localization.localize(INSTALLED_CORE_DAMAGED);
    serviceUnreachableMessage = localization.localize(SERVICE_UNREACHABLE);
    noNetworkReason = localization.localize(NO_NETWORK);
    addressNotFoundReason = localization.localize(ADDRESS_NOT_FOUND);
    connectionFailedReason = localization.localize(CONNECTION_FAILED);
    noAnswerReason = localization.localize(NO_ANSWER);
    connectingMessage = localization.localize(CONNECTING);
    folderUnusableMessage = localization.localize(FOLDER_UNUSABLE);
    messageBoxTitle = localization.localize(MESSAGE_BOX_TITLE);
}

namespace settings {

// Returns an empty error code only when the folder exists, or was created here, and can be
// written.
std::error_code prepareFolder(tarnex::filesystem::base_filesystem& filesystem, const path& folder) {
    std::error_code ec;
    const tarnex::filesystem::file_status status = filesystem.status(folder, ec);
    // A missing folder may come with an error code too, so it is told apart by its type and goes
    // on to be created; other errors end here.
    if (ec && status.type != tarnex::filesystem::file_type::not_found)
        return ec;
    if (status.type == tarnex::filesystem::file_type::not_found) {
        // Another start may make the same folders at the same moment: what it made is as
        // good, and a parent it made while this one tried is taken on a second try.
        bool made = false;
        for (int attempt = 0; attempt < 2 && !made; ++attempt) {
            ec.clear();
            made = filesystem.recursive_mkdir(folder, ec);
            std::error_code again;
            // The second error code keeps the reason of the failed creation in `ec`, which is what
            // the caller gets when both attempts fail.
            if (!made && filesystem.status(folder, again).type == tarnex::filesystem::file_type::directory)
                made = true;
        }
        // The fallback code matters: an empty error code would read as success to the caller. The
        // check for writing below does the same with EACCES.
        if (!made)
            return ec ? ec : tarnex::filesystem::error_from_errno(EIO);
    } else if (status.type != tarnex::filesystem::file_type::directory) {
        return tarnex::filesystem::error_from_errno(ENOTDIR);
    }
    // `ec` may still hold the error of a creation that another start completed, so it is cleared
    // before being used again.
    ec.clear();
    if (!filesystem.is_writable(folder, ec))
        return ec ? ec : tarnex::filesystem::error_from_errno(EACCES);
    return {};
}

// Goes through size, open, read, close and parse, and tells `report` which step failed. A report
// does not always mean no result: with closeFailureEnds false, a failed close is reported and the
// content already read is still parsed.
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
        // The read error has been reported already, so a further error from closing is dropped;
        // the handle still has to be closed on this path.
        std::error_code ignored;
        filesystem.close_file(handle, ignored);
        return std::nullopt;
    }
    if (!filesystem.close_file(handle, ec)) {
        report(ReadStep::Close, "Failed to close configuration file: " + ec.message());
        if (closeFailureEnds)
            return std::nullopt;
    }

    try {
        Json::CharReaderBuilder builder;
        // Strict mode refuses comments, duplicate keys and text after the document, and requires
        // an object or array at the top. An empty file therefore fails to parse.
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        Json::Value parsed;
        if (!reader->parse(buffer.data(), buffer.data() + buffer.size(), &parsed, &errors)) {
            report(ReadStep::Parse, "Failed to parse configuration file: " + errors);
            return std::nullopt;
        }
        // Besides returning false, the JSON library can throw, for instance on nesting that is too
        // deep. The handlers below turn that into the same reported failure, so callers need not
        // catch it.
        return parsed;
    } catch (const Json::RuntimeError& error) {
        report(ReadStep::Parse, std::string("Failed to parse configuration file (RuntimeError): ") + error.what());
    } catch (const Json::LogicError& error) {
        report(ReadStep::Parse, std::string("Failed to parse configuration file (LogicError): ") + error.what());
    }
    return std::nullopt;
}

// A failed close counts as a failure here. `document` is assigned only on success, so the caller's
// value stays as it was when false is returned.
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
