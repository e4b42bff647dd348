#pragma once
// Where a firmware image lives in the microcontroller: byte k of an image
// belongs at flash address START_ADDRESS + k, and every image must fit into
// flash bank 0.

#include <cstdint>

inline constexpr uint32_t START_ADDRESS = 0x00080000;     // flash page 0 of bank 0
inline constexpr uint32_t FLASH_BANK0_SIZE = 128 * 1024;  // bytes; 512 pages
