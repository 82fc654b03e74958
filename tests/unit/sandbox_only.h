// Test helper: suites named Sandbox* rewrite fixed device paths ("/.version", "/proc/...",
// "/tmp/Program.bin"). They are filtered out of the host run; this guard also keeps a plain
// run of the binary on a development machine from touching that machine's own files. The
// device sandbox mounts the real procfs at /realproc.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#define SANDBOX_ONLY()                                                                             \
    do {                                                                                           \
        if (access("/realproc/self", F_OK) != 0) {                                                 \
            GTEST_SKIP() << "runs only inside the device sandbox";                                 \
        }                                                                                          \
    } while (0)
