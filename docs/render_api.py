#!/usr/bin/env python3
"""Renders include/vok_native.h into docs/api.md.

The header is the reference: its comments are written as Markdown (blank
lines between paragraphs, "- " lists, formulas indented by four spaces).
A comment "== Title ==" starts a section; a comment followed by
declarations documents those functions; one followed by #define lines is
shown with them. Every exported function must have a comment that names
each of its parameters.

    render_api.py HEADER OUTPUT            writes OUTPUT
    render_api.py --check HEADER OUTPUT    fails unless OUTPUT is current
"""

import difflib
import re
import sys

NOTE = ("<!-- Rendered from include/vok_native.h by docs/render_api.py; "
        "edit the header, then run docs/render_api.py include/vok_native.h docs/api.md -->")

_TOKEN = re.compile(r"/\*(.*?)\*/|([^/]+|/(?!\*))", re.S)
_DECL = re.compile(r"VOK_API\s+[^;(]*?\b(vok_\w+)\s*\(([^)]*)\)\s*;", re.S)
_DEFINE = re.compile(r"^#define\s+(VOK_\w+)")


def comment_text(raw):
    """The text of a /* */ comment without its frame and the ' * ' margins."""
    lines = raw.split("\n")
    out = []
    for line in lines:
        s = line.strip()
        if s.startswith("*"):
            body = line[line.index("*") + 1:]
            body = body[1:] if body.startswith(" ") else body
        else:
            body = line.strip() if not out else line
        out.append(body.rstrip())
    while out and not out[0].strip():
        out.pop(0)
    while out and not out[-1].strip():
        out.pop()
    return "\n".join(out)


def escape_prose(line):
    """Markdown reads a * between words as emphasis; formulas in prose use it
    as multiplication. Escape it outside `code` spans."""
    parts = line.split("`")
    for i in range(0, len(parts), 2):
        parts[i] = parts[i].replace("*", r"\*")
    return "`".join(parts)


def markdown(text):
    out = []
    for line in text.split("\n"):
        out.append(line if line.startswith("    ") else escape_prose(line))
    return "\n".join(out)


def parameters(arglist):
    names = []
    for a in arglist.split(","):
        a = a.strip()
        if a and a != "void":
            names.append(re.findall(r"\w+", a)[-1])
    return names


def declaration(text):
    """A declaration as the header writes it, without VOK_API: continuation
    lines move left by as much as the first line lost."""
    first, *rest = text.split("\n")
    cut = len(first) - len(re.sub(r"^VOK_API\s+", "", first))
    return "\n".join([first[cut:]] + [r[min(cut, len(r) - len(r.lstrip())):] for r in rest])


def define_block(code):
    """The #define VOK_... lines of a piece of code, with their continuations."""
    block, continued = [], False
    for line in code.split("\n"):
        if continued or _DEFINE.match(line):
            block.append(line)
            continued = line.rstrip().endswith("\\")
    return block


def tokens(source):
    """(kind, text) pairs: "comment" with the comment's text, "code" with the
    code between comments."""
    out = []
    for m in _TOKEN.finditer(source):
        if m.group(1) is not None:
            out.append(("comment", comment_text(m.group(1))))
        elif out and out[-1][0] == "code":
            out[-1] = ("code", out[-1][1] + m.group(2))
        else:
            out.append(("code", m.group(2)))
    return out


def render(source):
    items = tokens(source)
    problems = []
    parts = [NOTE, ""]
    exports = []
    first = True
    for n, (kind, text) in enumerate(items):
        if kind != "comment":
            continue
        if first:
            title, _, rest = text.partition("\n")
            parts += ["# " + title.strip().rstrip("."), "", markdown(rest.strip()), ""]
            first = False
            continue
        section = re.fullmatch(r"==\s*(.*?)\s*==", text.strip())
        if section:
            parts += ["## " + section.group(1), ""]
            continue
        code = items[n + 1][1] if n + 1 < len(items) and items[n + 1][0] == "code" else ""
        decls = list(_DECL.finditer(code))
        defines = define_block(code)
        if decls:
            names = [d.group(1) for d in decls]
            exports += names
            parts += ["### " + ", ".join(f"`{x}`" for x in names), ""]
            words = set(re.findall(r"\w+", text))
            for d in decls:
                for p in parameters(d.group(2)):
                    if p not in words:
                        problems.append(f"{d.group(1)}: its comment never names `{p}`")
            parts += [markdown(text), "", "```c"]
            parts += [declaration(d.group(0)) for d in decls]
            parts += ["```", ""]
        elif defines:
            parts += [markdown(text), "", "```c"] + defines + ["```", ""]
        else:
            parts += [markdown(text), ""]
    declared = [m.group(1) for m in _DECL.finditer(source)]
    for name in declared:
        if name not in exports:
            problems.append(f"{name} has no comment right above its declaration")
    return "\n".join(parts).rstrip("\n") + "\n", declared, problems


def main(argv):
    check = argv[1:2] == ["--check"]
    args = argv[2:] if check else argv[1:]
    if len(args) != 2:
        sys.stderr.write(__doc__)
        return 2
    header, output = args
    with open(header, encoding="utf-8") as f:
        text, declared, problems = render(f.read())
    for p in problems:
        print(f"{header}: {p}", file=sys.stderr)
    if problems:
        return 1
    if check:
        try:
            with open(output, encoding="utf-8") as f:
                current = f.read()
        except OSError as e:
            print(f"{output}: {e.strerror}", file=sys.stderr)
            return 1
        if current != text:
            diff = difflib.unified_diff(current.splitlines(), text.splitlines(), output,
                                        "rendered from " + header, lineterm="", n=1)
            print("\n".join(list(diff)[:60]), file=sys.stderr)
            print(f"{output} is out of date: run docs/render_api.py {header} {output}",
                  file=sys.stderr)
            return 1
        print(f"{output} is current ({len(declared)} functions)")
        return 0
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
