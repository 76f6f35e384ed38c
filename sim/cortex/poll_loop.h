// Polling loops of the image, recognised from their instructions, and a
// small interpreter that runs their iterations outside the emulator.
//
// A loop qualifies when every instruction between its head and the branch
// back is one of: a register or immediate data-processing instruction on
// r0..r12 (moves, adds, subtracts, logic, compares, extends, shifts by an
// immediate), a word load through a register with an immediate offset, a
// conditional branch (inside the loop or out of it) or an unconditional
// branch. Its only effects are then its registers, its flags and its loads;
// the core lets it run here only while every load reads the counter the
// board publishes as free-running (sim/cortex/loop_skip.cpp), so that what
// the loop reads is a plain function of time. Nothing here knows a symbol
// name: a changed firmware still gets its delay loops recognised. Host only.
#pragma once

#include <cstdint>
#include <functional>
#include <algorithm>
#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include "sim/cortex/thumb_timing.h"

namespace vn::cortex {

// One decoded instruction of a loop.
struct LoopOp {
    enum Kind : std::uint8_t {
        kLslImm, kLsrImm, kAsrImm,            // rd = rm shifted by imm (flags NZC)
        kAddReg, kSubReg, kAddImm3, kSubImm3, // rd = rn +/- rm or imm (flags NZCV)
        kMovImm, kCmpImm, kAddImm8, kSubImm8, // rd op imm8
        kAlu,                                 // data processing on rd, rm (op: the 4-bit opcode)
        kAddHi, kCmpHi, kMovHi,               // high-register forms (ADD and MOV set no flags)
        kUxth, kUxtb, kSxth, kSxtb,
        kLoad,                                // rd = word at rn + imm
        kBcond,                               // op: condition
        kB,
        kNop,
    };
    Kind kind = kNop;
    std::uint8_t rd = 0, rn = 0, rm = 0, op = 0;
    std::uint8_t size = 2;
    std::uint32_t imm = 0;
    std::uint32_t addr = 0;
    std::uint32_t target = 0; // branches
    std::uint8_t cycles = 1;  // base cycles (thumb_timing)
};

// The registers and flags a loop can touch.
struct LoopState {
    std::uint32_t r[13] = {};
    bool n = false, z = false, c = false, v = false;
    bool operator==(const LoopState &o) const;
    bool operator!=(const LoopState &o) const { return !(*this == o); }
};

struct PollLoop {
    std::uint32_t head = 0; // first instruction (the back branch's target)
    std::uint32_t end = 0;  // one past the back branch
    std::vector<LoopOp> ops;
    std::vector<std::int16_t> at; // op index by (addr - head) / 2; -1 inside a 32-bit op
    const LoopOp *op_at(std::uint32_t addr) const
    {
        if (addr < head || addr >= end) return nullptr;
        const std::int16_t i = at[(addr - head) / 2];
        return i < 0 ? nullptr : &ops[static_cast<std::size_t>(i)];
    }
};

// Fetches the half-word at an address (false where nothing is mapped).
using HalfwordReader = std::function<bool(std::uint32_t addr, std::uint16_t &hw)>;

// The loop from `head` to the branch back at `tail` (inclusive), or null
// when an instruction there is not one the interpreter runs, or the range
// holds no load.
std::unique_ptr<PollLoop> recognise_loop(const HalfwordReader &fetch, std::uint32_t head, std::uint32_t tail);

// Whether a conditional branch's condition holds.
inline bool condition_holds(unsigned cond, const LoopState &s)
{
    bool r;
    switch (cond >> 1) {
    case 0: r = s.z; break;
    case 1: r = s.c; break;
    case 2: r = s.n; break;
    case 3: r = s.v; break;
    case 4: r = s.c && !s.z; break;
    case 5: r = s.n == s.v; break;
    case 6: r = !s.z && s.n == s.v; break;
    default: return true;
    }
    return (cond & 1u) ? !r : r;
}

namespace detail {
inline void nz(LoopState &s, std::uint32_t r)
{
    s.n = (r >> 31) != 0;
    s.z = r == 0;
}
inline std::uint32_t add_flags(LoopState &s, std::uint32_t a, std::uint32_t b, bool carry_in)
{
    const std::uint64_t wide = std::uint64_t(a) + b + (carry_in ? 1u : 0u);
    const std::uint32_t r = static_cast<std::uint32_t>(wide);
    nz(s, r);
    s.c = (wide >> 32) != 0;
    s.v = ((~(a ^ b) & (a ^ r)) >> 31) != 0;
    return r;
}
inline std::uint32_t sub_flags(LoopState &s, std::uint32_t a, std::uint32_t b, bool carry_in = true)
{
    return add_flags(s, a, ~b, carry_in);
}
} // namespace detail

// Runs one instruction: updates `s`, sets `next` to the address of the next
// and returns true. `load(addr, value)` gives a load's value; when it
// returns false so does this, with `s` as it was.
template <typename Load>
bool step_loop_op(const LoopOp &op, LoopState &s, std::uint32_t &next, Load &&load)
{
    using namespace detail;
    std::uint32_t *r = s.r;
    next = op.addr + op.size;
    switch (op.kind) {
    case LoopOp::kLslImm: {
        const std::uint32_t m = r[op.rm];
        if (op.imm) s.c = ((m >> (32 - op.imm)) & 1u) != 0;
        r[op.rd] = op.imm ? m << op.imm : m;
        nz(s, r[op.rd]);
        break;
    }
    case LoopOp::kLsrImm: {
        const std::uint32_t m = r[op.rm];
        s.c = ((m >> (op.imm - 1)) & 1u) != 0;
        r[op.rd] = op.imm == 32 ? 0u : m >> op.imm;
        nz(s, r[op.rd]);
        break;
    }
    case LoopOp::kAsrImm: {
        const std::int32_t m = static_cast<std::int32_t>(r[op.rm]);
        s.c = ((static_cast<std::uint32_t>(m) >> (op.imm - 1)) & 1u) != 0;
        r[op.rd] = static_cast<std::uint32_t>(op.imm == 32 ? (m < 0 ? -1 : 0) : (m >> op.imm));
        nz(s, r[op.rd]);
        break;
    }
    case LoopOp::kAddReg: r[op.rd] = add_flags(s, r[op.rn], r[op.rm], false); break;
    case LoopOp::kSubReg: r[op.rd] = sub_flags(s, r[op.rn], r[op.rm]); break;
    case LoopOp::kAddImm3: r[op.rd] = add_flags(s, r[op.rn], op.imm, false); break;
    case LoopOp::kSubImm3: r[op.rd] = sub_flags(s, r[op.rn], op.imm); break;
    case LoopOp::kMovImm: r[op.rd] = op.imm; nz(s, op.imm); break;
    case LoopOp::kCmpImm: sub_flags(s, r[op.rd], op.imm); break;
    case LoopOp::kAddImm8: r[op.rd] = add_flags(s, r[op.rd], op.imm, false); break;
    case LoopOp::kSubImm8: r[op.rd] = sub_flags(s, r[op.rd], op.imm); break;
    case LoopOp::kAlu: {
        const std::uint32_t a = r[op.rd], b = r[op.rm];
        switch (op.op) {
        case 0x0: r[op.rd] = a & b; nz(s, r[op.rd]); break;             // AND
        case 0x1: r[op.rd] = a ^ b; nz(s, r[op.rd]); break;             // EOR
        case 0x5: r[op.rd] = add_flags(s, a, b, s.c); break;            // ADC
        case 0x6: r[op.rd] = sub_flags(s, a, b, s.c); break;            // SBC
        case 0x8: nz(s, a & b); break;                                  // TST
        case 0x9: r[op.rd] = sub_flags(s, 0, b); break;                 // RSB #0
        case 0xA: sub_flags(s, a, b); break;                            // CMP
        case 0xB: add_flags(s, a, b, false); break;                     // CMN
        case 0xC: r[op.rd] = a | b; nz(s, r[op.rd]); break;             // ORR
        case 0xD: r[op.rd] = a * b; nz(s, r[op.rd]); break;             // MUL
        case 0xE: r[op.rd] = a & ~b; nz(s, r[op.rd]); break;            // BIC
        default: r[op.rd] = ~b; nz(s, r[op.rd]); break;                 // MVN
        }
        break;
    }
    case LoopOp::kAddHi: r[op.rd] += r[op.rm]; break;
    case LoopOp::kCmpHi: sub_flags(s, r[op.rd], r[op.rm]); break;
    case LoopOp::kMovHi: r[op.rd] = r[op.rm]; break;
    case LoopOp::kUxth: r[op.rd] = r[op.rm] & 0xFFFFu; break;
    case LoopOp::kUxtb: r[op.rd] = r[op.rm] & 0xFFu; break;
    case LoopOp::kSxth: r[op.rd] = static_cast<std::uint32_t>(static_cast<std::int16_t>(r[op.rm])); break;
    case LoopOp::kSxtb: r[op.rd] = static_cast<std::uint32_t>(static_cast<std::int8_t>(r[op.rm])); break;
    case LoopOp::kLoad: {
        std::uint32_t v;
        if (!load(r[op.rn] + op.imm, v)) return false;
        r[op.rd] = v;
        break;
    }
    case LoopOp::kBcond:
        if (condition_holds(op.op, s)) next = op.target;
        break;
    case LoopOp::kB: next = op.target; break;
    case LoopOp::kNop: break;
    }
    return true;
}

// A stretch of iterations that all do the same, only moved on: each takes
// the same path, its one load reads the counter `read_step` counts further
// than the one before, and every register moves by the same amount per
// iteration. Whether that holds over n iterations is decided instruction by
// instruction: each must act on its operands as an affine function of the
// iteration's number, which for an extension, a compare or the flags of an
// add means that no operand crosses a boundary (a wrap, a 64 K block, a
// sign) anywhere in the range; every such condition is convex in the
// iteration's number, so it holds throughout when it holds at both ends.
struct AffineRun {
    const PollLoop *loop = nullptr;
    LoopState start;                 // at the head, before iteration 0
    std::uint32_t delta[13] = {};    // change per iteration, modulo 2^32
    const std::vector<std::uint16_t> *path = nullptr; // op indexes of one iteration, from the head back to it
    std::uint64_t first_read = 0;    // base + count that iteration 0's load reads (before the mask)
    std::uint64_t read_step = 0;     // counts from one iteration's load to the next
    std::uint32_t mask = 0;          // the counter's mask, 2^k - 1
    std::uint32_t counter = 0;       // the counter's address
};
bool affine_run_holds(const AffineRun &run, std::uint64_t n);
// The largest n <= most for which affine_run_holds (0 if none).
std::uint64_t longest_affine_run(const AffineRun &run, std::uint64_t most);

// Loops found so far, by head address; heads that are no loop are kept too,
// so each backward branch target is looked at once.
class LoopTable {
public:
    // The loop whose head is `head`, recognising it the first time a branch
    // at `tail` goes back to it; null when it is no loop the interpreter runs.
    const PollLoop *find(std::uint32_t head, std::uint32_t tail, const HalfwordReader &fetch);
    // A loop already recognised with its head at `head`, however it is reached.
    const PollLoop *known(std::uint32_t head) const
    {
        if (!is_head(head)) return nullptr;
        return by_head_[(head - heads_base_) / 2];
    }
    // Whether `addr` is the head of a recognised loop: a bit per half-word, so
    // that the emulated core can look at every instruction.
    bool is_head(std::uint32_t addr) const
    {
        const std::uint32_t i = (addr - heads_base_) / 2;
        return i < heads_.size() && (addr & 1u) == 0 && heads_[i];
    }
    // Forgets every loop (the flash they were read from changed).
    void clear()
    {
        loops_.clear();
        std::fill(heads_.begin(), heads_.end(), false);
        std::fill(looked_.begin(), looked_.end(), std::uint8_t{0});
        std::fill(by_head_.begin(), by_head_.end(), nullptr);
    }
    // Heads are marked for addresses in [base, base + size); a branch back
    // to one of them finds its answer by index (every branch back asks).
    void cover(std::uint32_t base, std::uint32_t size)
    {
        heads_base_ = base;
        heads_.assign(size / 2, false);
        looked_.assign(size / 2, 0);
        by_head_.assign(size / 2, nullptr);
    }
    std::size_t recognised() const;

private:
    std::unordered_map<std::uint32_t, std::unique_ptr<PollLoop>> loops_; // null: looked at, not a loop
    std::vector<bool> heads_;
    std::vector<std::uint8_t> looked_;         // per half-word of the covered range: recognised or not, once
    std::vector<const PollLoop *> by_head_;    // the loop there (null: no loop)
    std::uint32_t heads_base_ = 0;
};

} // namespace vn::cortex
