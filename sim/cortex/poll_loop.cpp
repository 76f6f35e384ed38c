// Decoding a loop's instructions into the interpreter's form.
#include "sim/cortex/poll_loop.h"

#include <algorithm>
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
        const bool wide = (hw1 >> 11) >= 0x1D;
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
    auto it = loops_.find(head);
    if (it == loops_.end()) it = loops_.emplace(head, recognise_loop(fetch, head, tail)).first;
    const PollLoop *loop = it->second.get();
    // Another branch back to the same head (a loop with two tails) is run by the emulator.
    return loop && loop->end == tail + 2 ? loop : nullptr;
}

std::size_t LoopTable::recognised() const
{
    std::size_t n = 0;
    for (const auto &l : loops_)
        if (l.second) ++n;
    return n;
}

} // namespace vn::cortex
