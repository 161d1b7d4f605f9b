#pragma once

#include <string>
#include <string_view>

namespace util {

// Names the calling thread for debuggers and `top -H`. Linux keeps at most 15 bytes, so
// longer names are cut there.
void set_thread_name(std::string_view name);

// The full name last given to the calling thread through set_thread_name (empty if none);
// unlike the kernel's copy it is not cut.
const std::string& thread_name();

} // namespace util
