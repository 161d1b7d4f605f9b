#include "vantor/update/ComponentUpdate.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "logging/Log.h"
#include "vantor/Apply.h"
#include "vantor/update/Stages.h"

using tarnex::filesystem::base_filesystem;
using tarnex::filesystem::path;

namespace vantor {

ComponentUpdate::ComponentUpdate(base_filesystem& fs, tarnex::net::NetQueue& queue, std::vector<UpdateEntry> entries,
                                 path target, path staging, VantorProgress progress, VantorStatus status,
                                 UpdateOptions options)
    : fs_(fs), queue_(queue), entries_(std::move(entries)), requestedTarget_(std::move(target)),
      staging_(std::move(staging)), progress_(progress ? std::move(progress) : [](double) {}),
      status_(status ? std::move(status) : [](const std::string&) {}), options_(std::move(options)) {}

ComponentUpdate::~ComponentUpdate() {
    // An update that failed leaves no text staged for its record behind.
    if (recordText_ == RecordText::Staged)
        dropStagedRecordText(fs_, *options_.record);
}

UpdateResult ComponentUpdate::run() {
    // The folder is inspected while the manifests are fetched and read: neither needs the
    // other. Only a folder that is there already (not a link) is, so that a run whose
    // manifests do not arrive changes nothing; such a run gives the inspection up.
    early_ = std::make_unique<EarlyInspection>(fs_, requestedTarget_);
    if (UpdateResult result = fetchManifests(); !result)
        return result;
    if (UpdateResult result = inspect(); !result)
        return result;
    if (UpdateResult result = plan(); !result)
        return result;
    if (UpdateResult result = checkSpace(volume_.downloaded, volume_.applied); !result)
        return result;
    if (UpdateResult result = download(); !result)
        return result;
    // Something else may have filled the disk while the downloads ran.
    if (UpdateResult result = checkSpace(0, volume_.applied); !result)
        return result;
    if (UpdateResult result = apply(); !result)
        return result;
    if (UpdateResult result = commit(); !result)
        return result;
    cleanUp();
    return {UpdateStage::Done, {}, {}};
}

UpdateResult ComponentUpdate::apply() {
    status_("Updating...");
    const std::vector<update_operation>& ops = solution_.operations;
    const std::size_t count = ops.size();
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::size_t reported = 0;
    const std::optional<ApplyFailure> failure = applyOperations(fs_, target_, staging_, ops, threads, [&](std::size_t done) {
        // After operation i (from 0) has succeeded: 85 + 15 i / count, so 85 after the first;
        // contents installed in parallel report their count as it grows.
        if (done <= reported)
            return;
        reported = done;
        progress_(85.0 + 15.0 * static_cast<double>(done - 1) / static_cast<double>(count));
    });
    if (!failure)
        return {};
    const update_operation& op = ops[failure->index];
    SENTRY_BREADCRUMB_LOG(Error, Update) << "Update failed for: " << op.to << ", Error: " << failure->ec.message();
    // A staged content that is not what it should be would fail every later run too.
    if ((failure->ec == std::errc::bad_message || failure->ec == std::errc::no_message_available) && !op.from.empty()) {
        std::error_code removeEc;
        fs_.remove(staging_ / op.from, removeEc);
    }
    return {UpdateStage::Apply, failure->ec, "Update failed for: " + op.to.toUnixyPath()};
}

void ComponentUpdate::cleanUp() {
    // Not on standard output: on a terminal it would land inside the progress display.
    SENTRY_BREADCRUMB_LOG(Info, Update) << "OK";
    status_("Cleaning up...");
    progress_(-1.0);
    std::error_code ec;
    if (!fs_.recursive_remove(staging_, ec))
        SENTRY_BREADCRUMB_LOG(Info, Update) << "Failed to clean up the staging folder... we will proceed anyway, because this is not critical.";
}

} // namespace vantor
