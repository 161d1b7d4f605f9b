/*
 * Shortens a path for breadcrumbs, scrubbing the full text first because shortening could split a
 * listed string and leave part readable.
 */
#include "sentry/BreadcrumbPath.h"

#include "sentry/SentryAPI.h"

namespace sentry {

std::string breadcrumbPath(const tarnex::filesystem::path& p) {
    if (p.empty())
        return {};
    std::string text = p.toUnixyPath();
    std::string filtered = safeFilter(text);
    if (filtered != text)
        return filtered;
    if (p.components.empty())
        return p.root;
    return p.root + "/.../" + p.components.back();
}

} // namespace sentry
