// The pacing floor of the HTTP download benchmark: the time that N pauses of 1 ms take on
// this machine, with nothing else done. A download that pauses once per received chunk can
// be no faster than this for its number of chunks.
//   pace_floor N
#include <cstdlib>
#include <ctime>

int main(int argc, char **argv)
{
    long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
    struct timespec pause = {0, 1000000};
    for (long i = 0; i < n; ++i) {
        nanosleep(&pause, nullptr);
    }
    return 0;
}
