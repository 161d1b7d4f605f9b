#pragma once

#include <atomic>
#include <system_error>

#include "filesystem/filesystem.h"
#include "filesystem/path.h"
#include "vantor/Release.h"

namespace vantor {

class Sha1Cacher;

// Which of the queued files the hashing threads take first.
enum class hashing_order {
    smallest_first,
    largest_first,
};

struct inspection_options {
    // Once set, the inspection is given up: an invalid release, operation_canceled.
    const std::atomic<bool>* cancel = nullptr;
    // Largest first keeps every thread busy to the end (bench/vantor/run measures both).
    hashing_order order = hashing_order::largest_first;
};

// The folder below `root` as a release: walked and hashed through `cacher` on an
// eight-thread pool. The release::fromInspectedFolder factories are this with a cache of
// their own; `cacher` must outlive the call.
release inspectFolder(tarnex::filesystem::base_filesystem& fs, const tarnex::filesystem::path& root,
                      Sha1Cacher& cacher, std::error_code& ec, const inspection_options& options = {});

} // namespace vantor
