// What a running process has used so far, as /proc tells it; 0 for a process that is gone.
#pragma once

#include <sys/types.h>

namespace brivel::bench {

// User plus system CPU seconds.
double cpu_seconds(pid_t pid);
// Resident memory in KiB.
long resident_kib(pid_t pid);

}  // namespace brivel::bench
