#include "core/ipc/metrics.hpp"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/util/errors.hpp"
#include "core/util/fs.hpp"
#include "core/util/threads.hpp"

namespace core::ipc {

double round1(double v) {
  if (!std::isfinite(v)) return v;
  // Fixed notation with one digit is the correctly rounded decimal of the exact binary
  // value, ties to even; reading it back gives the nearest double.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  double out = v;
  std::from_chars(buf, res.ptr, out);
  return out;
}

namespace detail {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::optional<long long> to_integer(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// nullopt: no VmRSS line or not an integer (ram 0.0). Throws for a line without a value.
std::optional<double> vmrss_mb(std::string_view status) {
  std::size_t pos = 0;
  while (pos < status.size()) {
    std::size_t nl = status.find('\n', pos);
    std::string_view line = status.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? status.size() : nl + 1;
    if (line.substr(0, 6) != "VmRSS:") continue;
    auto items = split_ws(line);
    if (items.size() < 2) throw ValueError("VmRSS line without a value");
    auto kb = to_integer(items[1]);
    if (!kb) return std::nullopt;
    return static_cast<double>(*kb) / 1024.0;
  }
  return std::nullopt;
}

// utime + stime: fields 14 and 15, counted after the command name's closing
// parenthesis, since the name itself may hold blanks and parentheses.
std::optional<long long> cpu_ticks(std::string_view stat) {
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto items = split_ws(stat.substr(close + 1));
  if (items.size() < 13) return std::nullopt;
  auto utime = to_integer(items[11]);
  auto stime = to_integer(items[12]);
  if (!utime || !stime) return std::nullopt;
  return *utime + *stime;
}
}  // namespace

std::pair<double, double> metrics_linux_from(const std::optional<std::string>& status,
                                             const std::optional<std::string>& stat, double now, long hz,
                                             std::optional<CpuSample>& prev) {
  double ram_mb = 0.0;
  if (status) ram_mb = vmrss_mb(*status).value_or(0.0);
  double cpu_pct = 0.0;
  std::optional<long long> total = stat ? cpu_ticks(*stat) : std::nullopt;
  if (!total) return {ram_mb, 0.0};
  if (prev) {
    double dt = now - prev->time;
    if (dt > 0) {
      // The tick rate is needed only here; a failed query loses this CPU reading.
      if (hz < 0) return {ram_mb, 0.0};
      if (hz == 0) throw ValueError("clock-tick rate is 0");
      cpu_pct = static_cast<double>(*total - prev->total) / static_cast<double>(hz) / dt * 100.0;
    }
  }
  prev = CpuSample{*total, now};
  return {ram_mb, cpu_pct};
}

}  // namespace detail

namespace {
std::optional<std::string> read_proc(const char* path) {
  try {
    return fs::read_file(path);
  } catch (const OsError&) {
    return std::nullopt;
  }
}

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct LinuxSample {
  std::mutex mu;
  std::optional<detail::CpuSample> prev;
};

LinuxSample& linux_sample() {
  static LinuxSample& s = *new LinuxSample;
  return s;
}
}  // namespace

std::pair<double, double> _get_metrics_linux() {
  auto status = read_proc("/proc/self/status");
  auto stat = read_proc("/proc/self/stat");
  double now = monotonic_seconds();
  long hz = ::sysconf(_SC_CLK_TCK);
  LinuxSample& s = linux_sample();
  std::lock_guard<std::mutex> lk(s.mu);
  // Work on a copy so that a failing measurement leaves the previous sample alone.
  std::optional<detail::CpuSample> prev = s.prev;
  auto result = detail::metrics_linux_from(status, stat, now, hz, prev);
  s.prev = prev;
  return result;
}

std::pair<double, double> _get_process_metrics() {
  std::pair<double, double> m{0.0, 0.0};
  try {
#ifdef _WIN32
    m = _get_metrics_windows();
#else
    m = _get_metrics_linux();
#endif
  } catch (...) {
    m = {0.0, 0.0};
  }
  return {round1(m.first), round1(m.second)};
}

std::thread::id start_metrics_thread(ParentConnection& parent_conn, double interval) {
  ParentConnection* conn = &parent_conn;
  return start_daemon_thread("metrics-reporter", [conn, interval] {
    _get_process_metrics();  // the first CPU sample; the first event covers the time since
    std::this_thread::sleep_for(std::chrono::seconds(1));
    while (conn->connected()) {
      auto [ram_mb, cpu_pct] = _get_process_metrics();
      Json msg = Json::object();
      msg["evt"] = "metrics";
      msg["ram_mb"] = ram_mb;
      msg["cpu_pct"] = cpu_pct;
      conn->send(msg);
      if (interval < 0) throw ValueError("sleep length must be non-negative");
      std::this_thread::sleep_for(std::chrono::duration<double>(interval));
    }
  });
}

}  // namespace core::ipc
