// One scan of the process table as a program of its own, for proc_scan_bench to set against ps
// as a whole process: it holds the process table and nothing else, and is linked statically so
// that loading libraries does not hide what the scan costs. "--baseline" runs the old reader.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/proc_scan_once/BaselineList.hpp"
#include "core/platform/Processes.hpp"

int main(int argc, char** argv) {
    const bool baseline = argc > 1 && std::strcmp(argv[1], "--baseline") == 0;
    const int at = baseline ? 2 : 1;
    const uid_t uid =
        argc > at ? static_cast<uid_t>(std::strtoul(argv[at], nullptr, 10)) : ::getuid();
    const auto listed =
        baseline ? qv::bench::baselineList("/proc", uid) : qv::ProcProcesses().list(uid);
    std::printf("%zu\n", listed.size());
}
