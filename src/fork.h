// Knows whether this process is a child that fork() made from the R session
// (parallel::mclapply, say). There the OpenMP runtime's worker threads of the
// parent do not exist, and a region with more than one member waits for them
// for ever.
#ifndef TARNWICK_FORK_H
#define TARNWICK_FORK_H

namespace tarnwick {

// From R_init_tarnwick: from now on every child of fork() is marked.
void watch_forks();

// True in a process made by fork() after the library was loaded.
bool in_forked_child();

}  // namespace tarnwick

#endif
