// A whole file read or written in one call, for tests that compare what a
// mount or a control file holds with what they expect.

#pragma once

#include <string>

// The bytes of the file at `path`; empty when it cannot be opened.
std::string readAll(const std::string& path);
// The bytes of the file open as `fd`, read from its start (its offset stays).
std::string readAllFrom(int fd);

// Replaces the content of the file at `path` (made when missing) with `text`.
void writeAll(const std::string& path, const std::string& text);
// The same through one descriptor, fsynced before its close: empty, or what
// failed.
std::string writeSynced(const std::string& path, const std::string& text);
