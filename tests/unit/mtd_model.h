// An in-memory NOR and NAND flash model behind MtdOps, so the applets and writers run their
// real logic in unit tests: erase sets 0xFF, programming only clears bits (NOR) or needs
// whole pages (NAND), bad blocks, ECC events counted on reads, and requests that fail on
// demand.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/mtd.h"

struct ModelDevice {
    uint8_t type = MTD_TYPE_NOR;
    uint32_t size = 0;
    uint32_t erasesize = 0;
    uint32_t writesize = 1;
    std::vector<uint8_t> data;           // filled with fill byte on creation
    std::set<uint32_t> badBlocks;        // block start offsets (NAND)
    int badBlockErrno = 0;               // MEMGETBADBLOCK fails with this when non-zero
    int infoErrno = 0;                   // MEMGETINFO fails with this when non-zero
    int unlockErrno = 0;                 // MEMUNLOCK fails with this when non-zero
    std::map<uint32_t, int> eraseErrno;  // block offset -> errno of a failing erase
    std::optional<uint32_t> writeFailAt; // device offset where programming stops
    int writeErrno = EIO;                // ... with this error
    bool corruptErase = false;           // erase leaves one byte of every block programmed
    std::set<uint32_t> uncorrectable;    // page offsets whose reads count an ECC failure
    std::set<uint32_t> corrected;        // page offsets whose reads count a corrected flip
    MTD_ECC_STATS_S ecc{};               // what ECCGETSTATS answers
    int eccErrno = 0;                    // ECCGETSTATS fails with this when non-zero

    std::vector<uint32_t> erased; // block offsets in erase order
    std::vector<std::pair<uint32_t, uint32_t>> unlocked;
    std::vector<uint32_t> badQueries; // offsets asked with MEMGETBADBLOCK
    size_t programmedOverZero = 0;    // bytes programmed where a bit had to rise (NOR)
};

class MtdModel final : public MtdOps {
  public:
    MtdModel();
    ~MtdModel() override;

    // Adds a device under a path; the content starts as fill.
    ModelDevice &Add(const std::string &path, uint8_t type, uint32_t size, uint32_t erasesize,
                     uint32_t writesize = 1, uint8_t fill = 0xFF);
    ModelDevice &Get(const std::string &path) { return m_devices.at(path); }
    bool Has(const std::string &path) const { return m_devices.count(path) != 0; }

    int Open(const char *pszPath, int iFlags) override;
    int Close(int fd) override;
    ssize_t Read(int fd, void *pBuf, size_t ulLen) override;
    ssize_t Write(int fd, const void *pBuf, size_t ulLen) override;
    off_t Seek(int fd, off_t lOffset, int iWhence) override;
    int Stat(int fd, struct stat *pstStat) override;
    int GetInfo(int fd, MTD_INFO_S *pstInfo) override;
    int Erase(int fd, uint32_t ulStart, uint32_t ulLength) override;
    int GetBadBlock(int fd, uint64_t ullOffset) override;
    int Unlock(int fd, uint32_t ulStart, uint32_t ulLength) override;
    int GetEccStats(int fd, MTD_ECC_STATS_S *pstStats) override;

  private:
    struct Handle {
        ModelDevice *dev;
        uint64_t pos;
    };
    Handle *Find(int fd);

    std::map<std::string, ModelDevice> m_devices;
    std::map<int, Handle> m_handles; // model descriptors; others are real ones
    int m_nextFd = 1000;
    MtdOps *m_prev = nullptr;
};
