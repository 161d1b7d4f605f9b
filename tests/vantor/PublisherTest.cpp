#include "support/Publish.h"
#include "support/TempDir.h"
#include "filesystem/filesystem.h"
#include "vantor/Manifests.h"
#include "vantor/Release.h"
#include "vantor/SHA1.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <sstream>

namespace {

using testsupport::runProcess;
using testsupport::TempDir;

const std::string kBase = "http://127.0.0.1:8080/content/";

std::string sha1Of(const std::string& data) {
    vantor::SHA1 sha;
    sha.update(data);
    return sha.final();
}

Json::Value parse(const std::string& text) {
    Json::Value value;
    std::istringstream in(text);
    Json::CharReaderBuilder builder;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors;
    return value;
}

std::string objectPath(const std::string& url) { return url.substr(kBase.size()); }

std::size_t countFiles(const std::string& folder) {
    std::size_t n = 0;
    for (auto& entry : std::filesystem::recursive_directory_iterator(folder))
        n += entry.is_regular_file() ? 1 : 0;
    return n;
}

TEST(Publisher, ReleaseOfASmallFolder) {
    TempDir dir;
    dir.writeFile("src/bin/tool", "#!/bin/sh\necho tool\n", true);
    dir.writeFile("src/lib/data.txt", "some data\n");
    dir.writeFile("src/lib/copy.txt", "some data\n");
    dir.makeDir("src/empty/nested");
    dir.makeLink("src/current", "lib/data.txt");

    auto manifest = testsupport::publishRelease(dir / "src", dir / "out", kBase);
    ASSERT_TRUE(manifest);
    std::string text = dir.readFile("out/" + manifest->path);
    EXPECT_EQ(manifest->url, kBase + manifest->path);
    EXPECT_EQ(manifest->sha1, sha1Of(text));
    EXPECT_EQ(manifest->size, text.size());

    Json::Value files = parse(text)["files"];
    std::vector<std::string> keys = files.getMemberNames();
    EXPECT_EQ(keys, (std::vector<std::string>{"bin", "bin/tool", "current", "empty", "empty/nested", "lib",
                                              "lib/copy.txt", "lib/data.txt"}));
    for (const char* folder : {"bin", "empty", "empty/nested", "lib"})
        EXPECT_EQ(files[folder]["type"], "Directory") << folder;
    EXPECT_EQ(files["current"]["type"], "Link");
    EXPECT_EQ(files["current"]["target"], "lib/data.txt");
    EXPECT_EQ(files["bin/tool"]["executable"], true);
    EXPECT_EQ(files["lib/data.txt"]["executable"], false);

    struct Expected {
        const char* key;
        std::string content;
    } expected[] = {{"bin/tool", "#!/bin/sh\necho tool\n"}, {"lib/data.txt", "some data\n"}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.key);
        const Json::Value& entry = files[e.key];
        EXPECT_EQ(entry["type"], "File");
        const Json::Value& raw = entry["downloads"]["raw"];
        EXPECT_EQ(raw["sha1"], sha1Of(e.content));
        EXPECT_EQ(raw["size"].asUInt64(), e.content.size());
        EXPECT_EQ(raw["url"], kBase + "objects/" + sha1Of(e.content));
        EXPECT_EQ(dir.readFile("out/" + objectPath(raw["url"].asString())), e.content);

        // The compressed content is what the lzma tool decodes, and its entry describes those bytes.
        const Json::Value& lzma = entry["downloads"]["lzma"];
        std::string stored = dir.readFile("out/" + objectPath(lzma["url"].asString()));
        EXPECT_EQ(lzma["sha1"], sha1Of(stored));
        EXPECT_EQ(lzma["size"].asUInt64(), stored.size());
        auto decoded = runProcess({"lzma", "-dc"}, stored);
        EXPECT_EQ(decoded.exitCode, 0) << decoded.err;
        EXPECT_EQ(decoded.out, e.content);
    }
    // Equal contents are stored once: two contents, raw and compressed, plus the manifest.
    EXPECT_EQ(files["lib/copy.txt"]["downloads"], files["lib/data.txt"]["downloads"]);
    EXPECT_EQ(countFiles(dir / "out"), 5u);
}

TEST(Publisher, FormatsAndBootstrapMarker) {
    TempDir dir;
    dir.writeFile("src/a", "alpha");
    testsupport::ReleaseOptions options;
    options.manifestPath = "m/lzma.json";
    options.formats = "lzma";
    options.bootstrap = true;
    auto lzmaOnly = testsupport::publishRelease(dir / "src", dir / "out", kBase, options);
    ASSERT_TRUE(lzmaOnly);
    EXPECT_EQ(lzmaOnly->path, "m/lzma.json");
    Json::Value files = parse(dir.readFile("out/m/lzma.json"))["files"];
    // The raw entry still describes the content, but offers no download.
    EXPECT_EQ(files["a"]["downloads"]["raw"]["sha1"], sha1Of("alpha"));
    EXPECT_EQ(files["a"]["downloads"]["raw"]["url"], "");
    EXPECT_TRUE(files["a"]["downloads"]["lzma"]["url"].asString().rfind(kBase + "objects/", 0) == 0);
    EXPECT_EQ(files[".zorvane-bootstrap"]["type"], "File");
    EXPECT_FALSE(std::filesystem::exists(dir / "src/.zorvane-bootstrap"));

    options = {};
    options.formats = "raw";
    auto rawOnly = testsupport::publishRelease(dir / "src", dir / "out", kBase, options);
    ASSERT_TRUE(rawOnly);
    files = parse(dir.readFile("out/" + rawOnly->path))["files"];
    EXPECT_FALSE(files["a"]["downloads"].isMember("lzma"));
    EXPECT_FALSE(files.isMember(".zorvane-bootstrap"));
}

TEST(Publisher, ProductManifestWithReleasesAndChannel) {
    TempDir dir;
    dir.writeFile("v1/a", "one");
    dir.writeFile("v2/a", "two");
    auto first = testsupport::publishRelease(dir / "v1", dir / "out", kBase);
    auto second = testsupport::publishRelease(dir / "v2", dir / "out", kBase);
    ASSERT_TRUE(first && second);

    ASSERT_TRUE(testsupport::publishProduct(dir / "out", kBase, "launcher-core-v2", "1", *first));
    testsupport::ProductOptions rollout;
    rollout.released = "2026-02-03T04:05:06Z";
    rollout.group = 7;
    rollout.progress = 30;
    auto product = testsupport::publishProduct(dir / "out", kBase, "launcher-core-v2", "2", *second, rollout);
    testsupport::ProductOptions last;
    last.append = true;
    ASSERT_TRUE(testsupport::publishProduct(dir / "out", kBase, "jre-x64", "17", *first, last));
    ASSERT_TRUE(product);
    EXPECT_EQ(product->url, kBase + "v1/linux.json");

    Json::Value document = parse(dir.readFile("out/v1/linux.json"));
    EXPECT_EQ(document.getMemberNames(), (std::vector<std::string>{"jre-x64", "launcher-core-v2"}));
    const Json::Value& core = document["launcher-core-v2"];
    ASSERT_EQ(core.size(), 2u);
    // The newest release is listed first.
    EXPECT_EQ(core[0]["version"]["name"], "2");
    EXPECT_EQ(core[0]["version"]["released"], "2026-02-03T04:05:06Z");
    EXPECT_EQ(core[0]["availability"]["group"].asUInt(), 7u);
    EXPECT_EQ(core[0]["availability"]["progress"].asInt(), 30);
    EXPECT_EQ(core[0]["manifest"]["url"], second->url);
    EXPECT_EQ(core[0]["manifest"]["sha1"], second->sha1);
    EXPECT_EQ(core[0]["manifest"]["size"].asUInt64(), second->size);
    EXPECT_EQ(core[1]["version"]["name"], "1");
    EXPECT_EQ(core[1]["availability"]["progress"].asInt(), 100);

    // A channel's manifest lies where the client derives it: the folder segment becomes
    // SHA-1(product name _ file name _ channel).
    testsupport::ProductOptions channel;
    channel.channel = "beta";
    auto beta = testsupport::publishProduct(dir / "out", kBase, "launcher-core-v2", "3", *second, channel);
    ASSERT_TRUE(beta);
    std::string digest = sha1Of("launcher_linux_beta");
    EXPECT_EQ(beta->url, kBase + digest + "/linux.json");
    EXPECT_EQ(parse(dir.readFile("out/" + digest + "/linux.json"))["launcher-core-v2"][0]["version"]["name"], "3");
    auto url = runProcess({testsupport::publisherPath(), "channel-url", "--url", kBase + "v1/linux.json",
                           "--channel", "beta"});
    EXPECT_EQ(url.out, beta->url + "\n");
}

// What the publisher writes is what the client reads: the release built from the manifest
// equals the inspection of the published folder, and the product manifest reads back.
TEST(Publisher, DocumentsReadBackThroughTheClientsReaders) {
    TempDir dir;
    dir.writeFile("src/bin/run me", "#!/bin/sh\n", true);
    dir.writeFile("src/lib/a.so", std::string(70000, 'x') + "tail");
    dir.writeFile("src/lib/same.so", std::string(70000, 'x') + "tail");
    dir.writeFile("src/empty.txt", "");
    dir.makeDir("src/share/empty");
    dir.makeLink("src/lib/current.so", "a.so");
    dir.makeLink("src/bin/lib", "../lib");

    auto manifest = testsupport::publishRelease(dir / "src", dir / "out", kBase);
    ASSERT_TRUE(manifest);
    testsupport::ProductOptions options;
    options.progress = 40;
    options.group = 3;
    ASSERT_TRUE(testsupport::publishProduct(dir / "out", kBase, "jre-x64", "17.0.1", *manifest));
    ASSERT_TRUE(testsupport::publishProduct(dir / "out", kBase, "launcher-core-v2", "2", *manifest, options));

    vantor::init();
    std::string text = dir.readFile("out/" + manifest->path);
    ASSERT_TRUE(vantor::readReleaseManifest(text));
    vantor::release published = vantor::release::fromVantorManifestContents(text);
    tarnex::filesystem::posix_filesystem fs;
    std::error_code ec;
    vantor::release inspected =
        vantor::release::fromInspectedFolder(fs, tarnex::filesystem::path::fromUnixyPath(dir / "src"), ec);
    ASSERT_TRUE(published.valid);
    ASSERT_TRUE(inspected.valid);
    EXPECT_TRUE(published.directories == inspected.directories);
    EXPECT_TRUE(published.symlinks == inspected.symlinks);
    ASSERT_EQ(published.files.size(), inspected.files.size());
    for (const auto& [file, entry] : inspected.files) {
        SCOPED_TRACE(file.toUnixyPath());
        auto it = published.files.find(file);
        ASSERT_NE(it, published.files.end());
        EXPECT_EQ(it->second.sha1, entry.sha1);
        EXPECT_EQ(it->second.permissions, entry.permissions);
        EXPECT_EQ(it->second.size, entry.size);
        // Each content can be fetched raw and compressed (the empty file compresses to more
        // bytes than it has, so its raw source is the smaller one).
        ASSERT_EQ(published.sources[entry.sha1].size(), 2u);
    }

    auto product = vantor::readProductManifest(dir.readFile("out/v1/linux.json"));
    ASSERT_TRUE(product);
    ASSERT_EQ(product->size(), 2u);
    const vantor::Release& core = product->at("launcher-core-v2").at(0);
    EXPECT_EQ(core.version.name, "2");
    EXPECT_EQ(core.version.released, "2026-01-01T00:00:00Z");
    EXPECT_EQ(core.availability.group, 3u);
    EXPECT_EQ(core.availability.progress, 40);
    EXPECT_EQ(core.manifest.url, manifest->url);
    EXPECT_EQ(core.manifest.sha1, manifest->sha1);
    EXPECT_EQ(core.manifest.size, manifest->size);
    EXPECT_EQ(product->at("jre-x64").at(0).version.name, "17.0.1");
}

TEST(Publisher, NeverWritesOutsideItsOutputFolder) {
    TempDir dir;
    dir.writeFile("src/a", "alpha");
    dir.makeDir("outside");
    std::string tool = testsupport::publisherPath();
    auto release = [&](const std::string& out, const std::string& manifest) {
        return runProcess({tool, "release", "--source", dir / "src", "--out", out, "--base-url", kBase,
                           "--manifest", manifest});
    };
    for (const char* manifest : {"../outside/m.json", "/tmp/m.json", "a/./m.json", "a b.json"}) {
        auto result = release(dir / "out", manifest);
        EXPECT_EQ(result.exitCode, 1) << manifest;
        EXPECT_NE(result.err.find("refusing to write"), std::string::npos) << result.err;
    }
    // A link planted below the output folder is not followed.
    dir.makeLink("planted/objects", "../outside");
    auto planted = release(dir / "planted", "m.json");
    EXPECT_EQ(planted.exitCode, 1);
    EXPECT_NE(planted.err.find("not a folder"), std::string::npos) << planted.err;
    // Nor is the output folder allowed inside the folder being published.
    auto inside = release(dir / "src/out", "m.json");
    EXPECT_EQ(inside.exitCode, 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "src/out"));

    EXPECT_TRUE(std::filesystem::is_empty(dir / "outside"));
    auto product = runProcess({tool, "product", "--out", dir / "out", "--base-url", kBase, "--product",
                               "../outside/p.json", "--component", "c", "--version", "1", "--release-manifest",
                               "m.json"});
    EXPECT_EQ(product.exitCode, 1);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "outside"));
}

// Clients check a release by one rule (vantor::containmentProblems); the publisher applies
// it to the whole folder before it stores anything.
TEST(Publisher, RefusesWhatAClientCouldNotInstall) {
    TempDir dir;
    dir.makeLink("up/link", "../../etc/passwd");
    dir.makeLink("abs/link", "/etc/passwd");
    // Each link stays inside on its own; a/l2 leaves through l1, which is the folder itself.
    dir.makeLink("through/l1", ".");
    dir.makeLink("through/a/l2", "../l1/../x");
    dir.writeFile("control/bad\nname", "x");
    struct Case {
        const char* source;
        std::string message;
    } cases[] = {
        {"up", "symlink link target ../../etc/passwd points outside the folder"},
        {"abs", "symlink link target /etc/passwd points outside the folder"},
        {"through", "symlink a/l2 target ../l1/../x points outside the folder"},
        {"control", "path bad\\x0aname holds a control character"},
    };
    std::string tool = testsupport::publisherPath();
    for (const Case& c : cases) {
        const std::string out = dir / (std::string("out-") + c.source);
        auto result = runProcess({tool, "release", "--source", dir / c.source, "--out", out, "--base-url", kBase});
        EXPECT_EQ(result.exitCode, 1) << c.source;
        EXPECT_NE(result.err.find("every client would refuse it:\n  " + c.message + "\n"), std::string::npos)
            << result.err;
        EXPECT_FALSE(std::filesystem::exists(out)) << "nothing is stored for a refused folder";
    }
}

TEST(Publisher, CommandLine) {
    std::string tool = testsupport::publisherPath();
    auto help = runProcess({tool, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("Usage:", 0), 0u);
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {},
             {"publish"},
             {"release", "--source", "x"},
             {"release", "--source", "x", "--out", "y", "--base-url", "not-a-url"},
             {"release", "--source", "x", "--out", "y", "--base-url", kBase, "--level", "12"},
             {"product", "--out", "y", "--base-url", kBase, "--product", "p.json", "--component", "c", "--version",
              "1", "--release-manifest", "m.json", "--progress", "many"},
             {"release", "--frobnicate"}}) {
        args.insert(args.begin(), tool);
        auto result = runProcess(args);
        EXPECT_EQ(result.exitCode, 2) << testing::PrintToString(args);
        EXPECT_NE(result.err.find("--help"), std::string::npos) << result.err;
    }
}

} // namespace
