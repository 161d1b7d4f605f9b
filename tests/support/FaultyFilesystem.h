#pragma once

#include "filesystem/filesystem.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace testsupport {

// The real POSIX filesystem, except for the calls a test tells it to fail. A failed call
// does nothing and answers as the operation does on a system failure: its failure value and
// the chosen errno in the generic category. Only close_file still closes the stream (fclose
// releases it even when it fails).
//
//     FaultyFilesystem fs;
//     fs.inject({FaultyFilesystem::Op::write_file, ENOSPC, 2});          // the 2nd write
//     fs.inject({FaultyFilesystem::Op::rename, EXDEV});                  // every rename
//     fs.inject({FaultyFilesystem::Op::remove_impl, EACCES, 0, victim}); // removing one path
class FaultyFilesystem : public tarnex::filesystem::posix_filesystem {
public:
    using path = tarnex::filesystem::path;

    enum class Op {
        exists, status, symlink_status, file_size, read_symlink, open_directory, mkdir, rmdir, rename,
        symlink, set_executable, set_mode, last_write_time, open_file, open_private_file, close_file, read_file,
        write_file, remove_impl, sync_filesystem, sync_path,
    };

    struct Fault {
        Op op;
        int error;                      // errno value reported
        int nth = 0;                    // 0: every matching call; n: only the n-th one (from 1)
        std::optional<path> target = {};  // only calls on this path; for stream operations, the
                                        // path the handle was opened with; for rename, either end
    };

    void inject(Fault fault);
    void clearFaults();
    // From now on space() reports this many bytes available (capacity and free alike), as a
    // nearly full disk would.
    void setAvailableSpace(std::uint64_t bytes);
    // Called with the path before every open_file and open_private_file (outside the lock),
    // so a test can change a file between two steps of the code under test.
    void setOpenHook(std::function<void(const path&)> hook);
    // Called after every call that may change the filesystem (mkdir, rmdir, rename, symlink,
    // set_executable, set_mode, remove_impl, and open_private_file when it opens for writing)
    // once it has reached the system, failed or not (an injected fault never does), outside the
    // lock, with the path changed (for rename, its destination): a test can stop the code under
    // test right after its n-th change.
    void setMutationHook(std::function<void(Op, const path&)> hook);
    // Calls of op made so far (failed ones included).
    int calls(Op op) const;

    using posix_filesystem::absolute_path;
    using posix_filesystem::file_size;

    bool exists(const path& p, std::error_code& ec) override;
    tarnex::filesystem::file_status status(const path& p, std::error_code& ec) override;
    tarnex::filesystem::file_status symlink_status(const path& p, std::error_code& ec) override;
    std::uint64_t file_size(const path& p, std::error_code& ec) override;
    path read_symlink(const path& p, std::error_code& ec) override;
    std::unique_ptr<tarnex::filesystem::base_directory> open_directory(const path& p, std::error_code& ec) override;
    tarnex::filesystem::space_info space(const path& p, std::error_code& ec) override;
    bool mkdir(const path& p, std::error_code& ec) override;
    bool rmdir(const path& p, std::error_code& ec) override;
    bool rename(const path& from, const path& to, std::error_code& ec) override;
    bool symlink(const path& link, const path& target, std::error_code& ec) override;
    bool set_executable(const path& p, bool executable, std::error_code& ec) override;
    bool set_mode(const path& p, std::uint32_t mode, std::error_code& ec) override;
    bool sync_filesystem(const path& p, std::error_code& ec) override;
    bool sync_path(const path& p, std::error_code& ec) override;
    std::chrono::system_clock::time_point last_write_time(const path& p, std::error_code& ec) override;
    tarnex::filesystem::file_handle open_file(const path& p, const char* mode, std::error_code& ec) override;
    tarnex::filesystem::file_handle open_private_file(const path& p, const char* mode, std::error_code& ec) override;
    bool close_file(tarnex::filesystem::file_handle& file, std::error_code& ec) override;
    bool read_file(const tarnex::filesystem::file_handle& file, std::string& buffer, std::size_t n,
                   std::error_code& ec) override;
    bool write_file(const tarnex::filesystem::file_handle& file, const void* data, std::size_t length,
                    std::error_code& ec) override;
    bool remove_impl(const path& p, std::error_code& ec) override;

private:
    struct Rule {
        Fault fault;
        int seen = 0;
    };

    // Counts the call and answers the error to report, if any rule fails it.
    std::optional<std::error_code> check(Op op, const path* p, const path* other = nullptr);
    std::optional<std::error_code> checkHandle(Op op, const tarnex::filesystem::file_handle& file);
    tarnex::filesystem::file_handle openWith(Op op, const path& p, const char* mode, std::error_code& ec);
    void mutated(Op op, const path& p);

    mutable std::mutex mutex_;
    std::vector<Rule> rules_;          // guarded by mutex_
    std::map<Op, int> calls_;          // guarded by mutex_
    std::map<FILE*, path> openFiles_;  // guarded by mutex_
    std::function<void(const path&)> openHook_;  // guarded by mutex_
    std::function<void(Op, const path&)> mutationHook_;  // guarded by mutex_
    std::optional<std::uint64_t> available_;     // guarded by mutex_
};

} // namespace testsupport
