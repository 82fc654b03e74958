// CRC-32 engines. The package CRC is CRC-32/MPEG-2 (polynomial 0x04C11DB7, MSB first, no
// reflection, initial 0xFFFFFFFF, no final XOR); the reflected CRC-32 of zlib is offered for
// the boot environments. All engines of a variant give the same value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t PKG_CRC_INIT = 0xFFFFFFFFu;

// Continues an MPEG-2 CRC over n bytes (start with PKG_CRC_INIT; no final XOR). Uses the
// fastest engine this CPU has, chosen once at run time.
uint32_t FUNC_PkgCrc32(uint32_t ulCrc, const void *pBuf, size_t ulLen);

// The individual engines, for tests and benchmarks.
uint32_t FUNC_PkgCrc32Byte(uint32_t ulCrc, const void *pBuf, size_t ulLen);    // one table
uint32_t FUNC_PkgCrc32Slice16(uint32_t ulCrc, const void *pBuf, size_t ulLen); // 16 tables
// Carry-less-multiply folding (PCLMULQDQ or VPCLMULQDQ on x86_64, PMULL on aarch64): the
// fastest this CPU has. Falls back to slicing-by-16 where the CPU lacks the instructions.
uint32_t FUNC_PkgCrc32Fold(uint32_t ulCrc, const void *pBuf, size_t ulLen);
// True when FUNC_PkgCrc32Fold really folds on this CPU.
bool FUNC_PkgCrc32HasFold();
// Name of the engine FUNC_PkgCrc32 uses: "fold-vpclmul512", "fold-pclmul", "fold-pmull" or
// "slice16".
const char *FUNC_PkgCrc32Engine();

// Every engine this CPU runs, by number: 0 "byte", 1 "slice16", then each folding engine,
// the fastest last. A number past the end selects the fastest.
size_t FUNC_PkgCrc32EngineCount();
const char *FUNC_PkgCrc32EngineName(size_t ulEngine);
uint32_t FUNC_PkgCrc32With(size_t ulEngine, uint32_t ulCrc, const void *pBuf, size_t ulLen);

// The 256-entry MSB-first table (entry 1 is 0x04C11DB7).
extern const std::array<uint32_t, 256> PkgCrcTable;

// Reflected CRC-32 (zlib's crc32: polynomial 0xEDB88320, initial and final XOR 0xFFFFFFFF).
// Pass the previous result (0 to start) to continue, exactly as zlib's crc32() does.
uint32_t FUNC_ReflCrc32(uint32_t ulCrc, const void *pBuf, size_t ulLen);
