#pragma once

#include <system_error>

#include "filesystem/filesystem.h"
#include "filesystem/path.h"
#include "vantor/UpdateSolution.h"

// Applies one operation of an update solution below `target`; ec holds the failure. CopyFile
// and Decompress install a staged content only after checking its final bytes against the
// release entry (SHA-1 and size); a mismatch is EBADMSG and leaves the destination alone.
void applyOperation(tarnex::filesystem::base_filesystem& fs, const tarnex::filesystem::path& target,
                    const vantor::update_operation& op, std::error_code& ec);

// Decodes the LZMA file `from` into `to`.
std::error_code decompressFile(tarnex::filesystem::base_filesystem& fs, const tarnex::filesystem::path& from,
                               const tarnex::filesystem::path& to);
