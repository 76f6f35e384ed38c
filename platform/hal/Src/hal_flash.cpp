/* Flash programming and erase through the flash interface (FPEC): key
 * unlock, half-word programming with PG set, page and mass erase. */
#include "vn_hal.h"

namespace {

/* Error of the last failed operation (HAL_FLASH_ERROR_*). */
uint32_t g_flash_error = HAL_FLASH_ERROR_NONE;

bool in_main_flash(uint32_t addr)
{
    return addr >= FLASH_BASE && addr < FLASH_BASE + FLASH_SIZE_C8;
}

/* Waits until the interface is no longer busy, then reports and clears the
 * outcome of the operation that just ended. */
HAL_StatusTypeDef wait_last_operation(uint32_t timeout_ms)
{
    const uint32_t start = HAL_GetTick();
    while (((uint32_t)FLASH->SR & FLASH_SR_BSY) != 0u) {
        if (timeout_ms != HAL_MAX_DELAY && (HAL_GetTick() - start) > timeout_ms) {
            return HAL_TIMEOUT;
        }
    }
    const uint32_t sr = FLASH->SR;
    if ((sr & FLASH_SR_EOP) != 0u) {
        FLASH->SR = FLASH_SR_EOP; /* write 1 to clear */
    }
    if ((sr & (FLASH_SR_PGERR | FLASH_SR_WRPRTERR)) != 0u) {
        g_flash_error = HAL_FLASH_ERROR_NONE;
        if ((sr & FLASH_SR_PGERR) != 0u) {
            g_flash_error |= HAL_FLASH_ERROR_PROG;
        }
        if ((sr & FLASH_SR_WRPRTERR) != 0u) {
            g_flash_error |= HAL_FLASH_ERROR_WRP;
        }
        FLASH->SR = sr & (FLASH_SR_PGERR | FLASH_SR_WRPRTERR);
        return HAL_ERROR;
    }
    return HAL_OK;
}

bool interface_locked(void)
{
    return ((uint32_t)FLASH->CR & FLASH_CR_LOCK) != 0u;
}

/* One page erase (PER, address, STRT). */
/* Start of a program or erase operation: the previous one has ended and the
 * interface is unlocked (a locked interface refuses every change). */
HAL_StatusTypeDef begin_operation(void)
{
    const HAL_StatusTypeDef st = wait_last_operation(FLASH_TIMEOUT_VALUE);
    if (st != HAL_OK) {
        return st;
    }
    g_flash_error = HAL_FLASH_ERROR_NONE;
    if (interface_locked()) {
        g_flash_error = HAL_FLASH_ERROR_WRP;
        return HAL_ERROR;
    }
    return HAL_OK;
}

HAL_StatusTypeDef erase_page(uint32_t page_addr)
{
    FLASH->CR |= FLASH_CR_PER;
    FLASH->AR = page_addr;
    FLASH->CR |= FLASH_CR_STRT;
    const HAL_StatusTypeDef st = wait_last_operation(FLASH_TIMEOUT_VALUE);
    FLASH->CR &= ~(FLASH_CR_PER | FLASH_CR_STRT);
    return st;
}

} /* namespace */

extern "C" {

HAL_StatusTypeDef HAL_FLASH_Unlock(void)
{
    if (interface_locked()) {
        FLASH->KEYR = FLASH_KEY1;
        FLASH->KEYR = FLASH_KEY2;
        if (interface_locked()) {
            return HAL_ERROR;
        }
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_FLASH_Lock(void)
{
    FLASH->CR |= FLASH_CR_LOCK;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_FLASH_Program(uint32_t TypeProgram, uint32_t Address, uint64_t Data)
{
    unsigned halfwords;
    switch (TypeProgram) {
    case FLASH_TYPEPROGRAM_HALFWORD: halfwords = 1u; break;
    case FLASH_TYPEPROGRAM_WORD: halfwords = 2u; break;
    case FLASH_TYPEPROGRAM_DOUBLEWORD: halfwords = 4u; break;
    default: return HAL_ERROR;
    }
    if ((Address & 1u) != 0u || !in_main_flash(Address) || !in_main_flash(Address + 2u * halfwords - 1u)) {
        return HAL_ERROR;
    }

    HAL_StatusTypeDef st = begin_operation();
    if (st != HAL_OK) {
        return st;
    }

    /* Lowest half-word first: the value lands in little-endian order. */
    for (unsigned i = 0; i < halfwords; ++i) {
        FLASH->CR |= FLASH_CR_PG;
        vn_flash_store16(Address + 2u * i, (uint16_t)(Data >> (16u * i)));
        st = wait_last_operation(FLASH_TIMEOUT_VALUE);
        FLASH->CR &= ~FLASH_CR_PG;
        if (st != HAL_OK) {
            break;
        }
    }
    return st;
}

HAL_StatusTypeDef HAL_FLASHEx_Erase(FLASH_EraseInitTypeDef *pEraseInit, uint32_t *PageError)
{
    if (pEraseInit == NULL) {
        return HAL_ERROR;
    }
    if (PageError != NULL) {
        *PageError = 0xFFFFFFFFu;
    }
    const bool mass = pEraseInit->TypeErase == FLASH_TYPEERASE_MASSERASE;
    const uint32_t first = pEraseInit->PageAddress & ~(FLASH_PAGE_SIZE - 1u);
    if (!mass) {
        if (pEraseInit->TypeErase != FLASH_TYPEERASE_PAGES || pEraseInit->NbPages == 0u ||
            !in_main_flash(pEraseInit->PageAddress) ||
            pEraseInit->NbPages > (FLASH_BASE + FLASH_SIZE_C8 - first) / FLASH_PAGE_SIZE) {
            return HAL_ERROR;
        }
    }

    HAL_StatusTypeDef st = begin_operation();
    if (st != HAL_OK) {
        return st;
    }

    if (mass) {
        FLASH->CR |= FLASH_CR_MER;
        FLASH->CR |= FLASH_CR_STRT;
        st = wait_last_operation(FLASH_TIMEOUT_VALUE);
        FLASH->CR &= ~(FLASH_CR_MER | FLASH_CR_STRT);
        return st;
    }

    for (uint32_t n = 0; n < pEraseInit->NbPages; ++n) {
        const uint32_t page = first + n * FLASH_PAGE_SIZE;
        st = erase_page(page);
        if (st != HAL_OK) {
            if (PageError != NULL) {
                *PageError = page;
            }
            break;
        }
    }
    return st;
}

uint32_t HAL_FLASH_GetError(void)
{
    return g_flash_error;
}

} /* extern "C" */
