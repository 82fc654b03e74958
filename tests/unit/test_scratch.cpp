// Opens that others can plant in front of: programs from the shared directory run only when
// root's own, and package or signature files are refused unless regular, without blocking.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/fs.h"
#include "runtime/scratch.h"

namespace {

struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/scratchtest.XXXXXX";
        path = mkdtemp(tmpl);
        (void)chmod(path.c_str(), 01777);
    }
    ~TempDir() { (void)system(("rm -rf '" + path + "'").c_str()); }
    std::string File(const char *name) const { return path + "/" + name; }
};

void Put(const std::string &path, mode_t mode, uid_t owner)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    (void)fputs("#!/bin/sh\n", f);
    (void)fclose(f);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(chown(path.c_str(), owner, 0), 0);
}

} // namespace

TEST(OutsideProgram, OnlyRootsOwnUnwritableRegularFileRuns)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give files away";
    }
    TempDir dir;
    struct Case {
        const char *name;
        int expected;
    };
    Put(dir.File("good"), 0755, 0);
    Put(dir.File("group-writable"), 0775, 0);
    Put(dir.File("other-writable"), 0757, 0);
    Put(dir.File("not-executable"), 0644, 0);
    Put(dir.File("foreign"), 0755, 1000);
    ASSERT_EQ(symlink(dir.File("good").c_str(), dir.File("link").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0755), 0); // an open must not wait on it
    ASSERT_EQ(mkdir(dir.File("dir").c_str(), 0755), 0);
    const Case cases[] = {
        {"good", 1},           {"absent", 0},          {"group-writable", -1},
        {"other-writable", -1}, {"not-executable", -1}, {"foreign", -1},
        {"link", -1},          {"fifo", -1},           {"dir", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = -1;
        EXPECT_EQ(UPDATE_CheckOutsideProgram(dir.File(c.name).c_str(), &fd), c.expected);
        EXPECT_EQ(fd >= 0, c.expected == 1);
        if (fd >= 0) {
            (void)close(fd);
        }
    }
    // in a directory anyone may change (no sticky bit) even root's file can be swapped
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    EXPECT_EQ(UPDATE_CheckOutsideProgram(dir.File("good").c_str(), nullptr), -1);
}

TEST(OpenRegular, RefusesEveryOtherKindWithoutWaiting)
{
    TempDir dir;
    Put(dir.File("file"), 0644, geteuid());
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(dir.File("dir").c_str(), 0755), 0);
    UniqueFd good(FUNC_OpenRegular(dir.File("file").c_str()));
    ASSERT_TRUE(good.valid());
    char c = 0;
    EXPECT_EQ(read(good.get(), &c, 1), 1); // a plain blocking descriptor after the check
    for (const std::string &path : {dir.File("fifo"), dir.File("dir"), std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        errno = 0;
        EXPECT_EQ(FUNC_OpenRegular(path.c_str()), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    errno = 0;
    EXPECT_EQ(FUNC_OpenRegular(dir.File("absent").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}
