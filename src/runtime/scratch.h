// The run's private scratch directory: a directory only root can enter, made by the first
// process of a run and handed on to its relaunched program and hand-over child, so that no
// other account can plant, replace or read what the run keeps there (private copies of
// verified bytes, the programs it runs, shell redirects).
#pragma once

#include <sys/types.h>

#include <cstddef>

// The directory's path. Never empty: until the run has made its own directory, the shared
// scratch directory.
const char *UPDATE_ScratchDir();

// "DIR/NAME" in the private directory; 0, or -1 when it does not fit.
int UPDATE_ScratchPath(const char *pszName, char *pszOut, size_t ulSize);

// Creates NAME in the private directory as a new file (O_EXCL|O_NOFOLLOW, close-on-exec),
// after removing what an earlier process of this run left under that name: the descriptor
// open for writing, or -1 with errno.
int UPDATE_ScratchCreate(const char *pszName, mode_t mode);
