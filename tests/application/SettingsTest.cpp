/*
 * Builds Settings from hand-made argument lists and environments and checks the folders, update
 * behaviour, messages and time limit that come out. Settings does its work while it is
 * constructed: it reads the environment and the settings file, creates folders, changes the
 * current directory and appends to the caller's arguments. Each test therefore arranges files and
 * variables first and constructs afterwards. The fixture keeps these effects inside a temporary
 * folder and undoes them. The helper functions for folders, the settings file and the time limit
 * are also called directly, where their errors can be seen one by one.
 */
#include "utils/Settings.h"

#include "config/BootstrapConfig.h"
#include "support/LogCapture.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

using tarnex::filesystem::path;

namespace {

// A path that does not exist, or cannot be examined, counts as no directory. stat follows symbolic
// links, so a link to a folder counts as one.
bool isDirectory(const std::string& p) {
    struct stat info {};
    return ::stat(p.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A home, a temporary folder and an application folder of its own for every test, no locale
// from the environment, and the current directory put back afterwards.
class SettingsTest : public ::testing::Test {
protected:
    // Every variable that could steer the folders or the language starts unset. HOME and TMPDIR
    // then get their values once the folders they name exist; the others stay unset unless a test
    // sets them.
    SettingsTest()
        : environment({{"HOME", nullptr},
                       {"XDG_DATA_HOME", nullptr},
                       {"TMPDIR", nullptr},
                       {"XDG_CACHE_HOME", nullptr},
                       {"LANGUAGE", nullptr},
                       {"LC_ALL", nullptr},
                       {"LC_MESSAGES", nullptr},
                       {"LANG", nullptr}}) {
        dir.makeDir("home");
        dir.makeDir("tmp");
        dir.makeDir("app");
        environment.set("HOME", (dir / "home").c_str());
        environment.set("TMPDIR", (dir / "tmp").c_str());
        // Settings moves the process into the application folder, which lies in the temporary
        // folder, so the way back has to be noted now. If getcwd fails, savedCwd stays empty and
        // the destructor leaves the directory alone.
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof(cwd)))
            savedCwd = cwd;
    }
    // The body runs before the members are destroyed, so the process has left the temporary folder
    // by the time dir removes it. ADD_FAILURE is used because the fatal assertions of GoogleTest
    // cannot be used in a destructor.
    ~SettingsTest() override {
        if (!savedCwd.empty() && ::chdir(savedCwd.c_str()) != 0)
            ADD_FAILURE() << "could not return to " << savedCwd;
    }

    // The executable path first, then the test's own arguments, then the application folder.
    std::vector<std::string> argumentsWith(std::vector<std::string> own) {
        std::vector<std::string> arguments = {"/opt/zorvane/bin/zorvane-launcher"};
        arguments.insert(arguments.end(), own.begin(), own.end());
        arguments.insert(arguments.end(), {"--nativeStartupPath", dir / "app"});
        return arguments;
    }

    testsupport::TempDir dir;
    testsupport::ScopedEnvironment environment;
    std::string savedCwd;
};

} // namespace

TEST_F(SettingsTest, DefaultsWithoutOptions) {
    std::vector<std::string> arguments = argumentsWith({});
    // The size is taken before the construction, which lengthens this very vector. It is later the
    // index of the first appended entry.
    std::size_t given = arguments.size();
    Settings settings(arguments);

    std::string workDir = dir / "home/.local/share/zorvane";
    EXPECT_EQ(settings.workDir.toUnixyPath(), workDir);
    EXPECT_EQ(settings.launcherComponentDir.toUnixyPath(), workDir + "/launcher");
    EXPECT_EQ(settings.javaDir.toUnixyPath(), workDir + "/runtime/jre-x64");
    EXPECT_EQ(settings.jreName, "jre-x64");
    // The user's own cache folder, not TMPDIR's shared one.
    EXPECT_EQ(settings.tmpDir.toUnixyPath(), dir / "home/.cache/zorvane");
    EXPECT_EQ(settings.applicationDir.toUnixyPath(), dir / "app");
    EXPECT_EQ(settings.launcherJarName, "launcher.jar");
    EXPECT_EQ(settings.javaMainClass, BootstrapBuildConfig.javaMainClass);
    EXPECT_FALSE(settings.lockDir.has_value());
    EXPECT_EQ(settings.updateBehaviour, UpdateBehaviour::Normal);
    EXPECT_TRUE(settings.checkValidStartDirectory());
    EXPECT_TRUE(settings.checkValidApplicationDirectory());
    // The static function must arrive at the same default by itself, from HOME alone, with no
    // Settings object to ask.
    EXPECT_EQ(Settings::getAppDataFolder().toUnixyPath(), workDir);
    EXPECT_EQ(Settings::getApplicationName(), "Zorvane Launcher");

    // The version is appended to the caller's own list; the folders exist except the runtime's.
    ASSERT_EQ(arguments.size(), given + 2);
    EXPECT_EQ(arguments[given], "--nativeLauncherVersion");
    EXPECT_EQ(arguments[given + 1], BootstrapBuildConfig.version);
    // Settings keeps a reference and not a copy. The caller's vector must outlive it, and later
    // changes to the vector are seen through it.
    EXPECT_EQ(&settings.arguments, &arguments);
    EXPECT_TRUE(isDirectory(workDir + "/launcher"));
    struct stat tmpInfo {};
    ASSERT_EQ(::stat((dir / "home/.cache/zorvane").c_str(), &tmpInfo), 0);
    // The mask 07777 drops the file type from st_mode and keeps the permission and special bits.
    // What is left must be exactly 0700, so that no other user can enter the cache folder.
    EXPECT_EQ(tmpInfo.st_mode & 07777, 0700u);
    EXPECT_FALSE(isDirectory(workDir + "/runtime"));
    char cwd[PATH_MAX];
    ASSERT_TRUE(::getcwd(cwd, sizeof(cwd)));
    // The constructor has made the application folder the current directory, which is why the
    // fixture saves and restores it.
    EXPECT_EQ(std::string(cwd), dir / "app");
}

TEST_F(SettingsTest, OptionTable) {
    const std::string x = dir / "x", y = dir / "y", t = dir / "t", l = dir / "l";
    const std::string defaultWork = dir / "home/.local/share/zorvane";
    struct Expected {
        // Every field has a default, so a row names only the leading fields that differ: {x} is a
        // work folder x with the default launcher folder, normal behaviour, the default cache
        // folder and no lock folder.
        std::string workDir = {};
        std::string launcherComponentDir = {};  // empty: workDir + "/launcher"
        UpdateBehaviour behaviour = UpdateBehaviour::Normal;
        std::string tmpDir = {};                // empty: the default
        std::optional<std::string> lockDir = {};
    };
    struct Case {
        std::vector<std::string> arguments;
        Expected expected;
    };
    // The rows settle spelling and precedence. Folder options match in any letter case and take
    // their value after "=" or from the next argument. Skipping beats repairing whichever comes
    // first, and naming a component folder means skipping even beside "--repair". An empty value
    // counts as not given.
    const std::vector<Case> cases = {
        {{"--WORKDIR=" + x}, {x}},
        {{"--workDir", x}, {x}},  // the value is then looked at as an argument of its own
        {{"--workDir="}, {defaultWork}},
        {{"--workDir=" + y, "--workdir=" + x}, {x}},  // the last occurrence wins
        {{"--skipUpdate"}, {defaultWork, "", UpdateBehaviour::Skip}},
        {{"--repair"}, {defaultWork, "", UpdateBehaviour::Force}},
        {{"--repairing"}, {defaultWork, "", UpdateBehaviour::Force}},  // a prefix match
        {{"--repair", "--skipUpdate"}, {defaultWork, "", UpdateBehaviour::Skip}},
        {{"--skipUpdate", "--repair"}, {defaultWork, "", UpdateBehaviour::Skip}},
        {{"--launcherComponentDir=" + y}, {defaultWork, y, UpdateBehaviour::Skip}},
        {{"--repair", "--launcherComponentDir", y}, {defaultWork, y, UpdateBehaviour::Skip}},
        {{"--tmpDir=" + t, "--lockDir=" + l}, {defaultWork, "", UpdateBehaviour::Normal, t, l}},
        {{"--LockDir", l, "-psn_0_1"}, {defaultWork, "", UpdateBehaviour::Normal, "", l}},
        {{"workDir=" + y, "-workDir=" + y}, {defaultWork}},  // no option: the dashes are part of it
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& argument : c.arguments)
            shown += argument + " ";
        std::vector<std::string> arguments = argumentsWith(c.arguments);
        Settings settings(arguments);
        const Expected& e = c.expected;
        EXPECT_EQ(settings.workDir.toUnixyPath(), e.workDir) << shown;
        // Without an explicit component folder the expectation follows the work folder, so the row
        // with x expects x + "/launcher". An explicit y is taken as it stands, with nothing
        // appended.
        EXPECT_EQ(settings.launcherComponentDir.toUnixyPath(),
                  e.launcherComponentDir.empty() ? e.workDir + "/launcher" : e.launcherComponentDir)
            << shown;
        EXPECT_EQ(settings.updateBehaviour, e.behaviour) << shown;
        EXPECT_EQ(settings.tmpDir.toUnixyPath(), e.tmpDir.empty() ? dir / "home/.cache/zorvane" : e.tmpDir) << shown;
        // The path is turned into text inside the optional, so one comparison covers both whether
        // a lock folder was given and which one it is.
        EXPECT_EQ(settings.lockDir ? std::optional<std::string>(settings.lockDir->toUnixyPath()) : std::nullopt,
                  e.lockDir)
            << shown;
    }
}

TEST_F(SettingsTest, ParseCommandLineArgument) {
    // Index 0 stands for the executable. The constructor appends two entries to these five, so the
    // last index asked for below is 6, the version's value.
    std::vector<std::string> arguments = {"exe", "--a=1=2", "--b=", "--c", "next"};
    Settings settings(arguments);  // appends the version: "--c" is not the last any more
    // The value begins after the first "=", and later ones belong to it: "--a=1=2" gives "1=2".
    EXPECT_EQ(settings.parseCommandLineArgument(1), "1=2");
    // An empty value after "=" is still a value. It differs from the missing one below, where
    // there is neither a "=" nor a following argument.
    EXPECT_EQ(settings.parseCommandLineArgument(2), "");
    EXPECT_EQ(settings.parseCommandLineArgument(3), "next");
    EXPECT_EQ(settings.parseCommandLineArgument(arguments.size() - 1), std::nullopt);
}

TEST_F(SettingsTest, JavaArgumentsStartAtTheFirstOptionAndLeaveOutTheUpdateOptions) {
    // The result starts at "--workDir", as the executable and the single-dash argument come before
    // the first option. "--repair" and "--skipUpdate" are left out wherever they stand, but in
    // this exact spelling, so "--Repair" goes through to Java.
    std::vector<std::string> arguments = {"/opt/zorvane/bin/zorvane-launcher", "-psn_0_1", "--workDir", dir / "x",
                                          "--repair", "--skipUpdate", "--Repair"};
    Settings settings(arguments);
    EXPECT_EQ(settings.getJavaArguments(),
              (std::vector<std::string>{"--workDir", dir / "x", "--Repair", "--nativeLauncherVersion",
                                        BootstrapBuildConfig.version}));
}

TEST_F(SettingsTest, UnusableDirectoriesAreRecordedNotFatal) {
    // A plain file stands where a parent folder would be needed, so creating anything below it
    // fails with "Not a directory". This works for root too, whom permissions would not stop.
    dir.writeFile("plain", "x");
    // The division binds tighter than the plus, so the path is joined first and the option's name
    // is put in front of the result.
    std::vector<std::string> arguments = {"exe", "--workDir=" + dir / "plain/work", "--tmpDir=" + dir / "plain/tmp",
                                          "--nativeStartupPath", dir / "missing"};
    Settings settings(arguments);
    // The folder and the system's reason, in the player's language.
    EXPECT_FALSE(settings.checkValidStartDirectory());
    EXPECT_EQ(settings.messages.startDirectoryError, "Zorvane cannot use the folder \"" + dir / "plain/work" +
                                                "\": Not a directory. Please make sure that it can be created and "
                                                "written.");
    EXPECT_EQ(settings.messages.temporaryFolderError, "Zorvane cannot use the folder \"" + dir / "plain/tmp" +
                                                 "\": Not a directory. Please make sure that it can be created and "
                                                 "written.");
    // Unlike the work folder, a missing application folder is not created; the error of trying to
    // use it is kept.
    EXPECT_FALSE(settings.checkValidApplicationDirectory());
    EXPECT_EQ(settings.messages.applicationDirectoryError, "Cannot access application directory \"" + dir / "missing" +
                                                      "\". Error message: No such file or directory");
    // The rest of the record is complete all the same.
    EXPECT_EQ(settings.launcherComponentDir.toUnixyPath(), dir / "plain/work/launcher");
    EXPECT_FALSE(settings.messages.messageBoxTitle.empty());
}

TEST_F(SettingsTest, LocaleFromTheSettingsFileThenTheSystemThenEnglish) {
    const std::string work = dir / "work";
    struct Case {
        const char* settingsFile;  // nullptr: none
        const char* lang;
        const char* expectedNetworkMessage;
    };
    // A locale in the settings file wins only if the document is an object and the value a string;
    // a list, a number or broken JSON falls through to LANG. A string without a catalog, such as
    // "de", does not fall through: it gives English although LANG asks for French.
    const Case cases[] = {
        {R"({"locale": "de-DE"})", "fr_FR.UTF-8", "Die Netzwerkbibliothek konnte nicht initialisiert werden."},
        {R"(["de-DE"])", "fr_FR.UTF-8", "Impossible d'initialiser la bibliothèque réseau."},
        {R"({"locale": 5})", "fr_FR.UTF-8", "Impossible d'initialiser la bibliothèque réseau."},
        {"{not json", "fr_FR.UTF-8", "Impossible d'initialiser la bibliothèque réseau."},
        {nullptr, "ja_JP.UTF-8", "ネットワークライブラリを初期化できませんでした。"},
        {nullptr, nullptr, "Unable to initialize the network library."},
        {R"({"locale": "de"})", "fr_FR.UTF-8", "Unable to initialize the network library."},  // no such catalog
    };
    for (const Case& c : cases) {
        // The cases share one work folder, so the file of the case before is removed. Otherwise
        // the rows without a file would still read the last locale written.
        dir.makeDir("work");
        ::unlink((work + "/launcher_settings.json").c_str());
        if (c.settingsFile)
            dir.writeFile("work/launcher_settings.json", c.settingsFile);
        // The fixture has unset LANGUAGE, LC_ALL and LC_MESSAGES, which take precedence over LANG,
        // so LANG alone speaks for the system here. A null value unsets it as well.
        environment.set("LANG", c.lang);
        std::vector<std::string> arguments = argumentsWith({"--workDir=" + work});
        Settings settings(arguments);
        EXPECT_EQ(settings.messages.networkInitFailedMessage, c.expectedNetworkMessage)
            << (c.settingsFile ? c.settingsFile : "(no file)") << " LANG=" << (c.lang ? c.lang : "");
    }
}

TEST_F(SettingsTest, PrepareFolderCreatesItOrSaysWhyItCannotBeUsed) {
    tarnex::filesystem::posix_filesystem filesystem;
    dir.writeFile("file", "x");
    dir.makeDir("exists");
    // The result is an error code, so false means success: an existing folder is accepted as it
    // is.
    EXPECT_FALSE(settings::prepareFolder(filesystem, path::fromUnixyPath(dir / "exists")));
    // Missing parents are created along the way; neither "new" nor "deeper" exists before the
    // call.
    EXPECT_FALSE(settings::prepareFolder(filesystem, path::fromUnixyPath(dir / "new/deeper")));
    EXPECT_TRUE(isDirectory(dir / "new/deeper"));
    // Something that exists but is no folder must be refused, and is reported the same way as a
    // path leading through a file.
    EXPECT_EQ(settings::prepareFolder(filesystem, path::fromUnixyPath(dir / "file")), std::errc::not_a_directory);
    EXPECT_EQ(settings::prepareFolder(filesystem, path::fromUnixyPath(dir / "file/below")),
              std::errc::not_a_directory);
    // Not writable. Root ignores modes: the end-to-end tests mount a read-only folder instead.
    if (::geteuid() != 0) {
        dir.makeDir("locked");
        // Mode 0500 lets the owner list and enter the folder but not write to it. The refusal
        // shows that existing is not enough and that the folder must also be writable.
        ASSERT_EQ(::chmod((dir / "locked").c_str(), 0500), 0);
        EXPECT_EQ(settings::prepareFolder(filesystem, path::fromUnixyPath(dir / "locked")),
                  std::errc::permission_denied);
    }
}

TEST_F(SettingsTest, SystemLanguagesAreWalkedToTheFirstWithACatalog) {
    struct Case {
        const char* language;
        const char* lcAll;
        const char* lang;
        const char* expectedNetworkMessage;
    };
    // LANGUAGE is a list separated by colons: in "xx:fr" the first entry has no catalog, so French
    // is used. If the list yields nothing, the locale itself is tried, and de_LU finds the German
    // texts. A locale of "C" or "POSIX" turns translation off, even with LANGUAGE set to "de".
    const Case cases[] = {
        {"de:en", nullptr, "fr_FR.UTF-8", "Die Netzwerkbibliothek konnte nicht initialisiert werden."},
        {"xx:fr", nullptr, "de_DE.UTF-8", "Impossible d'initialiser la bibliothèque réseau."},
        {"xx", nullptr, "de_LU.UTF-8", "Die Netzwerkbibliothek konnte nicht initialisiert werden."},
        {"de", "C", "de_DE.UTF-8", "Unable to initialize the network library."},
        {nullptr, "POSIX", "fr_FR.UTF-8", "Unable to initialize the network library."},
    };
    for (const Case& c : cases) {
        environment.set("LANGUAGE", c.language);
        environment.set("LC_ALL", c.lcAll);
        environment.set("LANG", c.lang);
        // This work folder holds no settings file, so the choice is left to the environment.
        std::vector<std::string> arguments = argumentsWith({"--workDir=" + dir / "work"});
        Settings settings(arguments);
        EXPECT_EQ(settings.messages.networkInitFailedMessage, c.expectedNetworkMessage)
            << "LANGUAGE=" << (c.language ? c.language : "(unset)") << " LC_ALL=" << (c.lcAll ? c.lcAll : "(unset)")
            << " LANG=" << c.lang;
    }
}

TEST_F(SettingsTest, MessagesAreLocalizedWithTheGameName) {
    dir.writeFile("work/launcher_settings.json", R"({"locale": "de-DE"})");
    std::vector<std::string> arguments = argumentsWith({"--workDir=" + dir / "work"});
    Settings settings(arguments);
    // The title is the same in each language; only the sentences around the game's name are
    // translated.
    EXPECT_EQ(settings.messages.messageBoxTitle, "Zorvane Launcher");
    EXPECT_EQ(settings.messages.updateRuntimeFailedMessage, "Die Laufzeitumgebung von Zorvane konnte nicht aktualisiert werden.");
    EXPECT_EQ(settings.messages.updateLegacyLauncherFailedMessage,
              "Der Spiel-Launcher von Zorvane konnte nicht aktualisiert werden.");
    EXPECT_EQ(settings.messages.startRuntimeFailedMessage,
              "Die Laufzeitumgebung von Zorvane konnte nicht gestartet werden. Die Ursache ist höchstwahrscheinlich "
              "eine Beschädigung. Bitte installiere Zorvane neu.");

    // The second work folder has no settings file and no language variable is set, so English is
    // the fallback. Both objects live side by side, and the German texts checked afterwards must
    // be unaffected by the English ones.
    std::vector<std::string> english = argumentsWith({"--workDir=" + dir / "elsewhere"});
    Settings englishSettings(english);
    EXPECT_EQ(englishSettings.messages.updateNativeLauncherFailedMessage, "Unable to update the Zorvane Native Launcher.");

    // The texts the program completes.
    EXPECT_EQ(settings.messages.serviceUnreachableText(settings.messages.noAnswerReason),
              "Zorvane konnte seinen Aktualisierungsdienst nicht erreichen. Der Aktualisierungsdienst hat nicht "
              "rechtzeitig geantwortet. Bitte überprüfe deine Internetverbindung und versuche es später erneut.");
    // The path looks like a placeholder on purpose. It has to appear literally, so a text once
    // inserted must not be searched for placeholders again. The system's reason is put in
    // untranslated.
    EXPECT_EQ(settings.messages.folderMessage(path::fromUnixyPath("/a/<reason>"), std::make_error_code(std::errc::read_only_file_system)),
              "Zorvane kann den Ordner „/a/<reason>“ nicht verwenden: Read-only file system. Bitte stelle sicher, "
              "dass er angelegt und beschrieben werden kann.");
}

TEST_F(SettingsTest, LoadSettingsReportsEachFailure) {
    tarnex::filesystem::posix_filesystem filesystem;
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: a folder of that name
        bool ok;
        const char* logged;
    };
    // "missing" has a content only so that no folder is made in its place; the loop leaves its
    // file out by name. Duplicate keys and comments, which JsonCpp accepts by default, must be
    // refused here.
    const Case cases[] = {
        {"missing", std::string(), false, "Failed to determine configuration file size: "},
        {"folder", std::nullopt, false, "Failed to determine configuration file size: "},
        {"broken", std::string("{\"a\": "), false, "Failed to parse configuration file: "},
        {"duplicate", std::string(R"({"a": 1, "a": 2})"), false, "Failed to parse configuration file: "},
        {"comment", std::string("// x\n{}"), false, "Failed to parse configuration file: "},
        {"good", std::string(R"({"locale": "sv-SE", "deviceId": 5})"), true, nullptr},
    };
    for (const Case& c : cases) {
        // Each case has a folder of its own because the file name is fixed, so a file and a folder
        // of that name never collide.
        std::string folder = std::string("cases/") + c.name;
        dir.makeDir(folder);
        if (c.content && std::string(c.name) != "missing")
            dir.writeFile(folder + "/launcher_settings.json", *c.content);
        if (!c.content)
            dir.makeDir(folder + "/launcher_settings.json");
        // The capture begins after the files are in place, so the single line expected in it can
        // only come from loadSettings.
        testsupport::LogCapture log;
        Json::Value document;
        EXPECT_EQ(settings::loadSettings(filesystem, path::fromUnixyPath(dir / folder), document), c.ok) << c.name;
        if (c.logged) {
            ASSERT_EQ(log.lines().size(), 1u) << c.name;
            EXPECT_NE(log.lines()[0].find(std::string("[Error: ")), std::string::npos) << c.name;
            EXPECT_NE(log.lines()[0].find(c.logged), std::string::npos) << log.lines()[0];
        } else {
            EXPECT_TRUE(log.lines().empty()) << c.name;
            // Other members, like the numeric deviceId, neither disturb the reading nor have to be
            // known.
            EXPECT_EQ(document["locale"].asString(), "sv-SE");
        }
    }
}

namespace {

// The environment may only shorten the build's limit: a longer wait is never taken from it.
TEST(ManifestTimeout, TheEnvironmentOnlyShortensTheBuildsLimit) {
    struct Case {
        const char* value; // nullptr: unset
        std::int64_t expected;
    };
    // Only plain digits forming a number from 1 up to the limit are taken: "59" gives 59. Signs,
    // spaces, units, hexadecimal, zero and numbers too big for the type all give the limit of 60.
    // Zero is refused as well, so the variable cannot remove the waiting time altogether.
    const Case cases[] = {
        {nullptr, 60}, {"", 60},    {"5", 5},     {"1", 1},     {"59", 59},   {"60", 60},
        {"61", 60},    {"86400", 60}, {"99999999999999999999", 60}, {"abc", 60}, {"5s", 60},
        {" 5", 60},    {"5 ", 60},  {"+5", 60},   {"0x5", 60},  {"0", 60},    {"-5", 60}, {"-0", 60},
    };
    // The value is passed in as text, so the rule is tried here without touching the process's
    // environment.
    for (const Case& c : cases)
        EXPECT_EQ(settings::manifestTimeoutSeconds(60, c.value), c.expected) << (c.value ? c.value : "(unset)");
}

// What the run takes is that rule over the build's own limit.
TEST_F(SettingsTest, ManifestTimeoutComesFromTheBuildAndTheEnvironment) {
    const std::int64_t build = BootstrapBuildConfig.manifestTimeoutSeconds;
    // One second above the build's limit and zero are both refused and give the build's value; "1"
    // is the one that is taken.
    for (const std::string& value : {std::to_string(build + 1), std::string("1"), std::string("0")}) {
        environment.set("ZORVANE_MANIFEST_TIMEOUT_SECONDS", value.c_str());
        std::vector<std::string> arguments = argumentsWith({"--workDir=" + dir / "work"});
        Settings settings(arguments);
        // The limit is configured in seconds and kept in milliseconds, so "1" becomes 1000. The
        // expectation is worked out from the build's value and holds when that value changes.
        EXPECT_EQ(settings.manifestTimeoutMs, (value == "1" ? 1 : build) * 1000) << value;
    }
}

} // namespace
