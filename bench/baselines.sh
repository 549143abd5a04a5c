# SPDX-License-Identifier: MIT
# The revisions the before-and-after benchmarks build as "before" by default,
# written once for all of them (each takes --baseline REV to try another).
# Before the budget for unfinished requests: bench/fairness.sh, bench/memory.sh.
fairness_baseline=6c05344
# Before one budget covered every byte a client makes the server hold: bench/attacks.sh.
attacks_baseline=397dff3
