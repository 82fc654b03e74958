// Shared set-up of the fuzz targets: the product's console echoes go to /dev/null.
#pragma once

#include <cstdio>

inline void FuzzQuietConsole()
{
    (void)freopen("/dev/null", "w", stdout);
}
