#pragma once
// Helpers shared by the tests: temporary folders, running a real program with its
// own environment and input, and capturing what this process writes to a descriptor.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qmtest {

// A fresh folder below $TMPDIR (or /tmp), removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int status = -1;  // exit status, or -signal when a signal ended the program
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string input;                                    // written to stdin, then closed
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
  std::optional<std::filesystem::path> cwd;
  bool close_stdout_early = false;  // stdout is a pipe whose read end is closed at once
  int timeout_seconds = 60;
};

// A program started with pipes on its three standard streams (the parent's ends here,
// close-on-exec), SIGPIPE at its default, in `cwd` when given.
struct Spawned {
  int pid = -1;
  int in = -1, out = -1, err = -1;
};
Spawned spawn_piped(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
                    const std::optional<std::filesystem::path>& cwd = std::nullopt);

// Runs argv[0] (a path) with argv, the current environment changed by opts.env.
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Copies a built program into dir (so it writes beside itself there) and returns its path.
std::filesystem::path copy_program(const std::filesystem::path& program, const std::filesystem::path& dir);

void write_file(const std::filesystem::path& p, const std::string& data);
std::string read_file(const std::filesystem::path& p);

// Collects everything written to fd (1 or 2) between construction and take().
class CaptureFd {
 public:
  explicit CaptureFd(int fd);
  ~CaptureFd();
  std::string take();

 private:
  int fd_;
  int saved_;
  std::filesystem::path file_;
  bool done_ = false;
};

// Splits text into lines (without their line ends); a final piece without one counts.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace qmtest
