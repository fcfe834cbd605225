#!/usr/bin/python3
"""Checks the README's key tables against the keys the code reads.

Usage: check_readme_keys.py [REPOSITORY]   (default: the repository this script sits in)

The code side: every JSON key named as a string literal in a call that reads a configuration or
input document (ConfigReader's getters, the builders' BuilderConfig, nlohmann's contains/at/find,
the trigger parser's and the plate catalog's helpers, `key == "..."` comparisons) in src/,
platform/, qo_common/ and platereader/.

The documented side: every key named in the first column of a table whose header's first cell is
"key", in README.md, docs/syntax-files.md, and the trigger-document and poster-key sections of
docs/qeva-protocol.md (the other tables there describe what qo_core writes, not what it reads).
Quoted ("name") and backticked (`name`, `syntaxes[].definition`) keys count; a path such as
"model"."definition"."cfg" names each of its segments.

Keys are compared by name alone, not by the object they belong to. Prints each key that is read
but not documented and each key that is documented but not read, and exits 1 when there is any;
0 when both sets agree (apart from the allow-lists below).
"""

import pathlib
import re
import sys

CODE_DIRS = ["src", "platform", "qo_common", "platereader"]

# Calls whose first string argument (possibly after one plain identifier argument, as in
# intFlag(source, "restart", ...)) is a key of the document being read.
READERS = [
    "text", "requiredText", "integer", "requiredInteger", "int32", "number", "boolean", "flag",
    "intFlag", "choice", "texts", "requiredTexts", "numbers", "object", "optionalObject", "elements",
    "has", "find", "contains", "at", "readPeriod", "getImageRequirements", "requireAtLeast",
    "requireNotNegative", "refuseValue", "optionalInteger", "optionalText", "stringField",
]
CALL = re.compile(r"\b(?:%s)(?:<[^<>()]*>)?\(\s*(?:[A-Za-z_][\w.]*\s*,\s*)?\"([A-Za-z_][\w-]*)\""
                  % "|".join(READERS))
COMPARISON = re.compile(r"\bkey\s*==\s*\"([A-Za-z_][\w-]*)\"")
# The top-level arrays handed to their loaders.
SUBSCRIPT = re.compile(r"\bconfiguration\[\"([A-Za-z_][\w-]*)\"\]")
# Comments name keys too (examples, reasons); only code counts.
# A "//" after a colon is part of a URL literal ("rtsp://"), not a comment.
COMMENT = re.compile(r"(?:^|(?<=\s))//[^\n]*|/\*.*?\*/", re.S | re.M)
# The elements of "additional_data" are checked in a loop over these names.
FIELD_LOOP = re.compile(r"for \(const char\* field : \{([^}]*)\}")

# Literals that the patterns above catch but that are no key of a document qo_core reads, and keys
# deliberately left out of the tables. Each with the reason.
NOT_KEYS = {
    "epqeva": "a poster name is searched for this text (name.find), not a key",
    "avgLatency": "read back from the builder's own statistics object, which qo_core writes",
    "width": "a Darknet .cfg [net] entry (the model's file format, not ours)",
    "height": "a Darknet .cfg [net] entry (the model's file format, not ours)",
    "channels": "a Darknet .cfg [net] entry (the model's file format, not ours)",
    "value": "\"additional_data\" elements' \"value\": named in that row's type column",
    "minimum": "the first element of \"plateWidth\" [min, max], named so in its error messages",
    "maximum": "the second element of \"plateWidth\" [min, max], named so in its error messages",
}

DOC_SOURCES = [
    ("README.md", None),
    ("docs/syntax-files.md", None),
    ("docs/qeva-protocol.md", {"The trigger document", "Poster keys"}),
]
QUOTED = re.compile(r"\"([A-Za-z_][\w-]*)\"")
BACKTICKED = re.compile(r"`([^`]*)`")
SEGMENT = re.compile(r"[A-Za-z_][\w-]*")


def code_keys(root):
    keys = {}
    for directory in CODE_DIRS:
        for path in sorted((root / directory).rglob("*")):
            if path.suffix not in (".cpp", ".h") or not path.is_file():
                continue
            text = COMMENT.sub("", path.read_text(encoding="utf-8", errors="replace"))
            found = CALL.findall(text) + COMPARISON.findall(text) + SUBSCRIPT.findall(text)
            for names in FIELD_LOOP.findall(text):
                found += QUOTED.findall(names)
            for key in found:
                keys.setdefault(key, set()).add(str(path.relative_to(root)))
    return keys


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def table_keys(first_cell):
    keys = set(QUOTED.findall(first_cell))
    for quoted in BACKTICKED.findall(first_cell):
        keys.update(SEGMENT.findall(quoted))
    return keys


def documented_keys(root):
    keys = {}
    for name, sections in DOC_SOURCES:
        heading = ""
        in_key_table = False
        previous = ""
        for number, line in enumerate((root / name).read_text(encoding="utf-8").splitlines(), 1):
            if line.startswith("#"):
                heading = line.lstrip("#").strip()
            if not line.startswith("|"):
                in_key_table = False
                previous = line
                continue
            if re.match(r"^\|[-| :]+\|$", line.strip()):
                in_key_table = previous.startswith("|") and cells(previous)[0] == "key"
            elif in_key_table and (sections is None or heading in sections):
                for key in table_keys(cells(line)[0]):
                    keys.setdefault(key, set()).add("%s:%d" % (name, number))
            previous = line
    return keys


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    read = code_keys(root)
    documented = documented_keys(root)
    undocumented = sorted(k for k in read if k not in documented and k not in NOT_KEYS)
    unread = sorted(k for k in documented if k not in read and k not in NOT_KEYS)
    for key in undocumented:
        print("read but in no key table: \"%s\" (%s)" % (key, ", ".join(sorted(read[key]))))
    for key in unread:
        print("in a key table but read nowhere: \"%s\" (%s)" % (key, ", ".join(sorted(documented[key]))))
    stale = sorted(k for k in NOT_KEYS if k not in read)
    for key in stale:
        print("allow-listed but no longer read: \"%s\"" % key)
    failures = len(undocumented) + len(unread) + len(stale)
    print("check_readme_keys: %d keys read, %d documented, %d differences"
          % (len(read), len(documented), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
