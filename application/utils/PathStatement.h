#pragma once

#include "filesystem/path.h"
#include "logging/Log.h"
#include "utils/BreadcrumbPath.h"
#include "sentry/SentryAPI.h"

// A log line and a breadcrumb of the same text, except for paths: the log names them in
// full (the path stream form), the breadcrumb, which leaves the machine, shortened
// (breadcrumbPath). Write it like a statement:
//     LOG_AND_BREADCRUMB(Info, Update) << "Target path: " << target;
struct PathStatement {
    // Members are initialised straight from the statement factories (neither kind can be
    // copied); the breadcrumb is recorded first, then the line is logged.
    logging::LogStream log;
    sentry::SentryBreadCrumb breadCrumb;

    template <typename T>
    PathStatement& operator<<(const T& value) {
        log << value;
        breadCrumb << value;
        return *this;
    }
    PathStatement& operator<<(const tarnex::filesystem::path& value) {
        log << value;
        breadCrumb << breadcrumbPath(value);
        return *this;
    }
};

#define LOG_AND_BREADCRUMB(severity, category) (PathStatement{LOG(severity), SENTRY_BREADCRUMB(severity, category)})
