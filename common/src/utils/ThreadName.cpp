#include "utils/ThreadName.h"

#include <pthread.h>

#include <string>

namespace util {

namespace {
thread_local std::string currentName;
}

const std::string& thread_name() {
    return currentName;
}

void set_thread_name(std::string_view name) {
    // The kernel's limit is 16 bytes including the terminating zero; longer names fail with
    // ERANGE instead of being shortened, so cut them here.
    constexpr std::size_t maxLength = 15;
    currentName = std::string(name);
    const std::string cut(name.substr(0, maxLength));
    pthread_setname_np(pthread_self(), cut.c_str());
}

} // namespace util
