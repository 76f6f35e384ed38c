#!/usr/bin/env python3
"""Checks two rules of the firmware sources whose breach makes the chip and the
simulated board behave differently without a word from either compiler.

void-read   A read discarded by a cast to void through `->` (a discarded call result
            is fine): `(void)USART1->DR;`,
            `(void)huart->Instance->SR;`, `static_cast<void>(TIM2->SR)`. On the chip
            that reads the register; on the simulated board a cast to void converts
            nothing, so nothing is read. Read into a local instead
            (`uint32_t dr = USART1->DR; (void)dr;`).

idle-loop   A `while` loop, a `do ... while` loop, or a `for` loop without a
            condition or without a step (`for (;;)`), whose condition and body hold
            none of: a register access (a peripheral instance such as `USART1->`, a
            pointer declared in the same file as a register block such as
            `TIM_TypeDef *tim` then `tim->`, or `->Instance->`), a call of an
            intrinsic (`__NOP()`, `__WFI()`, ...) or a call of any function (it may
            touch a register). Such a loop never lets the simulated board's time
            move. A loop that is fine for a reason this rule cannot see carries
            `loop-ok: <reason>` in a comment on its first line or the line above.

Register block types and peripheral instances are read from the chip layer
(platform/chip/Inc/vn_chip.h). Preprocessor lines are not looked at (macro
bodies such as `do { ... } while (0)` are no loops), nor is `do ... while (0)`.

usage: check_rules.py [--root DIR] [--chip FILE] [FILE ...]
  Without FILEs it checks every .c/.cpp/.h/.hpp under Core/, core/, Modbus/ and
  platform/hal/ of the root (default: the tree this script is in). Prints one
  line per finding (path:line: rule: source line) and exits 1 when there is any,
  0 when there is none, 2 on bad usage.
"""
import argparse
import os
import re
import sys

FIRMWARE_DIRS = ("Core", "core", "Modbus", os.path.join("platform", "hal"))
SOURCE_EXTS = (".c", ".cpp", ".h", ".hpp")
MARKER = "loop-ok:"

# Words followed by "(" that are not calls.
NOT_CALLS = {
    "if", "while", "for", "switch", "return", "sizeof", "alignof", "alignas", "decltype",
    "catch", "throw", "new", "delete", "case", "do", "else", "defined", "noexcept",
    "int", "unsigned", "signed", "char", "bool", "long", "short", "float", "double", "void", "auto",
}


class Source:
    """A source file with comments, string and character literals and
    preprocessor lines blanked out (newlines kept, so offsets map to lines),
    and the comment text of every line."""

    def __init__(self, text):
        self.raw = text
        out = []
        comments = {}
        line = 1
        i, n = 0, len(text)
        at_line_start = True
        while i < n:
            c = text[i]
            if at_line_start and c in " \t":
                out.append(c)
                i += 1
                continue
            if at_line_start and c == "#":
                # a preprocessor directive, with its continuation lines
                while i < n and text[i] != "\n":
                    if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                        out.append(" \n")
                        line += 1
                        i += 2
                        continue
                    out.append(" ")
                    i += 1
                continue
            at_line_start = False
            if text.startswith("//", i):
                j = text.find("\n", i)
                j = n if j < 0 else j
                comments.setdefault(line, []).append(text[i:j])
                out.append(" " * (j - i))
                i = j
                continue
            if text.startswith("/*", i):
                j = text.find("*/", i + 2)
                j = n if j < 0 else j + 2
                for k, part in enumerate(text[i:j].split("\n")):
                    comments.setdefault(line + k, []).append(part)
                blanked = "".join("\n" if ch == "\n" else " " for ch in text[i:j])
                line += blanked.count("\n")
                out.append(blanked)
                i = j
                continue
            if c in "\"'":
                j = i + 1
                while j < n and text[j] != c and text[j] != "\n":
                    j += 2 if text[j] == "\\" else 1
                j = min(j + 1, n)
                out.append(c + " " * (j - i - 2) + c if j - i >= 2 else c)
                i = j
                continue
            if c == "\n":
                line += 1
                at_line_start = True
            out.append(c)
            i += 1
        self.code = "".join(out)
        self.comments = comments
        self.lines = text.split("\n")

    def line_of(self, pos):
        return self.code.count("\n", 0, pos) + 1

    def marked(self, line):
        return any(MARKER in c for ln in (line, line - 1) for c in self.comments.get(ln, []))


def skip_ws(code, i):
    while i < len(code) and code[i].isspace():
        i += 1
    return i


def match_close(code, i):
    """Index just past the bracket that closes the one at code[i]."""
    pairs = {"(": ")", "{": "}", "[": "]"}
    stack = [pairs[code[i]]]
    j = i + 1
    while j < len(code) and stack:
        c = code[j]
        if c in pairs:
            stack.append(pairs[c])
        elif stack and c == stack[-1]:
            stack.pop()
        j += 1
    return j


def statement_end(code, i):
    """Index just past the statement that starts at i: a braced block, an
    empty statement, or everything up to the `;` at its own depth."""
    i = skip_ws(code, i)
    if i >= len(code):
        return i
    if code[i] == "{":
        return match_close(code, i)
    depth = 0
    j = i
    while j < len(code):
        c = code[j]
        if c in "({[":
            depth += 1
        elif c in ")}]":
            depth -= 1
        elif c == ";" and depth <= 0:
            return j + 1
        j += 1
    return j


def split_top(text, sep):
    parts, depth, cur = [], 0, []
    for c in text:
        if c in "({[":
            depth += 1
        elif c in ")}]":
            depth -= 1
        if c == sep and depth == 0:
            parts.append("".join(cur))
            cur = []
        else:
            cur.append(c)
    parts.append("".join(cur))
    return parts


class Checker:
    def __init__(self, chip_header):
        # The umbrella header and the per-peripheral headers it includes.
        with open(chip_header, encoding="utf-8") as f:
            chip = f.read()
        base = os.path.dirname(chip_header)
        for inc in re.findall(r'#\s*include\s+"(chip/[\w.]+)"', chip):
            with open(os.path.join(base, inc), encoding="utf-8") as f:
                chip += "\n" + f.read()
        self.block_types = set(re.findall(r"}\s*(\w+_(?:TypeDef|Type))\s*;", chip))
        self.instances = set(
            name for name, typ in re.findall(r"#define\s+(\w+)\s+\(\(\s*(\w+)\s*\*\s*\)", chip)
            if typ in self.block_types)
        if not self.block_types or not self.instances:
            raise ValueError(f"{chip_header}: no register block types or instances found")

    def register_access(self, src):
        """Regex of a register access in this source."""
        pointers = set()
        if self.block_types:
            types = "|".join(sorted(self.block_types))
            pointers = set(re.findall(r"\b(?:%s)\s*\*\s*(?:const\s+)?(\w+)" % types, src.code))
        names = sorted(self.instances | pointers | {"Instance"})
        return re.compile(r"\b(?:%s)\s*->" % "|".join(names))

    @staticmethod
    def has_call(text):
        return any(name not in NOT_CALLS and not name.endswith("_t")
                   for name in re.findall(r"\b([A-Za-z_]\w*)\s*\(", text))

    @staticmethod
    def parameter_list(code, pos):
        """`(void)` at pos follows a declarator (`f(void)`, `(*fp)(void)`),
        not a statement's start (`if (x) (void)...`)."""
        before = code[:pos].rstrip()
        if not before:
            return False
        if before[-1].isalnum() or before[-1] in "_]>":
            return True
        if before[-1] != ")":
            return False
        depth, j = 0, len(before) - 1
        while j >= 0:
            depth += {")": 1, "(": -1}.get(before[j], 0)
            if depth == 0:
                break
            j -= 1
        word = re.search(r"(\w+)\s*$", before[:max(j, 0)])
        return not (word and word.group(1) in ("if", "while", "for", "switch"))

    def check_void_reads(self, src):
        code = src.code
        found = []
        for m in re.finditer(r"\(\s*void\s*\)|\bstatic_cast\s*<\s*void\s*>", code):
            if m.group(0).startswith("(") and self.parameter_list(code, m.start()):
                continue
            # the operand: up to the `;` or `,` at its depth, or an unmatched closer
            i = m.end()
            depth = 0
            j = i
            while j < len(code):
                c = code[j]
                if c in "({[":
                    depth += 1
                elif c in ")}]":
                    if depth == 0:
                        break
                    depth -= 1
                elif c in ";," and depth == 0:
                    break
                j += 1
            operand = code[i:j].strip()
            if m.group(0).startswith("static_cast") and operand.startswith("(") and operand.endswith(")"):
                operand = operand[1:-1].strip()
            # A discarded call result is fine: the call runs, its arguments are read.
            if re.match(r"[A-Za-z_][\w:]*\s*\(", operand):
                continue
            if "->" in operand:
                found.append(src.line_of(m.start()))
        return found

    def check_loops(self, src):
        code = src.code
        reg = self.register_access(src)
        found = []
        tail_whiles = set()
        for m in re.finditer(r"\b(do|while|for)\b", code):
            kw, start = m.group(1), m.start()
            if kw == "while" and start in tail_whiles:
                continue
            i = skip_ws(code, m.end())
            if kw == "do":
                body_end = statement_end(code, i)
                w = skip_ws(code, body_end)
                if not code.startswith("while", w):
                    continue
                tail_whiles.add(w)
                p = skip_ws(code, w + 5)
                if p >= len(code) or code[p] != "(":
                    continue
                cond_end = match_close(code, p)
                cond = code[p + 1:cond_end - 1]
                if cond.strip() in ("0", "false"):
                    continue
                text = code[i:body_end] + cond
            else:
                if i >= len(code) or code[i] != "(":
                    continue
                head_end = match_close(code, i)
                head = code[i + 1:head_end - 1]
                if kw == "for":
                    parts = split_top(head, ";")
                    if len(parts) != 3 or (parts[1].strip() and parts[2].strip()):
                        continue  # a counted loop, or a range-for
                text = head + code[head_end:statement_end(code, head_end)]
            if reg.search(text) or self.has_call(text):
                continue
            line = src.line_of(start)
            if not src.marked(line):
                found.append(line)
        return found

    def check_file(self, path, text=None):
        if text is None:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        src = Source(text)
        findings = [(ln, "void-read") for ln in self.check_void_reads(src)]
        findings += [(ln, "idle-loop") for ln in self.check_loops(src)]
        return [(path, ln, rule, src.lines[ln - 1].strip()) for ln, rule in sorted(findings)]


def firmware_files(root):
    out = []
    for d in FIRMWARE_DIRS:
        for base, _, files in os.walk(os.path.join(root, d)):
            out += [os.path.join(base, f) for f in files if f.endswith(SOURCE_EXTS)]
    return sorted(out)


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description="Checks the firmware for register reads cast to void "
                                             "and loops that cannot advance the simulated board.")
    ap.add_argument("--root", default=os.path.dirname(here), help="tree to check (default: this tree)")
    ap.add_argument("--chip", help="chip layer header (default: ROOT/platform/chip/Inc/vn_chip.h)")
    ap.add_argument("files", nargs="*", help="files to check instead of the firmware directories")
    args = ap.parse_args(argv)

    chip = args.chip or os.path.join(args.root, "platform", "chip", "Inc", "vn_chip.h")
    try:
        checker = Checker(chip)
    except (OSError, ValueError) as e:
        print(f"check_rules: cannot read the chip layer: {e}", file=sys.stderr)
        return 2
    files = args.files or firmware_files(args.root)
    if not files:
        print(f"check_rules: no firmware sources under {args.root}", file=sys.stderr)
        return 2
    findings = []
    for path in files:
        try:
            findings += checker.check_file(path)
        except OSError as e:
            print(f"check_rules: cannot read {path}: {e.strerror}", file=sys.stderr)
            return 2
    for path, line, rule, text in findings:
        print(f"{os.path.relpath(path, args.root)}:{line}: {rule}: {text}")
    if findings:
        print(f"check_rules: {len(findings)} finding(s) in {len(files)} files", file=sys.stderr)
        return 1
    print(f"check_rules: {len(files)} firmware files, no register read cast to void, no idle loop")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
