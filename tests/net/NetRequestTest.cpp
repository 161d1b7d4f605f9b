/*
 * Checks the host parsing, retry, size limit, caching, transfer callback and platform parts of the
 * network code by calling each directly, without starting a transfer. The host tests compare
 * getHost() with a regular expression and a table of expected results. The handler and callback
 * tests play the role of the transfer, feeding bytes, header lines and seeks by hand and then
 * reading what was left in the request or the output string. Calls within a test build on each
 * other, because handlers, queue entries and the cache carry state from one call to the next. The
 * fake clock and the proxy instance are static and outlive a single test.
 */
#include "net/NetQueuePrivate.h"
#include "net/NetRequest.h"
#include "net/PlatformNetwork.h"
#include "utils/CachedVariable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tarnex::net;

namespace {

// The pattern hosts were once taken with, kept as the reference for short URLs only: it
// recurses once per character, so a long URL overflows the stack.
std::string hostByPattern(const std::string& url) {
    // Two rules decide the odd cases. The optional user group is greedy, so it reaches for the
    // last '@' and gives characters back only when no host would be left. The final ".*" does not
    // match a line break, while "[^/:]" does, so "a\nb" can be a host but "/a\nb" makes the whole
    // match fail.
    static const std::regex pattern("https?://([^/:]+@)?([^/:]+).*");
    std::smatch match;
    return std::regex_match(url, match, pattern) ? match[2].str() : std::string();
}

// Bytes outside 0x20 to 0x7e become four visible characters, so a line feed prints as \x0a and a
// NUL cannot garble a failure message. A backslash already in the text is left alone, so the
// result is for reading and cannot be turned back reliably.
std::string printable(const std::string& text) {
    std::string out;
    // The unsigned type matters: a plain char may be negative for bytes from 0x80 up, and "%02x"
    // would then print eight digits instead of two.
    for (const unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

} // namespace

TEST(NetRequest, HostIsWhatTheReferencePatternGives) {
    using namespace std::string_literals;
    // The strings are std::string rather than char pointers so that the case with an embedded NUL,
    // built with the s suffix, keeps its full length.
    const struct {
        std::string url;
        std::string host;
    } cases[] = {
        {"https://cdn.example.com/a/b.json", "cdn.example.com"},
        {"http://user@cdn.example.com:8080/x", "cdn.example.com"},
        {"https://user:pw@h/", "user"},  // the user part would need its '@' before the ':'
        {"http://a@b@c/", "c"},           // the last '@' ends the user part
        {"http://a@b@/", "b@"},           // ... unless no host follows it
        {"http://u@/x", "u@"},
        {"http://@h/", "@h"},             // nor one without a character before it
        {"http://@/", "@"},
        {"http://h:80", "h"},
        {"http://127.0.0.1:4242", "127.0.0.1"},
        {"https://example.com", "example.com"},
        {"http://h?q=1/x", "h?q=1"},  // only '/' and ':' end the host
        {"http://h#frag", "h#frag"},
        {"http://h?a@b/", "b"},
        {"http://a\nb/c", "a\nb"},       // a line break inside the host is kept ...
        {"http://h/a\nb", ""},           // ... one after it matches nothing
        {"http://h:1\r", ""},
        {"http://h\0x/"s, "h\0x"s},
        {"http://", ""},
        {"https://", ""},
        {"http:///x", ""},
        {"http://:80/", ""},
        {"HTTPS://example.com/", ""},
        {"Http://h/", ""},
        {"httpss://h/", ""},
        {"http:/h/", ""},
        {" http://h/", ""},
        {"ftp://example.com/file", ""},
        {"example.com/file", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        // Parser and reference are both held to the table, so a wrong expectation in the table
        // shows up as a failure of the reference too.
        EXPECT_EQ(NetRequest(c.url).getHost(), c.host) << printable(c.url);
        EXPECT_EQ(hostByPattern(c.url), c.host) << "reference: " << printable(c.url);
    }

    // Every URL of up to five characters after the scheme, from the characters that
    // matter to the pattern.
    const std::string alphabet = "a@/:\n"s + '\0';
    for (const std::string scheme : {"http://", "https://"}) {
        // Each level holds all URLs of one length and is extended by every alphabet character to
        // give the next. With six characters that checks 1 + 6 + 36 + 216 + 1296 + 7776 = 9331
        // URLs for each scheme.
        std::vector<std::string> level = {scheme};
        for (int length = 0; length <= 5; ++length) {
            std::vector<std::string> next;
            for (const std::string& url : level) {
                // ASSERT stops the test at the first mismatch; EXPECT could print thousands of
                // related failures.
                ASSERT_EQ(NetRequest(url).getHost(), hostByPattern(url)) << printable(url);
                for (const char c : alphabet)
                    next.push_back(url + c);
            }
            level = std::move(next);
        }
    }
}

TEST(NetRequest, AVeryLongUrlHasItsHost) {
    // The reference pattern overflows the stack at about 26,000 characters.
    EXPECT_EQ(NetRequest("https://h/" + std::string(30000, 'a')).getHost(), "h");
    // The long part comes before the host as well as after it here, so both the search for '@' and
    // the skipping of the rest are covered.
    EXPECT_EQ(NetRequest("https://" + std::string(30000, 'u') + "@h:1/" + std::string(30000, 'a')).getHost(), "h");
    const std::string longHost(1 << 20, 'x');
    // With no '/' or ':' at all, the host runs to the end of the URL, here 1,048,576 characters.
    EXPECT_EQ(NetRequest("http://" + longHost).getHost(), longHost);
}

TEST(NetRequest, StartsPendingAndDescribesItselfByUrlOrHost) {
    NetRequest request("https://cdn.example.com/manifest.json");
    EXPECT_EQ(request.status, RequestStatus::Pending);
    EXPECT_EQ(request.responseCode, -100);
    EXPECT_EQ(request.method, Method::Get);
    EXPECT_FALSE(request.getHandler());
    EXPECT_EQ(request.getDescription(), "https://cdn.example.com/manifest.json");
    // The flag is read when the description is asked for, so setting it after construction still
    // takes effect.
    request.describeByHost = true;
    EXPECT_EQ(request.getDescription(), "cdn.example.com");
}

TEST(NetRequest, DebugStringListsNonEmptyHeadersInNameOrderThenTheBody) {
    NetRequest request("http://h/");
    request.setContentType("text/plain");
    request.setContentType("application/json");  // the second call wins
    request.headers["X-Empty"] = "";
    request.headers["Accept"] = "*/*";
    request.body = "{\"a\":1}";
    // Headers print as name:value with no blank after the colon, one per line, and an empty line
    // separates them from the body.
    EXPECT_EQ(request.debugGetRequestString(), "Accept:*/*\nContent-Type:application/json\n\n{\"a\":1}");
}

TEST(RetryHandler, AsksForARetryUntilMaxRetriesThenReportsTheOutcome) {
    std::string out = "partial";
    // A limit of 2 retries allows three attempts in total: finish() answers 2 (try again) twice,
    // then 1 (failed). A success gives 0.
    SaveToString handler(out, 2);
    NetRequest request("http://h/");
    request.status = RequestStatus::Failed;
    EXPECT_EQ(handler.finish(&request), 2);
    EXPECT_EQ(out, "");  // reset() dropped the failed attempt's bytes
    EXPECT_EQ(handler.finish(&request), 2);
    EXPECT_EQ(handler.finish(&request), 1);
    // The last failure does not raise the count, so it stops at the limit.
    EXPECT_EQ(handler.retries, 2);

    std::string once = "kept";
    // With no retries allowed the first failure is final. No reset happens then, so what the
    // string held before stays there.
    SaveToString single(once, 0);
    EXPECT_EQ(single.finish(&request), 1);
    EXPECT_EQ(once, "kept");
    request.status = RequestStatus::Success;
    EXPECT_EQ(single.finish(&request), 0);
}

TEST(SaveToString, ABodyOverTheLimitFailsTheAttemptAtLimitPlusOneByte) {
    std::string out;
    // One retry is allowed and the body may have 10 bytes. The two writes below add 6 + 4 = 10,
    // which still passes, and the next byte is refused.
    SaveToString handler(out, 1, 10);
    NetRequest request("http://h/");
    EXPECT_EQ(handler.write(&request, "012345", 6), 0);
    EXPECT_EQ(handler.write(&request, "6789", 4), 0);  // exactly the limit
    EXPECT_FALSE(handler.exceededMaxSize());
    // A nonzero result reports failure, the reverse of a callback that returns the number of bytes
    // taken.
    EXPECT_NE(handler.write(&request, "a", 1), 0);
    EXPECT_TRUE(handler.exceededMaxSize());
    EXPECT_NE(handler.write(&request, "", 0), 0);  // the attempt stays failed
    EXPECT_EQ(out, "0123456789");

    // A retry starts the count afresh; a single piece over the limit adds nothing.
    request.status = RequestStatus::Failed;
    EXPECT_EQ(handler.finish(&request), 2);
    EXPECT_FALSE(handler.exceededMaxSize());
    // The 11 bytes are refused as a whole; the first 10 are not stored even though they would fit.
    EXPECT_NE(handler.write(&request, "0123456789a", 11), 0);
    EXPECT_EQ(out, "");

    std::string unlimited;
    // Leaving out the third argument sets no limit that these 4 MiB would reach.
    SaveToString plain(unlimited, 0);
    const std::string big(1 << 20, 'b');
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(plain.write(&request, big.data(), big.size()), 0);
    EXPECT_EQ(unlimited.size(), 4u << 20);
}

namespace {

// Stands in for steady_clock, so a test can move time forward exactly and without sleeping. The
// time is static and is not reset, so tests should advance it from its current value rather than
// assume a starting point.
struct FakeClock {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<FakeClock>;
    static inline time_point current{std::chrono::hours(1)};
    static time_point now() { return current; }
};

} // namespace

TEST(CachedVariable, KeepsALoadedValueForMaxAgeAndNeverKeepsAMissingOne) {
    util::CachedVariable<bool, FakeClock> cached(30);
    int loads = 0;
    std::optional<bool> next = true;
    // Captures by reference, so each later change to next alters what the following load returns,
    // and loads counts every real call.
    auto loader = [&] {
        ++loads;
        return next;
    };
    EXPECT_EQ(cached.get_or_load_and_set(loader), std::optional<bool>(true));
    // The source now differs from the cached value, so a reload that came too early would show as
    // false.
    next = false;
    FakeClock::current += std::chrono::seconds(30);
    EXPECT_EQ(cached.get_or_load_and_set(loader), std::optional<bool>(true));  // exactly maxAge: still fresh
    EXPECT_EQ(loads, 1);
    FakeClock::current += std::chrono::seconds(1);
    EXPECT_EQ(cached.get_or_load_and_set(loader), std::optional<bool>(false));
    EXPECT_EQ(loads, 2);

    next = std::nullopt;
    // update_and_get() calls the loader although the value loaded just before is still fresh,
    // which makes this load number 3. The two lookups after it are loads 4 and 5.
    EXPECT_EQ(cached.update_and_get(loader), std::nullopt);
    FakeClock::current += std::chrono::seconds(31);
    EXPECT_EQ(cached.get_or_load_and_set(loader), std::nullopt);
    EXPECT_EQ(cached.get_or_load_and_set(loader), std::nullopt);  // nothing kept: asks again
    EXPECT_EQ(loads, 5);
}

TEST(NetQueueCallbacks, HeaderLinesWithNameAndValueAreStoredTheRestIgnored) {
    NetRequestInternal entry;
    entry.request = std::make_shared<NetRequest>("http://h/");
    // Takes the line by value because the callback needs a writable char pointer. The entry is
    // shared, so headers pile up over the calls.
    auto feed = [&](std::string line) {
        return NetQueuePrivate::header_callback(line.data(), 1, line.size(), &entry);
    };
    // The callback returns the full line length even for lines it ignores, since libcurl aborts a
    // transfer when a header callback reports any other count.
    EXPECT_EQ(feed("HTTP/1.1 200 OK\r\n"), 17u);
    EXPECT_EQ(feed("X-Thing: abc\r\n"), 14u);
    EXPECT_EQ(feed("X-Thing: second\r\n"), 17u);
    EXPECT_EQ(feed("Retry-After: 120\r\n"), 18u);
    EXPECT_EQ(feed("NoSeparator:here\r\n"), 18u);
    EXPECT_EQ(feed("\r\n"), 2u);
    // The values have lost their line ending, the second X-Thing replaced the first, and the line
    // without a blank after its colon left no entry.
    const std::map<std::string, std::string> expected = {{"Retry-After", "120"}, {"X-Thing", "second"}};
    EXPECT_EQ(entry.request->responseHeaders, expected);
    EXPECT_EQ(NetQueuePrivate::header_callback(nullptr, 1, 0, &entry), 0u);
}

TEST(NetQueueCallbacks, SeekStaysInsideTheBody) {
    NetRequestInternal entry;
    entry.request = std::make_shared<NetRequest>("http://h/");
    entry.request->body = "0123456789";
    const struct {
        std::int64_t start;
        curl_off_t offset;
        int origin;
        int result;
        std::int64_t position;  // afterwards; a failed seek leaves the position alone
    } cases[] = {
        {3, 10, SEEK_SET, CURL_SEEKFUNC_OK, 10},  // exactly the size
        {3, 11, SEEK_SET, CURL_SEEKFUNC_FAIL, 3},
        {3, -1, SEEK_SET, CURL_SEEKFUNC_FAIL, 3},
        {3, 2, SEEK_CUR, CURL_SEEKFUNC_OK, 5},
        {3, -4, SEEK_CUR, CURL_SEEKFUNC_FAIL, 3},
        {3, -10, SEEK_END, CURL_SEEKFUNC_OK, 0},
        {3, 1, SEEK_END, CURL_SEEKFUNC_FAIL, 3},
        {3, 0, 7, CURL_SEEKFUNC_FAIL, 3},  // no such origin
    };
    for (const auto& c : cases) {
        // All cases share one entry, so the position is set again each time. From 3 in the 10-byte
        // body, SEEK_CUR with 2 gives 5, SEEK_CUR with -4 would give -1 and fails, and SEEK_END
        // with -10 gives 0.
        entry.uploadPosition = c.start;
        EXPECT_EQ(NetQueuePrivate::seek_callback(&entry, c.offset, c.origin), c.result)
            << "offset " << c.offset << " origin " << c.origin;
        EXPECT_EQ(entry.uploadPosition, c.position) << "offset " << c.offset << " origin " << c.origin;
    }
}

TEST(NetQueueCallbacks, UploadHandsOutTheBodyInPiecesThenEnds) {
    NetRequestInternal entry;
    entry.request = std::make_shared<NetRequest>("http://h/");
    entry.request->body = "abcdefg";
    char buffer[4];
    // The entry remembers how far it has read: 7 bytes go out as 4, then 3, then 0, and libcurl
    // takes 0 as the end of the body.
    EXPECT_EQ(NetQueuePrivate::data_out_callback(buffer, 1, 4, &entry), 4u);
    // The callback adds no terminator, so the string is built with an explicit length.
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(NetQueuePrivate::data_out_callback(buffer, 1, 4, &entry), 3u);
    EXPECT_EQ(std::string(buffer, 3), "efg");
    EXPECT_EQ(NetQueuePrivate::data_out_callback(buffer, 1, 4, &entry), 0u);
}

TEST(PlatformNetwork, UserAgentHasNoBlankBeforeTheParenthesis) {
    // The first two arguments are joined by '/', the other three by "; " inside the parentheses.
    EXPECT_EQ(tarnex::platform::composeUserAgent("ZorvaneLauncherBootstrap", "973", "Linux Debian GNU/Linux 12", "6.1.0",
                                                  "x86_64"),
              "ZorvaneLauncherBootstrap/973(Linux Debian GNU/Linux 12; 6.1.0; x86_64)");
}

TEST(PlatformNetwork, ProxyInformationStaysEmpty) {
    auto& proxy = tarnex::platform::ProxyInformation::instance;
    tarnex::platform::ProxyConfig config;
    proxy._fetchProxyAutoConfigURL(config);
    proxy._fetchManualProxy(config);
    proxy._fetchProxyBypassList(config);
    // Joining the five strings lets one comparison prove that each of them is empty.
    EXPECT_EQ(proxy.autoConfigURL + proxy.manualProxy + proxy.bypassList + proxy.proxyHost + proxy.proxyPort, "");
    EXPECT_FALSE(proxy.flag);
}

TEST(PlatformNetwork, LoopbackAloneIsNoNetwork) {
    // A child in a network namespace of its own, where loopback (brought up) is the only
    // interface.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Creating a network namespace needs a privilege that ordinary users and many containers
        // lack, so a refusal leads to a skip instead of a failure.
        if (unshare(CLONE_NEWNET) != 0)
            _exit(77);
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq request{};
        std::snprintf(request.ifr_name, IFNAMSIZ, "lo");
        // The current flags are read first so that the write below adds the two bits and keeps the
        // others. Loopback starts out down in a new namespace.
        if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0)
            _exit(78);
        request.ifr_flags |= IFF_UP | IFF_RUNNING;
        if (ioctl(fd, SIOCSIFFLAGS, &request) != 0)
            _exit(78);
        // _exit() ends the child without running exit handlers or flushing output buffers copied
        // from the parent, and keeps it from returning into the test runner.
        _exit(tarnex::platform::hasNetworkAccess() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit code is only meaningful after a normal exit; a child killed by a signal fails here.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no permission for a private network namespace";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: network reported; 78: loopback could not be brought up";
}
