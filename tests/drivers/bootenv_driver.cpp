// Test driver of the boot environment rewrite on the device's fixed devices:
//   bootenv_driver SIZE [KILL_AFTER_US]
//       rewrite the environments of the build's flash layout (on key 0 /dev/mtd2 and
//       /dev/mtd7) over SIZE bytes (0x80000, 0x20000); with
//       KILL_AFTER_US the process sends itself SIGKILL that long after the rewrite began,
//       as a power cut would end it. Prints the result and the rewrite's duration.
//   bootenv_driver decide INNER IMAGE_PUB BOARD UBOOT_REV
//       print the decision and its size
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "bootenv/bootenv.h"
#include "flash/flash.h"
#include "runtime/log.h"

int main(int argc, char *argv[])
{
    if (argc == 6 && strcmp(argv[1], "decide") == 0) {
        uint32_t size = 0;
        int decision = UPDATE_DecideEnvUpdate(argv[2], argv[3], argv[4], argv[5], &size);
        printf("bootenv_driver decision=%d size=0x%x\n", decision, size);
        return 0;
    }
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: bootenv_driver SIZE [KILL_AFTER_US] | "
                        "decide INNER IMAGE_PUB BOARD UBOOT_REV\n");
        return 2;
    }
    uint32_t size = static_cast<uint32_t>(strtoul(argv[1], nullptr, 0));
    if (UPDATE_InitFlashLayout() != 0) {
        fprintf(stderr, "bootenv_driver: no flash layout\n");
        return 2;
    }
    (void)UPDATE_OpenLog();
    auto start = std::chrono::steady_clock::now();
    if (argc == 3) {
        long us = strtol(argv[2], nullptr, 0);
        std::thread([us] {
            std::this_thread::sleep_for(std::chrono::microseconds(us));
            (void)kill(getpid(), SIGKILL);
        }).detach();
    }
    int result = UPDATE_ResealLayoutEnvs(FlashLayout, size);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    printf("bootenv_driver result=%d elapsed_us=%lld\n", result, static_cast<long long>(us));
    fflush(stdout);
    UPDATE_CloseLog();
    return result == 0 ? 0 : 1;
}
