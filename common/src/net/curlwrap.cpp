/*
 * Gates the process's use of libcurl behind one flag. A successful initialize() sets the flag and
 * registers teardown() to clear it at process exit; the forwarding functions read it on each call
 * and either pass their arguments on unchanged or return a fixed failure value. The multi and easy
 * handles belong to the caller, as nothing here keeps track of them.
 */
#include "net/curlwrap.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace tarnex::net::CurlWrap {

namespace {

// Serialises initialize() and teardown() only; the forwarding functions don't take it.
std::mutex initialization_mutex;
// Atomic because the forwarding functions read it without the mutex, from whichever thread calls
// them.
std::atomic<bool> initialized{false};

void teardown() {
    std::lock_guard<std::mutex> lock(initialization_mutex);
    if (!initialized)
        return;
    // Once the flag is cleared, a static object destroyed later can still call easy_cleanup() or
    // slist_free_all(): the call does nothing instead of reaching a library that is already shut
    // down.
    curl_global_cleanup();
    initialized = false;
}

} // namespace

bool initialize() {
    std::lock_guard<std::mutex> lock(initialization_mutex);
    if (initialized)
        return true;
    // A failure leaves the flag false and registers no exit handler, so a later call tries again.
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK)
        return false;
    initialized = true;
    std::atexit(teardown);
    return true;
}

bool isInitialized() { return initialized; }

CURLM* multi_init() { return initialized ? curl_multi_init() : nullptr; }

CURLMcode multi_cleanup(CURLM* multi) {
    return initialized ? curl_multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode multi_perform(CURLM* multi, int* runningHandles) {
    if (!initialized) {
        // Zero running transfers lets a caller that loops until the count drops to 0 stop.
        if (runningHandles)
            *runningHandles = 0;
        return CURLM_BAD_HANDLE;
    }
    return curl_multi_perform(multi, runningHandles);
}

CURLMcode multi_wait(CURLM* multi, curl_waitfd extraFds[], unsigned int extraNfds, int timeoutMs, int* numFds) {
    if (!initialized) {
        // -1 can't be mistaken for a real count, whereas 0 would look like an ordinary wait
        // without activity.
        if (numFds)
            *numFds = -1;
        return CURLM_BAD_HANDLE;
    }
    return curl_multi_wait(multi, extraFds, extraNfds, timeoutMs, numFds);
}

CURLMcode multi_poll(CURLM* multi, curl_waitfd extraFds[], unsigned int extraNfds, int timeoutMs, int* numFds) {
    if (!initialized) {
        if (numFds)
            *numFds = -1;
        return CURLM_BAD_HANDLE;
    }
    return curl_multi_poll(multi, extraFds, extraNfds, timeoutMs, numFds);
}

CURLMcode multi_wakeup(CURLM* multi) { return initialized ? curl_multi_wakeup(multi) : CURLM_BAD_HANDLE; }

CURLMsg* multi_info_read(CURLM* multi, int* msgsInQueue) {
    if (!initialized) {
        if (msgsInQueue)
            *msgsInQueue = 0;
        return nullptr;
    }
    return curl_multi_info_read(multi, msgsInQueue);
}

CURLMcode multi_add_handle(CURLM* multi, CURL* easy) {
    return initialized ? curl_multi_add_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode multi_remove_handle(CURLM* multi, CURL* easy) {
    return initialized ? curl_multi_remove_handle(multi, easy) : CURLM_BAD_HANDLE;
}

// Uninitialised, *timeoutMs keeps the caller's value, so check the result before using it.
CURLMcode multi_timeout(CURLM* multi, long* timeoutMs) {
    return initialized ? curl_multi_timeout(multi, timeoutMs) : CURLM_BAD_HANDLE;
}

CURLMcode multi_fdset(CURLM* multi, fd_set* readFds, fd_set* writeFds, fd_set* excFds, int* maxFd) {
    if (!initialized) {
        // libcurl also reports -1 when it has no descriptor to watch, so only the return code
        // tells the two cases apart.
        if (maxFd)
            *maxFd = -1;
        return CURLM_BAD_HANDLE;
    }
    return curl_multi_fdset(multi, readFds, writeFds, excFds, maxFd);
}

CURLMcode multi_setopt(CURLM* multi, CURLMoption option, long value) {
    return initialized ? curl_multi_setopt(multi, option, value) : CURLM_BAD_HANDLE;
}

CURL* easy_init() { return initialized ? curl_easy_init() : nullptr; }

void easy_reset(CURL* easy) {
    if (initialized)
        curl_easy_reset(easy);
}

void easy_cleanup(CURL* easy) {
    if (initialized)
        curl_easy_cleanup(easy);
}

CURLcode easy_perform(CURL* easy) { return initialized ? curl_easy_perform(easy) : CURLE_FAILED_INIT; }

namespace {
// curl_easy_setopt is variadic and reads its argument as the type the option implies. T must
// therefore be exactly that type, which the overloads below ensure.
template <typename T>
CURLcode setopt(CURL* easy, CURLoption option, T value) {
    return initialized ? curl_easy_setopt(easy, option, value) : CURLE_FAILED_INIT;
}
template <typename T>
CURLcode getinfo(CURL* easy, CURLINFO info, T* value) {
    return initialized ? curl_easy_getinfo(easy, info, value) : CURLE_FAILED_INIT;
}
} // namespace

CURLcode easy_setopt(CURL* easy, CURLoption option, const char* value) { return setopt(easy, option, value); }
CURLcode easy_setopt(CURL* easy, CURLoption option, const std::string& value) {
    return setopt(easy, option, value.c_str());
}
// A plain int matches long and long long equally well and doesn't compile, so callers write 1L
// rather than 1.
CURLcode easy_setopt(CURL* easy, CURLoption option, long value) { return setopt(easy, option, value); }
CURLcode easy_setopt(CURL* easy, CURLoption option, long long value) {
    return setopt(easy, option, static_cast<curl_off_t>(value));
}
CURLcode easy_setopt(CURL* easy, CURLoption option, void* value) { return setopt(easy, option, value); }
CURLcode easy_setopt(CURL* easy, CURLoption option, curl_write_callback value) { return setopt(easy, option, value); }
CURLcode easy_setopt(CURL* easy, CURLoption option, curl_xferinfo_callback value) { return setopt(easy, option, value); }
CURLcode easy_setopt(CURL* easy, CURLoption option, curl_seek_callback value) { return setopt(easy, option, value); }

CURLcode easy_getinfo(CURL* easy, CURLINFO info, long* value) { return getinfo(easy, info, value); }
CURLcode easy_getinfo(CURL* easy, CURLINFO info, char** value) { return getinfo(easy, info, value); }
// libcurl writes a curl_off_t, which may be long rather than long long, hence the local. *value
// changes only on success.
CURLcode easy_getinfo(CURL* easy, CURLINFO info, long long* value) {
    curl_off_t offset = 0;
    const CURLcode result = getinfo(easy, info, &offset);
    if (result == CURLE_OK)
        *value = offset;
    return result;
}
CURLcode easy_getinfo(CURL* easy, CURLINFO info, double* value) { return getinfo(easy, info, value); }
CURLcode easy_getinfo(CURL* easy, CURLINFO info, curl_tlssessioninfo** value) { return getinfo(easy, info, value); }
CURLcode easy_getinfo(CURL* easy, CURLINFO info, void** value) { return getinfo(easy, info, value); }

// Null leaves the existing list unfreed, so keep the old head until the result is checked.
curl_slist* slist_append(curl_slist* list, const char* text) {
    return initialized ? curl_slist_append(list, text) : nullptr;
}

void slist_free_all(curl_slist* list) {
    if (initialized)
        curl_slist_free_all(list);
}

} // namespace tarnex::net::CurlWrap
