/*
 * Turns a source folder into a tree of static downloads and maintains the product manifests that
 * list its releases. A release is walked and checked first; then its contents are stored under
 * their SHA-1, followed by the packs and last the release manifest, so files are written before
 * what names them. The product calls read the existing product manifest from the output folder,
 * edit it as JSON and write it back, with a signature when a key is given. They need the output
 * folder opened beforehand, while publishing a release opens it itself. Failures return false with
 * a message in `error`.
 */
#include "Publisher.h"

#include "GzipEncoder.h"
#include "LzmaEncoder.h"
#include "vantor/LZMADecoder.h"
#include "vantor/ManifestSignature.h"
#include "vantor/Manifests.h"
#include "vantor/Packs.h"
#include "vantor/Release.h"
#include "vantor/SHA1.h"

#include <json/json.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace publisher {

namespace fs = std::filesystem;

namespace {

// Hashed and stored like the content of a source file, so a change to this text changes the object
// and the manifest digest of bootstrap releases that get the marker from here.
const char kMarkerText[] = "This folder is a self-updating Zorvane bootstrap install.\n";

// The bytes of one file content, read from the start as often as needed.
class Content {
public:
    virtual ~Content() = default;
    // Goes back to the first byte. It must succeed before the first read too, because a file is
    // opened here; each pass over a content (hashing, raw copy, compression) starts with it.
    virtual bool rewind() = 0;
    // Returns the count of bytes read, 0 at the end and a negative number on error, which is also
    // what the Reader of the LZMA encoder expects.
    virtual long long read(void* buffer, std::size_t capacity) = 0;
};

// Opens its file at the first rewind and keeps the descriptor for later passes, so hashing and
// storing read the same open file even if its name is replaced in between. The destructor closes
// it.
class FileContent : public Content {
public:
    explicit FileContent(const std::string& file) : file_(file) {}
    ~FileContent() override {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool rewind() override {
        // O_NOFOLLOW makes the open fail if the last component has become a symbolic link since
        // the folder was walked, where it was a regular file.
        if (fd_ < 0)
            fd_ = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        return fd_ >= 0 && ::lseek(fd_, 0, SEEK_SET) == 0;
    }
    long long read(void* buffer, std::size_t capacity) override {
        // A read interrupted by a signal before it got any data is repeated; it is not an error of
        // the file.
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
        // At the end of the text the difference is 0, so the read returns 0 and marks the end as a
        // file does. `offset_` never passes the size, which keeps the unsigned subtraction from
        // wrapping.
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

// The two forms of one content. `raw` is filled by hashing even if no raw object is stored; `lzma`
// describes the compressed bytes and stays empty when LZMA is switched off.
struct StoredContent {
    Stored raw;
    Stored lzma;
};

// The JSON form shared by file downloads and by the release manifest inside a product entry. An
// empty `url` means that the digest and size are known but nothing is offered for download.
Json::Value downloadable(const Stored& stored, const std::string& url) {
    Json::Value value(Json::objectValue);
    value["sha1"] = stored.sha1;
    value["size"] = Json::UInt64(stored.size);
    value["url"] = url;
    return value;
}

// JsonCpp keeps the members of an object sorted by key, so equal documents give equal text. The
// digests and default names of manifests depend on that.
std::string writeJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value) + "\n";
}

bool parseJson(const std::string& text, Json::Value& value, std::string& error) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // With two equal keys a parser would have to drop one of the values, and writing the manifest
    // back would then lose it for good. Such a text is refused.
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

// Writes the objects of contents, each content once per instance: `stored_` maps the SHA-1 of the
// raw bytes to what was stored, so two files with equal bytes share their objects. It holds
// references to the output folder and the options, which must outlive it.
class ContentStore {
public:
    ContentStore(OutputFolder& out, const ReleaseOptions& options) : out_(out), options_(options) {}

    // Digest and size of the content, and its objects in the store.
    bool store(Content& content, const std::string& name, StoredContent& result, std::string& error) {
        if (!hashContent(content, result.raw)) {
            error = "cannot read " + name + ": " + std::strerror(errno);
            return false;
        }
        // The content has to be hashed before this lookup, since its digest is the key. A repeated
        // content costs one read and no write.
        auto known = stored_.find(result.raw.sha1);
        if (known != stored_.end()) {
            result = known->second;
            return true;
        }
        if (options_.raw && !storeRaw(content, result.raw, name, error))
            return false;
        if (options_.lzma && !storeLzma(content, result, name, error))
            return false;
        // Recorded only after the wanted objects are written, so a failed store is not taken for a
        // finished one.
        stored_[result.raw.sha1] = result;
        return true;
    }

    static std::string rawObject(const std::string& sha1) { return "objects/" + sha1; }
    // Named after the raw digest and not after the digest of the compressed bytes. The object can
    // thus be found from the raw SHA-1 alone, as the pack writers do when they read contents back.
    static std::string lzmaObject(const std::string& sha1) { return "objects/" + sha1 + ".lzma"; }

private:
    bool storeRaw(Content& content, const Stored& raw, const std::string& name, std::string& error) {
        if (!content.rewind()) {
            error = "cannot read " + name + ": " + std::strerror(errno);
            return false;
        }
        // The callback can only report false to `writeFile`, whether the source or the output
        // failed. This flag keeps the two apart for the message.
        bool readFailed = false;
        bool ok = out_.writeFile(rawObject(raw.sha1), [&](const OutputFolder::Sink& sink) {
            std::vector<char> buffer(256 * 1024);
            for (;;) {
                long long n = content.read(buffer.data(), buffer.size());
                if (n < 0) {
                    readFailed = true;
                    return false;
                }
                // Returning true at the end of the input tells `writeFile` that the content is
                // complete; both false returns make the write fail, which leaves no partial object
                // under the final name.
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
            // Digest and size are taken from the compressed bytes as they pass to the sink, so the
            // object need not be read again to describe it.
            Writer write = [&](const void* data, std::size_t length) {
                sha.update(data, length);
                size += length;
                return sink(data, length);
            };
            return lzmaCompress(read, write, options_.level, result.raw.size, compressError);
        });
        if (!ok) {
            // An empty `compressError` means that the encoder reported nothing, so the cause lies
            // with the output folder.
            error = "cannot compress " + name + ": " + (compressError.empty() ? out_.error() : compressError);
            return false;
        }
        // Set only after the write succeeded, because the digest is complete only when the whole
        // stream has passed the writer.
        result.lzma = {sha.final(), size};
        return true;
    }

    OutputFolder& out_;
    const ReleaseOptions& options_;
    std::map<std::string, StoredContent> stored_;
};

// Compares whole path components, not characters: with the folder /a/b, the path /a/b/out is
// inside and /a/bc is not. A folder counts as inside itself. Both paths must already be resolved,
// since links and ".." are not handled here.
bool isInside(const fs::path& candidate, const fs::path& folder) {
    auto [end, unused] = std::mismatch(folder.begin(), folder.end(), candidate.begin(), candidate.end());
    (void)unused;
    return end == folder.end();
}

// The time in UTC, as the final Z says, whatever time zone the machine is set to. The text has 20
// characters, so it fits the buffer with its terminator.
std::string utcNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Writes a manifest and its gzip copy beside it ("<path>.gz"), which a server sends instead
// to a client that accepts gzip. The copy after the manifest, and always both: a server
// that finds a copy sends it, so an older copy would stand for the new manifest.
bool writeManifest(OutputFolder& out, const std::string& path, const std::string& text, std::string& error) {
    if (!out.writeFile(path, text)) {
        error = out.error();
        return false;
    }
    // Filled by the encoder; if it stays empty after a failure, the message comes from the output
    // folder instead.
    std::string gzipError;
    if (!out.writeFile(path + ".gz", [&](const OutputFolder::Sink& sink) {
            return gzipCompress(text, [&](const void* data, std::size_t length) { return sink(data, length); }, gzipError);
        })) {
        error = gzipError.empty() ? out.error() : gzipError;
        return false;
    }
    return true;
}

// Reads the stored manifest again and derives digest and size from its bytes, so a product entry
// describes the file that lies in the output folder. A manifest that was not published there fails
// here.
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

// Stores the bytes of a finished pack under its SHA-1 and fills in where it lies and its
// digest and size.
bool storePack(OutputFolder& out, const std::string& baseUrl, const std::string& bytes,
               vantor::PackDescription& pack, std::string& error) {
    vantor::SHA1 sha;
    sha.update(bytes);
    pack.sha1 = sha.final();
    const std::string path = "packs/" + pack.sha1.get();
    if (!out.writeFile(path, bytes)) {
        error = out.error();
        return false;
    }
    pack.url = baseUrl + path;
    pack.size = bytes.size();
    return true;
}

// Writes the small contents of a release (a document of the form publishRelease writes) into
// packs below packs/, in the order of its paths so that a folder's files sit together, and
// the index of the packs at `indexPath`. Each pack holds the exact bytes of the objects that a
// client downloads (the smaller of a file's downloads with a URL); a pack is named by its
// SHA-1, so the same contents in the same order give the same packs. Nothing is written when
// the release has no small contents.
bool writePacks(OutputFolder& out, const std::string& baseUrl, const Json::Value& files, const std::string& indexPath,
                std::string& error) {
    vantor::PackIndex index;
    index.version = vantor::kPackIndexVersion;
    vantor::PackDescription pack;
    std::string bytes;
    // Finishes the current pack: stores it, moves its description into the index and starts an
    // empty one. With no bytes pending it does nothing and succeeds, so it can be called after the
    // loop without a check. The pack must be stored before it is moved, because storing fills in
    // its digest, URL and size.
    auto close = [&] {
        if (bytes.empty())
            return true;
        if (!storePack(out, baseUrl, bytes, pack, error))
            return false;
        index.packs.push_back(std::move(pack));
        pack = {};
        bytes.clear();
        return true;
    };
    // Object names already packed, over all packs of the release. A content used by several files
    // gets one place, in the pack of the first path that uses it.
    std::set<std::string> packed;
    for (const std::string& key : files.getMemberNames()) {
        const Json::Value& entry = files[key];
        if (entry["type"].asString() != "File")
            continue;
        const Json::Value& raw = entry["downloads"]["raw"];
        const Json::Value& lzma = entry["downloads"]["lzma"];
        const bool hasRaw = !raw["url"].asString().empty();
        const bool hasLzma = lzma.isObject() && !lzma["url"].asString().empty();
        if (!hasRaw && !hasLzma)
            continue;
        // As the client chooses: the smaller download, the first listed (lzma) on a tie.
        const bool useLzma = hasLzma && (!hasRaw || lzma["size"].asUInt64() <= raw["size"].asUInt64());
        const Json::Value& chosen = useLzma ? lzma : raw;
        const std::uint64_t size = chosen["size"].asUInt64();
        const std::string object = ContentStore::rawObject(raw["sha1"].asString()) + (useLzma ? ".lzma" : "");
        // The insert comes last in the condition so that only contents that pass the size limits
        // are recorded. Empty files and those at or above the limit are left to their single
        // downloads.
        if (size == 0 || size >= vantor::kPackedContentMaxSize || !packed.insert(object).second)
            continue;
        // A pack may reach the target size exactly but not pass it. The test for pending bytes
        // lets a content larger than the target form a pack of its own instead of closing an empty
        // one.
        if (!bytes.empty() && bytes.size() + size > vantor::kPackTargetSize && !close())
            return false;
        std::string content;
        // The length must match the manifest, because the offsets of the contents behind this one
        // are counted from it.
        if (!out.readFile(object, content) || content.size() != size) {
            error = "cannot read back " + object + " to pack it";
            return false;
        }
        vantor::PackedContent piece;
        piece.sha1 = chosen["sha1"].asString();
        piece.compression = useLzma ? vantor::CompressionType::Lzma : vantor::CompressionType::Raw;
        // The offset is taken before the bytes are appended. Contents of 10 and 25 bytes get the
        // offsets 0 and 10, and the next one starts at 35.
        piece.offset = bytes.size();
        piece.length = size;
        pack.contents.push_back(std::move(piece));
        bytes += content;
    }
    // The last pack is normally below the target size, so nothing in the loop has closed it.
    if (!close())
        return false;
    if (index.packs.empty())
        return true;
    return writeManifest(out, indexPath, vantor::writePackIndex(index), error);
}

// The raw bytes of a stored content: its raw object, or its LZMA object decoded when the
// release stores no raw ones.
bool readRawContent(OutputFolder& out, const std::string& sha1, std::uint64_t size, std::string& content) {
    // With a raw object present its length alone decides the result; the LZMA object is tried only
    // when the raw one cannot be read.
    if (out.readFile(ContentStore::rawObject(sha1), content))
        return content.size() == size;
    std::string stream;
    if (!out.readFile(ContentStore::lzmaObject(sha1), stream))
        return false;
    content.clear();
    // Returning false stops the decoding as soon as the output exceeds the expected size, so a
    // stream that does not fit its entry cannot fill the memory. For a size of 100, a piece that
    // brings the content to 101 bytes is the last one.
    vantor::LZMADecoder decoder([&](std::string_view decoded) {
        content.append(decoded);
        return content.size() <= size;
    });
    // The stream has to decode, end properly and give exactly the expected length; a shorter
    // result is refused as well.
    return decoder.write(stream) && decoder.finish() && content.size() == size;
}

// Writes the small files of a release (a document of the form publishRelease writes) into
// solid packs below packs/: each pack one LZMA stream of the files' raw bytes back to back,
// in the order of the release's paths, closed before its decoded stream would pass
// kSolidPackTargetSize; each content once. The encoder is told the decoded size, so its
// dictionary is no larger than the pack's stream (rounded up), far below what a client
// accepts. Named by SHA-1, so the same contents in the same order give the same packs.
bool writeSolidPacks(OutputFolder& out, const std::string& baseUrl, const ReleaseOptions& options,
                     const Json::Value& files, const std::string& indexPath, std::string& error) {
    vantor::PackIndex index;
    index.version = vantor::kPackIndexVersion;
    vantor::PackDescription pack;
    std::string decoded;
    // Compresses the collected raw bytes into one stream, stores it and adds its description to
    // the index. As with the plain packs, an empty buffer is a success without effect, and `pack`
    // and `decoded` are reset together because the offsets in one refer to the other.
    auto close = [&] {
        if (decoded.empty())
            return true;
        std::string bytes;
        std::string compressError;
        std::size_t read = 0;
        // Feeds the encoder from memory. Once `read` has reached the size it returns 0, which the
        // encoder takes as the end of the input.
        Reader reader = [&](void* buffer, std::size_t capacity) {
            const std::size_t n = std::min(capacity, decoded.size() - read);
            std::memcpy(buffer, decoded.data() + read, n);
            read += n;
            return static_cast<long long>(n);
        };
        Writer writer = [&](const void* data, std::size_t length) {
            bytes.append(static_cast<const char*>(data), length);
            return true;
        };
        if (!lzmaCompress(reader, writer, options.level, decoded.size(), compressError)) {
            error = "cannot compress a pack: " + compressError;
            return false;
        }
        if (!storePack(out, baseUrl, bytes, pack, error))
            return false;
        pack.compression = vantor::CompressionType::Lzma;
        // The digest and size set by `storePack` are those of the compressed file; this is the
        // length of the decoded stream, in which the offsets of the contents are counted.
        pack.decodedSize = decoded.size();
        index.packs.push_back(std::move(pack));
        pack = {};
        decoded.clear();
        return true;
    };
    std::set<std::string> packed;
    for (const std::string& key : files.getMemberNames()) {
        const Json::Value& entry = files[key];
        if (entry["type"].asString() != "File")
            continue;
        const Json::Value& raw = entry["downloads"]["raw"];
        const Json::Value& lzma = entry["downloads"]["lzma"];
        // Only what a client could fetch singly, which is what it falls back to.
        if (raw["url"].asString().empty() && (!lzma.isObject() || lzma["url"].asString().empty()))
            continue;
        // Contents are identified by the raw digest and measured by the raw size, even if only an
        // LZMA object is stored, because a solid pack holds their decoded bytes.
        const std::string sha1 = raw["sha1"].asString();
        const std::uint64_t size = raw["size"].asUInt64();
        if (size == 0 || size >= vantor::kPackedContentMaxSize || !packed.insert(sha1).second)
            continue;
        // The limit applies to the decoded length, checked before the content is added. With 90
        // bytes collected and a limit of 100, a content of 10 still fits and one of 11 starts the
        // next pack.
        if (!decoded.empty() && decoded.size() + size > vantor::kSolidPackTargetSize && !close())
            return false;
        std::string content;
        if (!readRawContent(out, sha1, size, content)) {
            error = "cannot read back the content " + sha1 + " to pack it";
            return false;
        }
        vantor::PackedContent piece;
        piece.sha1 = sha1;
        // The piece itself is raw inside the decoded stream; the compression belongs to the pack
        // as a whole.
        piece.compression = vantor::CompressionType::Raw;
        piece.offset = decoded.size();
        piece.length = size;
        pack.contents.push_back(std::move(piece));
        decoded += content;
    }
    if (!close())
        return false;
    if (index.packs.empty())
        return true;
    return writeManifest(out, indexPath, vantor::writePackIndex(index), error);
}

} // namespace

std::string normalizeBaseUrl(const std::string& url) {
    std::size_t scheme = url.find("://");
    if (scheme == std::string::npos || scheme == 0 || scheme + 3 >= url.size())
        return {};
    return url.back() == '/' ? url : url + "/";
}

// Publishes one release. The source is checked in full before the output folder is opened, so a
// refused source leaves no objects behind. On success `manifest` says where the release manifest
// lies, with the digest and size that a product entry needs.
bool publishRelease(OutputFolder& out, const ReleaseOptions& options, Published& manifest, std::string& error) {
    std::error_code ec;
    // Links in the source path are resolved here and in the output path below, so the two are
    // compared by their real places. The output folder may not exist yet, which is why it gets the
    // weak form.
    fs::path source = fs::canonical(options.source, ec);
    if (ec || !fs::is_directory(source, ec)) {
        error = "the source " + options.source + " is not a folder";
        return false;
    }
    fs::path output = fs::weakly_canonical(out.root(), ec);
    // An output folder within the source would be walked as part of the release, so each run would
    // publish the results of the one before.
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
    // The release's root has no entry of its own in the walk, which yields only what lies below
    // the source, so it is added by hand.
    shape.directories.insert(tarnex::filesystem::path());
    // The iterator does not enter linked folders; links are entries of their own. An error while
    // moving on ends the loop and stays in `ec`, which is checked after it.
    for (auto it = fs::recursive_directory_iterator(source, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path& absolute = it->path();
        // The key is the path relative to the source with forward slashes: for the source /src,
        // the file /src/bin/tool has the key bin/tool. It becomes the member name in the manifest.
        Entry entry{Entry::Kind::File, absolute.lexically_relative(source).generic_string(), absolute.string(), {}, false};
        const auto relative = tarnex::filesystem::path::fromUnixyPath(entry.key);
        struct stat st;
        // lstat describes a link itself and not its target, so a link is published as a link even
        // if it points to nothing.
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
            // Only the owner's execute bit counts; the other permission bits do not reach the
            // manifest.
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
    // Stores a content and adds its manifest entry. The `raw` download is present even without a
    // raw object, then with an empty URL, because its digest and size identify the decoded file
    // and the pack writers read them.
    auto addFile = [&](const std::string& key, Content& content, bool executable) {
        StoredContent stored;
        if (!store.store(content, key, stored, error))
            return false;
        Json::Value downloads(Json::objectValue);
        downloads["raw"] =
            downloadable(stored.raw, options.raw ? options.baseUrl + ContentStore::rawObject(stored.raw.sha1) : "");
        // The URL is built from the raw digest, while the digest and size beside it are those of
        // the compressed bytes.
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
            // Opened and closed within this case, so a large release does not hold one descriptor
            // per file.
            FileContent content(entry.absolute);
            if (!addFile(entry.key, content, entry.executable))
                return false;
            break;
        }
        }
    }
    // A marker that the source folder brings along is kept as it is; the built-in one is added
    // only when that path is free.
    if (options.bootstrap && !files.isMember(kBootstrapMarker)) {
        TextContent marker(kMarkerText);
        if (!addFile(kBootstrapMarker, marker, false))
            return false;
    }

    Json::Value document(Json::objectValue);
    document["files"] = files;
    std::string text = writeJson(document);
    // Digest and text are fixed before the packs are written, since the default path contains the
    // digest and the index path follows from it. Without a given path, an unchanged release gets
    // the same manifest name again.
    vantor::SHA1 sha;
    sha.update(text);
    std::string digest = sha.final();
    std::string path = options.manifestPath.empty() ? "manifests/" + digest + ".json" : options.manifestPath;
    // Before the manifest, so that whoever reads the manifest finds its packs. A manifest
    // path that does not end in ".json" has no index a client could find.
    if (const std::string indexPath = vantor::packIndexUrl(path);
        !indexPath.empty() && options.packs != ReleaseOptions::Packs::None &&
        !(options.packs == ReleaseOptions::Packs::Lzma
              ? writeSolidPacks(out, options.baseUrl, options, files, indexPath, error)
              : writePacks(out, options.baseUrl, files, indexPath, error)))
        return false;
    if (!writeManifest(out, path, text, error))
        return false;
    manifest = {path, options.baseUrl + path, digest, text.size()};
    return true;
}

namespace {

const char kUnsafeName[] = ": names below the output folder must be relative, without '.' or '..' components, and "
                           "made of the characters A-Z a-z 0-9 . _ - ~";

// Where the manifest of a channel lies, below the output folder and as a URL.
struct ProductTarget {
    std::string path;
    std::string url;
    std::string channel; // as a client names it: the default one is "release"
};

// Decides where the product manifest for a channel is read and written. An empty channel stands
// for the default one, which uses the product path itself; another channel gets a derived URL,
// from which the path follows.
bool productTarget(const std::string& baseUrl, const std::string& productPath, const std::string& channel,
                   const std::string& productName, ProductTarget& target, std::string& error) {
    if (!OutputFolder::isSafeName(productPath)) {
        error = "refusing to use " + productPath + kUnsafeName;
        return false;
    }
    target = {productPath, baseUrl + productPath, channel.empty() ? vantor::kDefaultChannel : channel};
    // Clients ask the build's own URL for the default channel, never a derived one.
    if (target.channel == vantor::kDefaultChannel)
        return true;
    const std::string file = productPath.substr(productPath.rfind('/') + 1);
    // The extension is looked for in the file name only: v1/linux.json passes, linux.json has no
    // folder, and in v1.2/linux the only dot belongs to the folder, so both of these are refused.
    if (productPath.find('/') == std::string::npos || file.find('.') == std::string::npos) {
        error = "a channel manifest needs a product path of a folder and a file name with an extension "
                "(for example v1/linux.json)";
        return false;
    }
    target.url = vantor::getManifestUrlForChannel(productName, target.url, target.channel);
    // Cuts the base URL off again, which relies on the derived URL still starting with it.
    target.path = target.url.substr(baseUrl.size());
    return true;
}

// An empty list of known components accepts any name. Otherwise a misspelt component is refused
// here, before it becomes a new list in the manifest that clients would not read.
bool checkComponent(const std::vector<std::string>& known, const std::string& component, std::string& error) {
    if (known.empty() || std::find(known.begin(), known.end(), component) != known.end())
        return true;
    error = "unknown component " + component + "; clients read only";
    for (const std::string& name : known)
        error += " " + name;
    return false;
}

// The product manifest at `path`; an empty one when there is none yet.
bool readProductDocument(OutputFolder& out, const std::string& path, Json::Value& document, std::string& error) {
    document = Json::Value(Json::objectValue);
    // A missing file succeeds with an empty object, which is how the first release of a product
    // starts. A file that exists but cannot be read or parsed is an error, so it is not replaced
    // by a nearly empty manifest. Callers that need an existing file must check for it themselves.
    if (!out.exists(path))
        return true;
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
    // Code that loops over releases relies on each member being an array.
    for (const auto& component : document.getMemberNames()) {
        if (!document[component].isArray()) {
            error = "the existing " + out.root() + "/" + path + " is not a product manifest: " + component +
                    " is not a list of releases";
            return false;
        }
    }
    return true;
}

// The signature of `text` (the product manifest about to be written at target.path): its
// digest, and the SHA-256 of every release manifest it names, read from the output folder.
bool signatureFor(OutputFolder& out, const std::string& baseUrl, const ProductTarget& target,
                  const Json::Value& document, const std::string& text, const SigningOptions& signing,
                  std::string& signature, std::string& error) {
    vantor::SignedStatement statement;
    statement.channel = target.channel;
    // Taken over the exact text that is written afterwards; formatting the document again in
    // another way would break the signature.
    statement.manifestSha256 = vantor::sha256Hex(text);
    // A time of 0 in the options means the current clock. The expiry counts from this moment, not
    // from the release date of a version.
    statement.issued = signing.now ? signing.now : static_cast<std::uint64_t>(std::time(nullptr));
    statement.expires = statement.issued + signing.validForSeconds;
    for (const auto& component : document.getMemberNames()) {
        for (const Json::Value& release : document[component]) {
            const std::string url = release["manifest"]["url"].asString();
            // Several releases may name the same manifest; it is read and hashed once.
            if (statement.releaseManifests.count(url))
                continue;
            // Only a manifest below the base URL can be mapped to a file of the output folder by
            // cutting off that prefix.
            if (url.rfind(baseUrl, 0) != 0) {
                error = "cannot sign: the release manifest " + url + " of " + component + " is not below " + baseUrl;
                return false;
            }
            std::string manifest;
            if (!out.readFile(url.substr(baseUrl.size()), manifest)) {
                error = "cannot sign: " + out.error();
                return false;
            }
            vantor::SHA1 sha;
            sha.update(manifest);
            // Ties the SHA-256 to the file that the product manifest means. Without the
            // comparison, a release manifest overwritten since it was listed would be signed
            // although clients expect the old digest.
            if (sha.final() != release["manifest"]["sha1"].asString()) {
                error = "cannot sign: the release manifest " + url + " of " + component +
                        " is not the one the product manifest names (its SHA-1 differs)";
                return false;
            }
            statement.releaseManifests[url] = vantor::sha256Hex(manifest);
        }
    }

    // The sequence only grows, so a client never goes back to an older manifest.
    std::optional<std::uint64_t> previous;
    const std::string sigPath = target.path + ".sig";
    if (out.exists(sigPath)) {
        std::string old, readError;
        std::optional<vantor::SignatureDocument> replaced;
        if (out.readFile(sigPath, old))
            replaced = vantor::readSignatureDocument(old, readError);
        // Without a readable old signature the next number is unknown, and starting again at 1
        // could fall below what clients have seen. An explicit number settles this, so it lets the
        // signing go on.
        if (!replaced && !signing.sequence) {
            error = "the existing " + out.root() + "/" + sigPath + " is unreadable (" +
                    (readError.empty() ? out.error() : readError) + "); give the next sequence number with --sequence";
            return false;
        }
        if (replaced)
            previous = replaced->statement.sequence;
    }
    if (signing.sequence && previous && *signing.sequence <= *previous) {
        error = "the sequence number must grow: " + sigPath + " has " + std::to_string(*previous);
        return false;
    }
    // After sequence 7 the next is 8, or a given number above 7; a given 7 has been refused above.
    // With neither an old signature nor a given number it starts at 1.
    statement.sequence = signing.sequence ? *signing.sequence : previous ? *previous + 1 : 1;

    std::optional<std::string> written = vantor::writeSignatureDocument(statement, signing.secretKey);
    if (!written) {
        error = "cannot sign " + target.url + ": the key is not an Ed25519 secret key, or a URL holds a control character";
        return false;
    }
    signature = std::move(*written);
    return true;
}

// Writes the product manifest and, with a key, its signature beside it.
bool writeProduct(OutputFolder& out, const std::string& baseUrl, const ProductTarget& target,
                  const Json::Value& document, const SigningOptions& signing, Published& product,
                  std::string& error) {
    const std::string text = writeJson(document);
    std::string signature;
    // Everything is made before anything is written: what can still fail is the disk.
    if (!signing.secretKey.empty() &&
        !signatureFor(out, baseUrl, target, document, text, signing, signature, error))
        return false;
    // The signature last: a client that reads it finds the manifest it signs.
    if (!writeManifest(out, target.path, text, error))
        return false;
    // The signature is empty only when no key was given, because a failed signing has already
    // returned.
    if (!signature.empty() && !out.writeFile(target.path + ".sig", signature)) {
        error = out.error();
        return false;
    }
    // Without a key an older signature stays in place, and the caller is told on the error stream;
    // the call still succeeds.
    if (signature.empty() && out.exists(target.path + ".sig"))
        std::cerr << "zorvane-publish: warning: " << out.root() << "/" << target.path
                  << ".sig no longer matches the manifest; clients that verify refuse it until it is signed again "
                     "(--signing-key)\n";
    vantor::SHA1 sha;
    sha.update(text);
    product = {target.path, target.url, sha.final(), text.size()};
    return true;
}

} // namespace

// Adds a release to a channel's product manifest. The release manifest must already lie in the
// output folder, since its digest and size are taken from there. All checks come before the write,
// so a refused call changes nothing.
bool publishProduct(OutputFolder& out, const ProductOptions& options, Published& product, std::string& error) {
    if (!OutputFolder::isSafeName(options.releaseManifest)) {
        error = "refusing to use " + options.releaseManifest + kUnsafeName;
        return false;
    }
    ProductTarget target;
    if (!productTarget(options.baseUrl, options.productPath, options.channel, options.productName, target, error))
        return false;
    if (options.component.empty() || options.versionName.empty()) {
        error = "a release needs a component name and a version name";
        return false;
    }
    if (!checkComponent(options.knownComponents, options.component, error))
        return false;

    Published release;
    if (!describeManifestFile(out, options.baseUrl, options.releaseManifest, release, error))
        return false;

    Json::Value document;
    if (!readProductDocument(out, target.path, document, error))
        return false;
    // The first release in a channel starts from the default manifest, so the new file lists the
    // other components as well. The published component is left out of the copy: its list begins
    // with this release and not with those of the default channel. Later releases find the
    // channel's file and skip this step.
    if (target.path != options.productPath && !out.exists(target.path)) {
        Json::Value defaults;
        if (!readProductDocument(out, options.productPath, defaults, error))
            return false;
        for (const auto& component : defaults.getMemberNames())
            if (component != options.component)
                document[component] = defaults[component];
    }

    Json::Value existing = document.get(options.component, Json::Value(Json::arrayValue));
    if (!options.replace) {
        // A version name identifies a release within its component, and a rollout change looks it
        // up by that name. With `replace` the old list is dropped anyway, so a repeated name does
        // no harm.
        for (const Json::Value& old : existing) {
            if (old["version"]["name"].asString() == options.versionName) {
                error = options.component + " already has a release named " + options.versionName + " in " +
                        target.path + "; publish under a new version name (rollout changes a release's availability)";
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

    // With B and A listed and C being published, the default gives C, B, A; `append` gives B, A,
    // C; `replace` gives C alone and takes precedence over `append`.
    Json::Value releases(Json::arrayValue);
    if (options.replace || !options.append)
        releases.append(entry);
    if (!options.replace)
        for (const auto& old : existing)
            releases.append(old);
    if (!options.replace && options.append)
        releases.append(entry);
    document[options.component] = releases;
    return writeProduct(out, options.baseUrl, target, document, options.signing, product, error);
}

// Changes the availability of a listed release and leaves its manifest and version untouched. The
// product manifest is written anew and, with a key, signed again with a higher sequence number.
bool changeRollout(OutputFolder& out, const RolloutOptions& options, Published& product, std::string& error) {
    ProductTarget target;
    if (!productTarget(options.baseUrl, options.productPath, options.channel, options.productName, target, error))
        return false;
    if (!checkComponent(options.knownComponents, options.component, error))
        return false;
    Json::Value document;
    if (!readProductDocument(out, target.path, document, error))
        return false;
    // Needed because a missing manifest was read as an empty document, which would otherwise be
    // reported as a missing release.
    if (!out.exists(target.path)) {
        error = "there is no product manifest " + out.root() + "/" + target.path;
        return false;
    }
    // Points into `document`, so the changes below go straight into what is written; no member of
    // that list may be added or removed while it is in use. If several releases share the name,
    // the last one is taken.
    Json::Value* found = nullptr;
    for (Json::Value& release : document[options.component])
        if (release["version"]["name"].asString() == options.versionName)
            found = &release;
    if (!found) {
        error = target.path + " lists no release " + options.versionName + " of " + options.component;
        return false;
    }
    // Group and progress are optional and independent: one that is not given keeps its present
    // value, while a given 0 is set as a value.
    if (options.group)
        (*found)["availability"]["group"] = Json::UInt(*options.group);
    if (options.progress)
        (*found)["availability"]["progress"] = Json::Int(*options.progress);
    return writeProduct(out, options.baseUrl, target, document, options.signing, product, error);
}

// Reads a secret key stored as hex text, as `makeSigningKey` writes it. White space around the
// digits is ignored, which covers the final newline. On a failure after the read, `secretKey` is
// left empty.
bool readSigningKey(const std::string& file, std::string& secretKey, std::string& error) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
        error = "cannot read the signing key " + file + ": " + std::strerror(errno);
        return false;
    }
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    // A file that is empty or holds only white space gives an empty text here, which then fails
    // the length check.
    const std::string hex = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    secretKey.assign(vantor::kSigningSecretKeyBytes, '\0');
    std::size_t written = 0;
    const char* end = nullptr;
    // Two hex digits make one byte, so the length is checked first. As `end` is passed,
    // sodium_hex2bin stops at a character that is not hex and still reports success; the count of
    // written bytes shows whether all digits were used. The last test refuses bytes of the right
    // length that yield no public key.
    if (hex.size() != 2 * secretKey.size() ||
        sodium_hex2bin(reinterpret_cast<unsigned char*>(secretKey.data()), secretKey.size(), hex.data(), hex.size(),
                       nullptr, &written, &end) != 0 ||
        written != secretKey.size() || vantor::publicKeyOf(secretKey).empty()) {
        sodium_memzero(secretKey.data(), secretKey.size());
        secretKey.clear();
        error = "the signing key " + file + " is not a secret key made by zorvane-publish keygen";
        return false;
    }
    return true;
}

// Creates a key pair, writes the secret half to a new file that only its owner can access, and
// returns the public half as hex.
bool makeSigningKey(const std::string& file, std::string& publicKeyHex, std::string& error) {
    std::string secretKey;
    if (!vantor::generateSigningKeyPair(secretKey, publicKeyHex)) {
        error = "cannot make a key pair";
        return false;
    }
    // sodium_bin2hex needs room for a terminating zero. That last byte then becomes the newline of
    // the file, so the whole string can be written as it is.
    std::string hex(2 * secretKey.size() + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(secretKey.data()), secretKey.size());
    hex.back() = '\n';
    sodium_memzero(secretKey.data(), secretKey.size());
    // O_EXCL: an existing key (perhaps the only copy of a real one) is never replaced.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The mode given to open is narrowed by the umask; fchmod sets it exactly.
    bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0;
    for (std::size_t done = 0; ok && done < hex.size();) {
        const ssize_t n = ::write(fd, hex.data() + done, hex.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes no bytes counts as a failure, otherwise the loop might never end. A
        // short write just moves `done` on, and the rest follows.
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    ok = ok && ::fsync(fd) == 0;
    // Kept at once, because the calls below may change errno before the message is built.
    const int savedErrno = errno;
    sodium_memzero(hex.data(), hex.size());
    if (fd >= 0 && ::close(fd) != 0 && ok)
        ok = false;
    if (!ok) {
        error = "cannot write the signing key " + file + ": " + std::strerror(savedErrno);
        // An incomplete file is removed so that it is not mistaken for a key. If the open failed,
        // for instance because the file already exists, it belongs to someone else and must stay.
        if (fd >= 0)
            ::unlink(file.c_str());
        return false;
    }
    return true;
}

} // namespace publisher
