#pragma once

#include <optional>
#include <string>
#include <vector>

#include "filesystem/path.h"

namespace vantor {

struct release;

// Why `r`, once on disk, would reach outside its component folder; empty when it stays
// inside. Each reason names the offending path (control characters written as \xNN). The
// one rule for a release, on each manifest and on a merge of several:
// - every path is relative, has no ".." component and no control character (a byte below
//   0x20, or 0x7f), and only the folder itself (the empty path) is a folder without a name;
// - no path is listed as two kinds, and nothing lies below a link or a file;
// - every link target is relative, has no control character, and stays inside when it is
//   followed the way the system follows it once the release's own links are on disk
//   (through those links, at most 40 of them; the last name of a target is not followed:
//   a link there is checked on its own).
std::vector<std::string> containmentProblems(const release& r);

// What makes `p` unfit as a path of a release, on its own; a folder may be the component
// folder itself.
std::optional<std::string> pathProblem(const tarnex::filesystem::path& p, bool isFolder);

// A path as a message shows it: control characters as \xNN, so that a NUL cannot cut the
// message short nor a line feed start a line of its own.
std::string shownPath(const tarnex::filesystem::path& p);

} // namespace vantor
