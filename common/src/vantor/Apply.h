#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "filesystem/filesystem.h"
#include "filesystem/path.h"
#include "vantor/UpdateSolution.h"

namespace vantor {

// Applies one operation of an update solution below `target`; ec holds the failure. CopyFile
// and Decompress install a staged content only after checking its final bytes against the
// release entry (SHA-1 and size); a mismatch is EBADMSG and leaves the destination alone.
// Here their `from` is taken as it stands (relative: to the working folder).
void applyOperation(tarnex::filesystem::base_filesystem& fs, const tarnex::filesystem::path& target,
                    const update_operation& op, std::error_code& ec);

struct ApplyFailure {
    std::size_t index = 0;  // of the operation that failed
    std::error_code ec;
};

// Applies `ops` in their order below `target`, the staged contents (a relative `from` of
// CopyFile and Decompress) taken from `staging`. Consecutive content installs run on up to
// `threads` workers; the last use of a staged file (CopyFile) takes the file itself by rename
// instead of copying it. `progress` gets the number of operations done, on the calling
// thread. On failure: an operation that failed and why; none is started after it.
std::optional<ApplyFailure> applyOperations(tarnex::filesystem::base_filesystem& fs,
                                            const tarnex::filesystem::path& target,
                                            const tarnex::filesystem::path& staging,
                                            const std::vector<update_operation>& ops, unsigned threads,
                                            const std::function<void(std::size_t)>& progress);

// Decodes the LZMA file `from` into `to`.
std::error_code decompressFile(tarnex::filesystem::base_filesystem& fs, const tarnex::filesystem::path& from,
                               const tarnex::filesystem::path& to);

} // namespace vantor
