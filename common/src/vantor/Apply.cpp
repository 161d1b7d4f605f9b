#include "vantor/Apply.h"

#include <atomic>
#include <string>
#include <string_view>
#include <unistd.h>

#include "logging/Log.h"
#include "vantor/LZMADecoder.h"
#include "vantor/SHA1.h"
#include "vantor/Staging.h"

using tarnex::filesystem::base_filesystem;
using tarnex::filesystem::file_handle;
using tarnex::filesystem::path;
using vantor::update_operation;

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

// Writes the content of the staged file op.from (decoded when `decode`) to a temporary beside
// `destination`, checks it against the release entry (SHA-1 and size of the final bytes),
// gives it its mode and renames it over `destination`. Nothing reaches `destination` unless
// every byte was checked.
void installContent(base_filesystem& fs, const update_operation& op, const path& destination, bool decode,
                    std::error_code& ec) {
    file_handle input = vantor::openStagingFile(fs, op.from, ec);
    if (ec)
        return;
    path temporary;
    file_handle output = fs.create_temporary_file(destination.parent_path(), temporary, ec);
    if (ec) {
        std::error_code ignored;
        fs.close_file(input, ignored);
        return;
    }
    vantor::SHA1 digest;
    std::uint64_t written = 0;
    bool tooLong = false;
    streamContent(
        fs, input, decode,
        [&](std::string_view chunk) {
            written += chunk.size();
            if (written > op.size) {
                tooLong = true;
                return false;
            }
            digest.update(chunk.data(), chunk.size());
            return fs.write_file(output, chunk.data(), chunk.size(), ec) && !ec;
        },
        ec);
    closeKeepingFirstError(fs, input, ec);
    closeKeepingFirstError(fs, output, ec);
    if (tooLong || (!ec && written != op.size)) {
        LOG(Error) << "The content for " << destination << " has " << (tooLong ? "more than " : "")
                   << (tooLong ? op.size : written) << " bytes where the release has " << op.size << ".";
        ec = std::make_error_code(std::errc::bad_message);
    } else if (!ec) {
        const std::string actual = digest.final();
        if (actual != op.sha1) {
            LOG(Error) << "The content for " << destination << " has SHA-1 " << actual
                       << " where the release has " << op.sha1 << ".";
            ec = std::make_error_code(std::errc::bad_message);
        }
    }
    if (!ec)
        fs.set_executable(temporary, op.permissions == vantor::permissions::executable, ec);
    if (!ec)
        fs.rename(temporary, destination, ec);
    if (ec) {
        std::error_code ignored;
        fs.remove(temporary, ignored);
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

} // namespace

void applyOperation(base_filesystem& fs, const path& target, const update_operation& op, std::error_code& ec) {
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
    case update_operation::operation_type::Decompress:
        LOG(Info) << "Decompress(" << op.from << ", " << target / op.to << (executable ? ", executable" : "") << ")";
        installContent(fs, op, target / op.to, true, ec);
        break;
    case update_operation::operation_type::CopyFile:
        LOG(Info) << "CopyFile(" << op.from << ", " << target / op.to << (executable ? ", executable" : "") << ")";
        installContent(fs, op, target / op.to, false, ec);
        break;
    }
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
