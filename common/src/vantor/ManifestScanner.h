#pragma once

#include <optional>
#include <string_view>

#include "vantor/Manifests.h"

namespace vantor {

// Reads a release manifest written the way the publisher writes one, straight into the model,
// without building a JSON document first: the general reader spends most of its time on that
// document. It takes only what it is sure the general reader reads the same way (field names
// in lower case, integers in plain digits, strings without escapes, no comments, nothing after
// the document) and gives nothing for anything else, for which the general reader decides,
// and reports. Whatever it returns is what readReleaseManifest would return.
std::optional<ReleaseManifest> scanPlainReleaseManifest(std::string_view text);

} // namespace vantor
