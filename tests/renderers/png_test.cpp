// The PNG writer, checked by decoding its files with zlib.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "png_decode.hpp"
#include "renderers/png.hpp"
#include "tests/support/test_support.hpp"

namespace {

std::vector<uint8_t> random_pixels(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> px(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  for (uint8_t& b : px) b = static_cast<uint8_t>(rng());
  return px;
}

TEST(Png, LayoutAndPixelsDecodeExactly) {
  // 57 bytes are fixed: signature 8, IHDR chunk 25, IEND chunk 12 and 12 around the IDAT data. The
  // stream adds 2 bytes of zlib header, 4 of Adler-32 and 5 per stored block, hence 11 for one
  // block and 16 for two. For 256x256 the raw data is 256 * 1025 = 262400 bytes, which takes four
  // full blocks and one of 260: 57 + 262400 + 6 + 25 = 262488.
  struct Case {
    int w, h;
    size_t file_size;
    std::vector<uint32_t> blocks;
  } cases[] = {
      {32, 32, 57 + 32 * 129 + 11, {32 * 129}},
      {256, 256, 262488, {65535, 65535, 65535, 65535, 260}},
      {127, 1, 57 + 509 + 11, {509}},
      // 65535 raw bytes exactly: one final block; 65537: a full one and two bytes.
      {64, 255, 57 + 65535 + 11, {65535}},
      {16384, 1, 57 + 65537 + 16, {65535, 2}},
  };
  qmtest::TempDir dir;
  for (const Case& c : cases) {
    // The width is the seed, so a failing case repeats with the same pixels.
    std::vector<uint8_t> px = random_pixels(c.w, c.h, static_cast<uint32_t>(c.w));
    std::string path = (dir / "img.png").string();
    ASSERT_EQ(render::write_png(path.c_str(), px.data(), c.w, c.h), 0);
    std::string file = qmtest::read_file(path);
    EXPECT_EQ(file.size(), c.file_size) << c.w << "x" << c.h;
    pngcheck::Decoded d = pngcheck::decode(file);
    ASSERT_EQ(d.error, "") << c.w << "x" << c.h;
    EXPECT_EQ(d.width, static_cast<uint32_t>(c.w));
    EXPECT_EQ(d.height, static_cast<uint32_t>(c.h));
    EXPECT_EQ(d.block_lengths, c.blocks);
    EXPECT_EQ(d.rgba, px);
  }
}

TEST(Png, CrcMatchesZlib) {
  std::vector<uint8_t> data = random_pixels(100, 10, 3);
  uint32_t whole = render::crc32_update(0, data.data(), data.size());
  EXPECT_EQ(whole, static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))));
  // Feeding the first result back in as the start value must continue the same sum, here cut at
  // byte 123, which is no multiple of eight.
  uint32_t parts = render::crc32_update(render::crc32_update(0, data.data(), 123), data.data() + 123, data.size() - 123);
  EXPECT_EQ(parts, whole);
  EXPECT_EQ(render::crc32_update(0, reinterpret_cast<const uint8_t*>("IEND"), 4), 0xAE426082u);
  // Every length and split, so that the eight-byte steps and the byte tail agree.
  for (size_t len = 0; len <= 40; ++len)
    for (size_t split = 0; split <= len; ++split) {
      // Starting seven bytes in keeps the reads off the buffer's own alignment.
      const uint8_t* p = data.data() + 7;
      const uint32_t want = static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(len)));
      ASSERT_EQ(render::crc32_update(render::crc32_update(0, p, split), p + split, len - split), want)
          << len << " split at " << split;
    }
}

TEST(Png, UncreatableFileFailsAndCreatesNothing) {
  qmtest::TempDir dir;
  std::vector<uint8_t> px = random_pixels(32, 32, 1);
  std::filesystem::path missing = dir / "no" / "such" / "dir.png";
  EXPECT_EQ(render::write_png(missing.c_str(), px.data(), 32, 32), -1);
  EXPECT_FALSE(std::filesystem::exists(dir / "no"));
  EXPECT_EQ(render::write_png(dir.path().c_str(), px.data(), 32, 32), -1);  // a directory
}

TEST(Png, FailedWriteReturnsMinusOneAndRemovesThePartialFile) {
  qmtest::TempDir dir;
  std::filesystem::path path = dir / "big.png";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The limit is set in a child because it would otherwise hold for the rest of the test process.
  // With the signal ignored, the write returns an error where the default action would kill the
  // child.
  if (pid == 0) {
    // The file may grow to 100 kB only: the 262 kB image hits EFBIG mid-way.
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{100000, 100000};
    setrlimit(RLIMIT_FSIZE, &lim);
    std::vector<uint8_t> px = random_pixels(256, 256, 2);
    int rc = render::write_png(path.c_str(), px.data(), 256, 256);
    // _exit skips destructors and the test framework, so the child only passes on its verdict and
    // the parent goes on with the checks.
    _exit(rc == -1 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal fails here, before its exit status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Png, FailedWriteToADeviceLeavesTheDevice) {
  // /dev/full refuses every write; the writer must report it and must not unlink
  // what is not a regular file.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::vector<uint8_t> px = random_pixels(32, 32, 4);
  EXPECT_EQ(render::write_png("/dev/full", px.data(), 32, 32), -1);
  EXPECT_TRUE(std::filesystem::exists("/dev/full"));
}

}  // namespace
