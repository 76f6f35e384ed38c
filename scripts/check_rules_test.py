#!/usr/bin/env python3
"""Planted cases for check_rules.py: each rule catches its forms and lets the
sound ones pass. Prints one line and exits 0 when every case holds."""
import contextlib
import importlib.util
import io
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("check_rules", os.path.join(HERE, "check_rules.py"))
check_rules = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_rules)

CHIP = os.path.join(os.path.dirname(HERE), "platform", "chip", "Inc", "vn_chip.h")

# (what, source, rules it must report)
CASES = [
    # void-read
    ("instance register cast to void", "void f() { (void)USART1->DR; }", ["void-read"]),
    ("register through a handle", "void f(UART_HandleTypeDef *h) { (void)h->Instance->SR; }", ["void-read"]),
    ("static_cast to void", "void f() { static_cast<void>(TIM2->SR); }", ["void-read"]),
    ("parenthesised, after an if", "void f(USART_TypeDef *u, int x) { if (x) (void)(u->DR); }", ["void-read"]),
    ("read into a local", "void f() { volatile uint32_t dr = USART1->DR; (void)dr; }", []),
    ("parameter lists", "void f(void);\nvoid g(void) { void (*fp)(void) = f; fp(); }", []),
    ("intrinsic result dropped", "void f() { (void)__get_PRIMASK(); }", []),
    ("call result dropped, arguments through handles", "void f(H *h) { (void)search(h->table, h->bus); }", []),
    ("comment and string", "// (void)USART1->DR;\nconst char *s = \"(void)USART1->DR;\";", []),
    # idle-loop
    ("empty wait on a flag", "void f() { while (flag == 0) {} }", ["idle-loop"]),
    ("wait with an empty statement", "void f() { while (ready == 0); }", ["idle-loop"]),
    ("endless loop counting", "void f() { for (;;) { count++; } }", ["idle-loop"]),
    ("do-while on a variable", "void f() { do { n++; } while (n < 10); }", ["idle-loop"]),
    ("for without a step", "void f() { for (; !done;) {} }", ["idle-loop"]),
    ("member of a plain structure", "void f(S *p) { while (p->busy) {} }", ["idle-loop"]),
    ("poll of an instance", "void f() { while ((USART1->SR & 0x80u) == 0u) {} }", []),
    ("poll through a block pointer", "void f() { TIM_TypeDef *tim = TIM2; while (tim->CNT < 5u) {} }", []),
    ("poll through a handle", "void f(UART_HandleTypeDef *h) { while (h->Instance->SR == 0u) {} }", []),
    ("endless loop with an intrinsic", "void f() { for (;;) { __WFI(); } }", []),
    ("wait on a function", "void f() { while (HAL_GetTick() < end) {} }", []),
    ("counted loop", "void f() { for (int i = 0; i < n; ++i) x += i; }", []),
    ("do-while(0) and macros", "#define SPIN do { } while (1)\nvoid f() { do { x = 1; } while (0); }", []),
    ("marked on the loop's line", "void f() { while (n--) {} /* loop-ok: a bounded count */ }", []),
    ("marked on the line above", "void f() {\n    // loop-ok: bounded by the table size\n    while (i < 8) ++i;\n}", []),
]


class CheckRules(unittest.TestCase):
    def setUp(self):
        self.checker = check_rules.Checker(CHIP)

    def test_planted_cases(self):
        for what, source, rules in CASES:
            with self.subTest(what):
                found = [rule for _, _, rule, _ in self.checker.check_file("planted.cpp", source)]
                self.assertEqual(found, rules)

    def test_finding_names_the_line(self):
        source = "void f()\n{\n    uint32_t x = 0;\n    (void)USART1->DR;\n    while (x == 0u) {}\n}\n"
        found = [(line, rule) for _, line, rule, _ in self.checker.check_file("planted.cpp", source)]
        self.assertEqual(found, [(4, "void-read"), (5, "idle-loop")])

    def test_exit_statuses(self):
        with tempfile.TemporaryDirectory() as d:
            bad = os.path.join(d, "bad.cpp")
            good = os.path.join(d, "good.cpp")
            with open(bad, "w") as f:
                f.write("void f() { (void)GPIOA->IDR; }\n")
            with open(good, "w") as f:
                f.write("void f() { for (;;) { __NOP(); } }\n")
            out = io.StringIO()
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
                self.assertEqual(check_rules.main(["--root", d, "--chip", CHIP, bad]), 1)
                self.assertEqual(check_rules.main(["--root", d, "--chip", CHIP, good]), 0)
                self.assertEqual(check_rules.main(["--root", d, "--chip", CHIP, os.path.join(d, "none.cpp")]), 2)
                self.assertEqual(check_rules.main(["--root", d, "--chip", os.path.join(d, "none.h")]), 2)
            self.assertIn("bad.cpp:1: void-read:", out.getvalue())


if __name__ == "__main__":
    result = unittest.TextTestRunner(stream=io.StringIO(), verbosity=0).run(
        unittest.defaultTestLoader.loadTestsFromTestCase(CheckRules))
    if not result.wasSuccessful():
        for _, trace in result.failures + result.errors:
            print(trace, file=sys.stderr)
        sys.exit(1)
    print(f"check_rules: {len(CASES)} planted cases and the exit statuses hold")
