# SPDX-License-Identifier: MIT
# Every tracked source and script says its licence in one line near its top:
# `SPDX-License-Identifier: MIT` in the first five lines. Data (the fuzz
# corpus and dictionary, suppressions) and the files whose format leaves no
# room for it (the licence itself, Debian's copyright file, the changelog
# template, the Markdown documents) are left out.
set -euo pipefail
missing=()
while IFS= read -r file; do
  case $file in
    fuzz/corpus/* | *.dict | *.supp | LICENSE | *.md | packaging/copyright | packaging/changelog.in | .gitignore | .clang-format) continue ;;
  esac
  head -5 "$file" | grep -q 'SPDX-License-Identifier: MIT' || missing+=("$file")
done < <(git ls-files)
if [ ${#missing[@]} -gt 0 ]; then
  echo "licence: no SPDX-License-Identifier line in the first five lines of:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi
echo "licence: every tracked source has its SPDX-License-Identifier line"
