#include "sentry/BreadcrumbPath.h"

#include "sentry/SentryAPI.h"

#include <gtest/gtest.h>

using sentry::breadcrumbPath;
using tarnex::filesystem::path;

TEST(BreadcrumbPathTest, ShortenedUnlessTheScrubFilterChangedIt) {
    // No client: nothing is filtered, every path is shortened.
    EXPECT_EQ(breadcrumbPath(path::fromUnixyPath("/home/alice/.local/share/zorvane")), "//.../zorvane");
    EXPECT_EQ(breadcrumbPath(path::fromUnixyPath("relative/dir/launcher")), "/.../launcher");
    EXPECT_EQ(breadcrumbPath(path::fromUnixyPath("/")), "/");
    EXPECT_EQ(breadcrumbPath(path()), "");

    // A client that never sends (no endpoint), with the user's folder registered.
    sentry::SentryClient::createInstance("launcher-bootstrap@test", "", "", "");
    sentry::safeBlacklist("/home/alice");
    EXPECT_EQ(breadcrumbPath(path::fromUnixyPath("/home/alice/.local/share/zorvane")), ".../.local/share/zorvane");
    EXPECT_EQ(breadcrumbPath(path::fromUnixyPath("/opt/zorvane/bin")), "//.../bin");
    sentry::SentryClient::destroyInstance();
}
