// Release manifests that are harmless one by one but reach out of the component folder
// together: an update checks the merge of all its manifests as one release, and refuses it
// before anything changes.
#include "vantor/VantorUpdate.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "net/NetQueue.h"
#include "support/LogCapture.h"
#include "support/Publish.h"
#include "support/TempDir.h"
#include "support/TestServer.h"
#include "vantor/Manifests.h"
#include "vantor/SHA1.h"

using tarnex::filesystem::path;

namespace {

namespace stdfs = std::filesystem;

// Names below a folder, recursively, links not followed.
std::set<std::string> listing(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(folder, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec))
        names.insert(it->path().lexically_relative(folder).generic_string());
    return names;
}

class MergedManifests : public ::testing::Test {
protected:
    MergedManifests() : server(makeFolder(dir / "www")) {}

    static std::string makeFolder(const std::string& p) {
        ::mkdir(p.c_str(), 0755);
        return p;
    }

    void SetUp() override {
        vantor::init();
        ASSERT_TRUE(netReady);
        ASSERT_NE(server.port(), 0);
        target = dir / "home/component";
        staging = dir / "home/staging";
        makeFolder(dir / "home");
    }

    // A file entry whose raw content the server holds.
    Json::Value file(const std::string& content) {
        vantor::SHA1 sha;
        sha.update(content);
        const std::string digest = sha.final();
        dir.writeFile("www/objects/" + digest, content);
        Json::Value entry;
        entry["type"] = "File";
        entry["executable"] = false;
        entry["downloads"]["raw"]["sha1"] = digest;
        entry["downloads"]["raw"]["size"] = Json::UInt64(content.size());
        entry["downloads"]["raw"]["url"] = server.url("/objects/" + digest);
        return entry;
    }

    static Json::Value link(const std::string& target) {
        Json::Value entry;
        entry["type"] = "Link";
        entry["target"] = target;
        return entry;
    }

    // Serves a release manifest of these entries; the entry that installs it.
    vantor::UpdateEntry serve(const std::string& name, const Json::Value& files) {
        Json::Value manifest;
        manifest["files"] = files;
        dir.writeFile("www/" + name + ".json", Json::writeString(Json::StreamWriterBuilder(), manifest));
        const testsupport::Published published = testsupport::describeFile(dir / "www", name + ".json", server.url("/"));
        return vantor::UpdateEntry{name, published.url, published.sha1, std::nullopt, published.size};
    }

    bool update(const std::vector<vantor::UpdateEntry>& entries) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        tarnex::filesystem::posix_filesystem fs;
        const bool ok =
            vantor::vantorUpdate(fs, queue, entries, path::fromUnixyPath(target), path::fromUnixyPath(staging), {}, {}).ok();
        ::testing::internal::GetCapturedStdout();
        printed = ::testing::internal::GetCapturedStderr();
        return ok;
    }

    testsupport::TempDir dir;
    testsupport::TestServer server;
    // The HTTP library is set up before the first queue is built.
    bool netReady = tarnex::net::initialize();
    testsupport::LoopbackQueue queue;
    std::string target, staging, printed;
};

TEST_F(MergedManifests, TwoManifestsThatTogetherLeaveTheFolderAreRefusedBeforeAnythingChanges) {
    struct Case {
        const char* what;
        Json::Value first, second;
    };
    Json::Value linkThroughALink, linkLeadingOut, fileBelowIt, climbing;
    // l -> m/.. is the folder itself while m is a folder; with m -> . from the other
    // manifest it is the folder's parent.
    linkThroughALink["l"] = link("m/..");
    linkLeadingOut["m"] = link(".");
    // The same, with a file that one manifest writes below l: written through the merged
    // links, it lands beside the folder.
    fileBelowIt["l/x"] = file("planted\n");
    fileBelowIt["m"] = link(".");
    climbing["l"] = link("m/..");
    const std::vector<Case> cases = {
        {"l -> m/.. and m -> .", linkThroughALink, linkLeadingOut},
        {"l/x and m -> ., with l -> m/..", fileBelowIt, climbing},
    };

    Json::Value installed;
    installed["keep.txt"] = file("release 1\n");
    const vantor::UpdateEntry releaseOne = serve("installed", installed);
    for (const Case& c : cases) {
        for (const bool reversed : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (reversed ? ", second manifest first" : ""));
            ASSERT_TRUE(update({releaseOne})) << printed;
            const std::set<std::string> before = listing(dir / "home");
            const vantor::UpdateEntry first = serve("first", c.first);
            const vantor::UpdateEntry second = serve("second", c.second);
            // Each is a release of its own that stays in its folder.
            for (const vantor::UpdateEntry& alone : {first, second}) {
                const vantor::release r =
                    vantor::release::fromVantorManifestContents(testsupport::readWholeFile(dir / ("www/" + alone.targetVersion + ".json")));
                EXPECT_TRUE(r.valid) << alone.targetVersion << " alone";
            }

            testsupport::LogCapture log;
            EXPECT_FALSE(update(reversed ? std::vector<vantor::UpdateEntry>{second, first} : std::vector<vantor::UpdateEntry>{first, second}));
            EXPECT_FALSE(log.containing("The release manifests together reach outside the folder: symlink l target "
                                        "m/.. points outside the folder")
                             .empty())
                << log.text();
            EXPECT_TRUE(log.contains("Specified file is not a valid manifest or there was an error while reading the file."))
                << log.text();
            EXPECT_EQ(listing(dir / "home"), before) << printed;
            EXPECT_EQ(testsupport::readWholeFile(target + "/keep.txt"), "release 1\n");
        }
    }
}

} // namespace
