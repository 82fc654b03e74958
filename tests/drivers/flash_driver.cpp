// Test driver of the NAND read-back on the device's partitions:
//   flash_driver verify DEVICE FILE OFFSET LENGTH [oob]
//       reads the range of FILE back from DEVICE as the partition writer does after a
//       nandwrite ("oob": the image carries out-of-band bytes behind every page); prints the
//       result, the first differing byte and the read-back's duration. Exit 0 when equal.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flash/flash.h"
#include "runtime/log.h"

int main(int argc, char *argv[])
{
    if ((argc != 6 && argc != 7) || strcmp(argv[1], "verify") != 0 ||
        (argc == 7 && strcmp(argv[6], "oob") != 0)) {
        fprintf(stderr, "usage: flash_driver verify DEVICE FILE OFFSET LENGTH [oob]\n");
        return 2;
    }
    auto offset = static_cast<uint32_t>(strtoul(argv[4], nullptr, 0));
    auto length = static_cast<uint32_t>(strtoul(argv[5], nullptr, 0));
    uint64_t firstDiff = 0;
    auto start = std::chrono::steady_clock::now();
    int result = UPDATE_VerifyNandImage(argv[2], argv[3], offset, length,
                                        argc == 7 ? NAND_FORM_OOB : NAND_FORM_PLAIN, &firstDiff);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    printf("flash_driver result=%d first_diff=%lld elapsed_us=%lld\n", result,
           firstDiff == NAND_VERIFY_NO_DIFF ? -1LL : static_cast<long long>(firstDiff),
           static_cast<long long>(us));
    return result == 0 ? 0 : 1;
}
