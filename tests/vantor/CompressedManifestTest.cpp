// The nginx block of the maker's guide, run by a real nginx on loopback over a store the
// publisher made: manifests arrive gzip-compressed, and the updater's manifest handler reads
// them and checks the decoded bytes.

#include <gtest/gtest.h>

#include <unistd.h>

#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "net/NetRequest.h"
#include "support/NginxServer.h"
#include "support/Publish.h"
#include "support/TempDir.h"
#include "support/TestServer.h"
#include "vantor/DownloadHandlers.h"
#include "vantor/SHA1.h"

namespace {

std::string readWhole(const std::string& file) { return testsupport::readWholeFile(file); }

// The ```nginx block of the maker's guide, with the site's own lines (address, certificate,
// root) made those of this test: everything else stands as a maker copies it.
std::string guideServerBlock(int port, const std::string& root) {
    const std::string guide = readWhole(std::string(ZORVANE_SOURCE_DIR) + "/docs/maker-guide.md");
    const std::size_t start = guide.find("```nginx\n");
    if (start == std::string::npos)
        return {};
    const std::size_t end = guide.find("\n```", start + 9);
    std::string block = guide.substr(start + 9, end - start - 9);
    block = std::regex_replace(block, std::regex(R"(listen 443 ssl;)"), "listen 127.0.0.1:" + std::to_string(port) + ";");
    block = std::regex_replace(block, std::regex(R"(\n *ssl_certificate[^\n]*)"), "");
    block = std::regex_replace(block, std::regex(R"(root /srv/zorvane;)"), "root " + root + ";");
    return block;
}

} // namespace

TEST(CompressedManifests, TheGuidesNginxBlockSendsEveryManifestCompressed) {
    ASSERT_TRUE(tarnex::net::initialize());
    testsupport::TempDir dir;
    // A release of a few hundred files: its manifest is mostly digests and names.
    for (int i = 0; i < 300; ++i)
        dir.writeFile("release/data/file" + std::to_string(i) + ".txt", "content " + std::to_string(i) + "\n");
    const std::string store = dir / "store";
    // The address is known only once nginx runs; the publisher writes it into the manifests.
    dir.makeDir("store");
    testsupport::NginxServer nginx([&store](int port) { return guideServerBlock(port, store); }, false);
    ASSERT_NE(nginx.port(), 0) << nginx.why();
    const auto release = testsupport::publishRelease(dir / "release", store, nginx.url("/"));
    ASSERT_TRUE(release);
    testsupport::ProductOptions unsignedProduct;
    unsignedProduct.sign = false;
    const auto product =
        testsupport::publishProduct(store, nginx.url("/"), "launcher-core-v2", "1", *release, unsignedProduct);
    ASSERT_TRUE(product);
    // A second manifest without its copy: nginx compresses it as it sends it.
    const std::string copyless = "manifests/copyless.json";
    ASSERT_EQ(::link((store + "/" + release->path).c_str(), (store + "/" + copyless).c_str()), 0);
    // A content is sent as it is: LZMA, or raw and fetched by range.
    std::string big;
    for (int i = 0; big.size() < 100000; ++i)
        big += "line " + std::to_string(i) + "\n";
    vantor::SHA1 sha1;
    sha1.update(big);
    const std::string bigSha1 = sha1.final();
    dir.writeFile("store/objects/" + bigSha1, big);

    struct Row {
        std::string relative;
        std::string sha1;
        std::uint64_t size;
        bool storedCopy;      // sent as the publisher's .gz, byte for byte
        std::string encoding; // as nginx logs it
    };
    const std::vector<Row> rows = {
        {release->path, release->sha1, release->size, true, "gzip"},
        {product->path, product->sha1, product->size, true, "gzip"},
        {copyless, release->sha1, release->size, false, "gzip"},
        {"objects/" + bigSha1, bigSha1, big.size(), false, "-"},
    };
    testsupport::LoopbackQueue queue;
    for (const Row& row : rows) {
        if (row.storedCopy) {
            ASSERT_FALSE(testsupport::readWholeFile(store + "/" + row.relative + ".gz").empty())
                << row.relative << ": the publisher wrote no gzip copy";
        }
        std::string text;
        auto request = vantor::make_manifest_request(nginx.url("/" + row.relative), row.sha1, row.size, text, {});
        auto done = request->done.get_future();
        queue.queue_action(request);
        done.wait();
        EXPECT_EQ(request->status, tarnex::net::RequestStatus::Success) << row.relative << ": " << request->errorText;
        EXPECT_EQ(text, testsupport::readWholeFile(store + "/" + row.relative)) << row.relative;
        const std::optional<testsupport::NginxAccess> sent = nginx.lastAccess("/" + row.relative);
        ASSERT_TRUE(sent) << row.relative << ": nginx logged no answer";
        const long bytes = sent->bytes;
        EXPECT_EQ(sent->encoding, row.encoding) << row.relative;
        if (row.encoding == "-") {
            EXPECT_EQ(request->responseHeaders.count("Content-Encoding"), 0u) << row.relative;
            EXPECT_EQ(bytes, static_cast<long>(row.size)) << row.relative;
            continue;
        }
        EXPECT_EQ(request->responseHeaders["Content-Encoding"], "gzip") << row.relative;
        EXPECT_GT(bytes, 0) << row.relative;
        EXPECT_LT(bytes, static_cast<long>(row.size)) << row.relative;
        if (row.storedCopy) {
            EXPECT_EQ(bytes, static_cast<long>(testsupport::readWholeFile(store + "/" + row.relative + ".gz").size()))
                << row.relative;
        }
        std::cout << row.relative << ": " << row.size << " bytes, " << bytes << " on the wire\n";
    }
}
