#pragma once

#include "filesystem/filesystem.h"
#include "filesystem/path.h"
#include "utils/Messages.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <json/value.h>

// Whether component updates run in this process.
enum class UpdateBehaviour : std::int32_t {
    Skip = 0,    // --skipUpdate, --launcherComponentDir: no component is updated
    Normal = 1,  // a component is updated when its installed version differs
    Force = 2,   // --repair: every component with a known release is updated
};

// The record of one bootstrap run: built once from the process arguments, right after the
// process locale is set, and read-only afterwards. Building it appends the version to the
// arguments, makes applicationDir the current directory and creates the work, launcher and
// temporary folders. An unusable work or application directory does not stop construction:
// it is kept as an error text that the entry flow checks and shows.
class Settings {
public:
    static constexpr const char* DEFAULT_LOCALE = "en-US";

    // The list is extended in place and must outlive the Settings.
    explicit Settings(std::vector<std::string>& arguments);

    // The arguments for the legacy jar: from the first one starting with "--", without
    // "--repair" and "--skipUpdate".
    std::vector<std::string> getJavaArguments() const;
    bool checkValidStartDirectory() const { return messages.startDirectoryError.empty(); }
    bool checkValidApplicationDirectory() const { return messages.applicationDirectoryError.empty(); }
    // The value of the option at that position: after the first "=", else the next
    // argument; none when the option is the last argument.
    std::optional<std::string> parseCommandLineArgument(std::size_t position) const;

    // The platform's data folder of the game, whatever --workDir says (the log lives there).
    static tarnex::filesystem::path getAppDataFolder();
    // Display name of the launcher component while it updates.
    static std::string getApplicationName();

    tarnex::filesystem::path applicationDir;
    tarnex::filesystem::path workDir;
    tarnex::filesystem::path executablePath;
    std::string launcherJarName;
    std::string javaMainClass;
    tarnex::filesystem::path launcherComponentDir;
    tarnex::filesystem::path javaDir;
    std::string jreName;
    tarnex::filesystem::path tmpDir;
    std::optional<tarnex::filesystem::path> lockDir;
    bool is64Bit = false;
    UpdateBehaviour updateBehaviour = UpdateBehaviour::Normal;
    // Limits of what a content service may send: the build settings, the time limit
    // shortened by ZORVANE_MANIFEST_TIMEOUT_SECONDS (settings::manifestTimeoutSeconds).
    std::uint64_t productManifestMaxBytes = 0;
    std::int64_t manifestTimeoutMs = 0;

    // What the run may show the player, in the detected language.
    Messages messages;

    std::vector<std::string>& arguments;

private:
    void readOptions();
    // The locale of the settings document when it names one, else the first preferred
    // language of the system that some catalog serves, else DEFAULT_LOCALE.
    std::string detectLocale();
};

namespace settings {

// The time limit of one manifest attempt, in seconds: the build's limit, or the value of
// ZORVANE_MANIFEST_TIMEOUT_SECONDS (`environmentValue`, null when unset) when that is a
// positive decimal number below it. The environment only ever shortens the wait (tests and
// impatient players); anything else leaves the build's limit.
std::int64_t manifestTimeoutSeconds(std::int64_t buildSeconds, const char* environmentValue);

// One failure while reading a configuration document, with its log text (for example
// "Failed to open configuration file: No such file or directory").
enum class ReadStep { Size, Open, Read, Close, Parse };
using ReadFailureReport = std::function<void(ReadStep step, const std::string& text)>;

// Reads a JSON configuration document and parses it strictly (duplicate keys rejected).
// Every failure is passed to `report`; all but a failed close end the read with no value,
// and a failed close does too when `closeFailureEnds` is set.
std::optional<Json::Value> readConfigurationFile(tarnex::filesystem::base_filesystem& filesystem,
                                                 const tarnex::filesystem::path& file, bool closeFailureEnds,
                                                 const ReadFailureReport& report);

// Creates the folder with its missing parents when it does not exist, and checks that this
// user may write into it; the system's reason when either fails, else no error.
std::error_code prepareFolder(tarnex::filesystem::base_filesystem& filesystem, const tarnex::filesystem::path& folder);

// Reads "launcher_settings.json" in the directory into the document; false (after an Error
// line) when the file is missing, unreadable or not valid JSON.
bool loadSettings(tarnex::filesystem::base_filesystem& filesystem, const tarnex::filesystem::path& directory,
                  Json::Value& document);

} // namespace settings
