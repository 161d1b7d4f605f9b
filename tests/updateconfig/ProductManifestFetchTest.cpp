/*
 * Checks that the product manifest and its signature are requested side by side and not one after
 * the other. A local server holds both answers back until after the fetch has called its waiting
 * callback, and the callback notes which paths the server had been asked for by then.
 */
#include "update/ProductManifestFetch.h"

#include "config/BootstrapConfig.h"
#include "utils/Settings.h"
#include "vantor/Manifests.h"

#include "support/Publish.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "support/TestServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Both answers held back longer than the start waits before it says that it still waits: when
// it says so, neither has arrived, and both must have been asked for already.
TEST(ProductManifestFetch, TheManifestAndItsSignatureAreInFlightTogether) {
    ASSERT_FALSE(BootstrapBuildConfig.manifestPublicKeys.empty()) << "this build verifies no product manifest";
    ASSERT_TRUE(tarnex::net::initialize());
    vantor::init();
    testsupport::TempDir dir;
    testsupport::ScopedEnvironment environment({{"HOME", (dir / "home").c_str()}, {"XDG_DATA_HOME", nullptr}});
    dir.makeDir("home");
    dir.writeFile("src/a.txt", "alpha\n");
    testsupport::TestServer server(dir / "www");
    const auto product = testsupport::publishComponent(dir / "src", dir / "www", server.url("/"), "launcher-core-v2", "1");
    ASSERT_TRUE(product);
    testsupport::ScriptedAnswer held;
    // One second longer than the delay after which the callback runs, so neither answer can be in
    // yet. Had the second request waited for the first answer, its path would be absent from the
    // list.
    held.firstByteDelaySeconds =
        std::chrono::duration<double>(productManifestSlowDelay).count() + 1.0;
    server.script("/" + product->path, held);
    server.script("/" + product->path + ".sig", held);
    std::vector<std::string> arguments = {dir / "bin/zorvane-launcher", "--workDir=" + dir / "work",
                                          "--tmpDir=" + dir / "cache"};
    const Settings settings(arguments);
    testsupport::LoopbackQueue queue;

    std::vector<std::string> askedWhileWaiting;
    bool waited = false;
    const FetchedProductManifest fetched = fetchProductManifest(queue, settings, product->url, "release", [&] {
        waited = true;
        for (const testsupport::RecordedRequest& request : server.requests())
            askedWhileWaiting.push_back(request.path);
    });
    EXPECT_TRUE(waited);
    // Which of the two requests reaches the server first is not fixed, so the paths are compared
    // without regard to order.
    EXPECT_THAT(askedWhileWaiting, ::testing::UnorderedElementsAre("/" + product->path, "/" + product->path + ".sig"));
    EXPECT_TRUE(fetched.product.has_value());
    EXPECT_TRUE(fetched.statement.has_value());
    EXPECT_EQ(fetched.unreachable, ServiceUnreachable::None);
    // Still two at the end: nothing was asked for a second time once the answers came.
    EXPECT_EQ(server.requests().size(), 2u);
}

} // namespace
