#pragma once
// Drives a real program as its parent would: pipes on stdin, stdout and stderr, lines
// collected as they arrive, waiting for an observable line rather than a fixed time.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/util/json.hpp"

namespace qmtest {

class ChildDriver {
 public:
  ChildDriver(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
              const std::string& cwd = "");
  ~ChildDriver();

  void send_line(const std::string& line);
  void close_stdin();
  // Waits until a stdout line parsed as JSON satisfies pred (searching from line
  // `from` on); returns its index, or -1 after the timeout.
  int wait_for(const std::function<bool(const core::Json&)>& pred, double timeout_s = 20, int from = 0);
  // The first event with this "evt" (and, when given, this "msg").
  int wait_for_evt(const std::string& evt, double timeout_s = 20, int from = 0);
  int wait_for_log(const std::string& msg, double timeout_s = 20, int from = 0);
  // Exit status (-signal when killed), or nullopt after the timeout.
  std::optional<int> wait_exit(double timeout_s = 20);

  std::vector<std::string> out_lines();
  std::vector<core::Json> events();  // stdout lines parsed, metrics events left out
  std::string err_text();

 private:
  void reader(int fd, bool is_out);
  int pid_ = -1;
  int in_ = -1;
  std::thread out_thread_, err_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> out_;
  std::string out_partial_, err_;
  bool out_closed_ = false, err_closed_ = false;
  std::optional<int> status_;
};

}  // namespace qmtest
