// Decoding a loop's instructions into the interpreter's form.
#include "sim/cortex/poll_loop.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vn::cortex {

bool LoopState::operator==(const LoopState &o) const
{
    return std::memcmp(r, o.r, sizeof r) == 0 && n == o.n && z == o.z && c == o.c && v == o.v;
}

namespace {

constexpr unsigned kLowRegs = 13; // r0..r12: a loop that touches SP, LR or PC is not one we run

// A 16-bit instruction, or false when it is not one the interpreter runs.
bool decode16(std::uint16_t hw, std::uint32_t addr, LoopOp &op)
{
    op.size = 2;
    op.addr = addr;
    const unsigned top5 = hw >> 11;
    const auto lo = [](unsigned v, unsigned shift) { return static_cast<std::uint8_t>((v >> shift) & 7u); };
    if (top5 <= 2) { // LSL, LSR, ASR by an immediate
        op.kind = top5 == 0 ? LoopOp::kLslImm : top5 == 1 ? LoopOp::kLsrImm : LoopOp::kAsrImm;
        op.imm = (hw >> 6) & 31u;
        if (top5 != 0 && op.imm == 0) op.imm = 32;
        op.rm = lo(hw, 3);
        op.rd = lo(hw, 0);
        return true;
    }
    if (top5 == 3) { // ADD, SUB: register or 3-bit immediate
        static constexpr LoopOp::Kind kinds[4] = {LoopOp::kAddReg, LoopOp::kSubReg, LoopOp::kAddImm3, LoopOp::kSubImm3};
        op.kind = kinds[(hw >> 9) & 3u];
        op.rm = lo(hw, 6);
        op.imm = (hw >> 6) & 7u;
        op.rn = lo(hw, 3);
        op.rd = lo(hw, 0);
        return true;
    }
    if (top5 >= 4 && top5 <= 7) { // MOV, CMP, ADD, SUB with an 8-bit immediate
        static constexpr LoopOp::Kind kinds[4] = {LoopOp::kMovImm, LoopOp::kCmpImm, LoopOp::kAddImm8, LoopOp::kSubImm8};
        op.kind = kinds[top5 - 4];
        op.rd = lo(hw, 8);
        op.imm = hw & 0xFFu;
        return true;
    }
    if ((hw & 0xFC00) == 0x4000) { // data processing, register
        const unsigned opc = (hw >> 6) & 0xFu;
        if (opc >= 2 && opc <= 4) return false; // shifts by a register
        if (opc == 7) return false;             // ROR
        op.kind = LoopOp::kAlu;
        op.op = static_cast<std::uint8_t>(opc);
        op.rm = lo(hw, 3);
        op.rd = lo(hw, 0);
        return true;
    }
    if ((hw & 0xFC00) == 0x4400) { // ADD, CMP, MOV on high registers
        const unsigned opc = (hw >> 8) & 3u;
        if (opc == 3) return false; // BX, BLX
        op.kind = opc == 0 ? LoopOp::kAddHi : opc == 1 ? LoopOp::kCmpHi : LoopOp::kMovHi;
        op.rd = static_cast<std::uint8_t>(((hw >> 4) & 8u) | (hw & 7u));
        op.rm = static_cast<std::uint8_t>((hw >> 3) & 0xFu);
        return op.rd < kLowRegs && op.rm < kLowRegs;
    }
    if ((hw & 0xF800) == 0x6800) { // LDR Rt, [Rn, #imm5 * 4]
        op.kind = LoopOp::kLoad;
        op.imm = ((hw >> 6) & 31u) * 4u;
        op.rn = lo(hw, 3);
        op.rd = lo(hw, 0);
        return true;
    }
    if ((hw & 0xFF00) == 0xB200) { // SXTH, SXTB, UXTH, UXTB
        static constexpr LoopOp::Kind kinds[4] = {LoopOp::kSxth, LoopOp::kSxtb, LoopOp::kUxth, LoopOp::kUxtb};
        op.kind = kinds[(hw >> 6) & 3u];
        op.rm = lo(hw, 3);
        op.rd = lo(hw, 0);
        return true;
    }
    if (hw == 0xBF00) { // NOP
        op.kind = LoopOp::kNop;
        return true;
    }
    if ((hw & 0xF000) == 0xD000) { // B<cond>
        const unsigned cond = (hw >> 8) & 0xFu;
        if (cond >= 14) return false; // UDF, SVC
        op.kind = LoopOp::kBcond;
        op.op = static_cast<std::uint8_t>(cond);
        op.target = addr + 4 + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(hw & 0xFFu)) * 2);
        return true;
    }
    if ((hw & 0xF800) == 0xE000) { // B
        op.kind = LoopOp::kB;
        const std::int32_t off = static_cast<std::int32_t>(static_cast<std::uint32_t>(hw & 0x7FFu) << 21) >> 20;
        op.target = addr + 4 + static_cast<std::uint32_t>(off);
        return true;
    }
    return false;
}

// A 32-bit instruction: only LDR.W Rt, [Rn, #imm12].
bool decode32(std::uint16_t hw1, std::uint16_t hw2, std::uint32_t addr, LoopOp &op)
{
    op.size = 4;
    op.addr = addr;
    if ((hw1 & 0xFFF0) != 0xF8D0) return false;
    op.kind = LoopOp::kLoad;
    op.rn = static_cast<std::uint8_t>(hw1 & 0xFu);
    op.rd = static_cast<std::uint8_t>(hw2 >> 12);
    op.imm = hw2 & 0xFFFu;
    return op.rn < kLowRegs && op.rd < kLowRegs;
}

} // namespace

std::unique_ptr<PollLoop> recognise_loop(const HalfwordReader &fetch, std::uint32_t head, std::uint32_t tail)
{
    constexpr std::uint32_t kLongest = 64; // bytes: a polling loop is a handful of instructions
    if (tail < head || tail - head > kLongest || (head | tail) & 1u) return nullptr;
    auto loop = std::make_unique<PollLoop>();
    loop->head = head;
    bool loads = false;
    std::vector<std::uint32_t> middles; // second half-words of 32-bit instructions
    std::uint32_t addr = head;
    while (addr <= tail) {
        std::uint16_t hw1 = 0, hw2 = 0;
        if (!fetch(addr, hw1)) return nullptr;
        LoopOp op;
        const bool wide = thumb_size(hw1) == 4;
        if (wide && !fetch(addr + 2, hw2)) return nullptr;
        const bool decoded = wide ? decode32(hw1, hw2, addr, op) : decode16(hw1, addr, op);
        const InsnTiming t = thumb_timing(hw1, hw2, wide ? 4 : 2);
        // Anything else between the head and the branch back is a way out
        // (the return after the compare): the interpreter stops before it.
        if (decoded && !t.flags && !t.it_block) {
            op.cycles = t.cycles;
            loads = loads || op.kind == LoopOp::kLoad;
            loop->ops.push_back(op);
        }
        if (wide) middles.push_back(addr + 2);
        addr += wide ? 4 : 2;
    }
    if (loop->ops.empty()) return nullptr;
    const LoopOp &last = loop->ops.back();
    if (last.addr != tail || last.kind != LoopOp::kB || last.target != head || !loads || loop->ops[0].addr != head)
        return nullptr;
    loop->end = addr;
    loop->at.assign((loop->end - head) / 2, -1);
    for (std::size_t i = 0; i < loop->ops.size(); ++i)
        loop->at[(loop->ops[i].addr - head) / 2] = static_cast<std::int16_t>(i);
    // A branch into the middle of a 32-bit instruction is not ours to follow.
    for (const LoopOp &op : loop->ops)
        if ((op.kind == LoopOp::kBcond || op.kind == LoopOp::kB) && op.target >= head && op.target < loop->end &&
            std::find(middles.begin(), middles.end(), op.target) != middles.end())
            return nullptr;
    return loop;
}

const PollLoop *LoopTable::find(std::uint32_t head, std::uint32_t tail, const HalfwordReader &fetch)
{
    const std::uint32_t i = (head - heads_base_) / 2;
    const bool covered = i < looked_.size() && (head & 1u) == 0;
    const PollLoop *loop = nullptr;
    if (covered && looked_[i]) {
        loop = by_head_[i];
    } else {
        auto it = loops_.find(head);
        if (it == loops_.end()) it = loops_.emplace(head, recognise_loop(fetch, head, tail)).first;
        loop = it->second.get();
        if (covered) {
            looked_[i] = 1;
            by_head_[i] = loop;
            heads_[i] = loop != nullptr;
        }
    }
    // Another branch back to the same head (a loop with two tails) is run by the emulator.
    return loop && loop->end == tail + 2 ? loop : nullptr;
}

namespace {

// A value of iteration j: a + b * j modulo 2^32, b taken as a signed 32-bit step.
struct Affine {
    std::uint32_t a = 0;
    std::int64_t b = 0;
};

std::int64_t canonical(std::int64_t b) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(b)); }

// The values at both ends of the range and the steps, side by side.
struct Ends {
    LoopState lo, hi;        // iteration 0 and iteration n - 1
    std::int64_t step[13] = {};
    std::uint64_t last = 0;  // n - 1
    // The integer a + b * j at the far end, when the value does not wrap on the way.
    bool unsigned_path(unsigned r) const
    {
        const __int128 end = static_cast<__int128>(lo.r[r]) + static_cast<__int128>(step[r]) * last;
        return end >= 0 && end < (static_cast<__int128>(1) << 32);
    }
    bool signed_path(unsigned r) const
    {
        const __int128 end = static_cast<__int128>(static_cast<std::int32_t>(lo.r[r])) + static_cast<__int128>(step[r]) * last;
        return end >= -(static_cast<__int128>(1) << 31) && end < (static_cast<__int128>(1) << 31);
    }
    bool plain(unsigned r) const { return unsigned_path(r) && signed_path(r); }
    // Two operands of a flag-setting add or subtract: neither wraps, and
    // together they move by less than 2^32 over the range, so the signed
    // result cannot pass from one overflow side to the other.
    bool plain(unsigned r, std::int64_t other_step, bool other_plain = true) const
    {
        const __int128 sweep = (static_cast<__int128>(step[r] < 0 ? -step[r] : step[r]) +
                                (other_step < 0 ? -other_step : other_step)) * last;
        return plain(r) && other_plain && sweep < (static_cast<__int128>(1) << 32);
    }
    // The bits above `bits` are the same at both ends (and it does not wrap).
    bool same_block(unsigned r, unsigned bits) const
    {
        return unsigned_path(r) && (lo.r[r] >> bits) == (hi.r[r] >> bits);
    }
};

bool same_flags(const LoopState &a, const LoopState &b) { return a.n == b.n && a.z == b.z && a.c == b.c && a.v == b.v; }

} // namespace

bool affine_run_holds(const AffineRun &run, std::uint64_t n)
{
    if (n == 0 || !run.loop || !run.path || run.path->empty()) return false;
    Ends e;
    e.last = n - 1;
    e.lo = e.hi = run.start;
    for (unsigned r = 0; r < 13; ++r) {
        e.step[r] = canonical(run.delta[r]);
        e.hi.r[r] = run.start.r[r] + static_cast<std::uint32_t>(e.step[r] * static_cast<std::int64_t>(e.last));
    }
    const std::uint64_t modulus = std::uint64_t{run.mask} + 1;
    const std::uint64_t read_hi = run.first_read + run.read_step * e.last;
    if (run.read_step >= (1u << 31) || run.first_read / modulus != read_hi / modulus) return false;

    std::uint32_t pc = run.loop->head;
    unsigned loads = 0;
    for (const std::uint16_t index : *run.path) {
        const LoopOp &op = run.loop->ops[index];
        if (op.addr != pc) return false;
        const std::int64_t sx = e.step[op.rd], sm = e.step[op.rm], sn = e.step[op.rn];
        std::int64_t out = 0;   // the step of the result, for ops that write rd
        bool writes = true;
        bool flags = false;     // sets flags: they must be the same at both ends
        bool operands_ok = true;
        switch (op.kind) {
        case LoopOp::kAddReg: out = sn + sm; flags = true; operands_ok = e.plain(op.rn, sm, e.plain(op.rm)); break;
        case LoopOp::kSubReg: out = sn - sm; flags = true; operands_ok = e.plain(op.rn, sm, e.plain(op.rm)); break;
        case LoopOp::kAddImm3:
        case LoopOp::kSubImm3: out = sn; flags = true; operands_ok = e.plain(op.rn, 0); break;
        case LoopOp::kMovImm: out = 0; flags = true; break;
        case LoopOp::kCmpImm: writes = false; flags = true; operands_ok = e.plain(op.rd, 0); break;
        case LoopOp::kAddImm8:
        case LoopOp::kSubImm8: out = sx; flags = true; operands_ok = e.plain(op.rd, 0); break;
        case LoopOp::kAddHi: out = sx + sm; break;
        case LoopOp::kMovHi: out = sm; break;
        case LoopOp::kCmpHi: writes = false; flags = true; operands_ok = e.plain(op.rd, sm, e.plain(op.rm)); break;
        case LoopOp::kUxth: out = sm; operands_ok = e.same_block(op.rm, 16); break;
        case LoopOp::kUxtb: out = sm; operands_ok = e.same_block(op.rm, 8); break;
        case LoopOp::kSxth: out = sm; operands_ok = e.same_block(op.rm, 15); break;
        case LoopOp::kSxtb: out = sm; operands_ok = e.same_block(op.rm, 7); break;
        case LoopOp::kAlu:
            flags = true;
            switch (op.op) {
            case 0x5: out = sx + sm; operands_ok = e.plain(op.rd, sm, e.plain(op.rm)); break;  // ADC
            case 0x6: out = sx - sm; operands_ok = e.plain(op.rd, sm, e.plain(op.rm)); break;  // SBC
            case 0x9: out = -sm; operands_ok = e.plain(op.rm, 0); break;                        // RSB #0
            case 0xA: writes = false; operands_ok = e.plain(op.rd, sm, e.plain(op.rm)); break; // CMP
            case 0xB: writes = false; operands_ok = e.plain(op.rd, sm, e.plain(op.rm)); break; // CMN
            default: // logic and MUL: only on values that stay put
                operands_ok = sx == 0 && sm == 0;
                writes = op.op != 0x8; // TST writes nothing
                out = 0;
                break;
            }
            break;
        case LoopOp::kLslImm:
        case LoopOp::kLsrImm:
        case LoopOp::kAsrImm: out = 0; flags = true; operands_ok = sm == 0; break;
        case LoopOp::kLoad:
            if (sn != 0 || e.lo.r[op.rn] + op.imm != run.counter || ++loads > 1) return false;
            out = static_cast<std::int64_t>(run.read_step);
            break;
        case LoopOp::kBcond:
        case LoopOp::kB:
        case LoopOp::kNop: writes = false; break;
        }
        if (!operands_ok) return false;
        std::uint32_t next_lo = 0, next_hi = 0;
        const std::uint32_t value_lo = static_cast<std::uint32_t>(run.first_read) & run.mask;
        const std::uint32_t value_hi = static_cast<std::uint32_t>(read_hi) & run.mask;
        step_loop_op(op, e.lo, next_lo, [&](std::uint32_t, std::uint32_t &v) { return v = value_lo, true; });
        step_loop_op(op, e.hi, next_hi, [&](std::uint32_t, std::uint32_t &v) { return v = value_hi, true; });
        if (next_lo != next_hi) return false; // a branch that goes another way at the far end
        if (flags && !same_flags(e.lo, e.hi)) return false;
        if (writes) {
            e.step[op.rd] = canonical(out);
            // The far end must be where the step leads (it is, unless an operand
            // crossed a boundary the checks above let through).
            if (e.hi.r[op.rd] != e.lo.r[op.rd] + static_cast<std::uint32_t>(e.step[op.rd] * static_cast<std::int64_t>(e.last)))
                return false;
        }
        pc = next_lo;
    }
    if (pc != run.loop->head || loads != 1) return false;
    // Iteration j + 1 starts where iteration j leaves: start + (j + 1) * delta, start's flags.
    if (!same_flags(e.lo, run.start)) return false;
    for (unsigned r = 0; r < 13; ++r)
        if (e.lo.r[r] != run.start.r[r] + run.delta[r] || static_cast<std::uint32_t>(e.step[r]) != run.delta[r]) return false;
    return true;
}

namespace {

using Wide = __int128;
constexpr Wide kTwo32 = static_cast<Wide>(1) << 32;
constexpr Wide kTwo31 = static_cast<Wide>(1) << 31;
constexpr Wide kHuge = static_cast<Wide>(1) << 100;

// a / b for a >= 0, b > 0: in 64 bits when a fits (the common case: the
// ranges of 32-bit values), the wide division only for the open-ended ones.
Wide quotient(Wide a, std::int64_t b)
{
    if (a <= static_cast<Wide>(INT64_MAX)) return static_cast<std::int64_t>(a) / b;
    return a / b;
}

// The largest L >= 0 with v0 + step * L inside [lo, hi] (v0 is inside), capped.
Wide stays_in(Wide v0, std::int64_t step, Wide lo, Wide hi)
{
    if (v0 < lo || v0 > hi) return -1;
    if (step > 0) return quotient(hi - v0, step);
    if (step < 0) return quotient(v0 - lo, -step);
    return kHuge;
}

// The flags of an add or subtract stay as they are at iteration 0: how far.
// `u0` is the unsigned operation's integer result at iteration 0, `g0` the
// signed one's, `slope` their change per iteration; `add` for additions
// (carry out at 2^32), else subtractions (carry out when not negative).
Wide flags_stay(bool add, Wide u0, Wide g0, std::int64_t slope)
{
    Wide l = kHuge;
    // C, then the result's place relative to 2^31 (N) and to 0 (Z), all on U.
    const bool c = add ? u0 >= kTwo32 : u0 >= 0;
    const Wide offset = add ? (c ? -kTwo32 : 0) : (c ? 0 : kTwo32); // R = U + offset
    const Wide r0 = u0 + offset;
    Wide rlo = r0 >= kTwo31 ? kTwo31 : 0, rhi = r0 >= kTwo31 ? kTwo32 - 1 : kTwo31 - 1;
    if (r0 == 0) {
        if (slope != 0) return 0;
    } else if (rlo == 0) {
        rlo = 1;
    }
    l = std::min(l, stays_in(r0, slope, rlo, rhi));
    // V: the signed result in range, or out of it on the same side.
    if (g0 >= kTwo31) l = std::min(l, stays_in(g0, slope, kTwo31, kHuge));
    else if (g0 < -kTwo31) l = std::min(l, stays_in(g0, slope, -kHuge, -kTwo31 - 1));
    else l = std::min(l, stays_in(g0, slope, -kTwo31, kTwo31 - 1));
    return l;
}

// How many iterations from the start the affine view can hold at most,
// from iteration 0's values alone (the checks of affine_run_holds, solved
// for the range instead of tested at its ends).
Wide affine_bound(const AffineRun &run)
{
    LoopState s = run.start;
    std::int64_t step[13];
    for (unsigned r = 0; r < 13; ++r) step[r] = canonical(run.delta[r]);
    Wide l = kHuge;
    const auto unsigned_of = [&](unsigned r) { return static_cast<Wide>(s.r[r]); };
    const auto signed_of = [&](unsigned r) { return static_cast<Wide>(static_cast<std::int32_t>(s.r[r])); };
    const auto plain = [&](unsigned r) {
        l = std::min(l, stays_in(unsigned_of(r), step[r], 0, kTwo32 - 1));
        l = std::min(l, stays_in(signed_of(r), step[r], -kTwo31, kTwo31 - 1));
    };
    const auto block = [&](unsigned r, unsigned bits) {
        const Wide v = unsigned_of(r), lo = (v >> bits) << bits;
        l = std::min(l, stays_in(v, step[r], lo, lo + (static_cast<Wide>(1) << bits) - 1));
    };
    const auto sweep = [&](std::int64_t a, std::int64_t b) {
        const Wide sum = static_cast<Wide>(a < 0 ? -a : a) + (b < 0 ? -b : b);
        if (sum) l = std::min(l, sum <= static_cast<Wide>(INT64_MAX) ? quotient(kTwo32 - 1, static_cast<std::int64_t>(sum))
                                                                      : Wide{0});
    };
    // An add (or subtract) of x and y with carry in `cin`, steps sx and sy.
    const auto arith = [&](bool add, Wide ux, Wide sxv, std::int64_t sx, Wide uy, Wide syv, std::int64_t sy, int cin) {
        if (add) l = std::min(l, flags_stay(true, ux + uy + cin, sxv + syv + cin, sx + sy));
        else l = std::min(l, flags_stay(false, ux - uy - (1 - cin), sxv - syv - (1 - cin), sx - sy));
        sweep(sx, sy);
    };
    const std::uint64_t modulus = std::uint64_t{run.mask} + 1;
    if (run.read_step) {
        const Wide lo = static_cast<Wide>(run.first_read / modulus * modulus);
        l = std::min(l, stays_in(static_cast<Wide>(run.first_read), static_cast<std::int64_t>(run.read_step), lo,
                                 lo + modulus - 1));
    }
    for (const std::uint16_t index : *run.path) {
        const LoopOp &op = run.loop->ops[index];
        const std::int64_t sx = step[op.rd], sm = step[op.rm], sn = step[op.rn];
        const int cin = s.c ? 1 : 0;
        std::int64_t out = 0;
        bool writes = true;
        switch (op.kind) {
        case LoopOp::kAddReg:
        case LoopOp::kSubReg:
            plain(op.rn), plain(op.rm);
            arith(op.kind == LoopOp::kAddReg, unsigned_of(op.rn), signed_of(op.rn), sn, unsigned_of(op.rm),
                  signed_of(op.rm), sm, op.kind == LoopOp::kAddReg ? 0 : 1);
            out = op.kind == LoopOp::kAddReg ? sn + sm : sn - sm;
            break;
        case LoopOp::kAddImm3:
        case LoopOp::kSubImm3:
            plain(op.rn);
            arith(op.kind == LoopOp::kAddImm3, unsigned_of(op.rn), signed_of(op.rn), sn, op.imm, op.imm, 0,
                  op.kind == LoopOp::kAddImm3 ? 0 : 1);
            out = sn;
            break;
        case LoopOp::kMovImm: out = 0; break;
        case LoopOp::kCmpImm:
        case LoopOp::kAddImm8:
        case LoopOp::kSubImm8:
            plain(op.rd);
            arith(op.kind == LoopOp::kAddImm8, unsigned_of(op.rd), signed_of(op.rd), sx, op.imm, op.imm, 0,
                  op.kind == LoopOp::kAddImm8 ? 0 : 1);
            writes = op.kind != LoopOp::kCmpImm;
            out = sx;
            break;
        case LoopOp::kAddHi: out = sx + sm; break;
        case LoopOp::kMovHi: out = sm; break;
        case LoopOp::kCmpHi:
            plain(op.rd), plain(op.rm);
            arith(false, unsigned_of(op.rd), signed_of(op.rd), sx, unsigned_of(op.rm), signed_of(op.rm), sm, 1);
            writes = false;
            break;
        case LoopOp::kUxth: block(op.rm, 16), out = sm; break;
        case LoopOp::kUxtb: block(op.rm, 8), out = sm; break;
        case LoopOp::kSxth: block(op.rm, 15), out = sm; break;
        case LoopOp::kSxtb: block(op.rm, 7), out = sm; break;
        case LoopOp::kAlu:
            switch (op.op) {
            case 0x5:
            case 0x6:
            case 0xA:
            case 0xB: {
                plain(op.rd), plain(op.rm);
                const bool add = op.op == 0x5 || op.op == 0xB;
                arith(add, unsigned_of(op.rd), signed_of(op.rd), sx, unsigned_of(op.rm), signed_of(op.rm), sm,
                      op.op == 0x5 || op.op == 0x6 ? cin : (add ? 0 : 1));
                writes = op.op == 0x5 || op.op == 0x6;
                out = op.op == 0x5 ? sx + sm : sx - sm;
                break;
            }
            case 0x9:
                plain(op.rm);
                arith(false, 0, 0, 0, unsigned_of(op.rm), signed_of(op.rm), sm, 1);
                out = -sm;
                break;
            default:
                if (sx != 0 || sm != 0) return 0;
                writes = op.op != 0x8;
                break;
            }
            break;
        case LoopOp::kLslImm:
        case LoopOp::kLsrImm:
        case LoopOp::kAsrImm:
            if (sm != 0) return 0;
            break;
        case LoopOp::kLoad: out = static_cast<std::int64_t>(run.read_step); break;
        case LoopOp::kBcond:
        case LoopOp::kB:
        case LoopOp::kNop: writes = false; break;
        }
        std::uint32_t next = 0;
        const std::uint32_t value = static_cast<std::uint32_t>(run.first_read) & run.mask;
        step_loop_op(op, s, next, [&](std::uint32_t, std::uint32_t &v) { return v = value, true; });
        if (writes) step[op.rd] = canonical(out);
        if (l <= 0) return l;
    }
    return l;
}

} // namespace

std::uint64_t longest_affine_run(const AffineRun &run, std::uint64_t most)
{
    if (most == 0) return 0;
    // Solved from iteration 0, then checked at both ends; the search is the
    // fallback should the two ever disagree. (What holds over n iterations
    // holds over one: each check at n only widens the range of the one at 1.)
    const Wide bound = affine_bound(run);
    if (bound >= 0) {
        const std::uint64_t n = bound + 1 >= static_cast<Wide>(most) ? most : static_cast<std::uint64_t>(bound + 1);
        if (affine_run_holds(run, n)) return n;
    }
    if (!affine_run_holds(run, 1)) return 0;
    std::uint64_t good = 1, bad = most + 1;
    // Grow fast, then halve: the condition holds up to some n and not beyond.
    std::uint64_t probe = 2;
    while (probe < bad && affine_run_holds(run, probe)) {
        good = probe;
        probe *= 2;
    }
    if (probe < bad) bad = probe;
    while (bad - good > 1) {
        const std::uint64_t mid = good + (bad - good) / 2;
        if (affine_run_holds(run, mid)) good = mid;
        else bad = mid;
    }
    return good;
}

std::size_t LoopTable::recognised() const
{
    std::size_t n = 0;
    for (const auto &l : loops_)
        if (l.second) ++n;
    return n;
}

} // namespace vn::cortex
