// SPDX-License-Identifier: MIT
// parser.cpp again, without the quick request-line path: a file of its own
// so the scans inlined in parser.cpp keep a single caller there.
#define GREETING_PARSE_WITHOUT_QUICK_LINE
#include "http/detail/parser.cpp"  // NOLINT(bugprone-suspicious-include)
