// The polling-loop interpreter of the emulated core: which loops it takes,
// that each instruction it runs does what the emulator does with it, and
// that a stretch of iterations it applies at once is exactly the stretch
// run one by one.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "sim/cortex/poll_loop.h"

using namespace vn::cortex;

namespace {

constexpr std::uint32_t kBase = 0x08000000u;
constexpr std::uint32_t kCounter = 0x40012C24u; // TIM1_CNT

// A microsecond wait as the compiler makes it: the sum of the 16-bit
// differences of successive counter reads against the ticks wanted.
//   head: cmp r1, r0 / bcc body / pop {r4, pc}
//   body: ldr r2, [r4, #36] / uxth r2, r2 / subs r3, r2, r3 / uxth r3, r3
//         add r1, r3 / mov r3, r2 / b head
const std::vector<std::uint16_t> kDelayLoop = {0x4281, 0xd300, 0xbd10, 0x6a62, 0xb292,
                                               0x1ad3, 0xb29b, 0x4419, 0x4613, 0xe7f5};

struct Flash {
    std::map<std::uint32_t, std::uint16_t> hw;
    explicit Flash(const std::vector<std::uint16_t> &code, std::uint32_t at = kBase)
    {
        for (std::size_t i = 0; i < code.size(); ++i) hw[at + 2 * static_cast<std::uint32_t>(i)] = code[i];
    }
    HalfwordReader reader() const
    {
        return [this](std::uint32_t a, std::uint16_t &v) {
            auto it = hw.find(a);
            if (it == hw.end()) return false;
            v = it->second;
            return true;
        };
    }
};

std::uint32_t tail_of(const std::vector<std::uint16_t> &code) { return kBase + 2 * static_cast<std::uint32_t>(code.size() - 1); }

struct RecogniseCase {
    const char *name;
    std::vector<std::uint16_t> code; // head first, the branch back last
    bool taken;
    std::vector<unsigned> ways_out;  // half-words (by index) the interpreter must leave to the emulator
};

void PrintTo(const RecogniseCase &c, std::ostream *os) { *os << c.name; }

// Branch back to the first half-word from the one at index `at`.
std::uint16_t back(std::size_t at) { return static_cast<std::uint16_t>(0xE000u | ((-(static_cast<int>(at) + 2)) & 0x7FF)); }

const RecogniseCase kRecognise[] = {
    {"TheCompiledMicrosecondWait", kDelayLoop, true, {2}},                                    // pop {r4, pc}
    {"AWideLoadOfTheCounter", {0xF8D4, 0x2024, 0x1ad3, 0x2b10, 0xd300, back(5)}, true, {}},   // ldr.w r2, [r4, #36]
    {"AStoreInTheBody", {0x6a62, 0x6022, 0x2b10, 0xd300, back(4)}, true, {1}},                 // str r2, [r4]
    {"ACallInTheBody", {0x6a62, 0x4790, back(2)}, true, {1}},                                  // blx r2
    {"AStackOperand", {0x6a62, 0x44ea, back(2)}, true, {1}},                                   // add r10, sp
    {"NoLoadAtAll", {0x3301, 0x2b10, 0xd300, back(3)}, false, {}},                             // adds, cmp, bcc
    {"APushAtTheHead", {0xb410, 0x6a62, back(2)}, false, {}},                                  // push {r4}
    {"NoBranchBack", {0x6a62, 0x2b10, 0xd3fc}, false, {}},                                     // ends in bcc
};

class RecogniseLoop : public ::testing::TestWithParam<RecogniseCase> {};

TEST_P(RecogniseLoop, TakesOnlyLoopsOfRegistersLoadsAndBranches)
{
    const RecogniseCase &c = GetParam();
    const Flash flash(c.code);
    auto loop = recognise_loop(flash.reader(), kBase, tail_of(c.code));
    if (!c.taken) {
        EXPECT_EQ(loop, nullptr) << c.name;
        return;
    }
    ASSERT_TRUE(loop) << c.name;
    EXPECT_EQ(loop->head, kBase);
    EXPECT_EQ(loop->end, tail_of(c.code) + 2);
    EXPECT_EQ(loop->ops.back().kind, LoopOp::kB);
    EXPECT_EQ(loop->ops.back().target, kBase);
    for (unsigned i : c.ways_out) EXPECT_EQ(loop->op_at(kBase + 2 * i), nullptr) << "half-word " << i << " is run";
    for (unsigned i = 0; i < c.code.size(); ++i) {
        const bool out = std::find(c.ways_out.begin(), c.ways_out.end(), i) != c.ways_out.end();
        const bool second_half = i > 0 && (c.code[i - 1] >> 11) >= 0x1D;
        if (!out && !second_half) {
            EXPECT_NE(loop->op_at(kBase + 2 * i), nullptr) << "half-word " << i << " is not run";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RecogniseLoop, ::testing::ValuesIn(kRecognise),
                         [](const ::testing::TestParamInfo<RecogniseCase> &i) { return std::string(i.param.name); });

TEST(RecogniseLoop, TheCountersLoadIsDecodedWithItsOffset)
{
    const Flash flash(kDelayLoop);
    auto loop = recognise_loop(flash.reader(), kBase, tail_of(kDelayLoop));
    ASSERT_TRUE(loop);
    ASSERT_NE(loop->op_at(kBase + 6), nullptr);
    EXPECT_EQ(loop->op_at(kBase + 6)->kind, LoopOp::kLoad);
    EXPECT_EQ(loop->op_at(kBase + 6)->imm, 36u);
}

TEST(LoopTable, LooksAtEachHeadOnceAndForgetsOnClear)
{
    int fetches = 0;
    const Flash flash(kDelayLoop);
    const HalfwordReader counting = [&](std::uint32_t a, std::uint16_t &v) {
        ++fetches;
        return flash.reader()(a, v);
    };
    LoopTable table;
    EXPECT_NE(table.find(kBase, tail_of(kDelayLoop), counting), nullptr);
    const int first = fetches;
    EXPECT_GT(first, 0);
    EXPECT_NE(table.find(kBase, tail_of(kDelayLoop), counting), nullptr);
    EXPECT_EQ(fetches, first) << "a known head is not decoded again";
    EXPECT_EQ(table.find(kBase, tail_of(kDelayLoop) - 2, counting), nullptr) << "another tail to the same head";
    EXPECT_EQ(table.recognised(), 1u);
    table.clear();
    EXPECT_EQ(table.recognised(), 0u);
}

// The core's table covers the flash: every branch back finds its answer by
// index, and a head that is no loop is not decoded again either.
TEST(LoopTable, ACoveredRangeAnswersByIndexAndForgetsOnClear)
{
    int fetches = 0;
    std::vector<std::uint16_t> code = kDelayLoop;
    const std::vector<std::uint16_t> no_loop = {0x3301, 0x2b10, 0xd300, back(3)}; // adds, cmp, bcc: no load
    code.insert(code.end(), no_loop.begin(), no_loop.end());
    const Flash flash(code);
    const std::uint32_t other = kBase + 2 * static_cast<std::uint32_t>(kDelayLoop.size());
    const std::uint32_t other_tail = tail_of(code);
    const Flash other_flash(no_loop, other);
    const HalfwordReader counting = [&](std::uint32_t a, std::uint16_t &v) {
        ++fetches;
        return a < other ? flash.reader()(a, v) : other_flash.reader()(a, v);
    };
    LoopTable table;
    table.cover(kBase, 0x10000);
    EXPECT_FALSE(table.is_head(kBase));
    EXPECT_EQ(table.known(kBase), nullptr) << "not a head before a branch back found it";

    const PollLoop *loop = table.find(kBase, tail_of(kDelayLoop), counting);
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(loop->head, kBase);
    EXPECT_TRUE(table.is_head(kBase));
    EXPECT_EQ(table.known(kBase), loop);
    EXPECT_EQ(table.find(other, other_tail, counting), nullptr);
    EXPECT_FALSE(table.is_head(other));
    EXPECT_EQ(table.known(other), nullptr);
    const int decoded = fetches;
    EXPECT_EQ(table.find(kBase, tail_of(kDelayLoop), counting), loop);
    EXPECT_EQ(table.find(other, other_tail, counting), nullptr);
    EXPECT_EQ(fetches, decoded) << "a head looked at once, loop or not, is not decoded again";
    EXPECT_EQ(table.find(kBase, tail_of(kDelayLoop) - 2, counting), nullptr) << "another tail to the same head";
    EXPECT_FALSE(table.is_head(kBase + 1)) << "an odd address is no head";
    EXPECT_EQ(table.known(kBase + 1), nullptr);
    EXPECT_EQ(table.recognised(), 1u);

    table.clear();
    EXPECT_FALSE(table.is_head(kBase));
    EXPECT_EQ(table.known(kBase), nullptr);
    EXPECT_EQ(table.recognised(), 0u);
    EXPECT_NE(table.find(kBase, tail_of(kDelayLoop), counting), nullptr);
    EXPECT_GT(fetches, decoded) << "after a clear the flash is read again";
}

// ---------------------------------------------------------------- each instruction against the emulator

struct Emulator {
    uc_engine *uc = nullptr;
    Emulator()
    {
        uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc);
        uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3);
        uc_mem_map(uc, kBase, 0x1000, UC_PROT_ALL);
    }
    ~Emulator() { uc_close(uc); }
    // Runs the one instruction at kBase from `in`; returns the state after it and the next PC.
    LoopState run(const std::vector<std::uint16_t> &insn, const LoopState &in, std::uint32_t &pc)
    {
        std::vector<std::uint16_t> code = insn;
        code.push_back(0xBF00);
        uc_mem_write(uc, kBase, code.data(), code.size() * 2);
        for (int i = 0; i < 13; ++i) uc_reg_write(uc, UC_ARM_REG_R0 + i, &in.r[i]);
        const std::uint32_t nzcv = (std::uint32_t(in.n) << 31) | (std::uint32_t(in.z) << 30) |
                                   (std::uint32_t(in.c) << 29) | (std::uint32_t(in.v) << 28);
        uc_reg_write(uc, UC_ARM_REG_APSR_NZCV, &nzcv);
        uc_emu_start(uc, kBase | 1u, 0xFFFFFFFEu, 0, 1);
        LoopState out;
        for (int i = 0; i < 13; ++i) uc_reg_read(uc, UC_ARM_REG_R0 + i, &out.r[i]);
        std::uint32_t f = 0;
        uc_reg_read(uc, UC_ARM_REG_APSR_NZCV, &f);
        out.n = (f >> 31) & 1u;
        out.z = (f >> 30) & 1u;
        out.c = (f >> 29) & 1u;
        out.v = (f >> 28) & 1u;
        uc_reg_read(uc, UC_ARM_REG_PC, &pc);
        pc &= ~1u;
        return out;
    }
};

struct InsnCase {
    const char *name;
    std::vector<std::uint16_t> code;
};

void PrintTo(const InsnCase &c, std::ostream *os) { *os << c.name; }

const InsnCase kInsns[] = {
    {"LslsImm", {0x0093}},   {"LsrsImm", {0x0c53}},     {"LsrsBy32", {0x0813}},   {"AsrsImm", {0x1113}},
    {"AdcsFlags", {0x4153}}, {"SbcsFlags", {0x4193}},   {"AddsReg", {0x18d3}},    {"SubsReg", {0x1ad3}},
    {"AddsImm3", {0x1dd3}},  {"SubsImm3", {0x1fd3}},    {"MovsImm", {0x2380}},    {"CmpImm", {0x2b10}},
    {"AddsImm8", {0x33ff}},  {"SubsImm8", {0x3b01}},    {"Ands", {0x4013}},       {"Eors", {0x4053}},
    {"Tst", {0x4213}},       {"Rsbs", {0x4253}},        {"CmpReg", {0x4281}},     {"Cmn", {0x42d3}},
    {"Orrs", {0x4313}},      {"Muls", {0x4353}},        {"Bics", {0x4393}},       {"Mvns", {0x43d3}},
    {"AddHigh", {0x4419}},   {"CmpHigh", {0x45c1}},     {"MovHigh", {0x4613}},    {"Uxth", {0xb292}},
    {"Uxtb", {0xb2d2}},      {"Sxth", {0xb212}},        {"Sxtb", {0xb252}},       {"Bcc", {0xd300}},
    {"Bhi", {0xd8fe}},       {"Bge", {0xda02}},         {"Blt", {0xdb02}},        {"Bgt", {0xdc02}},
    {"Ble", {0xdd02}},       {"Bmi", {0xd402}},         {"Bvs", {0xd602}},        {"Bls", {0xd902}},
};

class InterpreterAgainstEmulator : public ::testing::TestWithParam<InsnCase> {};

TEST_P(InterpreterAgainstEmulator, GivesTheEmulatorsRegistersFlagsAndNextInstruction)
{
    const InsnCase &c = GetParam();
    const Flash flash(std::vector<std::uint16_t>(c.code.begin(), c.code.end()));
    // Decode through the recogniser: the instruction, then a load and the branch back.
    std::vector<std::uint16_t> loop = c.code;
    loop.push_back(0x6a62);
    loop.push_back(back(loop.size()));
    const Flash loop_flash(loop);
    auto decoded = recognise_loop(loop_flash.reader(), kBase, tail_of(loop));
    ASSERT_TRUE(decoded) << c.name << " is not taken";
    const LoopOp *op = decoded->op_at(kBase);
    ASSERT_NE(op, nullptr);

    Emulator emu;
    std::mt19937 rng(12345);
    const std::uint32_t edges[] = {0, 1, 0x7FFF, 0x8000, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    for (int trial = 0; trial < 400; ++trial) {
        LoopState in;
        for (auto &r : in.r) r = trial < 81 ? edges[(trial / 9 + &r - in.r) % 9] : rng();
        if (trial < 81) in.r[2] = edges[trial % 9];
        in.n = rng() & 1u;
        in.z = rng() & 1u;
        in.c = rng() & 1u;
        in.v = rng() & 1u;
        std::uint32_t pc_emulated = 0, pc_interpreted = 0;
        const LoopState want = emu.run(c.code, in, pc_emulated);
        LoopState got = in;
        ASSERT_TRUE(step_loop_op(*op, got, pc_interpreted, [](std::uint32_t, std::uint32_t &) { return false; }));
        ASSERT_EQ(pc_interpreted, pc_emulated) << c.name << " trial " << trial;
        for (int i = 0; i < 13; ++i) ASSERT_EQ(got.r[i], want.r[i]) << c.name << " r" << i << " trial " << trial;
        ASSERT_EQ(got.n, want.n) << c.name << " N, trial " << trial;
        ASSERT_EQ(got.z, want.z) << c.name << " Z, trial " << trial;
        ASSERT_EQ(got.c, want.c) << c.name << " C, trial " << trial;
        ASSERT_EQ(got.v, want.v) << c.name << " V, trial " << trial;
    }
}

INSTANTIATE_TEST_SUITE_P(Instructions, InterpreterAgainstEmulator, ::testing::ValuesIn(kInsns),
                         [](const ::testing::TestParamInfo<InsnCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- stretches applied at once

// Runs the delay loop's iterations one by one from `start` (at the head),
// the k-th load reading (first + k * step) & mask, and returns how many
// iterations in a row from the first leave start + (k + 1) * delta.
std::uint64_t affine_by_hand(const PollLoop &loop, const LoopState &start, const std::uint32_t delta[13],
                             std::uint64_t first, std::uint64_t step, std::uint32_t mask, std::uint64_t most)
{
    LoopState s = start;
    for (std::uint64_t k = 0; k < most; ++k) {
        std::uint32_t pc = loop.head;
        bool loaded = false;
        do {
            const LoopOp *op = loop.op_at(pc);
            if (!op) return k; // left the loop
            std::uint32_t next = 0;
            step_loop_op(*op, s, next, [&](std::uint32_t, std::uint32_t &v) {
                v = static_cast<std::uint32_t>(first + k * step) & mask;
                return loaded = true;
            });
            pc = next;
        } while (pc != loop.head);
        if (!loaded) return k;
        for (int r = 0; r < 13; ++r)
            if (s.r[r] != start.r[r] + delta[r] * static_cast<std::uint32_t>(k + 1)) return k;
        if (s.n != start.n || s.z != start.z || s.c != start.c || s.v != start.v) return k;
    }
    return most;
}

// The ops of one iteration of kDelayLoop that waits on: the compare, the
// branch into the body, the body and the branch back (the pop is skipped).
std::vector<std::uint16_t> waiting_path(const PollLoop &loop)
{
    std::vector<std::uint16_t> path;
    for (std::uint32_t a : {0u, 2u, 6u, 8u, 10u, 12u, 14u, 16u, 18u})
        path.push_back(static_cast<std::uint16_t>(loop.op_at(kBase + a) - loop.ops.data()));
    return path;
}

struct StretchCase {
    const char *name;
    std::uint32_t elapsed, ticks; // r1 (the sum so far), r0 (the wait)
    std::uint32_t last;           // r3: the count the last iteration read
    std::uint32_t step;           // counts per iteration
};

void PrintTo(const StretchCase &c, std::ostream *os) { *os << c.name; }

const StretchCase kStretches[] = {
    {"ToTheWaitsEnd", 17, 34560, 1000, 17},
    {"ToTheCountersWrap", 17, 500000, 0xFF00, 17},
    {"JustBeforeTheWrap", 17, 500000, 0xFFEE, 17},
    {"OneIterationLeft", 17, 40, 2000, 17},
    {"ABigStep", 300, 1000000, 100, 300},
};

class AffineStretch : public ::testing::TestWithParam<StretchCase> {};

TEST_P(AffineStretch, IsExactlyTheIterationsRunOneByOne)
{
    const StretchCase &c = GetParam();
    const Flash flash(kDelayLoop);
    auto loop = recognise_loop(flash.reader(), kBase, tail_of(kDelayLoop));
    ASSERT_TRUE(loop);
    // The state at the head after an iteration that read `last`, one step after the one before.
    LoopState start;
    start.r[0] = c.ticks;
    start.r[1] = c.elapsed;
    start.r[2] = c.last;
    start.r[3] = c.last;
    start.r[4] = kCounter - 36;
    start.c = true; // subs of a positive difference: no borrow
    const std::vector<std::uint16_t> path = waiting_path(*loop);
    AffineRun run;
    run.loop = loop.get();
    run.start = start;
    run.delta[1] = c.step;
    run.delta[2] = c.step;
    run.delta[3] = c.step;
    run.path = &path;
    run.first_read = c.last + c.step;
    run.read_step = c.step;
    run.mask = 0xFFFF;
    run.counter = kCounter;
    const std::uint64_t most = 100000;
    const std::uint64_t by_hand = affine_by_hand(*loop, start, run.delta, run.first_read, c.step, 0xFFFF, most);
    const std::uint64_t n = longest_affine_run(run, most);
    EXPECT_GT(by_hand, 0u) << "the case should allow a stretch";
    // Never more than the iterations that really move on by the step, and all of them.
    EXPECT_EQ(n, by_hand) << c.name;
    for (std::uint64_t k : {std::uint64_t{1}, n, n + 1})
        if (k) {
            EXPECT_EQ(affine_run_holds(run, k), k <= by_hand) << c.name << " over " << k;
        }
}

INSTANTIATE_TEST_SUITE_P(Cases, AffineStretch, ::testing::ValuesIn(kStretches),
                         [](const ::testing::TestParamInfo<StretchCase> &i) { return std::string(i.param.name); });

TEST(AffineStretch, AWrongStepIsRefused)
{
    const Flash flash(kDelayLoop);
    auto loop = recognise_loop(flash.reader(), kBase, tail_of(kDelayLoop));
    ASSERT_TRUE(loop);
    LoopState start;
    start.r[0] = 100000;
    start.r[1] = 17;
    start.r[2] = start.r[3] = 1000;
    start.r[4] = kCounter - 36;
    start.c = true;
    const std::vector<std::uint16_t> path = waiting_path(*loop);
    AffineRun run;
    run.loop = loop.get();
    run.start = start;
    run.delta[1] = run.delta[2] = run.delta[3] = 17;
    run.path = &path;
    run.first_read = 1000 + 18; // the counter moves 18 a read, the registers were guessed at 17
    run.read_step = 18;
    run.mask = 0xFFFF;
    run.counter = kCounter;
    EXPECT_FALSE(affine_run_holds(run, 1));
    EXPECT_EQ(longest_affine_run(run, 1000), 0u);
    run.counter = kCounter + 4; // the load reads another register
    run.first_read = 1017;
    run.read_step = 17;
    EXPECT_FALSE(affine_run_holds(run, 1));
}

} // namespace
