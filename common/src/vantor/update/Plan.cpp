// The third stage: the staging folder prepared, the operations and downloads that make the
// folder equal the release, and how much they write.

#include <algorithm>

#include "logging/Log.h"
#include "vantor/Staging.h"
#include "vantor/update/Stages.h"

using tarnex::filesystem::base_filesystem;
using tarnex::filesystem::path;

namespace vantor {

namespace update {

bool decodedOnArrival(const download_operation& op) { return op.compression == CompressionType::Lzma; }

bool isStaged(base_filesystem& fs, const download_operation& op, bool decoded) {
    std::error_code ec;
    const tarnex::filesystem::file_status status = fs.symlink_status(op.destination, ec);
    return !ec && status.type == tarnex::filesystem::file_type::regular &&
           status.size == (decoded ? op.file_size : op.size);
}

} // namespace update

namespace {

WriteVolume volumeOf(const update_solution& solution) {
    WriteVolume volume;
    // Staging keeps every content decoded (an LZMA one as its file, not its stream).
    for (const download_operation& op : solution.downloads)
        volume.downloaded += std::max(op.size, op.file_size);
    for (const update_operation& op : solution.operations) {
        if (op.type == update_operation::operation_type::CopyFile ||
            op.type == update_operation::operation_type::Decompress)
            volume.applied += op.size;
    }
    return volume;
}

} // namespace

UpdateResult ComponentUpdate::plan() {
    SENTRY_BREADCRUMB_LOG(Info, Update) << "Staging path: " << staging_;
    if (std::string problem; !prepareStagingFolder(fs_, staging_, problem))
        return {UpdateStage::Plan, {}, problem};
    // Past this point the release is needed only for its files, links and folders (the
    // installed record): the downloads take the chosen sources over and the operations the
    // files they install, instead of copies; the commit puts the files back.
    releaseFiles_ = wanted_.files.size();
    solution_ = computeUpdateSolutionSpendingRelease(staging_, current_, wanted_);
    // The release's sources left are not needed again, and without a record to write nothing
    // of the release is. At a large release these are tens of megabytes held beside the
    // solution until the commit.
    if (recordText_)
        wanted_.sources.clear();
    else
        wanted_ = release();
    for (const download_operation& op : solution_.downloads) {
        if (op.compression != CompressionType::Raw && op.compression != CompressionType::Lzma) {
            SENTRY_BREADCRUMB_LOG(Error, Update) << "Could not construct download object for " << op.url;
            return {UpdateStage::Plan, std::make_error_code(std::errc::not_supported),
                    "Could not construct download object for " + op.url};
        }
    }
    volume_ = volumeOf(solution_);
    return {};
}

} // namespace vantor
