// Polling loops run outside the emulator, exactly.
//
// When a backward branch lands on the head of a loop that polls the
// counter the board publishes as free-running (sim/cortex/poll_loop.h),
// the core runs the loop's iterations in its interpreter instead of the
// emulator, with the same accounting as Core::on_instruction: the same
// cycles per instruction, refills and fetch-line wait states, the same
// hand-over of cycles to the board before each read, the value the counter
// has at that read's time, the same instruction count. Two things make it
// cheap and keep it exact:
//
// - Nothing outside the loop can change while it runs, as long as no
//   delivery point reaches the board's next point of attention (an event,
//   an interrupt that may be takeable, the halt watch) or the counter's
//   publication ends (its next update): reads up to there are pure
//   functions of time. The interpreter gives up before any instruction
//   would hand cycles over at or past that point, and the core goes on
//   from the last iteration boundary it reached, in the emulator, where
//   the events run at the same instruction as without skipping.
// - An iteration that reads the same counter value as the one before it and
//   leaves every register, flag and the fetch state as it found them will
//   do so again until the counter moves on: the iterations up to the
//   counter's next step are applied at once (time, instruction count, and
//   each read to a tracer at its own time).
//
// Iterations are committed whole (or up to the loop's exit), so the core
// stops either at the loop's head, as the emulator would arrive there from
// the branch back, or at the exit, as the branch out would leave it.
#include <unicorn/unicorn.h>

#include <algorithm>

#include "sim/cortex/vn_cortex.h"
#include "sim/models/sim_flash.h"

namespace vn::cortex {

namespace {

std::uint64_t ceil_div(sim::Time a, sim::Time b) { return (a + b - 1) / b; }

} // namespace

Core::Skip Core::skip_loop(std::uint32_t head)
{
    // Under a debugger's eye every iteration runs: a breakpoint, a step or a watchpoint may be in it.
    if (!skipping_ || debug_active_ || !board_.fast_forward() || deferred_ || it_left_ || stop_requested_ ||
        stop_ != Stop::None)
        return Skip::None;
    const sim::Board::PolledRegister *counter = board_.polled_register();
    if (!counter) return Skip::None;
    // Only loops in the flash array: a store there forgets them; RAM could change under them.
    if (head - kFlashBase >= sim::FlashModel::kArraySize) return Skip::None;
    // Recognised at a branch back to it; after that, entered however it is reached.
    const PollLoop *loop = head < cur_pc_ ? loops_.find(head, cur_pc_, [this](std::uint32_t a, std::uint16_t &hw) {
        return uc_mem_read(uc_, a, &hw, 2) == UC_ERR_OK;
    })
                                          : loops_.known(head);
    if (!loop) return Skip::None;
    const sim::Time t0 = board_.now();
    const sim::Time next_event = board_.events().next_time();
    const sim::Time limit = std::min({board_.attention(), next_event, counter->until});
    if (t0 < counter->anchor || limit <= t0 || period_ == 0 || period_ == sim::kNever) return Skip::None;
    if (board_.nvic().best_takeable(running_priority()) >= 0) return Skip::None;

    const std::uint64_t access = board_.options().access_cycles;
    const sim::Time per = counter->per_count.divisor();
    const auto budget_at = [&](sim::Time t) { return budget_from(t, next_event); };

    // Where the interpreter stands.
    struct Run {
        LoopState s;
        std::uint64_t pend = 0, spent = 0, budget = 0, insns = 0;
        std::uint32_t next_pc = 0, fetch_line = 0, cur = 0;
        std::uint8_t cur_size = 2;
        bool attention = false;
        std::size_t traced = 0; // reads recorded so far
    };
    Run run;
    {
        // r0..r12 and the flags, in one call into the emulator.
        std::uint32_t regs[14];
        int ids[14];
        void *ptrs[14];
        for (int i = 0; i < 14; ++i) {
            ids[i] = i < 13 ? UC_ARM_REG_R0 + i : UC_ARM_REG_APSR_NZCV;
            ptrs[i] = &regs[i];
        }
        uc_reg_read_batch(uc_, ids, ptrs, 14);
        std::copy(regs, regs + 13, run.s.r);
        const std::uint32_t nzcv = regs[13];
        run.s.n = (nzcv >> 31) & 1u;
        run.s.z = (nzcv >> 30) & 1u;
        run.s.c = (nzcv >> 29) & 1u;
        run.s.v = (nzcv >> 28) & 1u;
    }
    const LoopState initial = run.s;
    run.pend = pending_cycles_;
    run.budget = budget_;
    run.next_pc = next_pc_;
    run.fetch_line = fetch_line_;
    run.cur = cur_pc_;
    run.cur_size = static_cast<std::uint8_t>(cur_size_);
    run.attention = attention_;

    const bool tracing = board_.tracer() != nullptr;
    trace_reads_.clear();

    // The last iteration boundary reached, and what the iteration before it did.
    Run committed;
    Run before_load;
    bool have_commit = false;
    bool exited = false; // the loop's way out was reached (not a limit)
    std::uint32_t commit_pc = head;
    struct Iteration {
        std::uint64_t start_spent = 0;
        std::uint64_t first_count = 0, last_count = 0;
        std::uint64_t last_read_offset = 0; // cycles from the iteration's start to its last read
        unsigned reads = 0;
        std::uint64_t insns = 0;
        bool same_count = true;
    } it;
    std::vector<std::uint16_t> &path = loop_path_; // the ops the iteration ran
    path.clear();
    std::size_t it_trace_from = 0;

    std::uint32_t pc = head;
    bool first = true; // the head's fetch and slow path are done: on_instruction got here
    std::uint64_t skipped_iterations = 0;

    for (;;) {
        const LoopOp *op = loop->op_at(pc);
        if (!op) { // an instruction the interpreter does not run (the return after the compare): a way out
            if (pc != head && !have_commit) {
                committed = run;
                commit_pc = pc;
                have_commit = true;
            }
            exited = true;
            break; // after an iteration boundary, the emulator runs the last part from the head
        }
        // The fetch of this instruction, as Core::on_instruction charges it.
        std::uint64_t pend = run.pend;
        std::uint32_t fetch_line = run.fetch_line;
        bool attention = run.attention;
        if (!first) {
            if (pc != run.next_pc) pend += refill_;
            if (seq_ws_ && (pc >> 3) != fetch_line) {
                pend += seq_ws_;
                fetch_line = pc >> 3;
            }
            if (attention || pend >= run.budget) {
                attention = false;
                if (pend >= run.budget) break; // the emulator hands over here
            }
        }
        first = false;
        path.push_back(static_cast<std::uint16_t>(op - loop->ops.data()));
        // Only a load can be refused; the interpreter then stands where it was before it.
        const bool load = op->kind == LoopOp::kLoad;
        if (load) before_load = run;
        run.pend = pend + op->cycles;
        run.fetch_line = fetch_line;
        run.attention = attention;
        ++run.insns;
        run.cur = pc;
        run.cur_size = op->size;
        run.next_pc = pc + op->size;
        bool refused = false;
        std::uint32_t next = 0;
        const bool ok = step_loop_op(*op, run.s, next, [&](std::uint32_t addr, std::uint32_t &value) {
            if (addr != counter->addr) return refused = true, false;
            const std::uint64_t spent = run.spent + run.pend + access;
            const sim::Time t = t0 + spent * period_;
            if (t >= limit) return refused = true, false;
            const std::uint64_t count = counter->per_count(t - counter->anchor);
            value = static_cast<std::uint32_t>(counter->base + count) & counter->mask;
            if (it.reads == 0) it.first_count = count;
            else if (count != it.last_count) it.same_count = false;
            it.last_count = count;
            it.last_read_offset = spent - it.start_spent;
            ++it.reads;
            run.spent = spent;
            run.pend = 0;
            run.budget = budget_at(t);
            run.attention = true;
            if (tracing) trace_reads_.push_back({t, value});
            run.traced = trace_reads_.size();
            return true;
        });
        if (!ok || refused) {
            if (load) run = before_load;
            break;
        }
        if (next < loop->head || next >= loop->end) { // out of the loop
            // Before any iteration boundary, stop at the exit; after one, at
            // the last boundary: the emulator then runs the rest from the
            // head, which needs no jump out of its translated code.
            if (!have_commit) {
                committed = run;
                commit_pc = next;
                have_commit = true;
            }
            exited = true;
            break;
        }
        pc = next;
        if (pc != head) continue;

        // An iteration boundary: the core could stop here.
        it.insns = run.insns - (have_commit ? committed.insns : 0);
        const std::uint64_t d = run.spent - it.start_spent; // cycles of this iteration
        const bool started_at_boundary = have_commit;
        const bool same_fetch = started_at_boundary && run.pend == committed.pend &&
                                run.next_pc == committed.next_pc && run.fetch_line == committed.fetch_line &&
                                run.attention == committed.attention && run.cur == committed.cur;
        const bool fixed = same_fetch && it.reads > 0 && it.same_count && run.s == committed.s;
        const LoopState before = committed.s; // where this iteration started
        committed = run;
        have_commit = true;
        ++skipped_iterations;
        const std::uint64_t x2 = ceil_div(limit - t0, period_) - 1; // latest spent before the limit
        // Whole iterations that end one iteration's length before the limit.
        const std::uint64_t by_limit = d > 0 && x2 >= run.spent + d ? (x2 - run.spent) / d - 1 : 0;
        std::uint64_t m = 0;
        if (fixed && d > 0) {
            // Iterations from here read the same count, and so do the same,
            // until the counter moves on or the point of attention nears.
            const sim::Time change = counter->anchor + (it.first_count + 1) * per;
            if (change > t0) {
                const std::uint64_t x1 = ceil_div(change - t0, period_) - 1; // latest spent for a read of this count
                const std::uint64_t base = run.spent;
                const std::uint64_t by_count = x1 + d >= base + it.last_read_offset
                                                   ? (x1 + d - base - it.last_read_offset) / d
                                                   : 0; // iterations whose last read still has this count
                m = std::min(by_count, by_limit);
            }
            if (m > 0) {
                if (tracing) {
                    const std::size_t from = it_trace_from, to = trace_reads_.size();
                    for (std::uint64_t j = 1; j <= m; ++j)
                        for (std::size_t k = from; k < to; ++k)
                            trace_reads_.push_back({trace_reads_[k].first + j * d * period_, trace_reads_[k].second});
                }
            }
        } else if (same_fetch && it.reads == 1 && d > 0 && by_limit > 0 && (d * period_) % per == 0) {
            // The counter moves on by the same count every iteration: if every
            // register moves on by the same step too, the iterations up to the
            // first that would do otherwise (a wrap, the exit) are applied at once.
            AffineRun ar;
            ar.loop = loop;
            ar.start = run.s;
            for (unsigned r = 0; r < 13; ++r) ar.delta[r] = run.s.r[r] - before.r[r];
            ar.path = &path;
            const std::uint64_t step = d * period_ / per;
            ar.first_read = counter->base + it.first_count + step;
            ar.read_step = step;
            ar.mask = counter->mask;
            ar.counter = counter->addr;
            m = longest_affine_run(ar, by_limit);
            if (m > 0) {
                for (unsigned r = 0; r < 13; ++r)
                    run.s.r[r] += static_cast<std::uint32_t>(ar.delta[r] * m);
                if (tracing) {
                    const sim::Time t_read = trace_reads_.back().first;
                    for (std::uint64_t j = 1; j <= m; ++j)
                        trace_reads_.push_back({t_read + j * d * period_,
                                                static_cast<std::uint32_t>(counter->base + it.first_count + j * step) &
                                                    counter->mask});
                }
                ++stats_loops_.affine_jumps;
            }
        }
        if (m > 0) {
            run.spent += m * d;
            run.insns += m * it.insns;
            run.budget = budget_at(t0 + (run.spent - (d - it.last_read_offset)) * period_);
            run.traced = trace_reads_.size();
            committed = run;
            skipped_iterations += m;
            ++stats_loops_.jumps;
        }
        it.reads = 0;
        it.same_count = true;
        path.clear();
        it.start_spent = run.spent;
        it_trace_from = trace_reads_.size();
    }
    if (!have_commit) return Skip::None;

    // Commit: the board's time to the last read, the core's accounting, the registers.
    if (tracing)
        for (std::size_t k = 0; k < committed.traced; ++k)
            board_.tracer()->access(trace_reads_[k].first, counter->addr, trace_reads_[k].second, 4, false);
    if (committed.spent) {
        board_.spend_cycles(committed.spent);
        refresh();
    }
    pending_cycles_ = committed.pend;
    next_pc_ = committed.next_pc;
    fetch_line_ = committed.fetch_line;
    attention_ = committed.attention;
    cur_pc_ = committed.cur;
    cur_size_ = committed.cur_size;
    stats_.instructions += committed.insns;
    stats_loops_.iterations += skipped_iterations;
    stats_loops_.instructions += committed.insns;
    ++stats_loops_.entries;
    // The registers it changed, the flags and, unless the core stands at the
    // head the emulator is about to run, the PC, in one call: the emulator
    // resumes at commit_pc (the instruction there has not run). Registers
    // written from the hook are what the instruction at the head reads; a
    // new PC makes unicorn leave the block it is in.
    const bool at_head = commit_pc == head && exited;
    std::uint32_t values[15];
    int ids[15];
    void *ptrs[15];
    int n = 0;
    for (int i = 0; i < 13; ++i)
        if (committed.s.r[i] != initial.r[i]) {
            ids[n] = UC_ARM_REG_R0 + i;
            values[n++] = committed.s.r[i];
        }
    ids[n] = UC_ARM_REG_APSR_NZCV;
    values[n++] = (std::uint32_t(committed.s.n) << 31) | (std::uint32_t(committed.s.z) << 30) |
                  (std::uint32_t(committed.s.c) << 29) | (std::uint32_t(committed.s.v) << 28);
    if (!at_head) {
        ids[n] = UC_ARM_REG_PC;
        values[n++] = commit_pc | 1u;
    }
    for (int i = 0; i < n; ++i) ptrs[i] = &values[i];
    uc_reg_write_batch(uc_, ids, ptrs, n);
    return at_head ? Skip::AtHead : Skip::Jumped;
}

} // namespace vn::cortex
