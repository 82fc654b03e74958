// Package CRC benchmark: the byte table, slicing-by-16, the folding engine, ISA-L's
// crc32_ieee (complemented) and plain read() of the package file, plus UPDATE_CheckCrc on the
// cached file, all on the same buffer and file in one run.
//   crc_bench [SIZE_MIB] [DIR]     defaults: 256 MiB, /tmp
#include "package/crc.h"
#include "package/package.h"
#include "runtime/fs.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(const std::function<void()> &fn)
{
    auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

volatile uint32_t g_sink;

} // namespace

int main(int argc, char **argv)
{
    size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 256;
    std::string dir = argc > 2 ? argv[2] : "/tmp";
    if (mib == 0) {
        fprintf(stderr, "usage: crc_bench [SIZE_MIB] [DIR]\n");
        return 2;
    }
    const size_t size = mib << 20;
    std::vector<uint8_t> buf(size);
    std::mt19937_64 gen(1);
    for (size_t i = 0; i + 8 <= size; i += 8) {
        uint64_t v = gen();
        memcpy(&buf[i], &v, 8);
    }

    // The package file: a zero header and the buffer as payload.
    std::string path = dir + "/crc_bench_Program.bin";
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::vector<uint8_t> header(PKG_HEADER_SIZE, 0);
        if (fd < 0 ||
            write(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size()) ||
            write(fd, buf.data(), size) != static_cast<ssize_t>(size)) {
            fprintf(stderr, "crc_bench: cannot write %s\n", path.c_str());
            return 1;
        }
        close(fd);
    }

    uint32_t ref = FUNC_PkgCrc32Slice16(PKG_CRC_INIT, buf.data(), size);
    struct Row {
        const char *name;
        int runs;
        std::function<uint32_t()> fn;
        std::vector<double> times{};
        double seconds = 0; // the median
    };
    // the same page-aligned buffer the tool reads into (a 16-byte-offset one reads slower)
    UniqueBlock<uint8_t> chunk(static_cast<uint8_t *>(FUNC_AllocIoBlock(PKG_CHUNK_SIZE)));
    auto readFile = [&]() -> uint32_t {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        (void)lseek(fd, static_cast<off_t>(PKG_HEADER_SIZE), SEEK_SET);
        ssize_t n;
        size_t total = 0;
        while ((n = read(fd, chunk.get(), PKG_CHUNK_SIZE)) > 0) {
            total += static_cast<size_t>(n);
        }
        close(fd);
        return static_cast<uint32_t>(total);
    };
    (void)readFile(); // into the page cache
    std::vector<Row> rows;
    for (size_t i = 0; i < FUNC_PkgCrc32EngineCount(); ++i) {
        rows.push_back({FUNC_PkgCrc32EngineName(i), i == 0 ? 3 : (i == 1 ? 5 : 10),
                        [&, i] { return FUNC_PkgCrc32With(i, PKG_CRC_INIT, buf.data(), size); }});
    }
    rows.push_back({"ISA-L crc32_ieee", 10, [&] { return ~crc32_ieee(0, buf.data(), size); }});
    rows.push_back({"read() of the file", 10, readFile});
    rows.push_back({"UPDATE_CheckCrc", 10,
                    [&] { return UPDATE_CheckCrc(ref, path.c_str()) == 0 ? ref : ~ref; }});
    printf("package CRC benchmark: %zu MiB, file %s, engine %s\n", mib, path.c_str(),
           FUNC_PkgCrc32Engine());
    int bad = 0;
    // Rounds over all rows, so that a disturbance hits every row alike; each row's figure is
    // the median of its rounds, shown with their range.
    for (int round = 0; round < 10; ++round) {
        for (auto &row : rows) {
            if (round >= row.runs) {
                continue;
            }
            uint32_t got = 0;
            row.times.push_back(Seconds([&] { got = row.fn(); }));
            g_sink = got;
            bool isRead = strcmp(row.name, "read() of the file") == 0;
            if (!isRead && got != ref) {
                fprintf(stderr, "crc_bench: %s gave 0x%08x, expected 0x%08x\n", row.name, got, ref);
                bad = 1;
            }
        }
    }
    for (auto &row : rows) {
        row.seconds = Median(row.times);
        auto [lo, hi] = std::minmax_element(row.times.begin(), row.times.end());
        printf("  %-22s %9.0f MB/s  %8.2f ms (%.2f-%.2f, %zu rounds)\n", row.name,
               size / row.seconds / 1e6, row.seconds * 1e3, *lo * 1e3, *hi * 1e3,
               row.times.size());
    }
    auto sec = [&](const char *name) {
        for (const auto &row : rows) {
            if (strcmp(row.name, name) == 0) {
                return row.seconds;
            }
        }
        return 0.0;
    };
    const char *best = FUNC_PkgCrc32Engine();
    printf("ratios of the medians:\n");
    printf("  slicing-by-16 / byte table    %6.2fx\n", sec("byte") / sec("slice16"));
    printf("  %s / byte table   %6.2fx\n", best, sec("byte") / sec(best));
    printf("  %s / ISA-L        %6.2fx  (target >= 0.9)\n", best,
           sec("ISA-L crc32_ieee") / sec(best));
    printf("  UPDATE_CheckCrc time / read() %6.2fx  (target <= 1.5)\n",
           sec("UPDATE_CheckCrc") / sec("read() of the file"));
    unlink(path.c_str());
    return bad;
}
