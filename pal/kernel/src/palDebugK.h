// Kernel build of the layer's diagnostic output: the interrupt-lock count
// that silences printing while an interrupt-disabling ISR lock is held.
#pragma once

#include <stdint.h>

// Raised and lowered by the interrupt-disabling ISR lock; while it is not 0
// no text reaches the kernel log.
extern volatile uint32_t gPalInterruptLockCount;
