// Clock tree and core operations of the peripheral layer over the RCC and
// flash-interface models: oscillators, PLL, clock switch, prescalers, the
// published board clocks, HAL_Init, the tick, delays and the NVIC.
#include "test_clock_fixture.h"

namespace {
std::vector<std::uint32_t> g_init_tick_calls; // priorities passed to HAL_InitTick
int g_msp_init_calls = 0;
} // namespace

// The firmware's hooks, replaced here to watch the peripheral layer call them.
extern "C" HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority)
{
    g_init_tick_calls.push_back(TickPriority);
    return HAL_OK;
}
extern "C" void HAL_MspInit(void) { ++g_msp_init_calls; }

namespace {

using namespace clockmem_test;

TEST(ClockTree, CrystalAndPllGive72MHzWithTheBusClocksOfTheNode)
{
    ClockRig rig;
    g_init_tick_calls.clear();
    uwTickPrio = 15;

    ASSERT_TRUE(configure_node_clocks());

    const vn::sim::Clocks &c = rig.board.clocks();
    EXPECT_EQ(c.sysclk, 72'000'000u);
    EXPECT_EQ(c.hclk, 72'000'000u);
    EXPECT_EQ(c.pclk1, 36'000'000u);
    EXPECT_EQ(c.pclk2, 72'000'000u);
    EXPECT_EQ(c.tim_apb1, 72'000'000u); // APB1 divided: its timers run at twice its clock
    EXPECT_EQ(c.tim_apb2, 72'000'000u);
    EXPECT_EQ(c.adc, 12'000'000u);
    EXPECT_EQ(c.rtc, 0u); // selected, but not enabled until the RTC set-up

    EXPECT_EQ(SystemCoreClock, 72'000'000u);
    EXPECT_EQ(HAL_RCC_GetSysClockFreq(), 72'000'000u);
    EXPECT_EQ(HAL_RCC_GetHCLKFreq(), 72'000'000u);
    EXPECT_EQ(HAL_RCC_GetPCLK1Freq(), 36'000'000u);
    EXPECT_EQ(HAL_RCC_GetPCLK2Freq(), 72'000'000u);

    RCC_ClkInitTypeDef got{};
    uint32_t latency = 99;
    HAL_RCC_GetClockConfig(&got, &latency);
    EXPECT_EQ(got.SYSCLKSource, RCC_SYSCLKSOURCE_PLLCLK);
    EXPECT_EQ(got.AHBCLKDivider, RCC_SYSCLK_DIV1);
    EXPECT_EQ(got.APB1CLKDivider, RCC_HCLK_DIV2);
    EXPECT_EQ(got.APB2CLKDivider, RCC_HCLK_DIV1);
    EXPECT_EQ(latency, FLASH_LATENCY_2);
    EXPECT_EQ(rig.flash().latency(), 2u);

    // The tick is set up again for the new clock, at its stored priority.
    EXPECT_EQ(g_init_tick_calls, std::vector<std::uint32_t>{15u});
    // RTC clock selection reached the backup domain.
    EXPECT_EQ(rig.rcc().bdcr() & RCC_BDCR_RTCSEL, RCC_RTCCLKSOURCE_LSI);
}

TEST(ClockTree, WithoutCrystalTheOscillatorSetUpTimesOutAfter100ms)
{
    ClockRig rig(options_with_crystal(false));
    const Time t0 = rig.board.now();
    const uint32_t tick0 = HAL_GetTick();

    EXPECT_FALSE(configure_node_clocks()); // Error_Handler after the oscillator set-up

    const Time waited = rig.board.now() - t0;
    EXPECT_GE(waited, 100 * kMs);
    EXPECT_LT(waited, 103 * kMs);
    EXPECT_GT(HAL_GetTick() - tick0, HSE_STARTUP_TIMEOUT);
    // Nothing after the failing oscillator was touched: no PLL, still on HSI.
    EXPECT_EQ(RCC->CR & RCC_CR_PLLON, 0u);
    EXPECT_EQ(rig.board.clocks().sysclk, 8'000'000u);
    EXPECT_EQ(SystemCoreClock, 8'000'000u);
}

TEST(ClockTree, SwitchNeedsAReadySourceAndARunningClockCannotBeStopped)
{
    ClockRig rig;

    // Switching to a PLL that does not run is refused and changes nothing.
    RCC_ClkInitTypeDef clk{};
    clk.ClockType = RCC_CLOCKTYPE_SYSCLK;
    clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
    EXPECT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_2), HAL_ERROR);
    EXPECT_EQ(RCC->CFGR & RCC_CFGR_SWS, 0u);

    ASSERT_TRUE(configure_node_clocks());

    // The PLL now clocks the core: it can neither be stopped nor reconfigured...
    RCC_OscInitTypeDef osc{};
    osc.OscillatorType = RCC_OSCILLATORTYPE_NONE;
    osc.PLL.PLLState = RCC_PLL_OFF;
    EXPECT_EQ(HAL_RCC_OscConfig(&osc), HAL_ERROR);
    osc.PLL = {RCC_PLL_ON, RCC_PLLSOURCE_HSE, RCC_PLL_MUL6};
    EXPECT_EQ(HAL_RCC_OscConfig(&osc), HAL_ERROR);
    osc.PLL = {RCC_PLL_ON, RCC_PLLSOURCE_HSE, RCC_PLL_MUL9};
    EXPECT_EQ(HAL_RCC_OscConfig(&osc), HAL_OK);
    // ...nor can its crystal, and the hardware keeps both on against a store.
    osc.OscillatorType = RCC_OSCILLATORTYPE_HSE;
    osc.HSEState = RCC_HSE_OFF;
    osc.PLL.PLLState = RCC_PLL_NONE;
    EXPECT_EQ(HAL_RCC_OscConfig(&osc), HAL_ERROR);
    RCC->CR = RCC_CR_HSION;
    EXPECT_EQ(RCC->CR & (RCC_CR_HSEON | RCC_CR_PLLON | RCC_CR_PLLRDY),
              RCC_CR_HSEON | RCC_CR_PLLON | RCC_CR_PLLRDY);
    EXPECT_EQ(rig.board.clocks().sysclk, 72'000'000u);

    // Back to HSI with fewer wait states: latency drops after the switch.
    clk.SYSCLKSource = RCC_SYSCLKSOURCE_HSI;
    EXPECT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_0), HAL_OK);
    EXPECT_EQ(rig.board.clocks().sysclk, 8'000'000u);
    EXPECT_EQ(rig.flash().latency(), 0u);
    EXPECT_EQ(SystemCoreClock, 8'000'000u);
}

struct PrescalerCase {
    uint32_t ahb, apb1, apb2, adc;
    uint32_t hclk, pclk1, pclk2, tim1, tim2, adc_hz;
};

class ClockPrescalers : public ::testing::TestWithParam<PrescalerCase> {};

TEST_P(ClockPrescalers, BusClocksFollowTheDividersInTheLayerAndOnTheBoard)
{
    const PrescalerCase &p = GetParam();
    ClockRig rig;
    ASSERT_TRUE(configure_node_clocks());

    RCC_ClkInitTypeDef clk{};
    clk.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
    clk.AHBCLKDivider = p.ahb;
    clk.APB1CLKDivider = p.apb1;
    clk.APB2CLKDivider = p.apb2;
    ASSERT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_2), HAL_OK);
    RCC_PeriphCLKInitTypeDef per{};
    per.PeriphClockSelection = RCC_PERIPHCLK_ADC;
    per.AdcClockSelection = p.adc;
    ASSERT_EQ(HAL_RCCEx_PeriphCLKConfig(&per), HAL_OK);

    EXPECT_EQ(HAL_RCC_GetHCLKFreq(), p.hclk);
    EXPECT_EQ(HAL_RCC_GetPCLK1Freq(), p.pclk1);
    EXPECT_EQ(HAL_RCC_GetPCLK2Freq(), p.pclk2);
    EXPECT_EQ(SystemCoreClock, p.hclk);
    const vn::sim::Clocks &c = rig.board.clocks();
    EXPECT_EQ(c.hclk, p.hclk);
    EXPECT_EQ(c.pclk1, p.pclk1);
    EXPECT_EQ(c.pclk2, p.pclk2);
    EXPECT_EQ(c.tim_apb1, p.tim1);
    EXPECT_EQ(c.tim_apb2, p.tim2);
    EXPECT_EQ(c.adc, p.adc_hz);
}

INSTANTIATE_TEST_SUITE_P(
    Dividers, ClockPrescalers,
    ::testing::Values(
        PrescalerCase{RCC_SYSCLK_DIV1, RCC_HCLK_DIV2, RCC_HCLK_DIV1, RCC_ADCPCLK2_DIV6, 72'000'000, 36'000'000,
                      72'000'000, 72'000'000, 72'000'000, 12'000'000},
        PrescalerCase{RCC_SYSCLK_DIV2, RCC_HCLK_DIV4, RCC_HCLK_DIV2, RCC_ADCPCLK2_DIV8, 36'000'000, 9'000'000,
                      18'000'000, 18'000'000, 36'000'000, 2'250'000},
        PrescalerCase{RCC_SYSCLK_DIV1, RCC_HCLK_DIV1, RCC_HCLK_DIV16, RCC_ADCPCLK2_DIV2, 72'000'000, 72'000'000,
                      4'500'000, 72'000'000, 9'000'000, 2'250'000},
        PrescalerCase{RCC_SYSCLK_DIV512, RCC_HCLK_DIV1, RCC_HCLK_DIV1, RCC_ADCPCLK2_DIV4, 140'625, 140'625, 140'625,
                      140'625, 140'625, 35'156}));

TEST(ClockTree, RtcClockSelectionNeedsBackupAccessAndIsMadeOnce)
{
    ClockRig rig;
    // Closed backup domain: the selection is not taken.
    RCC->BDCR = RCC_RTCCLKSOURCE_LSI | RCC_BDCR_RTCEN;
    EXPECT_EQ(rig.rcc().bdcr(), 0u);

    HAL_PWR_EnableBkUpAccess();
    RCC->BDCR = RCC_RTCCLKSOURCE_LSI;
    RCC->BDCR = RCC_RTCCLKSOURCE_HSE_DIV128; // a second choice is ignored
    EXPECT_EQ(rig.rcc().bdcr() & RCC_BDCR_RTCSEL, RCC_RTCCLKSOURCE_LSI);

    // The RTC clock appears once the oscillator runs and the RTC is enabled.
    RCC->CSR = RCC_CSR_LSION;
    rig.idle(1 * kMs);
    EXPECT_EQ(rig.board.clocks().rtc, 0u);
    RCC->BDCR = RCC->BDCR | RCC_BDCR_RTCEN;
    EXPECT_EQ(rig.board.clocks().rtc, 40'000u);

    // Choosing another source through the layer resets the backup domain.
    rig.bkp().set_dr(1, 0x32A5);
    RCC_PeriphCLKInitTypeDef per{};
    per.PeriphClockSelection = RCC_PERIPHCLK_RTC;
    per.RTCClockSelection = RCC_RTCCLKSOURCE_HSE_DIV128;
    EXPECT_EQ(HAL_RCCEx_PeriphCLKConfig(&per), HAL_OK);
    EXPECT_EQ(rig.bkp().dr(1), 0u);
    EXPECT_EQ(rig.rcc().bdcr() & RCC_BDCR_RTCSEL, RCC_RTCCLKSOURCE_HSE_DIV128);
    EXPECT_EQ(rig.rcc().bdcr() & RCC_BDCR_RTCEN, RCC_BDCR_RTCEN); // put back after the reset
}

TEST(CoreInit, HalInitTurnsOnPrefetchGroupsPrioritiesAndCallsTheHooks)
{
    ClockRig rig;
    FLASH->ACR = 0; // prefetch off, to see it turned on
    g_init_tick_calls.clear();
    g_msp_init_calls = 0;

    EXPECT_EQ(HAL_Init(), HAL_OK);

    EXPECT_EQ(FLASH->ACR & FLASH_ACR_PRFTBE, FLASH_ACR_PRFTBE);
    EXPECT_EQ(rig.board.nvic().prigroup(), NVIC_PRIORITYGROUP_4);
    EXPECT_EQ(g_init_tick_calls, std::vector<std::uint32_t>{TICK_INT_PRIORITY});
    EXPECT_EQ(g_msp_init_calls, 1);
    EXPECT_EQ(uwTickPrio, 16u); // nothing stored until a real tick set-up runs
    EXPECT_EQ(uwTickFreq, HAL_TICK_FREQ_1KHZ);
}

TEST(CoreInit, NvicPrioritiesUseAllFourBitsForPreemption)
{
    ClockRig rig;
    HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
    HAL_NVIC_SetPriority(TIM3_IRQn, 15, 0);
    HAL_NVIC_SetPriority(USART1_IRQn, 0, 0);
    HAL_NVIC_SetPriority(TIM2_IRQn, 7, 3); // no sub-priority bits: the 3 is dropped
    EXPECT_EQ(rig.board.nvic().raw_priority(TIM3_IRQn), 0xF0u);
    EXPECT_EQ(rig.board.nvic().group_priority(TIM3_IRQn), 15);
    EXPECT_EQ(rig.board.nvic().group_priority(USART1_IRQn), 0);
    EXPECT_EQ(rig.board.nvic().raw_priority(TIM2_IRQn), 0x70u);

    HAL_NVIC_EnableIRQ(TIM3_IRQn);
    HAL_NVIC_EnableIRQ(USART1_IRQn);
    EXPECT_TRUE(rig.board.nvic().enabled(TIM3_IRQn));
    EXPECT_TRUE(rig.board.nvic().enabled(USART1_IRQn));
    HAL_NVIC_DisableIRQ(TIM3_IRQn);
    EXPECT_FALSE(rig.board.nvic().enabled(TIM3_IRQn));
    EXPECT_TRUE(rig.board.nvic().enabled(USART1_IRQn));
}

struct DelayCase {
    uint32_t start_tick;
    uint32_t ms;
};

class CoreDelay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(CoreDelay, BlocksAtLeastTheTimeAskedAndAtMostOneTickMore)
{
    ClockRig rig;
    uwTick = GetParam().start_tick;
    rig.idle(kMs / 3); // somewhere inside a millisecond
    const Time t0 = rig.board.now();
    HAL_Delay(GetParam().ms);
    const Time waited = rig.board.now() - t0;
    EXPECT_GE(waited, Time{GetParam().ms} * kMs);
    EXPECT_LE(waited, Time{GetParam().ms + 1} * kMs);
}

INSTANTIATE_TEST_SUITE_P(Lengths, CoreDelay,
                         ::testing::Values(DelayCase{0, 0}, DelayCase{0, 1}, DelayCase{0, 10}, DelayCase{0, 250},
                                           DelayCase{0xFFFFFFFDu, 7} /* across the wrap of the count */));

TEST(CoreTick, IncTickCountsInStepsOfTheTickFrequency)
{
    ClockRig rig;
    rig.stop_tick();
    uwTick = 0xFFFFFFFFu;
    HAL_IncTick();
    EXPECT_EQ(HAL_GetTick(), 0u);
    uwTickFreq = HAL_TICK_FREQ_10HZ;
    HAL_IncTick();
    EXPECT_EQ(HAL_GetTick(), 100u);
}

} // namespace
