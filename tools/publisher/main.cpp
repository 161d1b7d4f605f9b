// zorvane-publish: turns a folder into a release (content store + release manifest) and
// lists releases in product manifests, as the content-delivery service serves them.

#include "OutputFolder.h"
#include "Publisher.h"
#include "vantor/ManifestSignature.h"
#include "vantor/Manifests.h"

#include <json/json.h>

#include <charconv>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// Holds KNOWN_COMPONENTS as a placeholder that main replaces with the build's component names
// before printing. The replacement takes the first occurrence and a fixed length of 16 characters,
// so the token here, the search text and that length have to change together. If the token were
// gone, find() would give npos and replace() would throw.
const char kUsage[] = R"(Usage:
  zorvane-publish release --source DIR --out DIR --base-url URL [options]
  zorvane-publish product --out DIR --base-url URL --product PATH --component NAME
                          --version NAME --release-manifest PATH [options]
  zorvane-publish rollout --out DIR --base-url URL --product PATH --component NAME
                          --version NAME [--group N] [--progress N] [options]
  zorvane-publish channel-url --url URL --channel NAME [--product-name NAME]
  zorvane-publish keygen --out FILE
  zorvane-publish --help

release    Publishes the folder DIR: every file content once in the content store
           (OUT/objects/<SHA-1> raw, OUT/objects/<SHA-1>.lzma as an LZMA "alone" stream with
           end mark) and a release manifest listing every file (SHA-1, size, executable
           flag, downloads), directory and link (with its target). Each manifest it
           writes (release and product) gets a gzip copy beside it, PATH.gz, for servers
           that send stored encodings (nginx gzip_static, a CDN's Content-Encoding).
           Files under 256 KiB are also packed (OUT/packs/<SHA-1>), listed in
           MANIFEST.packs.json beside the release manifest, so that an install fetches
           them in a few requests.
  --source DIR          the folder to publish (links are recorded, never followed)
  --out DIR             output folder; nothing is written outside it
  --base-url URL        URL under which OUT is served (http://host:port/path/)
  --manifest PATH       where the release manifest goes below OUT
                        (default manifests/<SHA-1 of the manifest>.json)
  --formats LIST        raw,lzma (default), raw or lzma; with lzma alone the raw entry
                        still describes the content, with an empty URL
  --level N             LZMA compression level 0-9 (default 5)
  --bootstrap           add the marker file .zorvane-bootstrap (a bootstrap release)
  --packs KIND          lzma (default): each pack one LZMA stream of up to 8 MiB of
                        raw files, compressed across files; raw: the files' downloads
                        (under 256 KiB) back to back in packs of about 4 MiB; none: no packs
  Prints {"path", "url", "sha1", "size"} of the release manifest as JSON.

product    Adds one release of one component to the product manifest OUT/PATH (created
           when missing; other components and releases are kept).
  --product PATH        the default channel's product manifest below OUT (e.g. v1/linux.json)
  --component NAME      component name, one of those clients read:
                        KNOWN_COMPONENTS
  --version NAME        version name of the release; one the component already lists
                        is refused (rollout changes a published release)
  --release-manifest P  the release manifest below OUT (as printed by "release")
  --released TEXT       release time (default: now, UTC, ISO 8601)
  --group N             availability group, unsigned 32-bit (default 0)
  --progress N          availability progress, signed 32-bit (default 100)
  --channel NAME        write the manifest of this update channel instead: the folder
                        segment of PATH is replaced by SHA-1(product-name_file_channel);
                        "release" is the default channel (PATH itself). A new channel
                        manifest starts with the default channel's other components.
  --product-name NAME   product name of the channel derivation (default launcher)
  --append              list the release last (default: first, as newest)
  --replace             the release becomes the component's only one
  --signing-key FILE    sign the product manifest: OUT/PATH.sig beside it holds its
                        SHA-256, issue and expiry time, sequence number, the SHA-256 of
                        every release manifest it names, and an Ed25519 signature
  --expires-in TIME     how long the signature is valid: N followed by d, h, m or s
                        (default 30d); a client refuses the manifest afterwards
  --sequence N          sequence number of the signature (default: one more than the
                        signature it replaces, 1 for the first); it must grow
  Prints {"path", "url", "sha1", "size"} of the product manifest as JSON.

rollout    Changes the availability of a release already listed in the product manifest
           (to widen or stop a staged rollout); --product, --component, --channel,
           --product-name and the signing options as for product.
  --version NAME        the release to change
  --group N, --progress N   its new availability (at least one of them)
  Prints {"path", "url", "sha1", "size"} of the product manifest as JSON.

channel-url  Prints the product-manifest URL of channel NAME for the default URL (for
           "release", the default URL itself).

keygen     Makes an Ed25519 key pair for signing: writes the secret key to FILE (mode
           0600; an existing file is never replaced) and prints the public key in hex,
           the value of the build setting ZORVANE_MANIFEST_PUBLIC_KEYS. Keep the secret
           key offline, away from the content service.

Exit codes: 0 done, 1 publishing failed, 2 wrong command line.
)";

// The arguments once sorted by main. Only option names that the command's tables allow get in, so
// later code can test for an option without asking which command runs. A repeated option keeps its
// last value.
struct CommandLine {
    std::string command;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
};

// Returns the exit code 2 so that callers can write `return usageError(...)`. Like failure(), it
// writes to stderr, which leaves stdout to the results a script may read.
int usageError(const std::string& message) {
    std::cerr << "zorvane-publish: " << message << "\n(see zorvane-publish --help)\n";
    return 2;
}

// The counterpart of usageError() for a well-formed command line whose work could not be done:
// exit code 1.
int failure(const std::string& message) {
    std::cerr << "zorvane-publish: error: " << message << "\n";
    return 1;
}

// Prints the result as one line of JSON. JsonCpp keeps object members sorted by key, so they come
// out as path, sha1, size, url whatever the order of the assignments.
void printPublished(const publisher::Published& published) {
    Json::Value value(Json::objectValue);
    value["path"] = published.path;
    value["url"] = published.url;
    value["sha1"] = published.sha1;
    // The cast names JsonCpp's own 64-bit type, so the overload is clear and sizes above 4 GiB are
    // kept whole.
    value["size"] = Json::UInt64(published.size);
    // An empty indentation makes the writer leave out line breaks, which keeps the whole object on
    // one line.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    std::cout << Json::writeString(builder, value) << "\n";
}

// Decimal digits with an optional '-', read as in the C locale whatever the user's is.
bool parseNumber(const std::string& text, long long low, long long high, long long& value) {
    const char* end = text.data() + text.size();
    const auto [rest, error] = std::from_chars(text.data(), end, value, 10);
    // All of the text must be consumed, so "12x" fails because rest stops at the 'x'. Empty text,
    // a leading '+' or a leading space fails in from_chars itself. An out-of-range number has
    // already been stored in value by then, so callers may use value only after true.
    return error == std::errc() && rest == end && value >= low && value <= high;
}

// "30d", "12h", "90m", "3600s": seconds.
bool parseDuration(const std::string& text, std::uint64_t& seconds) {
    // The last character picks the factor and everything before it is the count: "90m" gives 90 *
    // 60 = 5400 seconds.
    static const std::map<char, std::uint64_t> units = {{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
    // At least one digit and a unit are needed. This check also makes back() and at() below valid,
    // since empty text stops at the size test and an unknown unit at the lookup.
    if (text.size() < 2 || !units.count(text.back()))
        return false;
    // The count is limited before the multiplication and the product after it. The largest count,
    // 3153600000, times 86400 is about 2.7e14 and fits in 64 bits, so the second check sees the
    // true product: "36500d" passes, while "36501d" passes the first check and fails the second.
    long long count = 0;
    // At most about a century, so no sum of times can overflow.
    if (!parseNumber(text.substr(0, text.size() - 1), 0, 36500LL * 86400, count))
        return false;
    seconds = static_cast<std::uint64_t>(count) * units.at(text.back());
    return seconds <= 36500ull * 86400;
}

// The names the bootstrap reads from a product manifest (the build setting
// ZORVANE_COMPONENT_NAMES, comma-separated here); a release under any other name is never installed.
std::vector<std::string> knownComponents() {
    // Splits at commas and drops empty pieces, so "a,,b" gives "a" and "b", and an empty list
    // gives no names, which ProductOptions takes as "any name".
    std::vector<std::string> names;
    std::string list = ZORVANE_COMPONENT_NAMES;
    for (std::size_t start = 0; start <= list.size();) {
        // Without a further comma find() gives npos, and min() turns that into the end of the
        // text, so the last name is cut like the others.
        const std::size_t end = std::min(list.find(',', start), list.size());
        if (end > start)
            names.push_back(list.substr(start, end - start));
        // After the last piece end equals the size, so start becomes size + 1 and the loop
        // condition fails. With npos left in end, the addition would wrap to 0 and the loop would
        // begin again.
        start = end + 1;
    }
    return names;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> known = knownComponents();
    std::string knownText;
    for (const std::string& name : known)
        knownText += (knownText.empty() ? "" : ", ") + name;
    const std::map<std::string, std::set<std::string>> valueOptions = {
        {"release", {"source", "out", "base-url", "manifest", "formats", "level", "packs"}},
        {"product",
         {"out", "base-url", "product", "component", "version", "release-manifest", "released", "group", "progress",
          "channel", "product-name", "signing-key", "expires-in", "sequence"}},
        {"rollout",
         {"out", "base-url", "product", "component", "version", "group", "progress", "channel", "product-name",
          "signing-key", "expires-in", "sequence"}},
        {"channel-url", {"url", "channel", "product-name"}},
        {"keygen", {"out"}},
    };
    const std::map<std::string, std::set<std::string>> flagOptions = {
        {"release", {"bootstrap"}}, {"product", {"append", "replace"}}, {"rollout", {}}, {"channel-url", {}},
        {"keygen", {}}};

    std::vector<std::string> args(argv + 1, argv + argc);
    for (const auto& arg : args) {
        if (arg == "--help" || arg == "-h") {
            std::string usage = kUsage;
            usage.replace(usage.find("KNOWN_COMPONENTS"), 16, knownText);
            std::cout << usage;
            return 0;
        }
    }
    if (args.empty())
        return usageError("no command given");

    CommandLine line;
    line.command = args[0];
    if (!valueOptions.count(line.command))
        return usageError("unknown command " + line.command);
    const auto& values = valueOptions.at(line.command);
    const auto& flags = flagOptions.at(line.command);
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string arg = args[i];
        if (arg.rfind("--", 0) != 0)
            return usageError("unexpected argument " + arg);
        std::string name = arg.substr(2);
        std::string value;
        bool hasValue = false;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        if (flags.count(name)) {
            if (hasValue)
                return usageError("--" + name + " takes no value");
            line.flags.insert(name);
        } else if (values.count(name)) {
            if (!hasValue) {
                if (i + 1 >= args.size())
                    return usageError("--" + name + " needs a value");
                value = args[++i];
            }
            line.values[name] = value;
        } else {
            return usageError("unknown option --" + name + " for " + line.command);
        }
    }
    auto required = [&](std::initializer_list<const char*> names) -> std::string {
        for (const char* name : names)
            if (!line.values.count(name))
                return std::string("--") + name + " is required for " + line.command;
        return {};
    };
    auto get = [&](const std::string& name, const std::string& fallback = {}) {
        auto it = line.values.find(name);
        return it == line.values.end() ? fallback : it->second;
    };
    // --group and --progress, where given: product and rollout read them alike. Empty, or
    // what is wrong with them.
    std::optional<std::uint32_t> group;
    std::optional<std::int32_t> progress;
    auto readAvailability = [&]() -> std::string {
        long long number = 0;
        if (line.values.count("group")) {
            if (!parseNumber(get("group"), 0, 0xFFFFFFFFLL, number))
                return "--group must be an unsigned 32-bit number";
            group = static_cast<std::uint32_t>(number);
        }
        if (line.values.count("progress")) {
            if (!parseNumber(get("progress"), -2147483648LL, 2147483647LL, number))
                return "--progress must be a signed 32-bit number";
            progress = static_cast<std::int32_t>(number);
        }
        return {};
    };

    if (line.command == "channel-url") {
        if (auto missing = required({"url", "channel"}); !missing.empty())
            return usageError(missing);
        std::string url = get("url");
        std::size_t slash = url.rfind('/');
        if (url.find("://") == std::string::npos || url.find('.', slash) == std::string::npos ||
            url.rfind('/', slash - 1) == std::string::npos)
            return usageError("--url must be an absolute URL ending in a folder and a file name with an extension");
        // The default channel is read from the build's own URL.
        if (get("channel") == vantor::kDefaultChannel)
            std::cout << url << "\n";
        else
            std::cout << vantor::getManifestUrlForChannel(get("product-name", "launcher"), url, get("channel")) << "\n";
        return 0;
    }

    if (line.command == "keygen") {
        if (auto missing = required({"out"}); !missing.empty())
            return usageError(missing);
        std::string publicKey, error;
        if (!publisher::makeSigningKey(get("out"), publicKey, error))
            return failure(error);
        std::cout << publicKey << "\n";
        return 0;
    }

    // The signing options of product and rollout.
    publisher::SigningOptions signing;
    if (line.values.count("signing-key")) {
        std::string error;
        if (!publisher::readSigningKey(get("signing-key"), signing.secretKey, error))
            return failure(error);
    } else if (line.values.count("expires-in") || line.values.count("sequence")) {
        return usageError("--expires-in and --sequence need --signing-key");
    }
    if (line.values.count("expires-in") && !parseDuration(get("expires-in"), signing.validForSeconds))
        return usageError("--expires-in must be a number followed by d, h, m or s (for example 30d)");
    if (line.values.count("sequence")) {
        long long sequence = 0;
        if (!parseNumber(get("sequence"), 1, std::numeric_limits<long long>::max(), sequence))
            return usageError("--sequence must be a positive number");
        signing.sequence = static_cast<std::uint64_t>(sequence);
    }

    std::string baseUrl = publisher::normalizeBaseUrl(get("base-url"));
    if (line.command == "release") {
        if (auto missing = required({"source", "out", "base-url"}); !missing.empty())
            return usageError(missing);
        if (baseUrl.empty())
            return usageError("--base-url must be an absolute URL (scheme://host/...)");
        publisher::ReleaseOptions options;
        options.source = get("source");
        options.baseUrl = baseUrl;
        options.manifestPath = get("manifest");
        options.bootstrap = line.flags.count("bootstrap") > 0;
        std::string formats = get("formats", "raw,lzma");
        if (formats == "raw,lzma" || formats == "lzma,raw")
            options.raw = options.lzma = true;
        else if (formats == "raw")
            options.lzma = false;
        else if (formats == "lzma")
            options.raw = false;
        else
            return usageError("--formats must be raw,lzma, raw or lzma");
        long long level = 5;
        if (line.values.count("level") && !parseNumber(get("level"), 0, 9, level))
            return usageError("--level must be a number from 0 to 9");
        options.level = static_cast<int>(level);
        const std::string packs = get("packs", "lzma");
        if (packs == "lzma")
            options.packs = publisher::ReleaseOptions::Packs::Lzma;
        else if (packs == "raw")
            options.packs = publisher::ReleaseOptions::Packs::Raw;
        else if (packs == "none")
            options.packs = publisher::ReleaseOptions::Packs::None;
        else
            return usageError("--packs must be lzma, raw or none");

        publisher::OutputFolder out(get("out"));
        publisher::Published manifest;
        std::string error;
        if (!publisher::publishRelease(out, options, manifest, error))
            return failure(error);
        printPublished(manifest);
        return 0;
    }

    if (line.command == "rollout") {
        if (auto missing = required({"out", "base-url", "product", "component", "version"}); !missing.empty())
            return usageError(missing);
        if (baseUrl.empty())
            return usageError("--base-url must be an absolute URL (scheme://host/...)");
        publisher::RolloutOptions options;
        options.baseUrl = baseUrl;
        options.productPath = get("product");
        options.component = get("component");
        options.versionName = get("version");
        options.channel = get("channel");
        options.productName = get("product-name", "launcher");
        options.knownComponents = known;
        options.signing = signing;
        if (std::string wrong = readAvailability(); !wrong.empty())
            return usageError(wrong);
        options.group = group;
        options.progress = progress;
        if (!options.group && !options.progress)
            return usageError("rollout needs --group or --progress");
        publisher::OutputFolder out(get("out"));
        if (!out.open())
            return failure(out.error());
        publisher::Published product;
        std::string error;
        if (!publisher::changeRollout(out, options, product, error))
            return failure(error);
        printPublished(product);
        return 0;
    }

    // product
    if (auto missing = required({"out", "base-url", "product", "component", "version", "release-manifest"});
        !missing.empty())
        return usageError(missing);
    if (baseUrl.empty())
        return usageError("--base-url must be an absolute URL (scheme://host/...)");
    publisher::ProductOptions options;
    options.baseUrl = baseUrl;
    options.productPath = get("product");
    options.component = get("component");
    options.versionName = get("version");
    options.releaseManifest = get("release-manifest");
    options.released = get("released");
    options.channel = get("channel");
    options.productName = get("product-name", "launcher");
    options.append = line.flags.count("append") > 0;
    options.replace = line.flags.count("replace") > 0;
    options.knownComponents = known;
    options.signing = signing;
    if (std::string wrong = readAvailability(); !wrong.empty())
        return usageError(wrong);
    options.group = group.value_or(options.group);
    options.progress = progress.value_or(options.progress);
    if (options.append && options.replace)
        return usageError("--append and --replace exclude each other");

    publisher::OutputFolder out(get("out"));
    if (!out.open())
        return failure(out.error());
    publisher::Published product;
    std::string error;
    if (!publisher::publishProduct(out, options, product, error))
        return failure(error);
    printPublished(product);
    return 0;
}
