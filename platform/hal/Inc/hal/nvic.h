/* Peripheral layer: interrupt priorities and enables. */
#ifndef VN_HAL_NVIC_H
#define VN_HAL_NVIC_H

#include <stddef.h>
#include <stdint.h>
#include "vn_chip.h"
#include "hal/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The value is the PRIGROUP code, 7 minus the number of preemption bits. With four bits
   implemented, group 2 is code 5: two bits for preemption, two for the subpriority. */
#define NVIC_PRIORITYGROUP_0 0x7u
#define NVIC_PRIORITYGROUP_1 0x6u
#define NVIC_PRIORITYGROUP_2 0x5u
#define NVIC_PRIORITYGROUP_3 0x4u
#define NVIC_PRIORITYGROUP_4 0x3u
void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup);
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn);

#ifdef __cplusplus
}
#endif

#endif
