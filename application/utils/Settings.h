#pragma once

#include "filesystem/filesystem.h"
#include "filesystem/path.h"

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
    bool checkValidStartDirectory() const { return startDirectoryError.empty(); }
    bool checkValidApplicationDirectory() const { return applicationDirectoryError.empty(); }
    // The value of the option at that position: after the first "=", else the next
    // argument; none when the option is the last argument.
    std::optional<std::string> parseCommandLineArgument(std::size_t position) const;

    // The platform's data folder of the game, whatever --workDir says (the log lives there).
    static tarnex::filesystem::path getAppDataFolder();
    // Display name of the launcher component while it updates.
    static std::string getApplicationName();

    // The localized message for a folder (data, log or temporary) that cannot be created or
    // written, naming it and the system's reason.
    std::string folderMessage(const tarnex::filesystem::path& folder, const std::error_code& reason) const;
    // serviceUnreachableMessage with its reason in place.
    std::string serviceUnreachableText(const std::string& reason) const;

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
    // shortened by ZORVANE_MANIFEST_TIMEOUT_SECONDS when that holds a smaller number.
    std::uint64_t productManifestMaxBytes = 0;
    std::int64_t manifestTimeoutMs = 0;

    // Localized message texts, "<game>" already replaced.
    std::string downloadFailedMessage;
    std::string downloadNativeLauncherFailedMessage;
    std::string updateGameLauncherFailedMessage;
    std::string downloadRuntimeFailedMessage;
    std::string updateNativeLauncherFailedMessage;
    std::string relaunchFailedMessage;
    std::string updateLegacyLauncherFailedMessage;
    std::string updateRuntimeFailedMessage;
    std::string startRuntimeFailedMessage;
    std::string notWritableMessage;
    std::string networkInitFailedMessage;
    // Shown while another bootstrap process holds the update lock.
    std::string waitingForUpdateMessage;
    // An update failed and the installed launcher core, which is whole, starts instead.
    std::string updateFailedStartingInstalledMessage;
    // The installed launcher core is damaged and no repair was possible.
    std::string installedCoreDamagedMessage;
    // The update service could not be reached; "<reason>" stands for one of the four
    // reasons after it (serviceUnreachableText fills it in).
    std::string serviceUnreachableMessage;
    std::string noNetworkReason;
    std::string addressNotFoundReason;
    std::string connectionFailedReason;
    std::string noAnswerReason;
    // Status of the progress display while the update service has not answered yet.
    std::string connectingMessage;
    // "<folder>" and "<reason>" stand for a folder the run cannot use and the system's
    // reason (folderMessage fills them in).
    std::string folderUnusableMessage;
    // Empty, or the localized reason that the temporary folder cannot be used; an update
    // cannot be staged then.
    std::string temporaryFolderError;
    // Empty, or why the work directory cannot be used (folderMessage).
    std::string startDirectoryError;
    // Not localized: empty, or why the application directory cannot be used.
    std::string applicationDirectoryError;
    std::string messageBoxTitle;

    std::vector<std::string>& arguments;

private:
    void readOptions();
    // The locale of the settings document when it names one, else the first preferred
    // language of the system that some catalog serves, else DEFAULT_LOCALE.
    std::string detectLocale();
    void localizeMessages(const std::string& locale);
};

namespace settings {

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
