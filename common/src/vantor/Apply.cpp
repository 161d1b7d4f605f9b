#include "vantor/Apply.h"

#include <string>
#include <string_view>

#include "logging/Log.h"
#include "vantor/LZMADecoder.h"

using tarnex::filesystem::base_filesystem;
using tarnex::filesystem::file_handle;
using tarnex::filesystem::path;
using vantor::update_operation;

namespace {

const char* permissionText(vantor::permissions p) {
    return p == vantor::permissions::executable ? "executable" : "not executable";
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
        fs.symlink(target / op.from, op.to, ec);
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
        ec = decompressFile(fs, op.from, target / op.to);
        if (!ec)
            fs.set_executable(target / op.to, executable, ec);
        break;
    case update_operation::operation_type::CopyFile:
        LOG(Info) << "CopyFile(" << op.from << ", " << target / op.to << (executable ? ", executable" : "") << ")";
        fs.copy_file(op.from, target / op.to, executable, ec);
        break;
    }
}

std::error_code decompressFile(base_filesystem& fs, const path& from, const path& to) {
    std::error_code result;
    file_handle output = fs.open_file(to, "wb", result);
    if (result)
        return result;
    vantor::LZMADecoder decoder([&](std::string_view chunk) {
        return fs.write_file(output, chunk.data(), chunk.size(), result) && !result;
    });
    file_handle input = fs.open_file(from, "rb", result);
    if (result) {
        std::error_code closeError;
        fs.close_file(output, closeError);
        return result;
    }
    const std::error_code undecodable = std::make_error_code(std::errc::no_message_available);
    std::string chunk;
    while (fs.read_file(input, chunk, 4096, result) && !chunk.empty()) {
        if (!decoder.write(chunk)) {
            if (!result)
                result = undecodable;
            break;
        }
    }
    if (!decoder.finish() && !result)
        result = undecodable;
    std::error_code closeError;
    fs.close_file(input, closeError);
    if (!result && closeError)
        result = closeError;
    closeError.clear();
    fs.close_file(output, closeError);
    if (!result && closeError)
        result = closeError;
    return result;
}

