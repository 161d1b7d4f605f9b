/*
 * Turns a path into breadcrumb text, preferring the filter's result whenever it differs and
 * cutting out the middle folders otherwise.
 */
#include "utils/BreadcrumbPath.h"

#include "sentry/SentryAPI.h"

std::string breadcrumbPath(const tarnex::filesystem::path& p) {
    if (p.empty())
        return {};
    std::string text = p.toUnixyPath();
    std::string filtered = sentry::safeFilter(text);
    if (filtered != text)
        return filtered;
    if (p.components.empty())
        return p.root;
    return p.root + "/.../" + p.components.back();
}
