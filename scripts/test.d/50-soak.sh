# SPDX-License-Identifier: MIT
# A short soak: the Release server under wrk load and abusive clients at once.
set -euo pipefail
bash scripts/soak.sh 20
