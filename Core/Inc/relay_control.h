/* Hysteresis relay control: per sensor, the on and off relay bits in the
 * coil image from its last temperature T, setpoint S and hysteresis H.
 * Below S - H: off bit set, on bit clear; above S + H: on set, off clear;
 * exactly S: both clear; elsewhere inside the band both hold. Sensors 1 to
 * 16 only have bits. The master reads the bits; the node drives no output
 * from them. */
#ifndef RELAY_CONTROL_H
#define RELAY_CONTROL_H

#include "main.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RELAY_BITS 16u

FuncStat value_control(void);

#ifdef __cplusplus
}
#endif

#endif
