#pragma once

// The executables, run for real: an install folder with copies of them, a content service
// (the test server on the built-in manifest address, inside a network of the test's own),
// releases made with the publisher tool, and a fake launcher core that records what it is
// given. Shared by the end-to-end test files.
#include "Isolation.h"

#include "support/BoundedProcess.h"
#include "support/Publish.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "support/TestServer.h"
#include "support/fakecore/FakeCore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace endtoend {

namespace stdfs = std::filesystem;
using testsupport::ProcessResult;

// Whether main() could move the process into its private network, and why not.
extern bool isolated;
extern std::string isolationProblem;

// Where the built bootstrap looks for its product manifest.
struct BuiltInService {
    int port;
    std::string productPath; // below the served folder
};

inline BuiltInService builtInService() {
    const std::regex form("https?://127\\.0\\.0\\.1:([0-9]+)/(.*)");
    std::smatch match;
    const std::string url = ZORVANE_E2E_MANIFEST_URL;
    if (!std::regex_match(url, match, form))
        return {0, {}};
    return {std::stoi(match[1]), match[2]};
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What differs between two folder trees (entries, their kinds, file bytes and executable bits,
// link targets), one line per difference; empty when they are the same. Names in `ignored`
// (relative to the top) are left out on the `installed` side.
std::string treeDifferences(const std::string& installed, const std::string& source,
                            const std::set<std::string>& ignored = {});

// Every entry below the folders whose name begins like an update's temporaries
// (".zorvane-tmp-"), one line each; empty when there is none. Missing folders hold none.
std::string leftoverTemporaries(const std::vector<std::string>& folders);

// Copies a folder tree as it is, modes, times and links included (cp -a); false, with a
// failure, when that did not work.
bool copyTree(const std::string& from, const std::string& to);
// Makes `folder` (which stays, it may be a mount point) hold what `snapshot` holds, as
// copyTree copies it.
bool restoreTree(const std::string& snapshot, const std::string& folder);

// The names a self-update keeps beside a bootstrap release's files in the install folder.
extern const std::set<std::string> kBootstrapRecords;

// treeDifferences between an install folder and the bootstrap release folder it should hold,
// leaving out kBootstrapRecords. The executables (tens of MiB) are compared with cmp, which
// is much quicker at it.
std::string bootstrapDifferences(const std::string& install, const std::string& release);

// A tmpfs over a folder, in this test process's private mount namespace (the programs it
// starts see it too); unmounted when this object goes.
class TmpfsMount {
public:
    TmpfsMount() = default;
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    ~TmpfsMount() { unmount(); }

    // `options` as mount -o takes them ("size=4m,mode=0700"); false, with the reason, when
    // it cannot be mounted.
    bool mount(const std::string& folder, const std::string& options, std::string& why);
    void unmount();
    // Bytes available to the user.
    std::uint64_t available() const;

private:
    std::string folder_;
};

class EndToEnd : public ::testing::Test {
protected:
    // The bound of a launcher run that has no bound of its own. A first start (two updates
    // and a relaunch) takes a few seconds; this leaves room for a loaded 2-core machine and
    // an AddressSanitizer build.
    static constexpr std::chrono::seconds kLauncherRunLimit{90};

    void SetUp() override {
        if (!isolated)
            GTEST_SKIP() << isolationProblem;
        service = builtInService();
        ASSERT_NE(service.port, 0) << "the built-in manifest URL is not a loopback address: " << ZORVANE_E2E_MANIFEST_URL;
        install = root / "install";
        data = root / "home/.local/share/zorvane";
        cache = root / "home/.cache/zorvane";
        staging = cache + "/VantorStaging";
        www = root / "www";
        stdfs::create_directories(install + "/bin");
        stdfs::create_directories(www);
        for (const char* exe : executables()) {
            const std::string target = install + "/bin/" + stdfs::path(exe).filename().string();
            stdfs::copy_file(exe, target);
        }
        // The runs must never touch the real home folder.
        setVariable("HOME", root / "home");
        setVariable("XDG_DATA_HOME", root / "home/.local/share");
        setVariable("XDG_CACHE_HOME", std::nullopt);
        // Set only to see that it no longer matters: staging lives in the user's cache folder.
        setVariable("TMPDIR", root / "tmp");
        stdfs::create_directories(root / "tmp");
        setVariable("FAKECORE_RECORD", root / "core-calls.jsonl");
        setVariable("DISPLAY", std::nullopt);
        setVariable("WAYLAND_DISPLAY", std::nullopt);
        server = std::make_unique<testsupport::TestServer>(www, testsupport::TestServer::Scheme::Http, service.port);
        baseUrl = server->url("/");
    }

    // The builds of the launcher and the updater that the install folder gets.
    virtual std::vector<const char*> executables() const { return {ZORVANE_E2E_LAUNCHER, ZORVANE_E2E_UPDATER}; }

    void TearDown() override {
        server.reset();
        if (isolated) {
            std::string why;
            EXPECT_TRUE(endtoend::restoreNetworkLink(why)) << why;
            if (!install.empty())
                endtoend::undoReadOnly(install + "/bin");
        }
        for (auto it = savedEnvironment.rbegin(); it != savedEnvironment.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

    void setVariable(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        savedEnvironment.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

    // What a variable held before setVariable first changed it.
    std::optional<std::string> valueBeforeTheTest(const std::string& name) const {
        for (const auto& [variable, value] : savedEnvironment)
            if (variable == name)
                return value;
        const char* current = std::getenv(name.c_str());
        return current ? std::optional<std::string>(current) : std::nullopt;
    }

    // Publishes one release of a component from a folder.
    void publish(const std::string& component, const std::string& version, const std::string& source,
                 testsupport::ProductOptions options = {}, testsupport::ReleaseOptions release = {}) {
        options.productPath = service.productPath;
        ASSERT_TRUE(testsupport::publishComponent(source, www, baseUrl, component, version, options, release));
    }

    // The same, returning the release manifest's path below the served folder (empty, with a
    // failure, when publishing failed).
    std::string publishRelease(const std::string& component, const std::string& version, const std::string& source,
                               testsupport::ReleaseOptions release = {}) {
        const std::optional<testsupport::Published> manifest = testsupport::publishRelease(source, www, baseUrl, release);
        if (!manifest)
            return {};
        testsupport::ProductOptions options;
        options.productPath = service.productPath;
        if (!testsupport::publishProduct(www, baseUrl, component, version, *manifest, options))
            return {};
        return manifest->path;
    }

    // SHA-1 of each file a published release manifest lists, by path.
    std::map<std::string, std::string> releaseFileDigests(const std::string& manifestPath) const;

    // A runtime folder as the Java runtime component ships it.
    std::string runtimeFolder(const std::string& name) {
        const std::string dir = root / ("src/" + name);
        root.writeFile("src/" + name + "/bin/java", "#!/bin/sh\necho java \"$@\"\n", true);
        root.writeFile("src/" + name + "/release", name + "\n");
        return dir;
    }

    // A new bootstrap release: the same executables, plus a file of its own.
    // formats: "raw" spares the LZMA encoding of the executables where nothing is installed.
    void publishBootstrapRelease(const std::string& version, const std::string& formats = "raw,lzma") {
        root.makeDir("src/bootstrap/bin");
        stdfs::copy_file(install + "/bin/zorvane-launcher", root / "src/bootstrap/bin/zorvane-launcher");
        stdfs::copy_file(install + "/bin/zorvane-updater", root / "src/bootstrap/bin/zorvane-updater");
        root.writeFile("src/bootstrap/README", "bootstrap 9\n");
        testsupport::ReleaseOptions bootstrapRelease;
        bootstrapRelease.bootstrap = true;
        bootstrapRelease.formats = formats;
        publish("launcher-bootstrap", version, root / "src/bootstrap", {}, bootstrapRelease);
    }

    // A launcher-core release folder: the fake core (form v1) with `tail` appended to
    // liblauncher.so (the loader ignores bytes past what the headers describe, so each release
    // can have a library of its own), plus `extra` files (relative name, content).
    std::string coreFolder(const std::string& name, const std::string& tail,
                           const std::map<std::string, std::string>& extra = {}) {
        const std::string dir = "src/" + name;
        root.writeFile(dir + "/liblauncher.so",
                       testsupport::readWholeFile(testsupport::fakecore::libraryFolder("v1") + "/liblauncher.so") + tail,
                       true);
        for (const auto& [file, content] : extra)
            root.writeFile(dir + "/" + file, content);
        return root / dir;
    }

    // Messages on the terminal in English, whatever the machine's locale.
    void englishMessages() {
        setVariable("LANGUAGE", std::nullopt);
        setVariable("LC_ALL", "C");
        setVariable("LC_MESSAGES", std::nullopt);
        setVariable("LANG", "C");
    }

    void publishDefaultProduct(const std::string& coreForm = "v1") {
        publish("launcher-core-v2", "core-1", testsupport::fakecore::libraryFolder(coreForm));
        publish("jre-x64", "jre-1", runtimeFolder("jre-1"));
    }

    // Every run of an installed executable is bounded: the program and everything it started
    // are killed after `limit`, and the test fails then, so that a hang or a relaunch loop
    // ends the test in a minute instead of at ctest's time-out.
    testsupport::BoundedResult runInstalled(const std::string& program, std::vector<std::string> arguments,
                                            std::chrono::milliseconds limit) {
        arguments.insert(arguments.begin(), install + "/bin/" + program);
        testsupport::BoundedResult result = testsupport::runProcessWithin(arguments, limit);
        if (result.timedOut)
            ADD_FAILURE() << program << " did not end within " << limit.count() << " ms\n" << describe(result);
        return result;
    }

    testsupport::BoundedResult runLauncher(std::vector<std::string> arguments = {}) {
        return runInstalled("zorvane-launcher", std::move(arguments), kLauncherRunLimit);
    }

    // A run with a bound of its own (one that does more, or one that should be quick).
    testsupport::BoundedResult runLauncherWithin(std::chrono::milliseconds limit, std::vector<std::string> arguments = {}) {
        return runInstalled("zorvane-launcher", std::move(arguments), limit);
    }

    std::string log() const { return testsupport::readWholeFile(data + "/launcher_log.txt"); }
    std::string updaterLog() const { return testsupport::readWholeFile(data + "/updater_log.txt"); }
    std::string version(const std::string& file) const { return testsupport::readWholeFile(data + "/" + file); }
    bool exists(const std::string& file) const { return stdfs::exists(data + "/" + file); }
    std::vector<testsupport::fakecore::Call> coreCalls() const {
        return testsupport::fakecore::readCalls(root / "core-calls.jsonl");
    }
    // How many times a core's RunLauncher was called so far.
    std::size_t handOvers() const {
        std::size_t runs = 0;
        for (const auto& call : coreCalls())
            runs += call.name == "RunLauncher";
        return runs;
    }
    static std::string describe(const ProcessResult& r) {
        return "exit " + std::to_string(r.exitCode) + "\n--- stdout\n" + r.out + "\n--- stderr\n" + r.err;
    }
    static std::string describe(const testsupport::BoundedResult& r) {
        return (r.timedOut ? std::string("timed out, killed\n") : std::string()) +
               describe(static_cast<const ProcessResult&>(r));
    }

    testsupport::TempDir root;
    BuiltInService service;
    // The default temporary folder ($HOME/.cache/zorvane) and the staging folder in it.
    std::string install, data, cache, staging, www, baseUrl;
    std::unique_ptr<testsupport::TestServer> server;
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment;
};

// The same with the install folder and the home folder (data and cache) on tmpfs, for tests
// that update an install many times over: every update ends with a flush of its disk
// (syncfs), which on a busy disk takes longer than the update itself.
class EndToEndInMemory : public EndToEnd {
protected:
    void SetUp() override {
        if (isolated) {
            std::string why;
            ASSERT_TRUE(installDisk.mount(root / "install", "mode=0755", why)) << why;
            ASSERT_TRUE(homeDisk.mount(root / "home", "mode=0755", why)) << why;
        }
        EndToEnd::SetUp();
    }

    void TearDown() override {
        EndToEnd::TearDown();
        installDisk.unmount();
        homeDisk.unmount();
    }

    TmpfsMount installDisk, homeDisk;
};

// The same executables built with an error-reporting endpoint, served by a second test
// server (TLS, from a CA that only this test process and its children trust).
class EndToEndReporting : public EndToEnd {
protected:
    std::vector<const char*> executables() const override {
        return {ZORVANE_E2E_REPORTING_LAUNCHER, ZORVANE_E2E_REPORTING_UPDATER};
    }

    void SetUp() override {
        EndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        store = std::make_unique<testsupport::TestServer>(std::string(), testsupport::TestServer::Scheme::Https,
                                                          ZORVANE_E2E_SENTRY_PORT);
        // The support code keeps the trusted bundle in a folder it makes below TMPDIR on first
        // use and keeps for the life of the process: not in this test's folder, which goes.
        std::string why;
        bool trusted = false;
        {
            const std::optional<std::string> outside = valueBeforeTheTest("TMPDIR");
            testsupport::ScopedEnvironment environment({{"TMPDIR", outside ? outside->c_str() : nullptr}});
            trusted = testsupport::trustCertificateForThisProcess(store->caCertificate(), why);
        }
        if (!trusted)
            GTEST_SKIP() << why;
        testsupport::ScriptedAnswer accepted;
        accepted.headers = {{"Content-Type", "application/json"}};
        accepted.body = R"({"id":"1"})";
        store->script("/api/42/store/", accepted);
    }

    void TearDown() override {
        store.reset();
        EndToEnd::TearDown();
    }

    // The reports that reached the store endpoint, waiting a little for the first one.
    std::vector<testsupport::RecordedRequest> reports() {
        for (int i = 0; i < 100; ++i) {
            std::vector<testsupport::RecordedRequest> received = store->requests();
            if (!received.empty())
                return received;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {};
    }

    std::unique_ptr<testsupport::TestServer> store;
};

} // namespace endtoend
