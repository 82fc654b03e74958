// Built-in identifiers and sizes of the boot environment rewrite, kept in one place.
#pragma once

#include <cstddef>
#include <cstdint>

// Environment sizes: the older images use the large area, from major 22, P 15 the small one.
inline constexpr uint32_t BOOTENV_SIZE_LARGE = 0x80000;
inline constexpr uint32_t BOOTENV_SIZE_SMALL = 0x20000;
inline constexpr uint32_t BOOTENV_BUF_SIZE = BOOTENV_SIZE_LARGE;

// Inner versions (compared over their first 15 characters) of the devices that qualify.
inline constexpr size_t BOOTENV_INNER_CMP_LEN = 15;
inline constexpr const char *const BOOTENV_INNER_VERSIONS[] = {"PLTMK520S114D07",
                                                               "PLTMK520S112D13"};

// Board types (compared over 19 characters, so exactly) that never qualify.
inline constexpr size_t BOOTENV_BOARD_CMP_LEN = 19;
inline constexpr const char *const BOOTENV_EXCLUDED_BOARDS[] = {"QRT-K310-M08@32-A",
                                                                "QRT-K310-M08@64-A"};

// Thresholds of the image public version (major, P) and the boot-loader revision.
inline constexpr const char BOOTENV_MAJOR_LIMIT[] = "22";
inline constexpr const char BOOTENV_P_LIMIT[] = "15";
inline constexpr const char BOOTENV_UBOOT_REV_LIMIT[] = "58";

// Attempts at writing one copy (erase, write, read back) before giving up.
inline constexpr int BOOTENV_WRITE_ATTEMPTS = 3;
