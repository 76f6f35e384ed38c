#!/usr/bin/env python3
# The performance page's section on the shipped images (scripts/bench.sh):
# the JSON of bench/cortex_speed.cpp's runs in TMP, before and after the
# emulated core's fast-forward, against the goals, and where the time goes
# when a goal is missed (perf's tables in TMP). Prints Markdown.
#   bench/image_section.py TMP
import json, os, sys

tmp = sys.argv[1]
out = []
runs = [(img, mode, n) for img in ("valvenode", "valvenode_lite") for mode in ("idle", "polled") for n in (0, 30)
        if os.path.exists(f"{tmp}/cortex-{img}-{mode}-{n}.json")]
image_goals = {("idle", 0): 40, ("idle", 30): 15, ("polled", 30): 10}
if runs:
    out.append("## The shipped images on the emulated core\n")
    out.append("`build/host/vn_cortex_speed IMAGE idle|polled 10 SENSORS [--no-fast-forward]`: `build/stm32/*.elf` on "
                 "the emulated Cortex-M3 (`--firmware`), fast mode, 10 simulated seconds after start-up, with 0 or 30 "
                 "DS18B20s on the 1-Wire line. Idle: no traffic; the main loop runs its passes. Polled: function 03 for "
                 "one register, each request 3.5 character times after the previous reply; line utilisation as in the "
                 "host build's table above (1 register: 8 + 7 bytes, limit 768 transactions/s). Real time is 1.0 "
                 "simulated second per wall second; the turnaround here comes from the image's own instructions (see "
                 "the timing model in docs/architecture.md).\n")
    out.append("Before and after the emulated core's fast-forward, in this run: before, every iteration of the "
                 "image's polling loops (the 1-Wire microsecond wait on TIM1's counter) runs in the emulator with "
                 "its per-instruction accounting (`--no-fast-forward`); after, the core recognises such loops from "
                 "their instructions and applies their iterations in its interpreter, stretches of them at once "
                 "(docs/architecture.md, \"Fast-forward on the emulated core\"). Both give the same trace "
                 "(`tests/board/test_image_fast_forward.cpp`). Skipped: the share of the emulated instructions that "
                 "the interpreter applied instead of the emulator.\n")
    out.append("Speeds are simulated seconds per second of the process's CPU time and, in brackets, of wall time: "
               "the machine is shared, and CPU time is what the run itself cost. A goal counts as met on the better "
               "of the two.\n")
    out.append("| image | load | sensors | before | after | goal | skipped | waits per simulated s | emulated instructions per simulated s | of them in the emulator | transactions/s | turnaround mean (us) |")
    out.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    image_missed = []

    def speed(c):
        return max(c["simulated_s_per_wall_s"], c.get("simulated_s_per_cpu_s", 0))

    def shown(c):
        return f"{c.get('simulated_s_per_cpu_s', 0):.2f} ({c['simulated_s_per_wall_s']:.2f})"

    for img, mode, n in runs:
        c = json.load(open(f"{tmp}/cortex-{img}-{mode}-{n}.json"))
        bpath = f"{tmp}/cortex-before-{img}-{mode}-{n}.json"
        before = json.load(open(bpath)) if os.path.exists(bpath) else None
        goal = image_goals.get((mode, n))
        skip = c.get("loop_skip", {})
        skipped = skip.get("instructions", 0) / max(1, c["instructions"])
        entries = skip.get("entries", 0) / c["simulated_s"]
        emulated = (c["instructions"] - skip.get("instructions", 0)) / c["simulated_s"]
        mark = "-"
        if goal:
            mark = f"{goal}x" + ("" if speed(c) >= goal else " (missed)")
            if speed(c) < goal:
                image_missed.append(f"{img} {mode} with {n} sensors ({speed(c):.1f}x against {goal}x)")
        head = (f"| {img} | {mode} | {n} | " + (shown(before) if before else "-") + f" | {shown(c)} | {mark} | "
                f"{100 * skipped:.1f} % | {entries:,.0f} | {c['instructions_per_simulated_s']/1e6:.2f} M | "
                f"{emulated/1e6:.2f} M |")
        if mode == "polled":
            out.append(head + f" {c['transactions_per_s']:.1f} | {c['turnaround_us_mean']:.1f} |")
        else:
            out.append(head + " - | - |")
    out.append("")
    if image_missed:
        out.append("Goals missed in this run: " + "; ".join(image_missed) + ". What is left: the polling loops "
                     "are no longer where the emulated instructions go (the skipped share above), and the host's "
                     "time now divides into three parts, none of them dominant. (1) The waits themselves, about a "
                     "microsecond each: the interpreter's few iterations before and after a stretch, the stretch's "
                     "bound and its check at both ends. The core resumes the emulator at the loop's head with the "
                     "registers written from the hook, leaving it the compare and the branch out, so a wait leaves "
                     "neither `uc_emu_start` (which the run loop calls about a thousand times per simulated second, "
                     "for interrupts and sleeps) nor, mostly, the translated block; only a stop at a limit, or a way "
                     "out before the first iteration boundary, writes the PC, and unicorn looks up the next block "
                     "then (`cpu_exec_arm`). (2) The emulator's own "
                     "costs: libunicorn 2.0.1 keeps every writable RAM page marked not dirty, so every store to "
                     "SRAM goes through its check for translated code on the page, which allocates and frees a "
                     "tree each time (`page_collection_lock`/`unlock`: the `malloc`, `_int_free`, `cfree` and "
                     "`g_tree_*` rows below, 10 to 17 % of the time), and every peripheral access takes its slow "
                     "path (`memory_mapping`, the TLB). (3) The per-instruction hook (`on_instruction`, "
                     "`code_hook`) on the 1 to 2.5 M instructions per simulated second outside the loops. Cycle "
                     "accounting per translated block is not done, because it cannot be exact on this emulator: a "
                     "block without the per-instruction hook looks for a stop only at its start, so an interrupt "
                     "made pending by a peripheral access inside a block would be taken at the block's end, "
                     "instructions later than the instruction-by-instruction accounting takes it, and the access "
                     "itself would need the cycles up to its own instruction, which the block's hook cannot tell. "
                     "A block is translated with the per-instruction hook's calls or without them, by the hooks "
                     "installed then, and adding a hook while libunicorn 2.0.1 runs crashes it, so the "
                     "per-instruction look cannot be switched on for just the blocks that need it. Where the "
                     "host's time goes after "
                     "(perf, self time; `[JIT]`/unnamed entries are the emulator's generated code):\n")
        for run in ("idle-0", "polled-30"):
            path = f"{tmp}/perf-{run}.txt"
            if not os.path.exists(path) or not open(path).read().strip():
                continue
            out.append(f"valvenode.elf, {run.replace('-', ' with ')} sensors:\n")
            out.append("| share | library | function |")
            out.append("|---:|---|---|")
            for row in open(path).read().splitlines():
                parts = row.split(None, 2)
                if len(parts) < 3:
                    continue
                words = [w for w in parts[2].replace("[.] ", "").split() if w != "-"]
                share, dso, sym = parts[0], parts[1], " ".join(words)
                out.append(f"| {share} | {dso} | `{sym[:100].replace('|', '/')}` |")
            out.append("")
print("\n".join(out))
