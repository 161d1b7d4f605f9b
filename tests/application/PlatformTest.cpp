/*
 * Checks the Linux side of the platform layer: languages and folders taken from the environment,
 * paths taken from the arguments, system identity, text conversion, message boxes and child
 * processes. Environment-dependent cases run inside a ScopedEnvironment, which lives for one case
 * so that its values do not reach the next. Message boxes and children are observed from outside,
 * through captured standard error, a replaceable presenter, or small shell scripts that write down
 * what they received.
 */
#include "platform/Platform.h"
#include "platform/UserAgent.h"

#include "config/BootstrapConfig.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <map>
#include <optional>

namespace platform = tarnex::platform;
using tarnex::filesystem::path;

using testsupport::ScopedEnvironment;

TEST(PlatformTest, PreferredLanguagesComeFromTheLocaleVariablesInOrder) {
    // A null pointer means the variable is unset, while "" means it is set but empty. Both occur
    // in the table because the lookup has to treat them alike.
    struct Case {
        const char* language;
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        std::vector<std::string> expected;
    };
    // LANGUAGE comes first, split at the colons, then the messages locale: "fr_FR:en_GB" with LANG
    // "de_DE.UTF-8" gives fr-FR, en-GB, de-DE. The codeset after the dot and the modifier after
    // "@" are dropped, and the underscore becomes a hyphen. LC_ALL goes before LC_MESSAGES and
    // that before LANG, with empty values passed over. An empty result leaves the choice of a
    // default to the caller.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "de_DE.UTF-8", {"de-DE"}},
        {"fr_FR:en_GB", nullptr, nullptr, "de_DE.UTF-8", {"fr-FR", "en-GB", "de-DE"}},
        {nullptr, "C", "POSIX", "C.UTF-8", {}},
        // Bare codes as LANGUAGE usually has them, in order, then the messages locale.
        {"de:en", nullptr, nullptr, "fr_FR.UTF-8", {"de", "en", "fr-FR"}},
        // The first locale variable that is set is the one messages follow; C or POSIX there
        // means English, whatever LANGUAGE says.
        {"fr_FR", "C", nullptr, "de_DE.UTF-8", {}},
        {"fr_FR", nullptr, "POSIX", "de_DE.UTF-8", {}},
        {"fr_FR", nullptr, nullptr, "C.UTF-8", {}},
        {nullptr, "de_AT.UTF-8", "sv_SE.UTF-8", "fr_FR.UTF-8", {"de-AT"}},
        {"", "", nullptr, "it_IT.UTF-8", {"it-IT"}},
        {"", nullptr, "pt_BR@latin", "pt_BR.UTF-8", {"pt-BR"}},
        {"de", nullptr, nullptr, nullptr, {"de"}},
        {nullptr, nullptr, nullptr, nullptr, {}},
    };
    for (const Case& c : cases) {
        ScopedEnvironment environment(
            {{"LANGUAGE", c.language}, {"LC_ALL", c.lcAll}, {"LC_MESSAGES", c.lcMessages}, {"LANG", c.lang}});
        EXPECT_EQ(platform::getOSLanguages(), c.expected)
            << "LANGUAGE=" << (c.language ? c.language : "(unset)") << " LC_ALL=" << (c.lcAll ? c.lcAll : "(unset)")
            << " LC_MESSAGES=" << (c.lcMessages ? c.lcMessages : "(unset)") << " LANG=" << (c.lang ? c.lang : "(unset)");
    }
}

TEST(PlatformTest, DataFolderFollowsAnAbsoluteXdgValueThenTheHomeFolder) {
    struct Case {
        const char* dataHome;
        const char* home;
        std::string expected;
    };
    // Taken from the password database, not from HOME, which the cases below change. The copy is
    // needed because getpwuid returns static storage that a later call may overwrite.
    const std::string ownHome = ::getpwuid(::geteuid())->pw_dir;
    const Case cases[] = {
        {"/data/home", "/home/u", "/data/home/zorvane"},
        {"relative/data", "/home/u", "/home/u/.local/share/zorvane"}, // relative values are ignored
        {"", "/home/u", "/home/u/.local/share/zorvane"},
        // Never "." (among the program's own files): the home of the password database.
        {nullptr, nullptr, ownHome + "/.local/share/zorvane"},
        {nullptr, "", ownHome + "/.local/share/zorvane"},
    };
    for (const Case& c : cases) {
        ScopedEnvironment environment({{"XDG_DATA_HOME", c.dataHome}, {"HOME", c.home}});
        EXPECT_EQ(platform::getAppDataFolder("zorvane").toUnixyPath(), c.expected)
            << "XDG_DATA_HOME=" << (c.dataHome ? c.dataHome : "(unset)") << " HOME=" << (c.home ? c.home : "(unset)");
    }
}

TEST(PlatformTest, CacheFolderFollowsAnAbsoluteXdgValueThenTheHomeFolder) {
    struct Case {
        const char* cacheHome;
        const char* home;
        std::string expected;
    };
    // This points into getpwuid's static storage. The table turns it into a string of its own
    // before the code under test runs and may call getpwuid again.
    const char* ownHome = ::getpwuid(::geteuid())->pw_dir;
    const Case cases[] = {
        {"/cache/home", "/home/u", "/cache/home/zorvane"},
        {"relative/cache", "/home/u", "/home/u/.cache/zorvane"}, // relative values are ignored
        {"", "/home/u", "/home/u/.cache/zorvane"},
        {nullptr, nullptr, std::string(ownHome) + "/.cache/zorvane"}, // from the password database
    };
    for (const Case& c : cases) {
        ScopedEnvironment environment({{"XDG_CACHE_HOME", c.cacheHome}, {"HOME", c.home}});
        EXPECT_EQ(platform::getCacheFolder("zorvane").toUnixyPath(), c.expected)
            << "XDG_CACHE_HOME=" << (c.cacheHome ? c.cacheHome : "(unset)");
    }
}

TEST(PlatformTest, ExecutableAndApplicationDirectoryFromArgumentsOrTheProcess) {
    // Each option takes the argument after it as its value, and the two are independent of each
    // other: the application folder is not derived from the given executable.
    std::vector<std::string> given = {"exe", "--nativeExecutable", "/a/b", "--nativeStartupPath", "/opt/z/bin"};
    EXPECT_EQ(platform::getApplicationExecutableName(given).toUnixyPath(), "/a/b");  // whether it exists or not
    EXPECT_EQ(platform::getApplicationDir(given).toUnixyPath(), "/opt/z/bin");

    // An option without a value is ignored: the running executable and its folder.
    std::vector<std::string> dangling = {"exe", "--nativeExecutable"};
    path self = platform::getApplicationExecutableName(dangling);
    // Stops here if the path is empty, because back() on an empty list is undefined.
    ASSERT_FALSE(self.components.empty());
    // This is the name of the test binary itself, so renaming the build target means changing it
    // here.
    EXPECT_EQ(self.components.back(), "test_application");
    std::vector<std::string> danglingStartup = {"exe", "--nativeStartupPath"};
    EXPECT_EQ(platform::getApplicationDir(danglingStartup), self.parent_path());
    // Only exact matches count.
    std::vector<std::string> prefixed = {"exe", "--nativeExecutable=/a/b", "x"};
    // With "=" the option is not recognised, and the "x" behind it is not taken as a value either.
    EXPECT_EQ(platform::getApplicationExecutableName(prefixed), self);
}

TEST(PlatformTest, SystemIdentityAndUserAgent) {
    EXPECT_TRUE(platform::isLinux());
    EXPECT_FALSE(platform::isOSX() || platform::isWindows() || platform::shouldUseJar() ||
                 platform::shouldUseOriginalCEF());
    EXPECT_EQ(platform::getJavaExecutablePath().toUnixyPath(), "bin/java");
    // rfind with position 0 can match at the very start alone, which makes it a prefix test.
    EXPECT_EQ(platform::getOSFriendlyName().rfind("Linux", 0), 0u);
    // The whole text has to be numbers separated by dots, so a kernel release with a suffix such
    // as "-generic" must arrive here without it.
    EXPECT_TRUE(::testing::internal::RE::FullMatch(platform::getOSVersion(), "[0-9]+(\\.[0-9]+)*"))
        << platform::getOSVersion();

    std::string expected = "ZorvaneLauncherBootstrap/" + BootstrapBuildConfig.version + "(" +
                           platform::getOSFriendlyName() + "; " + platform::getOSVersion() + "; " +
                           platform::getOSArchitecture() + ")";
    EXPECT_EQ(utils::getUserAgent(), expected);
}

TEST(PlatformTest, NarrowAndWidenConvertUtf16UnitsAndUtf8) {
    // "aé€" then U+1F600 as a surrogate pair.
    std::wstring wide = {L'a', 0xE9, 0x20AC, 0xD83D, 0xDE00};
    std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(platform::narrow(wide), utf8);
    EXPECT_EQ(platform::widen(utf8), wide);
    // Only the low 16 bits of an element count; an unpaired surrogate is taken as it is.
    EXPECT_EQ(platform::narrow(std::wstring{static_cast<wchar_t>(0x10041)}), "A");
    // 0xD83D splits into the bits 1101, 100000 and 111101, which makes the three bytes ED A0 BD.
    // In the line above, 0x10041 keeps 0x0041, the letter A.
    EXPECT_EQ(platform::narrow(std::wstring{static_cast<wchar_t>(0xD83D)}), "\xED\xA0\xBD");
    // A sequence cut short by the end of the text is not read past it.
    EXPECT_EQ(platform::widen("\xE2\x82").size(), 1u);
}

TEST(PlatformTest, MessageBoxGoesToStandardErrorAndThePresenterSeam) {
    std::vector<std::pair<std::string, std::string>> shown;
    // The lambda refers to the local list, so the previous presenter must be back in place before
    // this test returns.
    platform::MessageBoxPresenter previous = platform::setMessageBoxPresenter(
        [&](const std::string& text, const std::string& title) { shown.emplace_back(text, title); });
    ::testing::internal::CaptureStderr();
    platform::showMessageBox("Something failed", "Zorvane Launcher");
    std::string stderrText = ::testing::internal::GetCapturedStderr();
    platform::setMessageBoxPresenter(previous);

    EXPECT_EQ(stderrText, "Zorvane Launcher: Something failed\n");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], std::make_pair(std::string("Something failed"), std::string("Zorvane Launcher")));
}

TEST(PlatformTest, MessageBoxWithoutDisplayDoesNotBlock) {
    // A dialog tool on PATH that would never return: without a display it must not be run.
    testsupport::TempDir dir;
    dir.writeFile("bin/xmessage", "#!/bin/sh\nsleep 600\n", true);
    dir.writeFile("bin/zenity", "#!/bin/sh\nsleep 600\n", true);
    // Both display variables are removed and PATH holds nothing but the fake tools, so a tool that
    // was started could only be one of these.
    ScopedEnvironment environment({{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}, {"PATH", (dir / "bin").c_str()}});
    ::testing::internal::CaptureStderr();
    platform::showMessageBox("text", "title");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "title: text\n");
}

TEST(PlatformTest, MessageBoxWithDisplayRunsTheFirstDialogToolFound) {
    testsupport::TempDir dir;
    dir.writeFile("bin/kdialog", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"${0%/*}/../shown\"\n", true);
    ScopedEnvironment environment({{"DISPLAY", ":99"}, {"PATH", (dir / "bin").c_str()}});
    ::testing::internal::CaptureStderr();
    // The quotes, the semicolon and the $(...) would all change or run something if the text
    // passed through a shell command line.
    platform::showMessageBox("It's \"broken\"; $(rm -rf x)", "Title");
    ::testing::internal::GetCapturedStderr();
    // The texts arrive as arguments of their own, untouched by any shell.
    EXPECT_EQ(dir.readFile("shown"), "--title\nTitle\n--sorry\nIt's \"broken\"; $(rm -rf x)\n");
}

TEST(PlatformTest, SpawnProcessWaitsForTheExitStatusInTheGivenDirectoryAndEnvironment) {
    testsupport::TempDir dir;
    // The output has a line for the working directory, then the arguments, each closed by "|",
    // then MARK. So a single comparison covers directory, argument boundaries and environment.
    dir.writeFile("child.sh", "#!/bin/sh\npwd > out\nprintf '%s|' \"$@\" >> out\necho \"$MARK\" >> out\nexit 3\n", true);
    dir.makeDir("work");
    platform::ChildProcess child;
    child.executable = path::fromUnixyPath(dir / "child.sh");
    child.arguments = {"a b", "--x"};
    child.directory = dir / "work";
    child.environment = {{"MARK", "relaunched"}};
    std::optional<int> status = platform::spawnProcess(child);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 3);
    EXPECT_EQ(dir.readFile("work/out"), dir / "work" + "\na b|--x|relaunched\n");

    child.executable = path::fromUnixyPath(dir / "missing");
    // An empty result means the child never started. A child that ran and failed still delivers
    // its status, like the 3 above.
    EXPECT_FALSE(platform::spawnProcess(child).has_value());
}
