// SPDX-License-Identifier: MIT
// parser::parseWithoutQuickLine: parser.cpp built again without its quick
// read of the request line. A translation unit of its own, so that the scans
// parser.cpp inlines into its one loop keep a single caller there.
#define GREETING_PARSE_WITHOUT_QUICK_LINE
#include "http/parser.cpp"  // NOLINT(bugprone-suspicious-include)
