// Factories of the peripheral models; the board assembly calls each once.
#pragma once

#include "vn_sim.h"

namespace vn::sim {

// RCC, FLASH interface and the 64 KB flash array, PWR, BKP, RTC, and the
// idle peripherals ADC1, CAN1, I2C1, SPI1.
void add_clock_and_memory_models(Board &board);
// GPIOA..GPIOD and AFIO; installs the board's PinBus.
void add_gpio_models(Board &board);
// TIM1..TIM4.
void add_timer_models(Board &board);
// USART1, USART2.
void add_usart_models(Board &board);

} // namespace vn::sim
