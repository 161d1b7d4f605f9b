#pragma once

#include "filesystem/path.h"

#include <string>

// How a path is written into a breadcrumb statement, which leaves the machine: when the
// error-reporting client's scrub filter changes the path's unixy text, the filtered text;
// otherwise the root, "/.../" and the last component (the root alone without components).
// The empty path gives the empty text.
std::string breadcrumbPath(const tarnex::filesystem::path& p);
