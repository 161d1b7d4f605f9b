#pragma once

// TEMPORARY until logging/Log.h and utils/SentryAPI.h are on main: statements go to stderr.
#include <iostream>
#include <sstream>

namespace tarnex::net::detail {
struct TempLine : std::ostringstream {
    explicit TempLine(const char* severity) { *this << "[" << severity << "] "; }
    ~TempLine() { std::cerr << str() << std::endl; }
};
} // namespace tarnex::net::detail

#define NQ_LOG_INFO ::tarnex::net::detail::TempLine("Info")
#define NQ_LOG_ERROR ::tarnex::net::detail::TempLine("Error")
#define NQ_CRUMB_INFO ::tarnex::net::detail::TempLine("Info+crumb")
#define NQ_CRUMB_ERROR ::tarnex::net::detail::TempLine("Error+crumb")
#define NQ_EVENT_ERROR ::tarnex::net::detail::TempLine("Error-event")
#define NQ_EVENT_LOG_ERROR ::tarnex::net::detail::TempLine("Error+event")
