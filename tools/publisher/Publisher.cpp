#include "Publisher.h"

#include "LzmaEncoder.h"
#include "vantor/Manifests.h"
#include "vantor/Release.h"
#include "vantor/SHA1.h"

#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace publisher {

namespace fs = std::filesystem;

namespace {

const char kMarkerText[] = "This folder is a self-updating Zorvane bootstrap install.\n";

// The bytes of one file content, read from the start as often as needed.
class Content {
public:
    virtual ~Content() = default;
    virtual bool rewind() = 0;
    virtual long long read(void* buffer, std::size_t capacity) = 0;
};

class FileContent : public Content {
public:
    explicit FileContent(const std::string& file) : file_(file) {}
    ~FileContent() override {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool rewind() override {
        if (fd_ < 0)
            fd_ = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        return fd_ >= 0 && ::lseek(fd_, 0, SEEK_SET) == 0;
    }
    long long read(void* buffer, std::size_t capacity) override {
        for (;;) {
            ssize_t n = ::read(fd_, buffer, capacity);
            if (n < 0 && errno == EINTR)
                continue;
            return n;
        }
    }

private:
    std::string file_;
    int fd_ = -1;
};

class TextContent : public Content {
public:
    explicit TextContent(std::string text) : text_(std::move(text)) {}
    bool rewind() override {
        offset_ = 0;
        return true;
    }
    long long read(void* buffer, std::size_t capacity) override {
        std::size_t n = std::min(capacity, text_.size() - offset_);
        std::memcpy(buffer, text_.data() + offset_, n);
        offset_ += n;
        return static_cast<long long>(n);
    }

private:
    std::string text_;
    std::size_t offset_ = 0;
};

struct Stored {
    std::string sha1;
    std::uint64_t size = 0;
};

struct StoredContent {
    Stored raw;
    Stored lzma;
};

Json::Value downloadable(const Stored& stored, const std::string& url) {
    Json::Value value(Json::objectValue);
    value["sha1"] = stored.sha1;
    value["size"] = Json::UInt64(stored.size);
    value["url"] = url;
    return value;
}

std::string writeJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value) + "\n";
}

bool parseJson(const std::string& text, Json::Value& value, std::string& error) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["rejectDupKeys"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), &value, &error);
}

// Reads the whole content once, for its digest and size.
bool hashContent(Content& content, Stored& stored) {
    if (!content.rewind())
        return false;
    vantor::SHA1 sha;
    std::vector<char> buffer(256 * 1024);
    stored.size = 0;
    for (;;) {
        long long n = content.read(buffer.data(), buffer.size());
        if (n < 0)
            return false;
        if (n == 0)
            break;
        sha.update(buffer.data(), static_cast<std::size_t>(n));
        stored.size += static_cast<std::uint64_t>(n);
    }
    stored.sha1 = sha.final();
    return true;
}

class ContentStore {
public:
    ContentStore(OutputFolder& out, const ReleaseOptions& options) : out_(out), options_(options) {}

    // Digest and size of the content, and its objects in the store.
    bool store(Content& content, const std::string& name, StoredContent& result, std::string& error) {
        if (!hashContent(content, result.raw)) {
            error = "cannot read " + name + ": " + std::strerror(errno);
            return false;
        }
        auto known = stored_.find(result.raw.sha1);
        if (known != stored_.end()) {
            result = known->second;
            return true;
        }
        if (options_.raw && !storeRaw(content, result.raw, name, error))
            return false;
        if (options_.lzma && !storeLzma(content, result, name, error))
            return false;
        stored_[result.raw.sha1] = result;
        return true;
    }

    static std::string rawObject(const std::string& sha1) { return "objects/" + sha1; }
    static std::string lzmaObject(const std::string& sha1) { return "objects/" + sha1 + ".lzma"; }

private:
    bool storeRaw(Content& content, const Stored& raw, const std::string& name, std::string& error) {
        if (!content.rewind()) {
            error = "cannot read " + name + ": " + std::strerror(errno);
            return false;
        }
        bool readFailed = false;
        bool ok = out_.writeFile(rawObject(raw.sha1), [&](const OutputFolder::Sink& sink) {
            std::vector<char> buffer(256 * 1024);
            for (;;) {
                long long n = content.read(buffer.data(), buffer.size());
                if (n < 0) {
                    readFailed = true;
                    return false;
                }
                if (n == 0)
                    return true;
                if (!sink(buffer.data(), static_cast<std::size_t>(n)))
                    return false;
            }
        });
        if (!ok)
            error = readFailed ? "cannot read " + name : out_.error();
        return ok;
    }

    bool storeLzma(Content& content, StoredContent& result, const std::string& name, std::string& error) {
        vantor::SHA1 sha;
        std::uint64_t size = 0;
        std::string compressError;
        if (!content.rewind()) {
            error = "cannot read " + name + ": " + std::strerror(errno);
            return false;
        }
        bool ok = out_.writeFile(lzmaObject(result.raw.sha1), [&](const OutputFolder::Sink& sink) {
            Reader read = [&](void* buffer, std::size_t capacity) { return content.read(buffer, capacity); };
            Writer write = [&](const void* data, std::size_t length) {
                sha.update(data, length);
                size += length;
                return sink(data, length);
            };
            return lzmaCompress(read, write, options_.level, result.raw.size, compressError);
        });
        if (!ok) {
            error = "cannot compress " + name + ": " + (compressError.empty() ? out_.error() : compressError);
            return false;
        }
        result.lzma = {sha.final(), size};
        return true;
    }

    OutputFolder& out_;
    const ReleaseOptions& options_;
    std::map<std::string, StoredContent> stored_;
};

bool isInside(const fs::path& candidate, const fs::path& folder) {
    auto [end, unused] = std::mismatch(folder.begin(), folder.end(), candidate.begin(), candidate.end());
    (void)unused;
    return end == folder.end();
}

std::string utcNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

bool describeManifestFile(OutputFolder& out, const std::string& baseUrl, const std::string& path, Published& result,
                          std::string& error) {
    std::string text;
    if (!out.readFile(path, text)) {
        error = out.error();
        return false;
    }
    vantor::SHA1 sha;
    sha.update(text);
    result = {path, baseUrl + path, sha.final(), text.size()};
    return true;
}

} // namespace

std::string normalizeBaseUrl(const std::string& url) {
    std::size_t scheme = url.find("://");
    if (scheme == std::string::npos || scheme == 0 || scheme + 3 >= url.size())
        return {};
    return url.back() == '/' ? url : url + "/";
}

bool publishRelease(OutputFolder& out, const ReleaseOptions& options, Published& manifest, std::string& error) {
    std::error_code ec;
    fs::path source = fs::canonical(options.source, ec);
    if (ec || !fs::is_directory(source, ec)) {
        error = "the source " + options.source + " is not a folder";
        return false;
    }
    fs::path output = fs::weakly_canonical(out.root(), ec);
    if (!ec && isInside(output, source)) {
        error = "the output folder " + out.root() + " lies inside the source folder " + options.source;
        return false;
    }
    if (!options.manifestPath.empty() && !OutputFolder::isSafeName(options.manifestPath)) {
        error = "refusing to write " + options.manifestPath +
                ": names below the output folder must be relative, without '.' or '..' components, and made of "
                "the characters A-Z a-z 0-9 . _ - ~";
        return false;
    }

    // The whole folder is walked and checked by the rule every client applies before anything
    // is stored: a release that each client would refuse is never published.
    struct Entry {
        enum class Kind { Folder, Link, File } kind;
        std::string key;
        std::string absolute;
        std::string target;
        bool executable = false;
    };
    std::vector<Entry> entries;
    vantor::release shape;
    shape.directories.insert(tarnex::filesystem::path());
    for (auto it = fs::recursive_directory_iterator(source, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path& absolute = it->path();
        Entry entry{Entry::Kind::File, absolute.lexically_relative(source).generic_string(), absolute.string(), {}, false};
        const auto relative = tarnex::filesystem::path::fromUnixyPath(entry.key);
        struct stat st;
        if (::lstat(absolute.c_str(), &st) != 0) {
            error = "cannot read " + absolute.string() + ": " + std::strerror(errno);
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            entry.kind = Entry::Kind::Folder;
            shape.directories.insert(relative);
        } else if (S_ISLNK(st.st_mode)) {
            fs::path target = fs::read_symlink(absolute, ec);
            if (ec) {
                error = "cannot read the link " + absolute.string() + ": " + ec.message();
                return false;
            }
            entry.kind = Entry::Kind::Link;
            entry.target = target.generic_string();
            shape.symlinks[relative] = tarnex::filesystem::path::fromUnixyPath(entry.target);
        } else if (S_ISREG(st.st_mode)) {
            entry.executable = (st.st_mode & S_IXUSR) != 0;
            shape.files[relative] = {};
        } else {
            error = "cannot publish " + absolute.string() + ": it is a device, pipe or socket";
            return false;
        }
        entries.push_back(std::move(entry));
    }
    if (ec) {
        error = "cannot walk the source folder " + options.source + ": " + ec.message();
        return false;
    }
    if (const std::vector<std::string> problems = vantor::containmentProblems(shape); !problems.empty()) {
        error = "cannot publish " + options.source + ", every client would refuse it:";
        for (const std::string& problem : problems)
            error += "\n  " + problem;
        return false;
    }

    if (!out.open()) {
        error = out.error();
        return false;
    }
    ContentStore store(out, options);
    Json::Value files(Json::objectValue);
    auto addFile = [&](const std::string& key, Content& content, bool executable) {
        StoredContent stored;
        if (!store.store(content, key, stored, error))
            return false;
        Json::Value downloads(Json::objectValue);
        downloads["raw"] =
            downloadable(stored.raw, options.raw ? options.baseUrl + ContentStore::rawObject(stored.raw.sha1) : "");
        if (options.lzma)
            downloads["lzma"] = downloadable(stored.lzma, options.baseUrl + ContentStore::lzmaObject(stored.raw.sha1));
        Json::Value entry(Json::objectValue);
        entry["downloads"] = downloads;
        entry["executable"] = executable;
        entry["type"] = "File";
        files[key] = entry;
        return true;
    };
    for (const Entry& entry : entries) {
        Json::Value value(Json::objectValue);
        switch (entry.kind) {
        case Entry::Kind::Folder:
            value["type"] = "Directory";
            files[entry.key] = value;
            break;
        case Entry::Kind::Link:
            value["target"] = entry.target;
            value["type"] = "Link";
            files[entry.key] = value;
            break;
        case Entry::Kind::File: {
            FileContent content(entry.absolute);
            if (!addFile(entry.key, content, entry.executable))
                return false;
            break;
        }
        }
    }
    if (options.bootstrap && !files.isMember(kBootstrapMarker)) {
        TextContent marker(kMarkerText);
        if (!addFile(kBootstrapMarker, marker, false))
            return false;
    }

    Json::Value document(Json::objectValue);
    document["files"] = files;
    std::string text = writeJson(document);
    vantor::SHA1 sha;
    sha.update(text);
    std::string digest = sha.final();
    std::string path = options.manifestPath.empty() ? "manifests/" + digest + ".json" : options.manifestPath;
    if (!out.writeFile(path, text)) {
        error = out.error();
        return false;
    }
    manifest = {path, options.baseUrl + path, digest, text.size()};
    return true;
}

bool publishProduct(OutputFolder& out, const ProductOptions& options, Published& product, std::string& error) {
    for (const std::string* path : {&options.productPath, &options.releaseManifest}) {
        if (!OutputFolder::isSafeName(*path)) {
            error = "refusing to use " + *path +
                    ": names below the output folder must be relative, without '.' or '..' components, and made of "
                    "the characters A-Z a-z 0-9 . _ - ~";
            return false;
        }
    }
    if (options.component.empty() || options.versionName.empty()) {
        error = "a release needs a component name and a version name";
        return false;
    }

    std::string path = options.productPath;
    std::string url = options.baseUrl + path;
    if (!options.channel.empty()) {
        std::string file = path.substr(path.rfind('/') + 1);
        if (path.find('/') == std::string::npos || file.find('.') == std::string::npos) {
            error = "a channel manifest needs a product path of a folder and a file name with an extension "
                    "(for example v1/linux.json)";
            return false;
        }
        url = vantor::getManifestUrlForChannel(options.productName, url, options.channel);
        path = url.substr(options.baseUrl.size());
    }

    Published release;
    if (!describeManifestFile(out, options.baseUrl, options.releaseManifest, release, error))
        return false;

    Json::Value document(Json::objectValue);
    if (out.exists(path)) {
        std::string text;
        if (!out.readFile(path, text)) {
            error = out.error();
            return false;
        }
        std::string parseError;
        if (!parseJson(text, document, parseError) || !document.isObject()) {
            error = "the existing " + out.root() + "/" + path + " is not a product manifest: " + parseError;
            return false;
        }
        for (const auto& component : document.getMemberNames()) {
            if (!document[component].isArray()) {
                error = "the existing " + out.root() + "/" + path + " is not a product manifest: " + component +
                        " is not a list of releases";
                return false;
            }
        }
    }

    Json::Value entry(Json::objectValue);
    entry["availability"]["group"] = Json::UInt(options.group);
    entry["availability"]["progress"] = Json::Int(options.progress);
    entry["manifest"] = downloadable({release.sha1, release.size}, release.url);
    entry["version"]["name"] = options.versionName;
    entry["version"]["released"] = options.released.empty() ? utcNow() : options.released;

    Json::Value releases(Json::arrayValue);
    Json::Value existing = document.get(options.component, Json::Value(Json::arrayValue));
    if (options.replace || !options.append)
        releases.append(entry);
    if (!options.replace)
        for (const auto& old : existing)
            releases.append(old);
    if (!options.replace && options.append)
        releases.append(entry);
    document[options.component] = releases;

    std::string text = writeJson(document);
    if (!out.writeFile(path, text)) {
        error = out.error();
        return false;
    }
    vantor::SHA1 sha;
    sha.update(text);
    product = {path, url, sha.final(), text.size()};
    return true;
}

} // namespace publisher
