#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace util {

// A value that is loaded on demand and trusted for maxAge seconds after each load. A loader
// that yields nothing leaves the variable empty, so the next call loads again. The clock is
// a parameter only so that tests can step time.
template <typename T, typename Clock = std::chrono::steady_clock>
class CachedVariable {
public:
    explicit CachedVariable(std::int64_t maxAgeSeconds) : maxAge(maxAgeSeconds) {}

    template <typename Loader>
    std::optional<T> get_or_load_and_set(Loader&& loader) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (value && !(lastUpdate + std::chrono::seconds(maxAge) < Clock::now()))
            return value;
        value.reset();
        return update_and_get(std::forward<Loader>(loader));
    }

    template <typename Loader>
    std::optional<T> update_and_get(Loader&& loader) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        std::optional<T> loaded = loader();
        if (!loaded)
            return std::nullopt;
        value = std::move(loaded);
        lastUpdate = Clock::now();
        return value;
    }

private:
    std::int64_t maxAge;                   // seconds
    typename Clock::time_point lastUpdate{};  // guarded by mutex
    std::recursive_mutex mutex;
    std::optional<T> value;                // guarded by mutex
};

} // namespace util
