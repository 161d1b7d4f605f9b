#pragma once

#include "filesystem/path.h"
#include "logging/Log.h"
#include "sentry/SentryAPI.h"

// The former spelling of the log-and-breadcrumb statement, kept until its callers move to
// SENTRY_BREADCRUMB_LOG: a log line with paths whole and a breadcrumb with them shortened.
#define LOG_AND_BREADCRUMB(severity, category) SENTRY_BREADCRUMB_LOG(severity, category)
