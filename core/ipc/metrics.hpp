#pragma once
// The child's own memory and CPU figures, and the thread that reports them to the
// parent as {"evt": "metrics", "ram_mb": <float>, "cpu_pct": <float>}.
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/ipc/ipc.hpp"

namespace core::ipc {

// Starts the daemon thread "metrics-reporter": one priming measurement, a pause of 1.0
// second, then, while parent_conn.connected(), a metrics event and a pause of
// `interval` seconds. A negative interval ends the thread with a ValueError report on
// stderr after the first event. parent_conn must outlive the thread (the process).
std::thread::id start_metrics_thread(ParentConnection& parent_conn, double interval = 2.0);

// (ram_mb, cpu_pct), each rounded to one decimal; (0.0, 0.0) when measuring failed.
// Never throws.
std::pair<double, double> _get_process_metrics();

// (ram_mb, cpu_pct) from /proc/self/status and /proc/self/stat, unrounded: VmRSS in
// MiB, and the CPU time since the previous call as a percentage of the wall-clock time
// between the two (0.0 at the first call). Throws where the figures cannot be formed
// at all (see detail::metrics_linux_from).
std::pair<double, double> _get_metrics_linux();

#ifdef _WIN32
// (ram_mb, cpu_pct) from the working set and GetProcessTimes, unrounded; never throws.
std::pair<double, double> _get_metrics_windows();
#endif

// v rounded to one decimal the way the system rounds: the one-decimal value nearest
// to the exact binary value of v, ties to even (0.25 -> 0.2, 0.35 -> 0.3, 0.45 -> 0.5).
double round1(double v);

namespace detail {

struct CpuSample {
  long long total;  // user + system time, in clock ticks
  double time;      // monotonic clock, seconds
};

// One measurement from the texts of the two files (nullopt: the file could not be
// read), the monotonic time taken after reading them and the clock-tick rate (-1: the
// query failed). Updates prev on a successful CPU reading. A file that cannot be read,
// a missing VmRSS line, a VmRSS or tick value that is not an integer, fields 14 and 15
// missing, or a failed tick query give 0.0 for that figure only. A VmRSS line without
// a value, or a tick rate of 0, throw ValueError (both figures are lost, prev unchanged).
std::pair<double, double> metrics_linux_from(const std::optional<std::string>& status,
                                             const std::optional<std::string>& stat, double now, long hz,
                                             std::optional<CpuSample>& prev);

}  // namespace detail

}  // namespace core::ipc
