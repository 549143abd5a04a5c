// SPDX-License-Identifier: MIT
// One line written to a descriptor in one write under that descriptor's
// lock, so that lines written at the same moment never mix: the output lines
// and the standard logger both write so.
#pragma once

#include <pthread.h>

#include <string_view>

namespace http::detail {

// Writes all of `line` to `fd` while holding `lock`, retrying interrupted
// and short writes. Returns 0, or the errno of the write that failed.
int writeLine(int fd, pthread_mutex_t& lock, std::string_view line);

}  // namespace http::detail
