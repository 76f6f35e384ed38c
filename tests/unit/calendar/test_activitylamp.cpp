// The receive-activity lamp on PC13 of the simulated board, advanced from
// the millisecond tick by a main loop that calls it once per millisecond.
#include <vector>

#include "activitylamp.h"
#include "calendar_fixture.h"
#include "sim/models/sim_gpio.h"

namespace {

using namespace calendar_test;

struct LampRig : NodeRig {
    struct Edge {
        uint32_t tick;
        int level;
    };
    std::vector<Edge> edges; // every level change of PC13, with the tick it came at

    explicit LampRig(uint32_t period, uint8_t count, uint32_t start_tick = 0)
    {
        chip.port('C').add_listener(13, [this](Time, int level) {
            edges.push_back({HAL_GetTick(), level});
        });
        __HAL_RCC_GPIOC_CLK_ENABLE();
        GPIO_InitTypeDef pin{GPIO_PIN_13, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW};
        HAL_GPIO_Init(GPIOC, &pin);
        LED_BlinkRx_Config_t cfg{GPIOC, GPIO_PIN_13, period, count};
        LED_BlinkRx_Init(&cfg);
        cfg.blink_period = 1; // the lamp keeps its own copy
        uwTick = start_tick;
        edges.clear();
    }
    // The application's main loop: one call per millisecond for `ms` ms.
    void run(uint32_t ms)
    {
        for (uint32_t i = 0; i < ms; ++i) {
            LED_BlinkRx_Process();
            board.advance_to(board.now() + kMs);
        }
    }
    std::vector<uint32_t> edge_ticks(uint32_t from) const
    {
        std::vector<uint32_t> t;
        for (const Edge &e : edges) t.push_back(e.tick - from);
        return t;
    }
    int level() { return (GPIOC->ODR >> 13) & 1u; }
};

TEST(ActivityLamp, SixTogglesOnePeriodApartThenHighAndIdle)
{
    LampRig rig(100, 3);
    rig.run(10);
    const uint32_t t = HAL_GetTick();
    LED_BlinkRx_OnRx();
    rig.run(99);
    EXPECT_TRUE(rig.edges.empty()) << "nothing before the period has elapsed";
    rig.run(1000);
    // Six toggles from low, then the final drive high right after the sixth.
    EXPECT_EQ(rig.edge_ticks(t), (std::vector<uint32_t>{100, 200, 300, 400, 500, 600, 600}));
    ASSERT_EQ(rig.edges.size(), 7u);
    EXPECT_EQ(rig.edges[5].level, 0);
    EXPECT_EQ(rig.edges[6].level, 1);
    EXPECT_EQ(rig.level(), 1);
}

TEST(ActivityLamp, ATriggerDuringASequenceStartsTheCountAgain)
{
    LampRig rig(100, 3);
    const uint32_t t = HAL_GetTick();
    LED_BlinkRx_OnRx();
    rig.run(250);
    LED_BlinkRx_OnRx();
    rig.run(1000);
    EXPECT_EQ(rig.edge_ticks(t), (std::vector<uint32_t>{100, 200, 350, 450, 550, 650, 750, 850, 850}));
    EXPECT_EQ(rig.level(), 1);
}

struct CountCase {
    const char *what;
    uint32_t period;
    uint8_t count;
    uint32_t start_tick;
    unsigned toggles;
};

TEST(ActivityLamp, CountsFromZeroUpAndAcrossTheTickWrap)
{
    const CountCase cases[] = {
        {"blink_count 0: one toggle, then high", 100, 0, 0, 1},
        {"across the tick counter's wrap", 100, 3, 0xFFFFFFFFu - 150, 6},
        {"blink_count above 127 ends too", 2, 200, 0, 400},
    };
    for (const CountCase &c : cases) {
        SCOPED_TRACE(c.what);
        LampRig rig(c.period, c.count, c.start_tick);
        const uint32_t t = HAL_GetTick();
        LED_BlinkRx_OnRx();
        rig.run(c.period * (c.toggles + 5));
        ASSERT_EQ(rig.edges.size(), c.toggles % 2 == 0 ? c.toggles + 1 : c.toggles);
        for (unsigned i = 0; i < c.toggles && i < rig.edges.size(); ++i)
            EXPECT_EQ(rig.edges[i].tick - t, c.period * (i + 1)) << "toggle " << i;
        EXPECT_EQ(rig.level(), 1);
    }
}

TEST(ActivityLamp, WithoutAConfigurationNothingMoves)
{
    LampRig rig(100, 3);
    LED_BlinkRx_Config_t none{nullptr, GPIO_PIN_13, 1, 1};
    LED_BlinkRx_Init(&none);
    LED_BlinkRx_Init(nullptr); // ignored
    LED_BlinkRx_OnRx();
    rig.run(50);
    EXPECT_TRUE(rig.edges.empty());
}

} // namespace
