// The run's private scratch directory: a directory only root can enter, made by the first
// process of a run and handed on to its relaunched program and hand-over child, so that no
// other account can plant, replace or read what the run keeps there (private copies of
// verified bytes, the programs it runs, shell redirects).
#pragma once

#include <sys/types.h>

#include <cstddef>

// The environment word that hands the directory on to the processes of the run.
inline constexpr const char UPDATE_SCRATCH_ENV[] = "UPDATE_SCRATCH";
// Name of the private directories in the shared scratch directory: PREFIX + 6 characters.
inline constexpr const char UPDATE_SCRATCH_PREFIX[] = "update-run.";

// The directory's path. Never empty: until the run has made its own directory, the shared
// scratch directory.
const char *UPDATE_ScratchDir();

// Makes the run's directory (mkdtemp, mode 0700) or adopts the one the environment word
// names when it is proven the run's own (a directory of this user, mode 0700, no link);
// either way the word names it afterwards. 0, or -1 with errno.
int UPDATE_ScratchInit();

// True once UPDATE_ScratchInit made or adopted the private directory.
bool UPDATE_ScratchReady();

// Removes the private directories earlier runs left behind (not this run's); only for the
// run that took the update lock, since no other run of ours can then be alive.
void UPDATE_RemoveStaleScratch();

// "DIR/NAME" in the private directory; 0, or -1 when it does not fit.
int UPDATE_ScratchPath(const char *pszName, char *pszOut, size_t ulSize);

// Creates NAME in the private directory as a new file (O_EXCL|O_NOFOLLOW, close-on-exec),
// after removing what an earlier process of this run left under that name: the descriptor
// open for writing, or -1 with errno.
int UPDATE_ScratchCreate(const char *pszName, mode_t mode);

// True when the open file is one this process may run as its own: a regular file of this
// user that nobody else may write, and (pszPath set) still the file at pszPath.
bool UPDATE_IsOwnFile(int fd, const char *pszPath);

// Makes the fixed name pszFixed (in the shared scratch directory) a symbolic link of this run
// to NAME in the private directory: what stands there is removed first and the link is
// created only where nothing stands (symlink fails on EEXIST), so whatever writes or runs the
// fixed name reaches the run's own file. 0, or -1 with errno.
int UPDATE_ScratchLinkName(const char *pszFixed, const char *pszName);

// A program others place in the shared scratch directory ("/tmp/update", "/tmp/reboot"):
// 1 when it may run as root (a regular file owned by root, writable by nobody else, in a
// directory where no other account can replace it), 0 when nothing stands there, -1 when
// something else does (refused, with a log record). pFd, when set, receives the open file.
int UPDATE_CheckOutsideProgram(const char *pszPath, int *pFd);

// Readies the fixed name pszFixed for a writer that opens it by name (a shell redirect, a
// fetch client, a copy): with the private directory, the name becomes a new link of the run
// to an empty place of the same base name there; without it, what stands there is removed.
// 0, or -1 with errno.
int UPDATE_PrepareFixedName(const char *pszFixed);

// Removes the fixed name and what the run keeps behind it in the private directory.
void UPDATE_RemoveFixedName(const char *pszFixed);
