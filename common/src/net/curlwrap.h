#pragma once

#include <curl/curl.h>

#include <string>

// The only door to libcurl. Every function forwards to the libcurl function of the same
// name once initialize() has succeeded; before that it does nothing and returns a failure
// value, so a missing initialisation shows up as failed transfers instead of a crash.
namespace tarnex::net::CurlWrap {

// curl_global_init(CURL_GLOBAL_ALL) once per process (under a lock); the matching cleanup
// runs at process exit. False when the library could not be initialised.
bool initialize();
bool isInitialized();

// Uninitialised: null.
CURLM* multi_init();
// Uninitialised: 1 (running count 0, descriptor counts -1, message count 0 / null).
CURLMcode multi_cleanup(CURLM* multi);
CURLMcode multi_perform(CURLM* multi, int* runningHandles);
CURLMcode multi_wait(CURLM* multi, curl_waitfd extraFds[], unsigned int extraNfds, int timeoutMs, int* numFds);
CURLMcode multi_poll(CURLM* multi, curl_waitfd extraFds[], unsigned int extraNfds, int timeoutMs, int* numFds);
// Safe from any thread while another one polls.
CURLMcode multi_wakeup(CURLM* multi);
CURLMsg* multi_info_read(CURLM* multi, int* msgsInQueue);
CURLMcode multi_add_handle(CURLM* multi, CURL* easy);
CURLMcode multi_remove_handle(CURLM* multi, CURL* easy);
CURLMcode multi_timeout(CURLM* multi, long* timeoutMs);
CURLMcode multi_fdset(CURLM* multi, fd_set* readFds, fd_set* writeFds, fd_set* excFds, int* maxFd);
CURLMcode multi_setopt(CURLM* multi, CURLMoption option, long value);

// Uninitialised: null, nothing, nothing, CURLE_FAILED_INIT.
CURL* easy_init();
void easy_reset(CURL* easy);
void easy_cleanup(CURL* easy);
CURLcode easy_perform(CURL* easy);

// Uninitialised: CURLE_FAILED_INIT.
CURLcode easy_setopt(CURL* easy, CURLoption option, const char* value);
CURLcode easy_setopt(CURL* easy, CURLoption option, const std::string& value);
CURLcode easy_setopt(CURL* easy, CURLoption option, long value);
// 64-bit offsets (curl_off_t), kept apart from long where the two are the same type.
CURLcode easy_setopt(CURL* easy, CURLoption option, long long value);
CURLcode easy_setopt(CURL* easy, CURLoption option, void* value);
// Write, read and header callbacks share one signature.
CURLcode easy_setopt(CURL* easy, CURLoption option, curl_write_callback value);
CURLcode easy_setopt(CURL* easy, CURLoption option, curl_xferinfo_callback value);
CURLcode easy_setopt(CURL* easy, CURLoption option, curl_seek_callback value);

// Uninitialised: CURLE_FAILED_INIT.
CURLcode easy_getinfo(CURL* easy, CURLINFO info, long* value);
CURLcode easy_getinfo(CURL* easy, CURLINFO info, char** value);
CURLcode easy_getinfo(CURL* easy, CURLINFO info, long long* value);
CURLcode easy_getinfo(CURL* easy, CURLINFO info, double* value);
CURLcode easy_getinfo(CURL* easy, CURLINFO info, curl_tlssessioninfo** value);
CURLcode easy_getinfo(CURL* easy, CURLINFO info, void** value);

// Uninitialised: null and nothing.
curl_slist* slist_append(curl_slist* list, const char* text);
void slist_free_all(curl_slist* list);

} // namespace tarnex::net::CurlWrap
