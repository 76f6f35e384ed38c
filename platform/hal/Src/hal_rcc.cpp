/* Reset and clock control: oscillators, PLL, the system clock switch, bus
 * prescalers, the RTC and ADC kernel clocks, and the frequencies that follow
 * from the registers. */
#include "vn_hal.h"

/* Bits of RCC_CR and RCC_CFGR this module needs beyond the chip header. */
#define VN_RCC_CR_HSITRIM_Pos 3u
// Five bits from bit 3 up, mask 0xF8.
#define VN_RCC_CR_HSITRIM     (0x1FU << VN_RCC_CR_HSITRIM_Pos)

/* Bounds of the ready-flag waits, in milliseconds of the tick. */
#define VN_HSI_TIMEOUT_MS          2u
#define VN_LSI_TIMEOUT_MS          2u
#define VN_PLL_TIMEOUT_MS          2u
// Far longer than the other oscillators get, because a low-speed crystal can take seconds to
// start.
#define VN_LSE_TIMEOUT_MS          5000u
#define VN_DBP_TIMEOUT_MS          100u
#define VN_CLOCKSWITCH_TIMEOUT_MS  5000u

namespace {

/* Shift of the AHB divider by HPRE, of an APB divider by PPREx. */
const uint8_t kAhbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
// The top bit of PPREx switches division on: codes 0 to 3 leave the clock alone, 4 shifts by 1
// (divide by 2) and 7 by 4 (divide by 16). The AHB table above jumps from shift 4 to 6 because the
// hardware has no division by 32.
const uint8_t kApbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};

/* Polls `mask` in *reg until it is set (want_set) or clear, for at most
 * timeout_ms milliseconds of the tick. */
HAL_StatusTypeDef wait_flag(vn_reg32 *reg, uint32_t mask, bool want_set, uint32_t timeout_ms)
{
    // The unsigned difference stays right when the tick wraps past 0xFFFFFFFF. The wait can only
    // time out while the tick advances, so callers need a running tick interrupt.
    const uint32_t start = HAL_GetTick();
    for (;;) {
        const bool is_set = ((uint32_t)*reg & mask) != 0u;
        if (is_set == want_set) {
            return HAL_OK;
        }
        // Strictly greater, because the first tick may come at once: a limit of 2 gives up at a
        // difference of 3, which is at least two full milliseconds.
        if ((HAL_GetTick() - start) > timeout_ms) {
            return HAL_TIMEOUT;
        }
    }
}

uint32_t sysclk_source(void)
{
    // SWS reports the source in use, whereas SW holds only the one requested; the two differ while
    // a switch is in progress.
    return ((uint32_t)RCC->CFGR & RCC_CFGR_SWS) >> RCC_CFGR_SWS_Pos;
}

// True when HSE clocks the core directly or as the input of the PLL. Both fields come from one
// read of CFGR, so they describe the same moment.
bool hse_drives_sysclk(void)
{
    const uint32_t cfgr = RCC->CFGR;
    const uint32_t sws = (cfgr & RCC_CFGR_SWS) >> RCC_CFGR_SWS_Pos;
    return sws == RCC_SYSCLKSOURCE_HSE || (sws == RCC_SYSCLKSOURCE_PLLCLK && (cfgr & RCC_CFGR_PLLSRC) != 0u);
}

// Counterpart for the internal oscillator, which feeds the PLL when PLLSRC is clear.
bool hsi_drives_sysclk(void)
{
    const uint32_t cfgr = RCC->CFGR;
    const uint32_t sws = (cfgr & RCC_CFGR_SWS) >> RCC_CFGR_SWS_Pos;
    return sws == RCC_SYSCLKSOURCE_HSI || (sws == RCC_SYSCLKSOURCE_PLLCLK && (cfgr & RCC_CFGR_PLLSRC) == 0u);
}

/* Write access to the backup domain (RCC_BDCR, BKP, RTC). Returns whether
 * the power interface clock had to be switched on for it. */
HAL_StatusTypeDef open_backup_domain(bool *pwr_clock_switched_on)
{
    *pwr_clock_switched_on = false;
    // The PWR registers can only be accessed with their bus clock on, so this has to come before
    // the DBP bit is touched. The out parameter is set before the wait that may time out, so
    // callers pass it to close_power_clock on failure too.
    if (((uint32_t)RCC->APB1ENR & RCC_APB1ENR_PWREN) == 0u) {
        __HAL_RCC_PWR_CLK_ENABLE();
        *pwr_clock_switched_on = true;
    }
    // DBP stays set afterwards; close_power_clock restores only the bus clock.
    if (((uint32_t)PWR->CR & PWR_CR_DBP) == 0u) {
        PWR->CR |= PWR_CR_DBP;
        if (wait_flag(&PWR->CR, PWR_CR_DBP, true, VN_DBP_TIMEOUT_MS) != HAL_OK) {
            return HAL_TIMEOUT;
        }
    }
    return HAL_OK;
}

// Undoes only what open_backup_domain did: a clock that was already running before is left on for
// its other users.
void close_power_clock(bool pwr_clock_switched_on)
{
    if (pwr_clock_switched_on) {
        RCC->APB1ENR &= ~RCC_APB1ENR_PWREN;
    }
}

// Brings HSE to the requested state. If it already drives the core, directly or through the PLL, a
// request for on or bypass succeeds without touching a register.
HAL_StatusTypeDef config_hse(const RCC_OscInitTypeDef *osc)
{
    if (osc->HSEState != RCC_HSE_OFF && osc->HSEState != RCC_HSE_ON && osc->HSEState != RCC_HSE_BYPASS) {
        return HAL_ERROR;
    }
    if (hse_drives_sysclk()) {
        /* It cannot be stopped while it clocks the core. */
        return osc->HSEState == RCC_HSE_OFF ? HAL_ERROR : HAL_OK;
    }
    if (osc->HSEState == RCC_HSE_OFF) {
        RCC->CR &= ~RCC_CR_HSEON;
        RCC->CR &= ~RCC_CR_HSEBYP;
        return wait_flag(&RCC->CR, RCC_CR_HSERDY, false, HSE_STARTUP_TIMEOUT);
    }
    /* The bypass bit may only change while the oscillator is off. */
    const bool want_bypass = osc->HSEState == RCC_HSE_BYPASS;
    const uint32_t cr = RCC->CR;
    // Only an oscillator running in the other mode is stopped first; one already in the wanted
    // mode runs on without interruption.
    if ((cr & RCC_CR_HSEON) != 0u && ((cr & RCC_CR_HSEBYP) != 0u) != want_bypass) {
        RCC->CR &= ~RCC_CR_HSEON;
        if (wait_flag(&RCC->CR, RCC_CR_HSERDY, false, HSE_STARTUP_TIMEOUT) != HAL_OK) {
            return HAL_TIMEOUT;
        }
    }
    if (want_bypass) {
        RCC->CR |= RCC_CR_HSEBYP;
    } else {
        RCC->CR &= ~RCC_CR_HSEBYP;
    }
    RCC->CR |= RCC_CR_HSEON;
    return wait_flag(&RCC->CR, RCC_CR_HSERDY, true, HSE_STARTUP_TIMEOUT);
}

// Replaces only the trim field in a single store. The mask keeps an oversized value out of the
// neighbouring bits: 16 is stored as 0x80, while 33 wraps to a trim of 1.
void trim_hsi(uint32_t calibration)
{
    uint32_t cr = RCC->CR;
    cr &= ~VN_RCC_CR_HSITRIM;
    cr |= (calibration << VN_RCC_CR_HSITRIM_Pos) & VN_RCC_CR_HSITRIM;
    RCC->CR = cr;
}

HAL_StatusTypeDef config_hsi(const RCC_OscInitTypeDef *osc)
{
    if (osc->HSIState != RCC_HSI_OFF && osc->HSIState != RCC_HSI_ON) {
        return HAL_ERROR;
    }
    if (hsi_drives_sysclk()) {
        if (osc->HSIState == RCC_HSI_OFF) {
            return HAL_ERROR;
        }
        // Trimming is allowed while HSI clocks the core; it shifts the frequency slightly without
        // stopping the clock.
        trim_hsi(osc->HSICalibrationValue);
        return HAL_OK;
    }
    if (osc->HSIState == RCC_HSI_OFF) {
        RCC->CR &= ~RCC_CR_HSION;
        return wait_flag(&RCC->CR, RCC_CR_HSIRDY, false, VN_HSI_TIMEOUT_MS);
    }
    RCC->CR |= RCC_CR_HSION;
    if (wait_flag(&RCC->CR, RCC_CR_HSIRDY, true, VN_HSI_TIMEOUT_MS) != HAL_OK) {
        return HAL_TIMEOUT;
    }
    // The trim is written once the oscillator reports ready.
    trim_hsi(osc->HSICalibrationValue);
    return HAL_OK;
}

// The LSI bits live in RCC_CSR, outside the backup domain, so no write access has to be opened as
// config_lse does.
HAL_StatusTypeDef config_lsi(const RCC_OscInitTypeDef *osc)
{
    if (osc->LSIState == RCC_LSI_ON) {
        RCC->CSR |= RCC_CSR_LSION;
        return wait_flag(&RCC->CSR, RCC_CSR_LSIRDY, true, VN_LSI_TIMEOUT_MS);
    }
    if (osc->LSIState == RCC_LSI_OFF) {
        RCC->CSR &= ~RCC_CSR_LSION;
        return wait_flag(&RCC->CSR, RCC_CSR_LSIRDY, false, VN_LSI_TIMEOUT_MS);
    }
    return HAL_ERROR;
}

HAL_StatusTypeDef config_lse(const RCC_OscInitTypeDef *osc)
{
    // Bypass is requested together with LSEON; LSEBYP alone is refused by the check below.
    const uint32_t bypass_on = RCC_BDCR_LSEBYP | RCC_BDCR_LSEON;
    if (osc->LSEState != RCC_LSE_OFF && osc->LSEState != RCC_LSE_ON && osc->LSEState != bypass_on) {
        return HAL_ERROR;
    }
    bool pwr_switched = false;
    HAL_StatusTypeDef st = open_backup_domain(&pwr_switched);
    if (st == HAL_OK) {
        // Every request, even for an LSE that is already on, begins by switching it off, since
        // LSEBYP may only change while the oscillator is disabled. Anything clocked from LSE is
        // therefore interrupted.
        RCC->BDCR &= ~RCC_BDCR_LSEON;
        RCC->BDCR &= ~RCC_BDCR_LSEBYP;
        if (osc->LSEState == RCC_LSE_OFF) {
            st = wait_flag(&RCC->BDCR, RCC_BDCR_LSERDY, false, VN_LSE_TIMEOUT_MS);
        } else {
            if ((osc->LSEState & RCC_BDCR_LSEBYP) != 0u) {
                RCC->BDCR |= RCC_BDCR_LSEBYP;
            }
            RCC->BDCR |= RCC_BDCR_LSEON;
            st = wait_flag(&RCC->BDCR, RCC_BDCR_LSERDY, true, VN_LSE_TIMEOUT_MS);
        }
    }
    // Reached on success and on failure alike, so the power interface clock returns to its earlier
    // state either way.
    close_power_clock(pwr_switched);
    return st;
}

// Runs at the end of every HAL_RCC_OscConfig call that gets this far, whatever OscillatorType
// says; RCC_PLL_NONE is how a caller leaves the PLL alone.
HAL_StatusTypeDef config_pll(const RCC_OscInitTypeDef *osc)
{
    const RCC_PLLInitTypeDef *pll = &osc->PLL;
    if (pll->PLLState == RCC_PLL_NONE) {
        return HAL_OK;
    }
    if (pll->PLLState != RCC_PLL_ON && pll->PLLState != RCC_PLL_OFF) {
        return HAL_ERROR;
    }
    if (sysclk_source() == RCC_SYSCLKSOURCE_PLLCLK) {
        /* The PLL clocks the core: it can be neither stopped nor changed,
         * only confirmed. */
        if (pll->PLLState == RCC_PLL_OFF) {
            return HAL_ERROR;
        }
        const uint32_t cfgr = RCC->CFGR;
        if ((cfgr & RCC_CFGR_PLLSRC) != (pll->PLLSource & RCC_CFGR_PLLSRC) ||
            (cfgr & RCC_CFGR_PLLMULL) != (pll->PLLMUL & RCC_CFGR_PLLMULL)) {
            return HAL_ERROR;
        }
        return HAL_OK;
    }

    // Source and multiplier can only be written while the PLL is off, so it is stopped and seen to
    // be unlocked before CFGR changes.
    RCC->CR &= ~RCC_CR_PLLON;
    if (wait_flag(&RCC->CR, RCC_CR_PLLRDY, false, VN_PLL_TIMEOUT_MS) != HAL_OK) {
        return HAL_TIMEOUT;
    }
    if (pll->PLLState == RCC_PLL_OFF) {
        return HAL_OK;
    }
    // Source and multiplier are merged into CFGR unmasked further down, so stray bits here would
    // alter other fields such as the clock switch or the bus prescalers.
    if ((pll->PLLSource & ~RCC_CFGR_PLLSRC) != 0u || (pll->PLLMUL & ~RCC_CFGR_PLLMULL) != 0u) {
        return HAL_ERROR;
    }
    uint32_t cfgr = RCC->CFGR;
    cfgr &= ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL);
    // PLLXTPRE halves HSE ahead of the PLL and has no bearing on the HSI input, which is always
    // divided by 2; for HSI it stays cleared.
    if (pll->PLLSource == RCC_PLLSOURCE_HSE) {
        cfgr |= osc->HSEPredivValue & RCC_CFGR_PLLXTPRE;
    }
    cfgr |= pll->PLLSource | pll->PLLMUL;
    RCC->CFGR = cfgr;
    RCC->CR |= RCC_CR_PLLON;
    return wait_flag(&RCC->CR, RCC_CR_PLLRDY, true, VN_PLL_TIMEOUT_MS);
}

// Reads the register back, because the new wait states must be in force before the caller raises
// the clock. The value is not masked here; HAL_RCC_ClockConfig limits it beforehand.
HAL_StatusTypeDef set_flash_latency(uint32_t latency)
{
    uint32_t acr = FLASH->ACR;
    acr &= ~FLASH_ACR_LATENCY;
    acr |= latency;
    FLASH->ACR = acr;
    return (((uint32_t)FLASH->ACR & FLASH_ACR_LATENCY) == latency) ? HAL_OK : HAL_ERROR;
}

// Replaces one field of CFGR with a single store, so the hardware never sees the field half
// changed. Bits of `set` outside `clear` are dropped, which keeps a wrong argument from reaching
// other fields.
void modify_cfgr(uint32_t clear, uint32_t set)
{
    uint32_t cfgr = RCC->CFGR;
    cfgr &= ~clear;
    cfgr |= set & clear;
    RCC->CFGR = cfgr;
}

} /* namespace */

extern "C" {

// Handles the selected oscillators in a fixed order and the PLL last, so that its input is already
// running when it locks. The first failure ends the call; steps done before it are not rolled
// back.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct)
{
    if (RCC_OscInitStruct == NULL) {
        return HAL_ERROR;
    }
    const uint32_t types = RCC_OscInitStruct->OscillatorType;
    HAL_StatusTypeDef st;
    // The short-circuit makes the call only for a selected oscillator, and `st` is read only after
    // that assignment.
    if ((types & RCC_OSCILLATORTYPE_HSE) != 0u && (st = config_hse(RCC_OscInitStruct)) != HAL_OK) {
        return st;
    }
    if ((types & RCC_OSCILLATORTYPE_HSI) != 0u && (st = config_hsi(RCC_OscInitStruct)) != HAL_OK) {
        return st;
    }
    if ((types & RCC_OSCILLATORTYPE_LSI) != 0u && (st = config_lsi(RCC_OscInitStruct)) != HAL_OK) {
        return st;
    }
    if ((types & RCC_OSCILLATORTYPE_LSE) != 0u && (st = config_lse(RCC_OscInitStruct)) != HAL_OK) {
        return st;
    }
    return config_pll(RCC_OscInitStruct);
}

// Switches the system clock and bus dividers in an order that keeps flash and buses within limits:
// wait states up, APB buses slowed, AHB divider, source switch, wait states down, final APB
// dividers. The source must already be running, normally through HAL_RCC_OscConfig.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency)
{
    if (RCC_ClkInitStruct == NULL || FLatency > FLASH_LATENCY_2) {
        return HAL_ERROR;
    }
    const uint32_t types = RCC_ClkInitStruct->ClockType;

    /* More wait states before the clock goes up. */
    const uint32_t latency_now = (uint32_t)FLASH->ACR & FLASH_ACR_LATENCY;
    if (FLatency > latency_now && set_flash_latency(FLatency) != HAL_OK) {
        return HAL_ERROR;
    }

    if ((types & RCC_CLOCKTYPE_HCLK) != 0u) {
        /* The APB buses run at their slowest while the AHB divider changes,
         * so that neither exceeds its limit in between. */
        if ((types & RCC_CLOCKTYPE_PCLK1) != 0u) {
            modify_cfgr(RCC_CFGR_PPRE1, RCC_HCLK_DIV16);
        }
        if ((types & RCC_CLOCKTYPE_PCLK2) != 0u) {
            // PPRE2 sits three bits above PPRE1 with the same codes, so dividers given in PPRE1
            // position are shifted left by 3.
            modify_cfgr(RCC_CFGR_PPRE2, RCC_HCLK_DIV16 << 3);
        }
        modify_cfgr(RCC_CFGR_HPRE, RCC_ClkInitStruct->AHBCLKDivider);
    }

    if ((types & RCC_CLOCKTYPE_SYSCLK) != 0u) {
        const uint32_t src = RCC_ClkInitStruct->SYSCLKSource;
        // A source is only selected once its ready flag is up, as the switch would otherwise not
        // complete.
        const uint32_t cr = RCC->CR;
        if (src == RCC_SYSCLKSOURCE_HSE) {
            if ((cr & RCC_CR_HSERDY) == 0u) return HAL_ERROR;
        } else if (src == RCC_SYSCLKSOURCE_PLLCLK) {
            if ((cr & RCC_CR_PLLRDY) == 0u) return HAL_ERROR;
        } else if (src == RCC_SYSCLKSOURCE_HSI) {
            if ((cr & RCC_CR_HSIRDY) == 0u) return HAL_ERROR;
        } else {
            return HAL_ERROR;
        }
        // Writes the request; the loop below waits until SWS confirms that the hardware has
        // followed.
        modify_cfgr(RCC_CFGR_SW, src << RCC_CFGR_SW_Pos);
        const uint32_t start = HAL_GetTick();
        while (sysclk_source() != src) {
            if ((HAL_GetTick() - start) > VN_CLOCKSWITCH_TIMEOUT_MS) {
                return HAL_TIMEOUT;
            }
        }
    }

    /* Fewer wait states only once the clock has come down. */
    if (FLatency < latency_now && set_flash_latency(FLatency) != HAL_OK) {
        return HAL_ERROR;
    }

    // The APB dividers leave their temporary divide-by-16 only now, when the final HCLK is in
    // place.
    if ((types & RCC_CLOCKTYPE_PCLK1) != 0u) {
        modify_cfgr(RCC_CFGR_PPRE1, RCC_ClkInitStruct->APB1CLKDivider);
    }
    if ((types & RCC_CLOCKTYPE_PCLK2) != 0u) {
        modify_cfgr(RCC_CFGR_PPRE2, RCC_ClkInitStruct->APB2CLKDivider << 3);
    }

    // Computed from the registers, and updated before HAL_InitTick so that a tick set-up reading
    // SystemCoreClock sees the new value.
    SystemCoreClock = HAL_RCC_GetHCLKFreq();

    /* The tick's time base follows the new clock. */
    (void)HAL_InitTick(uwTickPrio);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *PeriphClkInit)
{
    if (PeriphClkInit == NULL) {
        return HAL_ERROR;
    }
    // Each selected clock is handled independently. The RTC selection goes first and can fail; in
    // that case the ADC and USB prescalers are not touched.
    const uint32_t sel = PeriphClkInit->PeriphClockSelection;

    if ((sel & RCC_PERIPHCLK_RTC) != 0u) {
        const uint32_t want = PeriphClkInit->RTCClockSelection & RCC_BDCR_RTCSEL;
        bool pwr_switched = false;
        HAL_StatusTypeDef st = open_backup_domain(&pwr_switched);
        if (st != HAL_OK) {
            close_power_clock(pwr_switched);
            return st;
        }
        const uint32_t now = (uint32_t)RCC->BDCR & RCC_BDCR_RTCSEL;
        // A selection of zero means no RTC clock has been chosen yet, so the new one can be
        // written without a reset; the same holds when the wanted source is already set.
        if (now != 0u && now != want) {
            /* The RTC clock can only be chosen again after a reset of the
             * backup domain; everything but the selection is put back. */
            const uint32_t keep = (uint32_t)RCC->BDCR & ~RCC_BDCR_RTCSEL;
            // Only the contents of BDCR survive, through `keep`. The reset also clears the RTC
            // counter and the backup data registers, so changing the RTC source loses time and
            // stored data.
            RCC->BDCR |= RCC_BDCR_BDRST;
            RCC->BDCR &= ~RCC_BDCR_BDRST;
            RCC->BDCR = keep;
            // The reset stopped LSE as well; restoring LSEON starts it afresh, so it has to become
            // ready again.
            if ((keep & RCC_BDCR_LSEON) != 0u &&
                wait_flag(&RCC->BDCR, RCC_BDCR_LSERDY, true, VN_LSE_TIMEOUT_MS) != HAL_OK) {
                close_power_clock(pwr_switched);
                return HAL_TIMEOUT;
            }
        }
        uint32_t bdcr = RCC->BDCR;
        bdcr &= ~RCC_BDCR_RTCSEL;
        bdcr |= want;
        RCC->BDCR = bdcr;
        close_power_clock(pwr_switched);
    }

    if ((sel & RCC_PERIPHCLK_ADC) != 0u) {
        // These prescalers are in CFGR and need no backup domain access.
        modify_cfgr(RCC_CFGR_ADCPRE, PeriphClkInit->AdcClockSelection);
    }
    if ((sel & RCC_PERIPHCLK_USB) != 0u) {
        modify_cfgr(RCC_CFGR_USBPRE, PeriphClkInit->UsbClockSelection);
    }
    return HAL_OK;
}

void HAL_RCC_GetClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t *pFLatency)
{
    if (RCC_ClkInitStruct != NULL) {
        const uint32_t cfgr = RCC->CFGR;
        RCC_ClkInitStruct->ClockType =
            RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
        // Reports the requested source (SW), not the active one (SWS); they agree once a switch
        // has completed.
        RCC_ClkInitStruct->SYSCLKSource = (cfgr & RCC_CFGR_SW) >> RCC_CFGR_SW_Pos;
        RCC_ClkInitStruct->AHBCLKDivider = cfgr & RCC_CFGR_HPRE;
        RCC_ClkInitStruct->APB1CLKDivider = cfgr & RCC_CFGR_PPRE1;
        // Shifted back into PPRE1 position, so that the structure can be handed to
        // HAL_RCC_ClockConfig unchanged.
        RCC_ClkInitStruct->APB2CLKDivider = (cfgr & RCC_CFGR_PPRE2) >> 3;
    }
    if (pFLatency != NULL) {
        *pFLatency = (uint32_t)FLASH->ACR & FLASH_ACR_LATENCY;
    }
}

// Derives the frequency from the active source and the PLL fields. With the 8 MHz HSI feeding the
// PLL and multiplier code 14, the result is 8 / 2 * 16 = 64 MHz.
uint32_t HAL_RCC_GetSysClockFreq(void)
{
    const uint32_t cfgr = RCC->CFGR;
    switch ((cfgr & RCC_CFGR_SWS) >> RCC_CFGR_SWS_Pos) {
    case RCC_SYSCLKSOURCE_HSE:
        return HSE_VALUE;
    case RCC_SYSCLKSOURCE_PLLCLK: {
        // Code 0 means times 2. Codes 14 and 15 both mean times 16, hence the cap on 15 + 2 = 17.
        uint32_t mul = ((cfgr & RCC_CFGR_PLLMULL) >> RCC_CFGR_PLLMULL_Pos) + 2u;
        if (mul > 16u) {
            mul = 16u;
        }
        uint32_t in;
        if ((cfgr & RCC_CFGR_PLLSRC) != 0u) {
            in = ((cfgr & RCC_CFGR_PLLXTPRE) != 0u) ? HSE_VALUE / 2u : HSE_VALUE;
        } else {
            in = HSI_VALUE / 2u;
        }
        return in * mul;
    }
    // Covers HSI and the unused SWS code.
    default:
        return HSI_VALUE;
    }
}

uint32_t HAL_RCC_GetHCLKFreq(void)
{
    const uint32_t hpre = ((uint32_t)RCC->CFGR & RCC_CFGR_HPRE) >> RCC_CFGR_HPRE_Pos;
    // For example, HPRE code 8 gives shift 1, so 64 MHz becomes 32 MHz.
    return HAL_RCC_GetSysClockFreq() >> kAhbShift[hpre];
}

uint32_t HAL_RCC_GetPCLK1Freq(void)
{
    const uint32_t ppre = ((uint32_t)RCC->CFGR & RCC_CFGR_PPRE1) >> RCC_CFGR_PPRE1_Pos;
    // The APB dividers act on HCLK, not on the system clock, so both prescalers count: 64 MHz with
    // HPRE code 8 and PPRE1 code 4 gives 16 MHz.
    return HAL_RCC_GetHCLKFreq() >> kApbShift[ppre];
}

uint32_t HAL_RCC_GetPCLK2Freq(void)
{
    const uint32_t ppre = ((uint32_t)RCC->CFGR & RCC_CFGR_PPRE2) >> RCC_CFGR_PPRE2_Pos;
    // Shares the APB table, since PPRE2 uses the same codes as PPRE1 once shifted down.
    return HAL_RCC_GetHCLKFreq() >> kApbShift[ppre];
}

} /* extern "C" */
