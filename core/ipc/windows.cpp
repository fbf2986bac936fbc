// The Windows variants of the process-tree kill and of the metrics, for a Windows build
// of the library. The Linux build compiles this file to nothing.
#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/ipc/ipc.hpp"
#include "core/ipc/metrics.hpp"
#include "core/ipc/platform.hpp"

namespace core::ipc {

namespace detail {

// Ends a process tree by running taskkill, and samples the memory and CPU load of the current
// process. The kill waits at most five seconds for taskkill and turns to the caller's callback
// when it cannot be started or does not finish. The metrics look up the memory call at run time
// and derive CPU load from the sample the previous call kept, so the first call reports 0 for it.
void kill_tree_windows(const std::string& name, int pid, const std::function<void()>& kill_child_alone) {
  std::wstring cmd = L"taskkill /F /T /PID " + std::to_wstring(pid);
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = nul;
  si.hStdError = nul;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into its command line, so it gets the string's own buffer. Handle
  // inheritance has to be on for the NUL handle to reach taskkill as its output.
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!ok) {
    kill_child_alone();
    return;
  }
  DWORD waited = WaitForSingleObject(pi.hProcess, 5000);
  // A taskkill that has not ended in time is stopped before the callback kills the child alone.
  if (waited != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    kill_child_alone();
    return;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  _logger().info("[" + name + "] taskkill /T PID " + std::to_string(pid));
}

}  // namespace detail

namespace {
// PROCESS_MEMORY_COUNTERS and FILETIME as the system lays them out.
struct PMC {
  DWORD cb;
  DWORD PageFaultCount;
  SIZE_T PeakWorkingSetSize, WorkingSetSize, QuotaPeakPagedPoolUsage, QuotaPagedPoolUsage,
      QuotaPeakNonPagedPoolUsage, QuotaNonPagedPoolUsage, PagefileUsage, PeakPagefileUsage;
};
struct FT {
  DWORD lo, hi;
};
using MemInfoFn = BOOL(WINAPI*)(HANDLE, PMC*, DWORD);

// Joins both halves into one count of 100 ns units: hi 1 and lo 5 give 4294967301.
unsigned long long ft_value(const FT& t) { return (static_cast<unsigned long long>(t.hi) << 32) + t.lo; }

std::optional<std::pair<unsigned long long, double>>& prev_windows() {
  static auto& prev = *new std::optional<std::pair<unsigned long long, double>>;
  return prev;
}

MemInfoFn memory_info_function() {
  if (HMODULE k32 = GetModuleHandleW(L"kernel32.dll"))
    if (auto fn = reinterpret_cast<MemInfoFn>(GetProcAddress(k32, "K32GetProcessMemoryInfo"))) return fn;
  // The module stays loaded, since the returned pointer is valid only as long as it is.
  if (HMODULE psapi = LoadLibraryW(L"psapi.dll"))
    return reinterpret_cast<MemInfoFn>(GetProcAddress(psapi, "GetProcessMemoryInfo"));
  return nullptr;
}
}  // namespace

std::pair<double, double> _get_metrics_windows() {
  double ram_mb = 0.0, cpu_pct = 0.0;
  try {
    HANDLE self = GetCurrentProcess();
    PMC pmc{};
    pmc.cb = sizeof pmc;
    if (MemInfoFn fn = memory_info_function(); fn && fn(self, &pmc, pmc.cb))
      ram_mb = static_cast<double>(pmc.WorkingSetSize) / 1048576.0;
    FT creation{}, exit{}, kernel{}, user{};
    if (GetProcessTimes(self, reinterpret_cast<FILETIME*>(&creation), reinterpret_cast<FILETIME*>(&exit),
                        reinterpret_cast<FILETIME*>(&kernel), reinterpret_cast<FILETIME*>(&user))) {
      unsigned long long total = ft_value(kernel) + ft_value(user);
      double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
      auto& prev = prev_windows();
      if (prev) {
        double dt = now - prev->second;
        // Without elapsed time the load stays 0 instead of dividing by zero. Dividing by 10000000
        // turns 100 ns units into seconds: 10000000 more units over 2 s give 50. One fully used
        // core is 100, so several busy threads can exceed it.
        if (dt > 0)
          cpu_pct = static_cast<double>(static_cast<long long>(total - prev->first)) / 10000000.0 / dt * 100.0;
      }
      prev = std::make_pair(total, now);
    }
  } catch (...) {
  }
  return {ram_mb, cpu_pct};
}

}  // namespace core::ipc
#endif
