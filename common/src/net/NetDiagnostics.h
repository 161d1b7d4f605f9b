#pragma once

#include "logging/Log.h"

// Statement forms of the network queue. The breadcrumb and error-event halves join these
// once the error-reporting statements are available.
#define NQ_LOG_INFO LOG(Info)
#define NQ_LOG_ERROR LOG(Error)
#define NQ_CRUMB_INFO LOG(Info)
#define NQ_CRUMB_ERROR LOG(Error)
#define NQ_EVENT_ERROR LOG(Error)
#define NQ_EVENT_LOG_ERROR LOG(Error)
