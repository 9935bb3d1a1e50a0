// Whether a path that the kernel hands the FUSE backend names something the
// cluster can hold, and the errno with which it is refused if not.
//
// Names are bytes on Linux and UTF-8 in the cluster. A name that is not valid
// UTF-8 cannot be converted without replacing its bad bytes, which would join
// names that differ only there into one file: it is refused with EILSEQ. A
// name of more than `kMaxNameBytes` bytes is refused with ENAMETOOLONG, as
// the cluster would refuse it and as every Linux file system does (the kernel
// lets FUSE names of up to 1024 bytes through).

#pragma once

#include <cstddef>
#include <string_view>

inline constexpr std::size_t kMaxNameBytes = 255;

// 0 when every "/"-separated name of `path` may be used; ENAMETOOLONG when
// one is too long, otherwise EILSEQ when one is not valid UTF-8.
int posixNameError(std::string_view path);
