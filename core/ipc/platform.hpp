#pragma once
// Internal: the Windows variants of the process-tree kill and of the metrics. Only a
// Windows build has them; the Linux build never refers to them.
#ifdef _WIN32
#include <functional>
#include <string>
#include <utility>

namespace core::ipc::detail {

// Runs "taskkill /F /T /PID <pid>" without a console window, discarding its output, for
// at most 5 seconds (then it is killed), and logs "[name] taskkill /T PID <pid>". When
// taskkill cannot be started or runs too long, kill_child_alone() is called instead and
// nothing is logged. taskkill's own exit status is not examined.
void kill_tree_windows(const std::string& name, int pid, const std::function<void()>& kill_child_alone);

}  // namespace core::ipc::detail
#endif
