# SPDX-License-Identifier: MIT
# The layout of every source, before anything is built: .clang-format holds.
set -euo pipefail
bash scripts/format.sh --check
