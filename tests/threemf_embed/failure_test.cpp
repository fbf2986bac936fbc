// Failures injected into the rewrite: writes cut off by RLIMIT_FSIZE at every point, a
// full file system, a read-only file system, a rename that cannot happen. Each runs in
// a child process (limits and mounts stay there); mounts need a private mount
// namespace and are skipped where that is not permitted.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>

#include "tests/threemf_embed/embed_fixture.hpp"

using namespace embedtest;
using zipfix::Member;

namespace {

constexpr int kSkip = 77;

// Runs body in a child; its exit status (or 128 + signal).
int in_child(const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
      code = 98;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void write_text(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (::write(fd, text.data(), text.size()) < 0) {
    // The namespace set-up below then fails and the test is skipped.
  }
  ::close(fd);
}

// A mount namespace of the child's own, so nothing mounted there reaches the host;
// without root, inside a user namespace where that is allowed.
bool private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) {
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    write_text("/proc/self/setgroups", "deny");
    write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::vector<Member> members_for_failures() {
  return {{"[Content_Types].xml", "<Types/>"},
          {"3D/3dmodel.model", std::string(20000, 'v') + random_bytes(3000, 1)},
          {"Metadata/raw.bin", random_bytes(6000, 2), 0},
          {"moravexapp/gcode/v1.gcode", "G1 X1\n"},
          {"moravexapp/print_log.json", R"({"prints": [{"gcode_version": 1}]})"}};
}

// The checks of a handled failure, made where the archive is visible (in the child
// for a private mount): a bit per check that failed.
// stderr collected in a pipe: a file would fall under the file size limit too.
std::string stderr_of(const std::function<void()>& call) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  int saved = ::dup(2);
  ::dup2(p[1], 2);
  ::close(p[1]);
  call();
  ::dup2(saved, 2);
  ::close(saved);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  return text;
}

int handled_bits(const std::filesystem::path& path, const std::string& before, const std::string& err_part) {
  Json m = meta();
  std::pair<bool, long long> r;
  std::string err = stderr_of([&] { r = te::embed_print_data(path, std::string(3000, 'g'), std::string("plate"), m, "x"); });
  int bits = 0;
  if (r != std::make_pair(false, 0LL)) bits |= 1;
  if (qmtest::read_file(path) != before) bits |= 2;
  std::filesystem::path tmp = path.parent_path() / "model.3mf.tmp";
  if (std::filesystem::exists(std::filesystem::symlink_status(tmp))) bits |= 4;
  if (err.rfind("  embed_print_data Fehler: ", 0) != 0 || qmtest::lines_of(err).size() != 1) bits |= 8;
  if (err.find(err_part) == std::string::npos) bits |= 16;
  return bits;
}

TEST_F(EmbedTest, WritesCutOffAtEveryPointLeaveTheArchiveAsItWas) {
  make(members_for_failures());
  const std::string before = qmtest::read_file(path);
  // The size of a complete rewrite, from a copy.
  std::filesystem::path copy = dir / "copy.3mf";
  std::filesystem::copy_file(path, copy);
  Json m = meta();
  ASSERT_TRUE(te::embed_print_data(copy, std::string(3000, 'g'), std::string("plate"), m, "x").first);
  const std::uintmax_t full = std::filesystem::file_size(copy);
  std::vector<rlim_t> limits = {0, 1, 29, 30, 31, 60};
  for (rlim_t l = 97; l < full; l += full / 41) limits.push_back(l);
  limits.push_back(full - 30);
  limits.push_back(full - 1);
  for (rlim_t limit : limits) {
    int bits = in_child([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl {limit, limit};
      if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 97;
      return handled_bits(path, before, "[Errno 27] File too large");
    });
    EXPECT_EQ(bits, 0) << "file size limit " << limit << " of " << full;
  }
  int code = in_child([&] {
    struct rlimit rl {full, full};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    Json mm = meta();
    return te::embed_print_data(path, std::string(3000, 'g'), std::string("plate"), mm, "x").first ? 0 : 1;
  });
  EXPECT_EQ(code, 0) << "a limit of the full size is enough";
}

TEST_F(EmbedTest, FullFileSystem) {
  int bits = in_child([&] {
    if (!private_mounts() || ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) return kSkip;
    // A stored member of random bytes: the copy needs as much room as the archive.
    zipfix::write_archive(path, {{"Metadata/raw.bin", random_bytes(40000, 3), 0}, {"3D/3dmodel.model", "<m/>"}});
    return handled_bits(path, qmtest::read_file(path), "[Errno 28] No space left on device");
  });
  if (bits == kSkip) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  EXPECT_EQ(bits, 0);
}

TEST_F(EmbedTest, ReadOnlyFileSystem) {
  int bits = in_child([&] {
    if (!private_mounts() || ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m") != 0) return kSkip;
    zipfix::write_archive(path, members_for_failures());
    if (::mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return kSkip;
    return handled_bits(path, qmtest::read_file(path), "[Errno 30] Read-only file system");
  });
  if (bits == kSkip) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  EXPECT_EQ(bits, 0);
}

TEST_F(EmbedTest, RenameThatFails) {
  make(members_for_failures());
  const std::string before = qmtest::read_file(path);
  int bits = in_child([&] {
    // A mount point cannot be renamed over (EBUSY): the archive is bound onto itself.
    if (!private_mounts() || ::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return kSkip;
    return handled_bits(path, before, "[Errno 16] Device or resource busy");
  });
  if (bits == kSkip) GTEST_SKIP() << "bind mounts are not permitted here";
  EXPECT_EQ(bits, 0);
}

TEST_F(EmbedTest, FolderWithoutWritePermission) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into folders without write permission (see ReadOnlyFileSystem)";
  make(members_for_failures());
  const std::string before = qmtest::read_file(path);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  EXPECT_EQ(handled_bits(path, before, "[Errno 13] Permission denied"), 0);
  ::chmod(dir.path().c_str(), 0755);
}

std::size_t address_space_in_use() {
  std::string statm = qmtest::read_file("/proc/self/statm");
  return std::stoull(statm.substr(0, statm.find(' '))) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(EmbedTest, RunningOutOfMemoryIsAnErrorAndTheRewriteNeedsLittle) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit and a sanitizer's shadow memory do not mix";
#endif
  // 128 MB of G-code that deflate shrinks to a few hundred KB.
  make({{"3D/3dmodel.model", "<m/>"}, {"moravexapp/gcode/v1.gcode", std::string(128u << 20, ';')}});
  int code = in_child([&] {
    struct rlimit rl {address_space_in_use() + (48u << 20), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) return 97;
    int result = 0;
    try {
      te::extract_gcode(path);
      result |= 1;  // the whole member cannot fit
    } catch (const te::MemoryError&) {
    } catch (...) {
      result |= 2;
    }
    // The rewrite streams every member: it needs no room for the 128 MB.
    Json m = meta();
    if (te::embed_print_data(path, std::string("g2"), std::nullopt, m) != std::make_pair(true, 2LL)) result |= 4;
    return result;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(te::extract_gcode(path, 2), "g2");
}

TEST_F(EmbedTest, FolderInPlaceOfTheTemporaryFile) {
  make(members_for_failures());
  const std::string before = qmtest::read_file(path);
  std::filesystem::create_directory(tmp_path);
  Outcome o = embed(std::string("g"));
  EXPECT_EQ(o.result, std::make_pair(false, 0LL));
  EXPECT_EQ(qmtest::read_file(path), before);
  EXPECT_TRUE(std::filesystem::is_directory(tmp_path));
  EXPECT_EQ(o.err, "  embed_print_data Fehler: [Errno 21] Is a directory: '" + tmp_path.string() + "'\n");
}

}  // namespace
