// TIM1..TIM4 on the simulated board, driven through the peripheral layer's
// time-base operations and through direct register accesses.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "board_rig.h"
#include "vn_hal.h"

namespace {
// Checks TIM1 to TIM4 of the simulated board by comparing simulated time with counter values,
// flags, interrupts and register contents. Each test builds a rig, sets a timer up through the
// peripheral layer, moves time with run_until and then inspects the timer model or the registers.
// Interrupts travel from the vector table through a small per-timer handler into the peripheral
// layer, whose callbacks append to the lists here. Those lists and the handles are globals shared
// by all tests, so a rig must be built before they are used: its constructor empties them.
std::vector<TIM_HandleTypeDef *> g_elapsed; // handles passed to the period-elapsed callback
std::vector<TIM_HandleTypeDef *> g_msp;     // handles passed to the set-up hook
} // namespace

// The firmware's hooks, replaced here to watch the peripheral layer call them.
extern "C" void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef *htim) { g_elapsed.push_back(htim); }
extern "C" void HAL_TIM_Base_MspInit(TIM_HandleTypeDef *htim) { g_msp.push_back(htim); }

namespace {

using vn::sim::Board;
using vn::sim::kMs;
using vn::sim::kSecond;
using vn::sim::kUs;
using vn::sim::Time;
using vn::sim::TimModel;

constexpr Time kCount72 = kUs / 72; // one count at 72 MHz

// Indexed by timer number, so slot 0 belongs to no timer. They are global because the interrupt
// vectors are plain functions that can't carry a pointer to the rig.
TIM_HandleTypeDef g_h[5];
std::vector<std::pair<int, Time>> g_entries; // (timer, time) of each interrupt entry

// Valid for 0 to 4 only, with no range check; 0 gives a null pointer.
TIM_TypeDef *instance(int i)
{
    TIM_TypeDef *t[] = {nullptr, TIM1, TIM2, TIM3, TIM4};
    return t[i];
}

template <int N>
void tim_isr()
{
    // Stamped before the peripheral layer runs, so the recorded time leaves out whatever its
    // register accesses cost.
    g_entries.emplace_back(N, Board::current()->now());
    HAL_TIM_IRQHandler(&g_h[N]);
}

struct TimRig : vn::test::BoardRig {
    TimModel *tim[5] = {};

    explicit TimRig(std::uint32_t hz = 72'000'000)
    {
        set_clock(hz, hz);
        for (int i = 1; i <= 4; ++i) tim[i] = &chip.timer(i);
        // The handles outlive each test. Going back to the reset state makes the next
        // HAL_TIM_Base_Init call the set-up hook again, and clearing Init gives zero to fields
        // that a test leaves alone, such as the repetition counter.
        for (auto &h : g_h) {
            h.Instance = nullptr;
            h.Init = TIM_Base_InitTypeDef{};
            h.Lock = HAL_UNLOCKED;
            h.State = HAL_TIM_STATE_RESET;
        }
        g_elapsed.clear();
        g_msp.clear();
        g_entries.clear();
        board.host_core().set_vector(TIM1_UP_IRQn, &tim_isr<1>);
        board.host_core().set_vector(TIM2_IRQn, &tim_isr<2>);
        board.host_core().set_vector(TIM3_IRQn, &tim_isr<3>);
        board.host_core().set_vector(TIM4_IRQn, &tim_isr<4>);
        // Below the highest priority: the tests drive time from outside the
        // core, with no thread-mode code running between two handlers.
        for (IRQn_Type irq : {TIM1_UP_IRQn, TIM2_IRQn, TIM3_IRQn, TIM4_IRQn}) NVIC_SetPriority(irq, 1);
    }

    // Timer kernel clocks: TIM2..TIM4 from APB1, TIM1 from APB2.
    void set_clock(std::uint32_t apb1_timers, std::uint32_t apb2_timers)
    {
        vn::sim::Clocks c;
        // The core follows the APB2 figure, so a test that slows TIM1 slows the core too.
        c.sysclk = c.hclk = apb2_timers;
        // The bus runs at half its timers' clock, as on STM32 parts, where timers get twice the
        // bus clock once the bus is divided.
        c.pclk1 = apb1_timers / 2;
        c.pclk2 = apb2_timers;
        c.tim_apb1 = apb1_timers;
        c.tim_apb2 = apb2_timers;
        board.set_clocks(c);
    }

    // Sets the time base but does not start the counter. One count lasts psc + 1 kernel cycles and
    // one period arr + 1 counts.
    TIM_HandleTypeDef &init(int i, std::uint32_t psc, std::uint32_t arr, std::uint32_t arpe = TIM_AUTORELOAD_PRELOAD_DISABLE)
    {
        TIM_HandleTypeDef &h = g_h[i];
        h.Instance = instance(i);
        h.Init.Prescaler = psc;
        h.Init.Period = arr;
        h.Init.CounterMode = TIM_COUNTERMODE_UP;
        h.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
        h.Init.AutoReloadPreload = arpe;
        // EXPECT rather than ASSERT: the fatal form returns without a value, which won't compile
        // in a function that returns a reference.
        EXPECT_EQ(HAL_TIM_Base_Init(&h), HAL_OK);
        return h;
    }

};

std::size_t count_elapsed(TIM_HandleTypeDef *h)
{
    std::size_t n = 0;
    for (auto *p : g_elapsed) n += p == h;
    return n;
}

TEST(TimBase, UpdateComesOneCountAfterTheCounterReachesArr)
{
    struct Case {
        int timer;
        std::uint32_t psc, arr;
        // Equals (psc + 1) * (arr + 1) kernel cycles. For 7199 and 5000 that is 7200 * 5001 cycles
        // at 72 MHz, or 5001 counts of 100 us: 500.1 ms, not 500 ms.
        Time after_clear;
    };
    const Case cases[] = {
        {2, 7199, 5000, 500'100 * kUs}, // the serial watchdog: 500.1 ms
        {4, 7199, 5000, 500'100 * kUs},
        {3, 71, 999, 1 * kMs},            // the tick
        {1, 0, 0xFFFF, 65536 * kCount72}, // the 1-Wire microsecond clock wraps
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("TIM" + std::to_string(c.timer));
        TimRig rig;
        TIM_HandleTypeDef &h = rig.init(c.timer, c.psc, c.arr);
        TimModel &m = *rig.tim[c.timer];
        ASSERT_EQ(HAL_TIM_Base_Start(&h), HAL_OK);
        EXPECT_TRUE(rig.board.events().empty()); // no interrupt wanted: nothing scheduled

        instance(c.timer)->CNT = 0;
        // Read after the write because a register access itself takes simulated time.
        const Time t0 = rig.board.now();
        const std::uint64_t before = m.updates();
        // One time unit before the update the counter must still show ARR; the next check, one
        // unit later, pins the update to that exact instant.
        rig.run_until(t0 + c.after_clear - 1);
        EXPECT_EQ(m.cnt(), c.arr);
        EXPECT_FALSE(m.uif());
        rig.run_until(t0 + c.after_clear);
        EXPECT_EQ(m.cnt(), 0u);
        EXPECT_TRUE(m.uif());
        EXPECT_EQ(m.updates(), before + 1);
    }
}

TEST(TimBase, WatchdogInterruptComes500_1msAfterTheCounterWasCleared)
{
    TimRig rig;
    TIM_HandleTypeDef &h = rig.init(2, 7199, 0xFFFF);
    NVIC_EnableIRQ(TIM2_IRQn);
    ASSERT_EQ(HAL_TIM_Base_Start_IT(&h), HAL_OK);
    // What the serial transport does: clear the counter, load the time-out.
    TIM2->CNT = 0;
    const Time t0 = rig.board.now();
    // Works at once because init left preload off. With the old limit of 0xFFFF the first update
    // would come only after 65536 * 100 us, about 6.55 s.
    TIM2->ARR = 5000;

    // Long enough for the updates at 500.1 and 1000.2 ms, too short for the third at 1500.3 ms.
    rig.run_until(t0 + 1100 * kMs);
    // Fatal on a mismatch, since the loop below indexes both entries.
    ASSERT_EQ(g_entries.size(), 2u);
    for (int k = 0; k < 2; ++k) {
        const Time due = t0 + (k + 1) * 500'100 * kUs;
        EXPECT_EQ(g_entries[k].first, 2);
        EXPECT_GE(g_entries[k].second, due);
        EXPECT_LT(g_entries[k].second, due + kUs); // interrupt entry only
    }
    EXPECT_EQ(count_elapsed(&h), 2u);
    EXPECT_FALSE(rig.tim[2]->uif()); // the handler cleared it
}

TEST(TimBase, TickTimerRaisesAThousandUpdatesPerSecond)
{
    TimRig rig;
    TIM_HandleTypeDef &h = rig.init(3, 71, 999);
    NVIC_EnableIRQ(TIM3_IRQn);
    ASSERT_EQ(HAL_TIM_Base_Start_IT(&h), HAL_OK);
    const Time t0 = rig.board.now();
    // The extra half period keeps the end of the run away from an update, so the small offset
    // between starting the timer and reading t0 can't change the total of 1000.
    rig.run_until(t0 + kSecond + 500 * kUs);
    EXPECT_EQ(count_elapsed(&h), 1000u);
    EXPECT_EQ(g_entries.size(), 1000u);
}

TEST(TimBase, FreeRunningCounterAdvances72CountsPerMicrosecondAndWraps)
{
    TimRig rig;
    TIM_HandleTypeDef &h = rig.init(1, 0, 0xFFFF);
    ASSERT_EQ(HAL_TIM_Base_Start(&h), HAL_OK);

    // Two reads 10 us apart; each register access also costs its cycles.
    const std::uint32_t c1 = TIM1->CNT;
    rig.run_until(rig.board.now() + 10 * kUs);
    const std::uint32_t c2 = TIM1->CNT;
    // 10 us is 720 counts, plus the cost of one register access between the two samples. The mask
    // keeps the difference right if the 16-bit counter wraps in between.
    EXPECT_EQ((c2 - c1) & 0xFFFFu, 720u + rig.board.options().access_cycles);

    TIM1->CNT = 0xFFF0;
    const Time t = rig.board.now();
    // 16 counts take 0xFFF0 round to 0 and 16 more reach 0x10.
    rig.run_until(t + 32 * kCount72);
    EXPECT_EQ(rig.tim[1]->cnt(), 0x10u);
    EXPECT_TRUE(rig.tim[1]->uif());
    EXPECT_FALSE(rig.board.nvic().pending(TIM1_UP_IRQn)); // no update interrupt enabled

    // A microsecond wait by modulo differences, as the 1-Wire port measures, across the wrap.
    TIM1->CNT = 0xFF00;
    const Time start = rig.board.now();
    std::uint32_t elapsed = 0, prev = TIM1->CNT & 0xFFFFu;
    // Nothing here calls run_until: the cost of each CNT read is what moves time forward and ends
    // the loop.
    while (elapsed < 100u * 72u) {
        const std::uint32_t cur = TIM1->CNT & 0xFFFFu;
        // From 0xFFF0 to 0x0010 this gives 0x20. It holds only while two reads are less than 65536
        // counts apart.
        elapsed += (cur - prev) & 0xFFFFu;
        prev = cur;
    }
    const Time took = rig.board.now() - start;
    EXPECT_GE(took, 100 * kUs);
    EXPECT_LT(took, 101 * kUs);
}

TEST(TimBase, PrescalerTakesEffectAtTheNextUpdateOrOnUpdateGeneration)
{
    TimRig rig;
    TIM_HandleTypeDef &h = rig.init(2, 0, 999);
    TimModel &m = *rig.tim[2];
    ASSERT_EQ(HAL_TIM_Base_Start(&h), HAL_OK);
    TIM2->CNT = 0;
    const Time t0 = rig.board.now();
    // The written value is visible at once, but the counter keeps dividing by the old one until an
    // update loads it.
    TIM2->PSC = 71;
    EXPECT_EQ(m.psc(), 71u);
    EXPECT_EQ(m.active_psc(), 0u);

    rig.run_until(t0 + 500 * kCount72);
    EXPECT_EQ(m.cnt(), 500u); // still at 72 MHz
    // ARR is 999 and the active prescaler 0, so the period in progress still takes 1000 counts at
    // 72 MHz.
    const Time update = t0 + 1000 * kCount72;
    rig.run_until(update);
    EXPECT_EQ(m.active_psc(), 71u);
    rig.run_until(update + 5 * kUs);
    EXPECT_EQ(m.cnt(), 5u); // now 1 MHz

    TIM2->PSC = 0;
    // Software update: loads the new prescaler and zeroes the counter without waiting for the
    // period to end.
    TIM2->EGR = TIM_EGR_UG;
    const Time t1 = rig.board.now();
    EXPECT_EQ(m.cnt(), 0u);
    EXPECT_TRUE(m.uif());
    rig.run_until(t1 + 100 * kCount72);
    EXPECT_EQ(m.cnt(), 100u);
}

TEST(TimBase, AutoReloadIsImmediateUnlessPreloaded)
{
    struct Case {
        std::uint32_t arpe;
        Time first, second; // updates after the counter was cleared
    };
    // One count is 1 us and ARR drops from 999 to 199 at 100 us. Without preload the current
    // period already ends at 200 counts; with it, the old 1000 counts run out first and the
    // 200-count period follows.
    const Case cases[] = {
        {TIM_AUTORELOAD_PRELOAD_DISABLE, 200 * kUs, 400 * kUs},
        {TIM_AUTORELOAD_PRELOAD_ENABLE, 1000 * kUs, 1200 * kUs},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arpe);
        TimRig rig;
        TIM_HandleTypeDef &h = rig.init(3, 71, 999, c.arpe);
        TimModel &m = *rig.tim[3];
        ASSERT_EQ(HAL_TIM_Base_Start(&h), HAL_OK);
        TIM3->CNT = 0;
        const Time t0 = rig.board.now();
        rig.run_until(t0 + 100 * kUs);
        // The counter stands at 100, still below 199, so the shorter limit can be met within the
        // same period.
        TIM3->ARR = 199;
        EXPECT_EQ(m.arr(), 199u);

        for (Time due : {c.first, c.second}) {
            rig.run_until(t0 + due - 1);
            EXPECT_FALSE(m.uif()) << vn::sim::to_seconds(due);
            rig.run_until(t0 + due);
            EXPECT_TRUE(m.uif()) << vn::sim::to_seconds(due);
            // Lowers the flag so that the next pass can see it rise again. Ones in the other bits
            // leave those flags alone.
            TIM3->SR = ~TIM_SR_UIF;
        }
        EXPECT_EQ(m.active_arr(), 199u);
    }
}

TEST(TimBase, StatusFlagIsClearedOnlyByWritingZero)
{
    TimRig rig;
    rig.init(4, 7199, 0xFFFF);
    // The prescaler is loaded only by an update, so the set-up has to generate one and still leave
    // its flag down.
    EXPECT_EQ(static_cast<std::uint32_t>(TIM4->SR), 0u); // set-up leaves no update pending
    EXPECT_EQ(rig.tim[4]->active_psc(), 7199u);          // and the prescaler loaded

    TIM4->EGR = TIM_EGR_UG;
    EXPECT_EQ(static_cast<std::uint32_t>(TIM4->SR), TIM_SR_UIF);
    TIM4->SR = 0xFFFFFFFFu;
    EXPECT_EQ(static_cast<std::uint32_t>(TIM4->SR), TIM_SR_UIF);
    TIM4->SR = ~TIM_SR_UIF;
    EXPECT_EQ(static_cast<std::uint32_t>(TIM4->SR), 0u);
    // Zeros clear, but a one can't raise a flag that is down.
    TIM4->SR = TIM_SR_UIF;
    EXPECT_EQ(static_cast<std::uint32_t>(TIM4->SR), 0u);
}

TEST(TimBase, ClockChangeKeepsTheCountAndThePrescalerPhase)
{
    TimRig rig(8'000'000);
    TIM_HandleTypeDef &h = rig.init(3, 7, 0xFFFF); // 1 MHz from 8 MHz
    TimModel &m = *rig.tim[3];
    ASSERT_EQ(HAL_TIM_Base_Start(&h), HAL_OK);
    TIM3->CNT = 0;
    const Time t0 = rig.board.now();
    // 2.5 us at 8 MHz is 20 kernel edges: two counts of 8 and 4 left over.
    const Time t1 = t0 + 2 * kUs + kUs / 2; // two counts and four of the next eight kernel edges
    rig.run_until(t1);
    EXPECT_EQ(m.cnt(), 2u);

    rig.set_clock(72'000'000, 72'000'000);
    // The remaining four edges now come at 72 MHz; then one count per 8 edges.
    rig.run_until(t1 + 4 * kCount72 - 1);
    EXPECT_EQ(m.cnt(), 2u);
    rig.run_until(t1 + 4 * kCount72);
    EXPECT_EQ(m.cnt(), 3u);
    // 80 more edges make 10 more counts, from 3 to 13.
    rig.run_until(t1 + 4 * kCount72 + 10 * 8 * kCount72);
    EXPECT_EQ(m.cnt(), 13u);
}

TEST(TimBase, KernelClockFollowsTheTimersBus)
{
    TimRig rig;
    rig.set_clock(72'000'000, 36'000'000);
    TIM_HandleTypeDef &h1 = rig.init(1, 0, 0xFFFF);
    TIM_HandleTypeDef &h2 = rig.init(2, 0, 0xFFFF);
    ASSERT_EQ(HAL_TIM_Base_Start(&h1), HAL_OK);
    ASSERT_EQ(HAL_TIM_Base_Start(&h2), HAL_OK);
    TIM1->CNT = 0;
    const Time t1 = rig.board.now();
    TIM2->CNT = 0;
    const Time t2 = rig.board.now();
    // Each timer is measured from its own clear, since the second write came later. TIM1 has to be
    // checked first, before time moves on to TIM2's mark: 10 us is 360 counts at 36 MHz and 720 at
    // 72 MHz.
    rig.run_until(t1 + 10 * kUs);
    EXPECT_EQ(rig.tim[1]->cnt(), 360u);
    rig.run_until(t2 + 10 * kUs);
    EXPECT_EQ(rig.tim[2]->cnt(), 720u);
}

TEST(TimBase, StopHaltsTheCounterAndItsUpdates)
{
    TimRig rig;
    TIM_HandleTypeDef &h = rig.init(2, 7199, 9); // an update per millisecond
    TimModel &m = *rig.tim[2];
    NVIC_EnableIRQ(TIM2_IRQn);
    ASSERT_EQ(HAL_TIM_Base_Start_IT(&h), HAL_OK);
    const Time t0 = rig.board.now();
    // Stops midway between the second and third update, clear of both.
    rig.run_until(t0 + 2 * kMs + 500 * kUs);
    EXPECT_EQ(count_elapsed(&h), 2u);

    ASSERT_EQ(HAL_TIM_Base_Stop_IT(&h), HAL_OK);
    EXPECT_FALSE(m.enabled());
    EXPECT_FALSE(m.update_irq_enabled());
    EXPECT_TRUE(rig.board.events().empty());
    const std::uint32_t frozen = m.cnt();
    rig.run_until(rig.board.now() + 10 * kMs);
    EXPECT_EQ(count_elapsed(&h), 2u);
    EXPECT_EQ(m.cnt(), frozen);

    // A running compare output keeps the counter going through a stop.
    TIM2->CCER = 1u;
    ASSERT_EQ(HAL_TIM_Base_Start(&h), HAL_OK);
    ASSERT_EQ(HAL_TIM_Base_Stop(&h), HAL_OK);
    EXPECT_TRUE(m.enabled());
}

TEST(TimBase, IrqHandlerServesOnlyAnEnabledUpdate)
{
    TimRig rig;
    TIM_HandleTypeDef &h = rig.init(4, 7199, 0xFFFF);
    TIM4->EGR = TIM_EGR_UG; // flag up, interrupt off
    // Called by hand: this test doesn't enable the interrupt in the NVIC, so the vector won't run
    // by itself.
    HAL_TIM_IRQHandler(&h);
    EXPECT_TRUE(g_elapsed.empty());
    EXPECT_TRUE(rig.tim[4]->uif());
    EXPECT_FALSE(rig.board.nvic().irq_level(TIM4_IRQn));

    // The line is the flag combined with its enable bit, so enabling the interrupt with the flag
    // already up raises it at once.
    TIM4->DIER |= TIM_DIER_UIE;
    EXPECT_TRUE(rig.board.nvic().irq_level(TIM4_IRQn));
    HAL_TIM_IRQHandler(&h);
    // The first call cleared the flag, so this one finds nothing to serve and the callback list
    // stays at one entry.
    HAL_TIM_IRQHandler(&h);
    EXPECT_EQ(g_elapsed, (std::vector<TIM_HandleTypeDef *>{&h}));
    EXPECT_FALSE(rig.tim[4]->uif());
    EXPECT_FALSE(rig.board.nvic().irq_level(TIM4_IRQn));
}

TEST(TimHal, BaseInitLoadsTheTimeBaseAndCallsTheSetUpHookOnce)
{
    TimRig rig;
    TIM4->CR1 = TIM_CR1_DIR | TIM_CR1_CMS; // left over: must be replaced
    TIM_HandleTypeDef &h = g_h[4];
    h.Instance = TIM4;
    h.Init.Prescaler = 55;
    h.Init.Period = 1234;
    h.Init.CounterMode = TIM_COUNTERMODE_UP;
    h.Init.ClockDivision = TIM_CLOCKDIVISION_DIV2;
    h.Init.RepetitionCounter = 5;
    h.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_ENABLE;
    ASSERT_EQ(HAL_TIM_Base_Init(&h), HAL_OK);

    EXPECT_EQ(static_cast<std::uint32_t>(TIM4->CR1), TIM_CLOCKDIVISION_DIV2 | TIM_CR1_ARPE);
    EXPECT_EQ(static_cast<std::uint32_t>(TIM4->ARR), 1234u);
    EXPECT_EQ(static_cast<std::uint32_t>(TIM4->PSC), 55u);
    EXPECT_EQ(rig.tim[4]->active_psc(), 55u);
    EXPECT_EQ(rig.tim[4]->active_arr(), 1234u);
    EXPECT_EQ(static_cast<std::uint32_t>(TIM4->CNT), 0u);
    EXPECT_EQ(static_cast<std::uint32_t>(TIM4->SR), 0u);
    EXPECT_EQ(static_cast<std::uint32_t>(TIM4->RCR), 0u); // general-purpose timers have none
    EXPECT_FALSE(rig.tim[4]->enabled());
    EXPECT_EQ(h.State, HAL_TIM_STATE_READY);
    EXPECT_EQ(g_msp, (std::vector<TIM_HandleTypeDef *>{&h}));

    // The handle is now ready instead of reset, and that state is what decides whether the hook
    // runs.
    ASSERT_EQ(HAL_TIM_Base_Init(&h), HAL_OK); // already set up: no second hook call
    EXPECT_EQ(g_msp.size(), 1u);

    TIM_HandleTypeDef &h1 = g_h[1];
    h1.Instance = TIM1;
    h1.Init.Period = 0xFFFF;
    // The same value that TIM4 ignored above is loaded here, because TIM1 has a repetition
    // counter.
    h1.Init.RepetitionCounter = 5;
    ASSERT_EQ(HAL_TIM_Base_Init(&h1), HAL_OK);
    EXPECT_EQ(static_cast<std::uint32_t>(TIM1->RCR), 5u);
    EXPECT_EQ(g_msp.size(), 2u);
}

TEST(TimHal, ClockSourceAndMasterModeSettings)
{
    TimRig rig;
    TIM_HandleTypeDef &h = rig.init(2, 7199, 0xFFFF);
    // Sets every field the clock-source call has to clear, plus the master/slave bit that it must
    // preserve.
    TIM2->SMCR = TIM_SMCR_SMS | TIM_SMCR_TS | TIM_SMCR_MSM | TIM_SMCR_ETF | TIM_SMCR_ETPS | TIM_SMCR_ECE | TIM_SMCR_ETP;
    TIM_ClockConfigTypeDef clk = {TIM_CLOCKSOURCE_INTERNAL, 0, 0, 0};
    EXPECT_EQ(HAL_TIM_ConfigClockSource(&h, &clk), HAL_OK);
    EXPECT_EQ(static_cast<std::uint32_t>(TIM2->SMCR), TIM_SMCR_MSM); // only the master/slave bit left
    TIM_ClockConfigTypeDef ext = {0x2000u, 0, 0, 0};
    EXPECT_EQ(HAL_TIM_ConfigClockSource(&h, &ext), HAL_ERROR);

    struct Case {
        std::uint32_t trgo, msm;
        std::uint32_t cr2, smcr;
    };
    // The order matters: the second case starts with the trigger output and master/slave bit left
    // set by the first, and so shows that both are cleared.
    const Case cases[] = {
        {TIM_TRGO_UPDATE, TIM_MASTERSLAVEMODE_ENABLE, 0x20u, TIM_SMCR_MSM},
        {TIM_TRGO_RESET, TIM_MASTERSLAVEMODE_DISABLE, 0x00u, 0u},
    };
    for (const Case &c : cases) {
        TIM_MasterConfigTypeDef mc = {c.trgo, c.msm};
        EXPECT_EQ(HAL_TIMEx_MasterConfigSynchronization(&h, &mc), HAL_OK);
        EXPECT_EQ(static_cast<std::uint32_t>(TIM2->CR2), c.cr2);
        EXPECT_EQ(static_cast<std::uint32_t>(TIM2->SMCR), c.smcr);
    }

    // Stands in for another call in progress. A busy handle must be refused before any register is
    // written; CR2 stays at the 0 from the last case, where TIM_TRGO_UPDATE would have made it
    // 0x20.
    h.Lock = HAL_LOCKED;
    TIM_MasterConfigTypeDef mc = {TIM_TRGO_UPDATE, TIM_MASTERSLAVEMODE_DISABLE};
    EXPECT_EQ(HAL_TIMEx_MasterConfigSynchronization(&h, &mc), HAL_BUSY);
    EXPECT_EQ(HAL_TIM_ConfigClockSource(&h, &clk), HAL_BUSY);
    EXPECT_EQ(static_cast<std::uint32_t>(TIM2->CR2), 0u);
}

TEST(TimHal, NullHandlesAreRefused)
{
    TimRig rig;
    TIM_HandleTypeDef no_instance{};
    TIM_ClockConfigTypeDef clk = {TIM_CLOCKSOURCE_INTERNAL, 0, 0, 0};
    TIM_MasterConfigTypeDef mc = {TIM_TRGO_RESET, TIM_MASTERSLAVEMODE_DISABLE};
    // Two forms of missing timer: no handle, and a handle whose Instance is null.
    for (TIM_HandleTypeDef *h : {static_cast<TIM_HandleTypeDef *>(nullptr), &no_instance}) {
        EXPECT_EQ(HAL_TIM_Base_Init(h), HAL_ERROR);
        EXPECT_EQ(HAL_TIM_Base_Start(h), HAL_ERROR);
        EXPECT_EQ(HAL_TIM_Base_Stop(h), HAL_ERROR);
        EXPECT_EQ(HAL_TIM_Base_Start_IT(h), HAL_ERROR);
        EXPECT_EQ(HAL_TIM_Base_Stop_IT(h), HAL_ERROR);
        EXPECT_EQ(HAL_TIM_ConfigClockSource(h, &clk), HAL_ERROR);
        EXPECT_EQ(HAL_TIMEx_MasterConfigSynchronization(h, &mc), HAL_ERROR);
        // Returns no status, so the empty callback list after the loop is the evidence that it did
        // nothing.
        HAL_TIM_IRQHandler(h);
    }
    EXPECT_TRUE(g_msp.empty());
    EXPECT_TRUE(g_elapsed.empty());
}

} // namespace
