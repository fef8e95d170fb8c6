// STM32L4 family header: selects the device header of this board's part (STM32L476)
// and names the small status types that the low-layer operations share.
#ifndef STM32L4XX_H
#define STM32L4XX_H

#include <stdint.h>

#include "stm32l476xx.h"

enum FunctionalState : uint8_t { DISABLE = 0, ENABLE = 1 };
enum ErrorStatus : uint8_t { SUCCESS = 0, ERROR = 1 };
enum FlagStatus : uint8_t { RESET = 0, SET = 1 };

#endif
