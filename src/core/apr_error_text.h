// The text that APR gives for one of its status codes, operating-system
// errors (APR_FROM_OS_ERROR) included: the one source of these texts for
// exceptions and log lines.

#pragma once

#include <string>

// `aprStatus` is an `apr_status_t`.
std::string aprErrorText(int aprStatus);
