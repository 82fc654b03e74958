// The in-memory flash model of the unit tests.
#include "mtd_model.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

MtdModel::MtdModel() : m_prev(MTD_SetOps(this))
{
}

MtdModel::~MtdModel()
{
    (void)MTD_SetOps(m_prev);
}

ModelDevice &MtdModel::Add(const std::string &path, uint8_t type, uint32_t size, uint32_t erasesize,
                           uint32_t writesize, uint8_t fill)
{
    ModelDevice &dev = m_devices[path];
    dev.type = type;
    dev.size = size;
    dev.erasesize = erasesize;
    dev.writesize = writesize;
    dev.data.assign(size, fill);
    return dev;
}

MtdModel::Handle *MtdModel::Find(int fd)
{
    auto it = m_handles.find(fd);
    return it == m_handles.end() ? nullptr : &it->second;
}

int MtdModel::Open(const char *pszPath, int iFlags)
{
    auto it = m_devices.find(pszPath);
    if (it == m_devices.end()) {
        return ::open(pszPath, iFlags);
    }
    int fd = m_nextFd++;
    m_handles[fd] = Handle{&it->second, 0};
    return fd;
}

int MtdModel::Close(int fd)
{
    if (m_handles.erase(fd) == 0) {
        return ::close(fd);
    }
    return 0;
}

ssize_t MtdModel::Read(int fd, void *pBuf, size_t ulLen)
{
    Handle *h = Find(fd);
    if (h == nullptr) {
        return ::read(fd, pBuf, ulLen);
    }
    if (h->pos >= h->dev->size) {
        return 0;
    }
    ModelDevice &dev = *h->dev;
    size_t n = std::min<uint64_t>(ulLen, dev.size - h->pos);
    memcpy(pBuf, dev.data.data() + h->pos, n);
    // The data comes back either way; only the counters tell what the ECC met.
    uint32_t page = std::max<uint32_t>(dev.writesize, 1);
    for (uint64_t at = h->pos / page * page; at < h->pos + n; at += page) {
        dev.ecc.failed += dev.uncorrectable.count(static_cast<uint32_t>(at)) ? 1 : 0;
        dev.ecc.corrected += dev.corrected.count(static_cast<uint32_t>(at)) ? 1 : 0;
    }
    h->pos += n;
    return static_cast<ssize_t>(n);
}

ssize_t MtdModel::Write(int fd, const void *pBuf, size_t ulLen)
{
    Handle *h = Find(fd);
    if (h == nullptr) {
        return ::write(fd, pBuf, ulLen);
    }
    ModelDevice &dev = *h->dev;
    if (h->pos >= dev.size) {
        errno = ENOSPC;
        return -1;
    }
    if (dev.type == MTD_TYPE_NAND && (h->pos % dev.writesize != 0 || ulLen % dev.writesize != 0)) {
        errno = EINVAL; // the kernel programs NAND in whole pages only
        return -1;
    }
    if (dev.type == MTD_TYPE_NAND &&
        dev.badBlocks.count(static_cast<uint32_t>(h->pos / dev.erasesize * dev.erasesize))) {
        errno = EIO;
        return -1;
    }
    size_t n = std::min<uint64_t>(ulLen, dev.size - h->pos);
    if (dev.writeFailAt && *dev.writeFailAt >= h->pos && *dev.writeFailAt < h->pos + n) {
        n = *dev.writeFailAt - h->pos;
        if (n == 0) {
            errno = dev.writeErrno;
            return -1;
        }
    }
    const auto *src = static_cast<const uint8_t *>(pBuf);
    for (size_t i = 0; i < n; ++i) {
        uint8_t &cell = dev.data[h->pos + i];
        if ((src[i] & ~cell) != 0) {
            ++dev.programmedOverZero;
        }
        cell &= src[i]; // programming only clears bits
    }
    h->pos += n;
    return static_cast<ssize_t>(n);
}

off_t MtdModel::Seek(int fd, off_t lOffset, int iWhence)
{
    Handle *h = Find(fd);
    if (h == nullptr) {
        return ::lseek(fd, lOffset, iWhence);
    }
    if (iWhence != SEEK_SET || lOffset < 0 || static_cast<uint64_t>(lOffset) > h->dev->size) {
        errno = EINVAL;
        return -1;
    }
    h->pos = static_cast<uint64_t>(lOffset);
    return lOffset;
}

int MtdModel::Stat(int fd, struct stat *pstStat)
{
    Handle *h = Find(fd);
    if (h == nullptr) {
        return ::fstat(fd, pstStat);
    }
    *pstStat = {};
    pstStat->st_mode = S_IFCHR | 0600;
    return 0;
}

int MtdModel::GetInfo(int fd, MTD_INFO_S *pstInfo)
{
    Handle *h = Find(fd);
    if (h == nullptr || h->dev->infoErrno != 0) {
        errno = h == nullptr ? ENOTTY : h->dev->infoErrno;
        return -1;
    }
    *pstInfo = {};
    pstInfo->type = h->dev->type;
    pstInfo->size = h->dev->size;
    pstInfo->erasesize = h->dev->erasesize;
    pstInfo->writesize = h->dev->writesize;
    pstInfo->oobsize = h->dev->type == MTD_TYPE_NAND ? 64 : 0;
    return 0;
}

int MtdModel::Erase(int fd, uint32_t ulStart, uint32_t ulLength)
{
    Handle *h = Find(fd);
    if (h == nullptr) {
        errno = ENOTTY;
        return -1;
    }
    ModelDevice &dev = *h->dev;
    if (ulStart % dev.erasesize != 0 || ulLength % dev.erasesize != 0 || ulLength == 0 ||
        static_cast<uint64_t>(ulStart) + ulLength > dev.size) {
        errno = EINVAL;
        return -1;
    }
    for (uint64_t block = ulStart; block < static_cast<uint64_t>(ulStart) + ulLength;
         block += dev.erasesize) {
        auto fail = dev.eraseErrno.find(static_cast<uint32_t>(block));
        if (fail != dev.eraseErrno.end()) {
            errno = fail->second;
            return -1;
        }
        if (dev.type == MTD_TYPE_NAND && dev.badBlocks.count(static_cast<uint32_t>(block))) {
            errno = EIO;
            return -1;
        }
        std::fill_n(dev.data.begin() + static_cast<ptrdiff_t>(block), dev.erasesize, 0xFF);
        if (dev.corruptErase) {
            dev.data[block + dev.erasesize / 2] = 0x00;
        }
        dev.erased.push_back(static_cast<uint32_t>(block));
    }
    return 0;
}

int MtdModel::GetBadBlock(int fd, uint64_t ullOffset)
{
    Handle *h = Find(fd);
    if (h == nullptr) {
        errno = ENOTTY;
        return -1;
    }
    ModelDevice &dev = *h->dev;
    dev.badQueries.push_back(static_cast<uint32_t>(ullOffset));
    if (dev.badBlockErrno != 0) {
        errno = dev.badBlockErrno;
        return -1;
    }
    if (ullOffset >= dev.size) {
        errno = EINVAL;
        return -1;
    }
    return dev.badBlocks.count(static_cast<uint32_t>(ullOffset / dev.erasesize * dev.erasesize))
               ? 1
               : 0;
}

int MtdModel::Unlock(int fd, uint32_t ulStart, uint32_t ulLength)
{
    Handle *h = Find(fd);
    if (h == nullptr) {
        errno = ENOTTY;
        return -1;
    }
    if (h->dev->unlockErrno != 0) {
        errno = h->dev->unlockErrno;
        return -1;
    }
    h->dev->unlocked.emplace_back(ulStart, ulLength);
    return 0;
}

int MtdModel::GetEccStats(int fd, MTD_ECC_STATS_S *pstStats)
{
    Handle *h = Find(fd);
    if (h == nullptr || h->dev->eccErrno != 0) {
        errno = h == nullptr ? ENOTTY : h->dev->eccErrno;
        return -1;
    }
    *pstStats = h->dev->ecc;
    return 0;
}
