// The runtime's read-all and write-all pair: short reads and writes are carried on, the end of
// the data stops a read, and a full medium fails a write with its errno.
#include "runtime/fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return v;
}

} // namespace

// A pipe hands over at most what it holds (64 KiB) per read(): the read-all joins the pieces
// and stops at the end of the data, short of what it was asked for.
TEST(FullReadWrite, PipePiecesAreJoined)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    UniqueFd in(fds[0]);
    UniqueFd out(fds[1]);
    const std::vector<uint8_t> big = Pattern(1 << 20);
    std::vector<uint8_t> drained(big.size() + 1, 0);
    ssize_t drainedLen = -1;
    std::thread reader(
        [&] { drainedLen = FUNC_ReadFull(in.get(), drained.data(), drained.size()); });
    EXPECT_EQ(FUNC_WriteFull(out.get(), big.data(), big.size()), 0);
    out.reset();
    reader.join();
    ASSERT_EQ(drainedLen, static_cast<ssize_t>(big.size()));
    EXPECT_TRUE(std::equal(big.begin(), big.end(), drained.begin()));
}

TEST(FullReadWrite, PositionedAndFailures)
{
    char path[] = "/tmp/fs_full_XXXXXX";
    UniqueFd fd(mkstemp(path));
    ASSERT_TRUE(fd.valid());
    (void)unlink(path);
    const std::vector<uint8_t> data = Pattern(5000);
    ASSERT_EQ(FUNC_WriteFullAt(fd.get(), data.data(), data.size(), 100), 0);
    std::vector<uint8_t> got(8000, 0xEE);
    ASSERT_EQ(FUNC_ReadFullAt(fd.get(), got.data(), got.size(), 100), 5000);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
    // The positioned pair leaves the file offset alone: a sequential read starts at 0, where
    // the hole before offset 100 reads as zeros.
    ASSERT_EQ(FUNC_ReadFull(fd.get(), got.data(), 100), 100);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[99], 0);

    UniqueFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.valid());
    errno = 0;
    EXPECT_EQ(FUNC_WriteFull(full.get(), data.data(), data.size()), -1);
    EXPECT_EQ(errno, ENOSPC);
    UniqueFd readOnly(open("/dev/null", O_RDONLY | O_CLOEXEC));
    errno = 0;
    EXPECT_EQ(FUNC_WriteFull(readOnly.get(), data.data(), data.size()), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(FUNC_ReadFull(-1, got.data(), 1), -1);
    EXPECT_EQ(FUNC_ReadFull(readOnly.get(), got.data(), got.size()), 0);
}
