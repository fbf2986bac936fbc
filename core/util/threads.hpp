#pragma once
// Daemon threads: detached, named, and fenced so an escaping error ends only the
// thread that raised it.
#include <functional>
#include <string>
#include <thread>

namespace core {

// Starts `body` on a detached thread named `name` (the OS keeps its first 15 bytes).
// An exception escaping `body` is reported on stderr as
//   "Exception in thread NAME:\n<Kind>: <message>\n"
// and ends that thread only. Returns the new thread's id.
std::thread::id start_daemon_thread(const std::string& name, std::function<void()> body);

// Name given to the calling thread by start_daemon_thread, or "MainThread".
const std::string& current_thread_name();

}  // namespace core
