#pragma once

#include "filesystem/path.h"

#include <string>

namespace sentry {

// How a path is written into a breadcrumb, which leaves the machine: when the process-wide
// error-reporting client's scrub filter changes the path's unixy text, the filtered text;
// otherwise the root, "/.../" and the last component (the root alone without components).
// The empty path gives the empty text. Breadcrumb statements write paths this way.
std::string breadcrumbPath(const tarnex::filesystem::path& p);

} // namespace sentry
