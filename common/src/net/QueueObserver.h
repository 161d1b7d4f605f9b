#pragma once

#include "logging/Log.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarnex::net {

// Where the network queues send what they report beyond their log lines: breadcrumbs (all of
// the network category) and error reports. Networking sits below error reporting and knows no
// client; the entry points connect one with setQueueObserver. Without an observer a queue
// only writes its log lines.
//
// Called on a queue's worker thread, sometimes with the queue's mutex held (a queue mutex is
// taken before the diagnostics locks), so an observer must not call back into that queue
// except to queue a request.
class QueueObserver {
public:
    enum class Kind { Breadcrumb, ErrorReport };

    virtual ~QueueObserver() = default;
    // A statement joined with a log statement: the report carries the statement's whole line,
    // and the observer lets the statement go (destroying it writes the line) once it has the
    // text. `file` is a statement's source file literal and outlives every call.
    virtual void joined(Kind kind, logging::Severity severity, std::string_view file, std::uint32_t line,
                        logging::LogStream&& statement) = 0;
    // A report without a log line; `message` is what the statement wrote.
    virtual void unjoined(Kind kind, logging::Severity severity, std::string_view file, std::uint32_t line,
                          const std::string& message) = 0;
};

// Connects the observer every queue reports to (empty: none). Set by the entry points when
// they create the error-reporting client; a report made meanwhile goes to the old or the new.
void setQueueObserver(std::shared_ptr<QueueObserver> observer);
std::shared_ptr<QueueObserver> queueObserver();

} // namespace tarnex::net
