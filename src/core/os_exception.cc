/*
 * Appends the APR status text in parentheses and fixes the status to kIoError.
 */
#include "core/apr_error_text.h"
#include "core/exceptions.h"

OsException::OsException(const std::string& message, int aprStatus)
    : Exception(message + " (" + aprErrorText(aprStatus) + ")", VyrStatus::kIoError) {}
