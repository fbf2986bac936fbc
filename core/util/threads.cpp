/*
 * Runs a body on a detached thread that carries its name in a thread-local string and reports
 * escaping exceptions to stderr.
 */
#include "core/util/threads.hpp"

#include <pthread.h>

#include "core/util/errors.hpp"
#include "core/util/stdio.hpp"

namespace core {

namespace {
thread_local std::string t_name = "MainThread";
}

const std::string& current_thread_name() { return t_name; }

std::thread::id start_daemon_thread(const std::string& name, std::function<void()> body) {
  std::thread t([name, body = std::move(body)]() {
    t_name = name;
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    try {
      body();
    } catch (const std::exception& e) {
      // Reporting can itself throw, and an exception leaving the thread function would terminate
      // the process.
      try {
        write_stderr("Exception in thread " + name + ":\n" + describe_exception(e) + "\n");
      } catch (...) {
      }
    } catch (...) {
      try {
        write_stderr("Exception in thread " + name + ":\nunknown error\n");
      } catch (...) {
      }
    }
  });
  // Must come before detach(), after which get_id() no longer identifies the thread.
  std::thread::id id = t.get_id();
  t.detach();
  return id;
}

}  // namespace core
