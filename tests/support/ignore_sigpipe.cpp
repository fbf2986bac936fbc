// Linked into every test program: like the programs under test, a test ignores
// SIGPIPE, so writing input to a child that exited without reading it fails with EPIPE
// instead of killing the test.
#include <csignal>

namespace {
[[maybe_unused]] const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace
