// What runs on more than one thread: the deflate of large members, readers beside the
// rewrite, and rewrites of one archive by threads and processes at once.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "core/threemf_embed/parallel_deflate.hpp"
#include "core/threemf_embed/zip_writer.hpp"
#include "tests/threemf_embed/embed_fixture.hpp"

using namespace embedtest;
namespace d = core::threemf_embed::detail;

namespace {

// G-code-like text that deflate has to work on.
std::string gcode_text(std::size_t n, unsigned seed) {
  // The standard fixes the sequence of mt19937, so one seed gives the same text on every run.
  std::mt19937 rng(seed);
  std::string s;
  // Whole lines are added until n is reached. A line has at most 24 bytes, so the text overshoots
  // by at most 23, which the 64 spare bytes cover before it is cut to exactly n.
  s.reserve(n + 64);
  while (s.size() < n) s += "G1 X" + std::to_string(rng() % 20000) + " Y" + std::to_string(rng() % 20000) + " E0." +
                            std::to_string(rng() % 999) + "\n";
  s.resize(n);
  return s;
}

// Joins the chunks in the order of the put calls. It has no lock, so it relies on put being called
// by one thread at a time.
class Collect : public d::ChunkSink {
 public:
  std::string data;
  void put(const char* p, std::size_t n) override { data.append(p, n); }
};

std::string inflate_raw(const std::string& in) {
  z_stream zs{};
  // Negative window bits mean raw deflate, without zlib header or checksum.
  EXPECT_EQ(inflateInit2(&zs, -MAX_WBITS), Z_OK);
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc;
  // A truncated stream ends the loop too: once no progress is possible, inflate returns
  // Z_BUF_ERROR instead of Z_OK, and the check of rc fails.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  // If a block before the last one were marked final, inflate would stop there and leave input
  // over.
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the end of the stream";
  inflateEnd(&zs);
  return out;
}

TEST(ParallelDeflate, JoinedBlocksAreOneStream) {
  const std::size_t b = d::kDeflateBlock;
  // Empty, a single byte, both sides of a block boundary, and several blocks with a half one at
  // the end.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, b - 1, b, b + 1, 3 * b + b / 2}) {
    std::string data = gcode_text(n, static_cast<unsigned>(n));
    std::string one_worker;
    // One worker has to come first: its output is the reference for the run with four.
    for (unsigned threads : {1u, 4u}) {
      Collect sink;
      std::uint32_t crc = d::deflate_parallel(data, Z_DEFAULT_COMPRESSION, threads, sink);
      if (threads == 1) one_worker = sink.data;
      EXPECT_EQ(sink.data, one_worker) << n << " bytes: the stream depends on the number of workers";
      EXPECT_EQ(crc, crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size())) << n;
      EXPECT_EQ(inflate_raw(sink.data), data) << n << " bytes, " << threads << " threads";
      // About as small as one stream.
      uLongf one = compressBound(static_cast<uLong>(n));
      // compress2 takes the buffer's capacity in `one` and leaves the compressed length there.
      std::string whole(one, '\0');
      compress2(reinterpret_cast<Bytef*>(whole.data()), &one, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(n), Z_DEFAULT_COMPRESSION);
      // Joining may cost one percent and 16 bytes. For n = 0 the zlib stream has 8 bytes, so the
      // limit is 8 + 0 + 16 = 24.
      EXPECT_LE(sink.data.size(), one + one / 100 + 16) << n;
    }
  }
}

TEST(ParallelDeflate, ArchiveIsTheSameWithOneWorkerOrFour) {
  qmtest::TempDir dir;
  const std::string big = gcode_text(4 * d::kDeflateBlock + 777, 11);
  std::string bytes[2];
  std::filesystem::path path;
  for (unsigned workers : {1u, 4u}) {
    path = dir / ("workers" + std::to_string(workers) + ".3mf");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    {
      // The inner scope destroys the writer before the descriptor it was given is closed; the
      // archive is read back after both.
      d::ZipWriter w(fd, path, 1714572239);
      w.set_deflate_threads(workers);
      w.add("3D/3dmodel.model", gcode_text(5000, 1));
      w.add("moravexapp/gcode/v1.gcode", big);
      w.add("moravexapp/plates/v1.png", "");
      w.close();
    }
    ::close(fd);
    bytes[workers == 1 ? 0 : 1] = qmtest::read_file(path);
  }
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole archives.
  EXPECT_TRUE(bytes[0] == bytes[1]) << "the archive depends on the number of workers";
  EXPECT_EQ(zipfix::member(path, "moravexapp/gcode/v1.gcode"), big);
}

TEST(ParallelDeflate, ErrorOfTheSinkStopsTheWorkers) {
  std::string data = gcode_text(6 * d::kDeflateBlock, 7);
  // Accepts the first chunk and throws on the second, with six blocks of input. The count must
  // stay at 2, so put may not be called again after it has thrown.
  class Failing : public d::ChunkSink {
   public:
    int calls = 0;
    void put(const char*, std::size_t) override {
      if (++calls == 2) throw core::OsError(28, "disk");
    }
  } sink;
  EXPECT_THROW(d::deflate_parallel(data, Z_DEFAULT_COMPRESSION, 4, sink), core::OsError);
  EXPECT_EQ(sink.calls, 2);
}

TEST_F(EmbedTest, LargeGcodeRoundTrips) {
  make({{"3D/3dmodel.model", gcode_text(300000, 1)}});
  std::string big = gcode_text(5 * d::kDeflateBlock + 12345, 2);
  EXPECT_EQ(embed(big).result, std::make_pair(true, 1LL));
  EXPECT_EQ(member("moravexapp/gcode/v1.gcode"), big);
  EXPECT_EQ(te::extract_gcode(path), big);
  // Carried over in its deflated form by the next call.
  EXPECT_EQ(embed(std::string("small")).result, std::make_pair(true, 2LL));
  // Version 1 is named because the newest is now 2.
  EXPECT_EQ(te::extract_gcode(path, 1), big);
}

TEST_F(EmbedTest, ReadersBesideTheRewriteSeeTheOldOrTheNewArchive) {
  make({{"3D/3dmodel.model", gcode_text(200000, 3)}, {"moravexapp/gcode/v1.gcode", "v1"}});
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    while (!done) {
      std::optional<std::string> g = te::extract_gcode(path);
      // A failed read and a content that isn't one of the "v..." texts both count as bad. The
      // member is there from the start, so neither is ever right.
      if (!g || g->rfind("v", 0) != 0) ++bad;
      ++reads;
    }
  });
  for (int v = 2; v <= 12; ++v) {
    Json m = meta();
    auto r = te::embed_print_data(path, "v" + std::to_string(v), std::nullopt, m);
    EXPECT_EQ(r, std::make_pair(true, static_cast<long long>(v)));
  }
  done = true;
  reader.join();
  // Without a single read the zero in `bad` would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(te::extract_gcode(path), "v12");
}

// The G-code that embed_probe stores for a writer's round.
std::string probe_gcode(const std::string& writer, int round) {
  // The first line names writer and round, so the content found under a version shows whose call
  // stored it.
  return "; " + writer + " " + std::to_string(round) + "\n" + std::string(20000, 'G');
}

// Three threads and three child processes embed four times each, 24 calls in all. Each must
// succeed with a version of its own, and its log entry and G-code must be found under that
// version.
TEST_F(EmbedTest, OverlappingCallsTakeTurnsAndKeepEveryPrint) {
  make({{"3D/3dmodel.model", gcode_text(400000, 5)},
        {"moravexapp/gcode/v1.gcode", "v1"},
        {"moravexapp/print_log.json", R"({"prints": [{"writer": "first", "gcode_version": 1}]})"}});
  constexpr int kThreads = 3, kProcesses = 3, kRounds = 4;
  struct Call {
    std::string writer;
    int round;
    bool ok;
    long long version;
  };
  std::mutex mu;
  std::vector<Call> calls;
  auto record = [&](Call c) {
    // Several writer threads report here; after they are joined, `calls` is read without the lock.
    std::lock_guard<std::mutex> lk(mu);
    calls.push_back(std::move(c));
  };

  // The path names a whole archive at every moment, old or new.
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, broken{0};
  std::thread reader([&] {
    while (!done) {
      if (!te::read_print_data(path) || !te::extract_gcode(path)) ++broken;
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (int p = 0; p < kProcesses; ++p) {
    // The loop counter is captured by value, since it changes while the thread runs.
    writers.emplace_back([&, p] {
      std::string writer = "p" + std::to_string(p);
      qmtest::RunResult r = qmtest::run_program(
          {std::string(QM_TEST_BIN_DIR) + "/embed_probe", path.string(), writer, std::to_string(kRounds)});
      EXPECT_EQ(r.status, 0) << r.err;
      std::istringstream lines(r.out);
      int round, ok;
      long long version;
      while (lines >> round >> ok >> version) record({writer, round, ok == 1, version});
    });
  }
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      std::string writer = "t" + std::to_string(t);
      for (int r = 0; r < kRounds; ++r) {
        Json m = Json::object();
        m["writer"] = writer;
        m["round"] = r;
        auto [ok, version] = te::embed_print_data(path, probe_gcode(writer, r), std::nullopt, m);
        record({writer, r, ok, version});
      }
    });
  }
  // The reader is stopped only after the last writer, so it runs beside the whole series of
  // rewrites.
  for (std::thread& w : writers) w.join();
  done = true;
  reader.join();

  const int n = (kThreads + kProcesses) * kRounds;
  // Also catches a child that printed too few lines, and makes sure the set below isn't empty when
  // its ends are read.
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(n));
  std::set<long long> versions;
  for (const Call& c : calls) {
    EXPECT_TRUE(c.ok) << c.writer << " " << c.round;
    versions.insert(c.version);
  }
  // 24 different versions with lowest 2 and highest 25 leave no gap.
  EXPECT_EQ(versions.size(), calls.size()) << "two calls got one version";
  EXPECT_EQ(*versions.begin(), 2);
  EXPECT_EQ(*versions.rbegin(), n + 1);

  std::optional<Json> log = te::read_print_data(path);
  ASSERT_TRUE(log);
  ASSERT_EQ((*log)["prints"].size(), static_cast<std::size_t>(n + 1));
  // A vector for each call, so that a print logged twice shows up as two versions and fails the
  // comparison.
  std::map<std::pair<std::string, int>, std::vector<long long>> stored;
  for (const Json& p : (*log)["prints"]) {
    // The print the archive started with has no round and is left out.
    if (p.contains("round")) stored[{p["writer"], p["round"]}].push_back(p["gcode_version"]);
  }
  for (const Call& c : calls) {
    EXPECT_EQ(stored[std::make_pair(c.writer, c.round)], std::vector<long long>{c.version}) << c.writer << " " << c.round;
    EXPECT_EQ(te::extract_gcode(path, c.version), probe_gcode(c.writer, c.round)) << c.version;
  }
  EXPECT_EQ(te::extract_gcode(path, 1), "v1");
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(broken.load(), 0);
  // symlink_status doesn't follow links, so even a dangling link left at the temporary path would
  // be found.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp_path)));
}

}  // namespace
