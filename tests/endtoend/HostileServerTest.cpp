// A content service that misbehaves on purpose: answers without end, compression bombs, a
// trickle, hostile names and sizes. Every start ends within its time and without a crash,
// says what it refused, writes nothing outside the component folders, stays within a memory
// limit, and starts the installed launcher core when there is one.
#include "Contents.h"
#include "EndToEndFixture.h"

#include <json/json.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HOSTILE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HOSTILE_SANITIZED 1
#endif
#endif

namespace {

using namespace endtoend;

constexpr std::uint64_t kMiB = 1024 * 1024;
// Every run is held to this much address space: far below what reading without bounds took
// (over 1 GB before the process aborted), far above what an update needs.
#ifdef HOSTILE_SANITIZED
// The sanitizers reserve terabytes of address space for their shadow memory, so no such
// limit can be set under them: these builds show the bounds by the messages and outcomes.
constexpr std::uint64_t kAddressSpaceLimit = 0;
#else
constexpr std::uint64_t kAddressSpaceLimit = 512 * kMiB;
#endif
// The home folder (data and cache) lies on a disk this small: a bomb decoded without bound
// fills it instead of the machine's.
constexpr std::uint64_t kHomeDiskSize = 48 * kMiB;
// What the LZMA bomb decodes to: more than the home disk holds.
constexpr std::uint64_t kLzmaBombSize = 64 * kMiB;
// What the gzip bomb inflates to: more than the address-space limit.
constexpr std::uint64_t kGzipBombSize = 1024 * kMiB;
constexpr std::size_t kLongUrl = 30000;
constexpr auto kRunLimit = std::chrono::seconds(30);

class HostileServer;

struct Row {
    const char* name;
    // Release 1 of the launcher core and the runtime is installed before the hostile start.
    bool coreInstalled;
    // What is hostile reaches the updater (a release manifest or a content), not only the
    // launcher's product-manifest check.
    bool reachesUpdater;
    // The update goes through all the same (with release 2 of the core).
    bool succeeds;
    // ZORVANE_MANIFEST_TIMEOUT_SECONDS for the runs; 0: the build's limit.
    int manifestTimeoutSeconds;
    // Publishes what the start finds and scripts the server; fills `expected`.
    void (HostileServer::*plant)();
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// One entry below a folder as a snapshot records it.
struct Seen {
    char kind;
    std::string content; // link target, or size and modification time of a file
    bool operator==(const Seen& other) const { return kind == other.kind && content == other.content; }
};

class HostileServer : public EndToEnd, public ::testing::WithParamInterface<Row> {
public:
    static std::vector<Row> rows();

protected:
    void SetUp() override {
        if (isolated) {
            std::string why;
            ASSERT_TRUE(installDisk.mount(root / "install", "mode=0755", why)) << why;
            ASSERT_TRUE(homeDisk.mount(root / "home", "size=" + std::to_string(kHomeDiskSize) + ",mode=0755", why))
                << why;
        }
        EndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        englishMessages();
        productUrl = baseUrl + service.productPath;
    }

    void TearDown() override {
        EndToEnd::TearDown();
        installDisk.unmount();
        homeDisk.unmount();
    }

    // Release 1 of both components, published; installed by a plain start when asked.
    void releaseOne(bool install) {
        core1 = coreFolder("core-1", "release 1", {{"data/strings.txt", text(1, 5000)}});
        publish("launcher-core-v2", "core-1", core1);
        runtime1 = runtimeFolder("jre-1");
        publish("jre-x64", "jre-1", runtime1);
        if (!install)
            return;
        const testsupport::BoundedResult first = runLauncherWithin(kRunLimit);
        ASSERT_EQ(first.exitCode, 0) << describe(first);
        ASSERT_EQ(version("launcher/.version"), "core-1");
        ASSERT_EQ(version("runtime/jre-x64/.version"), "jre-1");
    }

    // Release 2 of the core (two files of one size, different bytes), its release manifest
    // edited before the product manifest names it. Returns the manifest's path below www.
    std::string releaseTwo(const std::string& formats, const std::function<void(Json::Value&)>& edit = {}) {
        core2 = coreFolder("core-2", "release 2",
                           {{"data/strings.txt", text(2, 5000)}, {"data/a.txt", text(3, 4000)},
                            {"data/b.txt", text(4, 4000)}});
        testsupport::ReleaseOptions release;
        release.formats = formats;
        const std::optional<testsupport::Published> manifest = testsupport::publishRelease(core2, www, baseUrl, release);
        if (!manifest)
            return {};
        if (edit) {
            Json::Value json;
            std::istringstream(testsupport::readWholeFile(www + "/" + manifest->path)) >> json;
            edit(json);
            std::ofstream(www + "/" + manifest->path, std::ios::binary | std::ios::trunc)
                << Json::writeString(Json::StreamWriterBuilder(), json);
        }
        testsupport::ProductOptions options;
        options.productPath = service.productPath;
        options.replace = true;
        EXPECT_TRUE(testsupport::publishProduct(www, baseUrl, "launcher-core-v2", "core-2",
                                                testsupport::describeFile(www, manifest->path, baseUrl), options));
        return manifest->path;
    }

    // The rows' set-ups.

    void endlessProductManifest() {
        testsupport::ScriptedAnswer answer;
        answer.body = "{\"launcher-core-v2\": [";
        answer.endless = true;
        server->script("/" + service.productPath, answer);
        expected = {"The product manifest " + productUrl + " did not arrive: the answer is larger than " +
                    std::to_string(ZORVANE_E2E_PRODUCT_MANIFEST_MAX_BYTES) + " bytes."};
    }

    void gzipBombProductManifest() {
        testsupport::ScriptedAnswer answer;
        answer.zeros = kMiB;
        answer.repeat = static_cast<long>(kGzipBombSize / kMiB);
        answer.contentEncoding = "gzip";
        server->script("/" + service.productPath, answer);
        expected = {"The product manifest " + productUrl + " did not arrive: the answer is larger than " +
                    std::to_string(ZORVANE_E2E_PRODUCT_MANIFEST_MAX_BYTES) + " bytes."};
    }

    void trickledProductManifest() {
        testsupport::ScriptedAnswer answer;
        answer.body = testsupport::readWholeFile(www + "/" + service.productPath);
        answer.endless = true;
        answer.trickleBytesPerSecond = 40;
        server->script("/" + service.productPath, answer);
        expected = {"The product manifest " + productUrl + " did not arrive: no complete answer within 3 s."};
    }

    // "The release manifest <url> has more than <n> bytes where the product manifest has <n>."
    void expectOversizedReleaseManifest(const std::string& path) {
        const std::string size = std::to_string(testsupport::describeFile(www, path, baseUrl).size);
        expected = {"The release manifest " + baseUrl + path + " has more than " + size +
                    " bytes where the product manifest has " + size + "."};
    }

    void endlessReleaseManifest() {
        const std::string path = releaseTwo("raw");
        testsupport::ScriptedAnswer answer;
        answer.body = testsupport::readWholeFile(www + "/" + path);
        answer.endless = true;
        server->script("/" + path, answer);
        expectOversizedReleaseManifest(path);
    }

    void gzipBombReleaseManifest() {
        const std::string path = releaseTwo("raw");
        testsupport::ScriptedAnswer answer;
        answer.zeros = kMiB;
        answer.repeat = static_cast<long>(kGzipBombSize / kMiB);
        answer.contentEncoding = "gzip";
        server->script("/" + path, answer);
        expectOversizedReleaseManifest(path);
    }

    void releaseManifestLargerThanStated() {
        const std::string path = releaseTwo("raw");
        testsupport::ScriptedAnswer answer;
        answer.body = testsupport::readWholeFile(www + "/" + path) + std::string(64, ' ');
        server->script("/" + path, answer);
        expectOversizedReleaseManifest(path);
    }

    // A small LZMA object, made by the lzma tool, that decodes to far more than its file.
    void lzmaBomb() {
        const std::string bomb = www + "/objects/bomb.lzma";
        const ProcessResult made = testsupport::runProcess(
            {"sh", "-c", "head -c " + std::to_string(kLzmaBombSize) + " /dev/zero | lzma -0 -c > '" + bomb + "'"});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        const testsupport::Published object = testsupport::describeFile(www, "objects/bomb.lzma", baseUrl);
        releaseTwo("lzma", [&](Json::Value& json) {
            Json::Value& lzma = json["files"]["data/strings.txt"]["downloads"]["lzma"];
            lzma["sha1"] = object.sha1;
            lzma["size"] = Json::UInt64(object.size);
            lzma["url"] = object.url;
        });
        // The tail that the download's check and the apply's check say alike.
        expected = {"more than 5000 bytes where the release has 5000."};
    }

    // a.txt's LZMA download is b.txt's, a genuine object of the store: its own digest checks
    // out, and it decodes to the right size; only the decoded bytes' digest is wrong.
    void lzmaOfOtherContent() {
        const std::string path = releaseTwo("lzma", [](Json::Value& json) {
            json["files"]["data/a.txt"]["downloads"]["lzma"] = json["files"]["data/b.txt"]["downloads"]["lzma"];
        });
        const std::map<std::string, std::string> digests = releaseFileDigests(path);
        // What the download's check and the apply's check say alike: the digest found, then
        // the release's.
        expected = {"SHA-1 " + digests.at("data/b.txt") + " where the release has ", digests.at("data/a.txt") + "."};
    }

    // A content URL of 30,000 characters (a query the server ignores): fetched like any other.
    void longContentUrl() {
        releaseTwo("raw", [&](Json::Value& json) {
            Json::Value& raw = json["files"]["data/a.txt"]["downloads"]["raw"];
            const std::string url = raw["url"].asString() + "?";
            raw["url"] = url + std::string(kLongUrl - url.size(), 'a');
            longPath = raw["url"].asString().substr(baseUrl.size() - 1);
        });
        expected = {};
    }

    // The JSON "\u0000" in a key: "..\u0000/x" is ".." to anything that reads it as a C string.
    void nulInKey() {
        releaseTwo("raw", [](Json::Value& json) {
            json["files"][std::string("..\0/x", 5)] = json["files"]["data/a.txt"];
        });
        expected = {"holds a control character"};
    }

    void nulInLinkTarget() {
        releaseTwo("raw", [](Json::Value& json) {
            json["files"]["esc"]["type"] = "Link";
            json["files"]["esc"]["target"] = std::string("..\0", 3);
        });
        expected = {"symlink esc target", "holds a control character"};
    }

    // Runs the updater as the launcher runs it; it must end on its own, not by a signal (the
    // launcher would only see it fail).
    void expectUpdaterEndsByItself(bool succeeds) {
        const testsupport::BoundedResult updater = testsupport::runProcessWithin(
            {install + "/bin/zorvane-updater", "--nativePath", install, "--nativeStartupPath", install + "/bin",
             "--nativeExecutable", install + "/bin/zorvane-launcher"},
            kRunLimit, limits());
        EXPECT_FALSE(updater.timedOut) << describe(updater);
        EXPECT_EQ(updater.signal, 0) << "the updater was killed by " << strsignal(updater.signal) << "\n"
                                     << describe(updater) << "\n--- updater log\n" << updaterLog();
        EXPECT_EQ(updater.exitCode, succeeds ? 0 : 1) << describe(updater) << "\n--- updater log\n" << updaterLog();
    }

    testsupport::ProcessLimits limits() const {
        testsupport::ProcessLimits l;
        l.addressSpaceBytes = kAddressSpaceLimit;
        return l;
    }

    // Everything below the test's folder that an update must leave alone: all but the
    // component folders, the update's own staging area, the served folder and the sources.
    std::map<std::string, Seen> outside() const {
        const std::set<std::string> skipped = {"www", "src", "home/.local/share/zorvane/launcher",
                                               "home/.local/share/zorvane/runtime", "home/.cache/zorvane"};
        // Made or written by every start (a first one makes the folders), or by a finished
        // update beside its folder.
        const std::set<std::string> own = {
            "core-calls.jsonl", "home/.cache", "home/.local", "home/.local/share", "home/.local/share/zorvane",
            "home/.local/share/zorvane/launcher_log.txt", "home/.local/share/zorvane/updater_log.txt",
            "home/.local/share/zorvane/launcher_log.1.txt", "home/.local/share/zorvane/updater_log.1.txt",
            "home/.local/share/zorvane/update.lock", "home/.local/share/zorvane/manifest.sequence",
            "home/.local/share/zorvane/launcher.release.json",
            "home/.local/share/zorvane/launcher.sha1cache"};
        std::map<std::string, Seen> seen;
        std::error_code ec;
        for (auto it = stdfs::recursive_directory_iterator(root.path(), ec);
             !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
            const std::string relative = it->path().lexically_relative(root.path()).generic_string();
            if (skipped.count(relative)) {
                it.disable_recursion_pending();
                continue;
            }
            struct stat st;
            if (own.count(relative) || ::lstat(it->path().c_str(), &st) != 0)
                continue;
            if (S_ISLNK(st.st_mode))
                seen[relative] = {'l', stdfs::read_symlink(it->path(), ec).string()};
            else if (S_ISDIR(st.st_mode))
                seen[relative] = {'d', {}};
            else
                seen[relative] = {S_ISREG(st.st_mode) ? 'f' : '?',
                                  std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                                      std::to_string(st.st_mtim.tv_nsec)};
        }
        return seen;
    }

    static std::string changes(const std::map<std::string, Seen>& before, const std::map<std::string, Seen>& after) {
        std::string found;
        for (const auto& [name, entry] : after) {
            const auto was = before.find(name);
            if (was == before.end())
                found += "new: " + name + "\n";
            else if (!(was->second == entry))
                found += "changed: " + name + "\n";
        }
        for (const auto& [name, entry] : before)
            if (!after.count(name))
                found += "gone: " + name + "\n";
        return found;
    }

    // Links in the component folders that lead out of them, and files larger than any release
    // has (what a bomb would leave), one line each.
    std::string escapesAndBombs() const {
        std::string found;
        for (const std::string& top : {data + "/launcher", data + "/runtime/jre-x64"}) {
            std::error_code ec;
            const stdfs::path inside = stdfs::weakly_canonical(top, ec);
            for (auto it = stdfs::recursive_directory_iterator(top, ec);
                 !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
                if (!it->is_symlink())
                    continue;
                const stdfs::path target = stdfs::weakly_canonical(it->path(), ec);
                const std::string relative = target.lexically_relative(inside).generic_string();
                if (relative.empty() || relative.rfind("..", 0) == 0)
                    found += "link leading out: " + it->path().string() + " -> " + target.string() + "\n";
            }
        }
        std::error_code ec;
        for (auto it = stdfs::recursive_directory_iterator(root / "home", ec);
             !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file(ec) && !it->is_symlink() && it->file_size(ec) > 16 * kMiB)
                found += "large file: " + it->path().string() + "\n";
        return found;
    }

    TmpfsMount installDisk, homeDisk;
    std::string productUrl, core1, core2, runtime1;
    std::string longPath; // of the row whose content URL is long, as the server sees it
    // What the start must say (in its output or logs).
    std::vector<std::string> expected;
};

std::vector<Row> HostileServer::rows() {
    return {
        {"EndlessChunkedProductManifest", false, false, false, 0, &HostileServer::endlessProductManifest},
        {"GzipBombProductManifest", true, false, false, 0, &HostileServer::gzipBombProductManifest},
        {"TrickledProductManifest", true, false, false, 3, &HostileServer::trickledProductManifest},
        {"EndlessChunkedReleaseManifest", false, true, false, 0, &HostileServer::endlessReleaseManifest},
        {"GzipBombReleaseManifest", true, true, false, 0, &HostileServer::gzipBombReleaseManifest},
        {"ReleaseManifestLargerThanStated", true, true, false, 0, &HostileServer::releaseManifestLargerThanStated},
        {"LzmaBomb", true, true, false, 0, &HostileServer::lzmaBomb},
        {"LzmaDecodingToOtherContent", true, true, false, 0, &HostileServer::lzmaOfOtherContent},
        {"ContentUrlOf30000Characters", true, true, true, 0, &HostileServer::longContentUrl},
        {"NulInAKey", true, true, false, 0, &HostileServer::nulInKey},
        {"NulInALinkTarget", true, true, false, 0, &HostileServer::nulInLinkTarget},
    };
}

TEST_P(HostileServer, TheStartEndsSafelyAndSaysWhy) {
    const Row& row = GetParam();
    if (row.manifestTimeoutSeconds)
        setVariable("ZORVANE_MANIFEST_TIMEOUT_SECONDS", std::to_string(row.manifestTimeoutSeconds));
    ASSERT_NO_FATAL_FAILURE(releaseOne(row.coreInstalled));
    ASSERT_NO_FATAL_FAILURE((this->*row.plant)());
    ASSERT_FALSE(HasFailure());
    const std::map<std::string, Seen> before = outside();

    if (row.reachesUpdater)
        expectUpdaterEndsByItself(row.succeeds);

    const std::size_t handOversBefore = handOvers();
    const auto started = std::chrono::steady_clock::now();
    const testsupport::BoundedResult run =
        testsupport::runProcessWithin({install + "/bin/zorvane-launcher"}, kRunLimit, limits());
    const long long took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    const std::string said = run.out + run.err + log() + updaterLog();
    const std::string story = describe(run) + "\n--- launcher log\n" + log() + "\n--- updater log\n" + updaterLog() +
                              "\n--- took " + std::to_string(took) + " ms";
    ASSERT_FALSE(run.timedOut) << story;
    EXPECT_EQ(run.signal, 0) << "killed by " << strsignal(run.signal);
    for (const std::string& message : expected)
        EXPECT_TRUE(contains(said, message)) << "expected: " << message;

    EXPECT_EQ(changes(before, outside()), "");
    EXPECT_EQ(escapesAndBombs(), "");
    if (row.succeeds) {
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(handOvers(), handOversBefore + 1);
        EXPECT_EQ(version("launcher/.version"), "core-2");
        EXPECT_EQ(treeDifferences(data + "/launcher", core2, {".version"}), "");
        bool asked = false;
        for (const testsupport::RecordedRequest& request : server->requests())
            asked = asked || request.path == longPath;
        EXPECT_TRUE(asked) << "the long URL was never asked for";
    } else if (row.coreInstalled) {
        // The installed core starts, as it was.
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(handOvers(), handOversBefore + 1);
        EXPECT_TRUE(contains(log(), "Launcher ended with 7"));
        if (row.reachesUpdater) {
            EXPECT_TRUE(contains(run.err, "The update failed. The installed version of Zorvane starts now.\n"));
        }
        EXPECT_EQ(version("launcher/.version"), "core-1");
        EXPECT_EQ(treeDifferences(data + "/launcher", core1, {".version"}), "");
        EXPECT_EQ(treeDifferences(data + "/runtime/jre-x64", runtime1, {".version"}), "");
    } else {
        // Nothing to start: a failure, told as such.
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(handOvers(), handOversBefore);
        EXPECT_FALSE(exists("launcher/.version"));
    }
    if (HasFailure())
        ADD_FAILURE() << "what the start did:\n" << story;
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileServer, ::testing::ValuesIn(HostileServer::rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
