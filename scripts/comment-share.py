#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The share of comments in a tree's C++ sources: comment characters over all
# non-space characters, per file and in total. The licence line is not
# counted as comment; string and character literals, and digit separators
# (0xffff'ffff), count as code.
#
#   python3 scripts/comment-share.py [DIR [TOP [--max PERCENT]]]
#
# DIR defaults to http, TOP (how many files to list, most commented first) to
# 0. With --max, exits 1 when the total is above PERCENT.
import glob
import re
import sys


def count(src):
    """(comment characters, code characters), spaces left out of both."""
    comment = []
    code = []
    i, n = 0, len(src)
    while i < n:
        if src.startswith("//", i):
            j = src.find("\n", i)
            j = n if j < 0 else j
            if "SPDX-License-Identifier" not in src[i:j]:
                comment.append(src[i:j])
            i = j
        elif src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
            comment.append(src[i:j])
            i = j
        elif src[i] == "'" and i > 0 and src[i - 1] in "0123456789abcdefABCDEF" and src[i + 1 : i + 2].isalnum():
            code.append(src[i])  # a digit separator, not a character literal
            i += 1
        elif src[i] in "\"'":
            quote, j = src[i], i + 1
            while j < n and src[j] != quote:
                j += 2 if src[j] == "\\" else 1
            code.append(src[i : j + 1])
            i = j + 1
        else:
            code.append(src[i])
            i += 1
    squeeze = lambda parts: len(re.sub(r"\s", "", "".join(parts)))
    return squeeze(comment), squeeze(code)


def main(argv):
    args = [a for a in argv if a != "--max"]
    limit = None
    if "--max" in argv:
        limit = float(argv[argv.index("--max") + 1])
        args.remove(argv[argv.index("--max") + 1])
    root = args[0] if args else "http"
    top = int(args[1]) if len(args) > 1 else 0
    rows = []
    total_comment = total_code = 0
    for path in sorted(glob.glob(root + "/**/*.[ch]pp", recursive=True)):
        with open(path, encoding="utf-8", errors="replace") as f:
            c, k = count(f.read())
        total_comment += c
        total_code += k
        rows.append((c / (c + k) if c + k else 0.0, path))
    for share, path in sorted(rows, reverse=True)[:top]:
        print("%3.0f%% %s" % (share * 100, path))
    all_chars = total_comment + total_code
    share = 100.0 * total_comment / all_chars if all_chars else 0.0
    print("comments %d of %d non-space characters: %.1f%%" % (total_comment, all_chars, share))
    return 1 if limit is not None and share > limit else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
