#include "vantor/Apply.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_map>

#include "logging/Log.h"
#include "utils/ThreadPool.h"
#include "vantor/LZMADecoder.h"
#include "vantor/SHA1.h"
#include "vantor/Staging.h"

using tarnex::filesystem::base_filesystem;
using tarnex::filesystem::file_handle;
using tarnex::filesystem::path;
namespace vantor {

namespace {

constexpr std::size_t kReadChunk = 65536;

const char* permissionText(vantor::permissions p) {
    return p == vantor::permissions::executable ? "executable" : "not executable";
}

std::error_code undecodable() { return std::make_error_code(std::errc::no_message_available); }

// Feeds the bytes of `input` to `sink`, LZMA-decoded when `decode`. A sink that refuses a
// chunk stops the stream; it sets ec itself when it has a reason, else the stream counts as
// undecodable.
template <typename Sink>
void streamContent(base_filesystem& fs, const file_handle& input, bool decode, Sink&& sink, std::error_code& ec) {
    vantor::LZMADecoder decoder([&](std::string_view chunk) { return sink(chunk); });
    std::string chunk;
    while (fs.read_file(input, chunk, kReadChunk, ec) && !ec && !chunk.empty()) {
        if (!(decode ? decoder.write(chunk) : sink(chunk))) {
            if (!ec)
                ec = undecodable();
            return;
        }
    }
    if (!ec && decode && !decoder.finish())
        ec = undecodable();
}

// Closes the handle; its error becomes ec's unless ec already holds one.
void closeKeepingFirstError(base_filesystem& fs, file_handle& file, std::error_code& ec) {
    std::error_code closeError;
    fs.close_file(file, closeError);
    if (!ec && closeError)
        ec = closeError;
}

// The final bytes of one release entry as they go by: counted, held to the entry's size and
// hashed, then judged against the entry.
class ContentCheck {
public:
    explicit ContentCheck(const update_operation& op) : op_(op) {}

    // False once the content is longer than the entry: the stream should stop there.
    bool take(std::string_view chunk) {
        length_ += chunk.size();
        if (length_ > op_.size) {
            tooLong_ = true;
            return false;
        }
        digest_.update(chunk.data(), chunk.size());
        return true;
    }

    // Whether what went by is the entry's content (size and SHA-1); says why not.
    void judge(const path& destination, std::error_code& ec) {
        // A content found too long stopped the stream, which then reads as undecodable.
        if (ec && !tooLong_)
            return;
        if (tooLong_ || length_ != op_.size) {
            LOG(Error) << "The content for " << destination << " has " << (tooLong_ ? "more than " : "")
                       << (tooLong_ ? op_.size : length_) << " bytes where the release has " << op_.size << ".";
            ec = std::make_error_code(std::errc::bad_message);
            return;
        }
        const std::string actual = digest_.final();
        if (actual != op_.sha1) {
            LOG(Error) << "The content for " << destination << " has SHA-1 " << actual << " where the release has "
                       << op_.sha1 << ".";
            ec = std::make_error_code(std::errc::bad_message);
        }
    }

private:
    const update_operation& op_;
    vantor::SHA1 digest_;
    std::uint64_t length_ = 0;
    bool tooLong_ = false;
};

// Writes the content of the staged file `from` (decoded when `decode`) to a temporary beside
// `destination`, checks it against the release entry (SHA-1 and size of the final bytes),
// gives it its mode and renames it over `destination`. Nothing reaches `destination` unless
// every byte was checked.
void installContent(base_filesystem& fs, const update_operation& op, const path& from, const path& destination,
                    bool decode, std::error_code& ec) {
    file_handle input = vantor::openStagingFile(fs, from, ec);
    if (ec)
        return;
    path temporary;
    file_handle output = fs.create_temporary_file(destination.parent_path(), temporary, ec);
    if (ec) {
        std::error_code ignored;
        fs.close_file(input, ignored);
        return;
    }
    ContentCheck check(op);
    streamContent(
        fs, input, decode,
        [&](std::string_view chunk) {
            return check.take(chunk) && fs.write_file(output, chunk.data(), chunk.size(), ec) && !ec;
        },
        ec);
    closeKeepingFirstError(fs, input, ec);
    closeKeepingFirstError(fs, output, ec);
    check.judge(destination, ec);
    if (!ec)
        fs.set_executable(temporary, op.permissions == vantor::permissions::executable, ec);
    if (!ec)
        fs.rename(temporary, destination, ec);
    if (ec) {
        std::error_code ignored;
        fs.remove(temporary, ignored);
    }
}

// Installs the staged file `from` itself: its bytes are checked where they lie, then it gets
// its mode and is renamed over `destination`, so nothing is written twice. Staging on another
// filesystem than the folder gets the copy instead.
void moveContent(base_filesystem& fs, const update_operation& op, const path& from, const path& destination,
                 std::error_code& ec) {
    file_handle input = vantor::openStagingFile(fs, from, ec);
    if (ec)
        return;
    ContentCheck check(op);
    streamContent(fs, input, false, [&](std::string_view chunk) { return check.take(chunk); }, ec);
    closeKeepingFirstError(fs, input, ec);
    check.judge(destination, ec);
    if (!ec)
        fs.set_executable(from, op.permissions == vantor::permissions::executable, ec);
    if (!ec && !fs.rename(from, destination, ec) && ec == std::errc::cross_device_link) {
        ec.clear();
        installContent(fs, op, from, destination, false, ec);
    }
}

// Makes `link` a symbolic link to `content`: made beside it under a temporary name and renamed
// over it, so a link that changes is never missing.
void replaceWithLink(base_filesystem& fs, const path& link, const path& content, std::error_code& ec) {
    path temporary;
    file_handle placeholder = fs.create_temporary_file(link.parent_path(), temporary, ec);
    if (ec)
        return;
    // The name is reserved by the empty file; the link takes its place.
    fs.close_file(placeholder, ec);
    if (!ec)
        fs.remove(temporary, ec);
    if (!ec)
        fs.symlink(temporary, content, ec);
    if (!ec)
        fs.rename(temporary, link, ec);
    if (ec) {
        std::error_code ignored;
        fs.remove(temporary, ignored);
    }
}

void applyOne(base_filesystem& fs, const path& target, const path& staging, const update_operation& op,
              bool takeStaged, std::error_code& ec);

} // namespace

void applyOperation(base_filesystem& fs, const path& target, const update_operation& op, std::error_code& ec) {
    applyOne(fs, target, path(), op, false, ec);
}

namespace {

void applyOne(base_filesystem& fs, const path& target, const path& staging, const update_operation& op,
              bool takeStaged, std::error_code& ec) {
    const bool executable = op.permissions == vantor::permissions::executable;
    switch (op.type) {
    case update_operation::operation_type::DeleteFile:
        LOG(Info) << "DeleteFile(" << target / op.to << ")";
        fs.remove(target / op.to, ec);
        break;
    case update_operation::operation_type::Mklink:
        LOG(Info) << "Mklink(" << target / op.from << ", " << op.to << ")";
        replaceWithLink(fs, target / op.from, op.to, ec);
        break;
    case update_operation::operation_type::Mkdir:
        LOG(Info) << "Mkdir(" << target / op.to << ")";
        fs.mkdir(target / op.to, ec);
        break;
    case update_operation::operation_type::Rmdir:
        LOG(Info) << "Rmdir(" << target / op.to << ")";
        fs.rmdir(target / op.to, ec);
        break;
    case update_operation::operation_type::SetPermissions:
        LOG(Info) << "SetPermissions(" << target / op.to << ", " << permissionText(op.permissions) << ")";
        fs.set_executable(target / op.to, executable, ec);
        break;
    case update_operation::operation_type::Decompress: {
        const path from = staging / op.from;
        LOG(Info) << "Decompress(" << from << ", " << target / op.to << (executable ? ", executable" : "") << ")";
        installContent(fs, op, from, target / op.to, true, ec);
        break;
    }
    case update_operation::operation_type::CopyFile: {
        const path from = staging / op.from;
        LOG(Info) << "CopyFile(" << from << ", " << target / op.to << (executable ? ", executable" : "")
                  << (takeStaged ? ", moved" : "") << ")";
        if (takeStaged)
            moveContent(fs, op, from, target / op.to, ec);
        else
            installContent(fs, op, from, target / op.to, false, ec);
        break;
    }
    }
}

bool installsContent(const update_operation& op) {
    return op.type == update_operation::operation_type::CopyFile ||
           op.type == update_operation::operation_type::Decompress;
}

// A run of content installs: they write distinct paths into folders that exist, so they may
// go in any order, except that the uses of one staged content stay on one worker, in order,
// and only the last may take the staged file itself.
class ParallelInstall {
public:
    ParallelInstall(base_filesystem& fs, const path& target, const path& staging,
                    const std::vector<update_operation>& ops, std::size_t begin, std::size_t end)
        : fs_(fs), target_(target), staging_(staging), ops_(ops) {
        std::unordered_map<std::string, std::size_t> groupOf;
        groupOf.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            const auto [found, added] = groupOf.emplace(ops[i].from.toUnixyPath(), groups_.size());
            if (added)
                groups_.emplace_back();
            groups_[found->second].push_back(i);
        }
    }

    std::optional<ApplyFailure> run(unsigned threads, const std::function<void(std::size_t)>& progress,
                                    std::size_t doneBefore) {
        threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(groups_.size())));
        std::vector<std::future<void>> workers;
        {
            threadpool::Executer pool("apply", static_cast<int>(threads));
            for (unsigned t = 0; t < threads; ++t)
                workers.push_back(pool.addTask([this] { work(); }, 0));
            for (std::future<void>& worker : workers) {
                while (worker.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
                    progress(doneBefore + done_.load(std::memory_order_relaxed));
            }
        }
        progress(doneBefore + done_.load());
        return failure_;
    }

private:
    void work() {
        for (;;) {
            const std::size_t g = next_.fetch_add(1, std::memory_order_relaxed);
            if (g >= groups_.size() || stopping_.load(std::memory_order_relaxed))
                return;
            const std::vector<std::size_t>& uses = groups_[g];
            for (std::size_t u = 0; u < uses.size(); ++u) {
                const update_operation& op = ops_[uses[u]];
                const bool last = u + 1 == uses.size();
                std::error_code ec;
                applyOne(fs_, target_, staging_, op, last && op.type == update_operation::operation_type::CopyFile, ec);
                if (ec) {
                    std::lock_guard lock(mutex_);
                    if (!failure_)
                        failure_ = ApplyFailure{uses[u], ec};
                    stopping_ = true;
                    return;
                }
                done_.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }

    base_filesystem& fs_;
    const path& target_;
    const path& staging_;
    const std::vector<update_operation>& ops_;
    std::vector<std::vector<std::size_t>> groups_;  // operation indices by staged content
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> done_{0};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::optional<ApplyFailure> failure_;  // guarded by mutex_ while the workers run
};

} // namespace

std::optional<ApplyFailure> applyOperations(base_filesystem& fs, const path& target, const path& staging,
                                            const std::vector<update_operation>& ops, unsigned threads,
                                            const std::function<void(std::size_t)>& progress) {
    std::size_t i = 0;
    while (i < ops.size()) {
        if (!installsContent(ops[i])) {
            std::error_code ec;
            applyOne(fs, target, staging, ops[i], false, ec);
            if (ec)
                return ApplyFailure{i, ec};
            progress(++i);
            continue;
        }
        std::size_t end = i;
        while (end < ops.size() && installsContent(ops[end]))
            ++end;
        if (std::optional<ApplyFailure> failure = ParallelInstall(fs, target, staging, ops, i, end).run(threads, progress, i))
            return failure;
        i = end;
    }
    return std::nullopt;
}

std::error_code decompressFile(base_filesystem& fs, const path& from, const path& to) {
    std::error_code result;
    file_handle output = fs.open_file(to, "wb", result);
    if (result)
        return result;
    file_handle input = fs.open_file(from, "rb", result);
    if (result) {
        std::error_code ignored;
        fs.close_file(output, ignored);
        return result;
    }
    streamContent(
        fs, input, true,
        [&](std::string_view chunk) { return fs.write_file(output, chunk.data(), chunk.size(), result) && !result; },
        result);
    closeKeepingFirstError(fs, input, result);
    closeKeepingFirstError(fs, output, result);
    return result;
}

} // namespace vantor
