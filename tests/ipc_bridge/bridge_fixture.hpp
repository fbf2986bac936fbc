#pragma once
// Shared by the bridge tests: a real ParentConnection whose protocol stream is kept in
// memory, and a fresh data folder with the real library database.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ipc/ipc.hpp"
#include "core/ipc_bridge/ipc_bridge.hpp"
#include "core/util/errors.hpp"
#include "core/util/stdio.hpp"
#include "tests/database/db_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace bridgetest {

// What a parent would read on the child's stdout; flush fails with EPIPE on request.
class CaptureStream : public core::TextStream {
 public:
  void write(std::string_view text) override {
    std::lock_guard<std::mutex> lk(mu_);
    text_ += text;
  }
  void flush() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (broken_) throw core::OsError(32);
  }
  int fileno() override { return -1; }
  bool isatty() override { return false; }
  std::string encoding() override { return "utf-8"; }

  std::string text() {
    std::lock_guard<std::mutex> lk(mu_);
    return text_;
  }
  std::vector<std::string> lines() { return qmtest::lines_of(text()); }
  // The lines written since the last call.
  std::vector<std::string> take_lines() {
    std::lock_guard<std::mutex> lk(mu_);
    auto out = qmtest::lines_of(text_);
    text_.clear();
    return out;
  }
  void set_broken(bool b) {
    std::lock_guard<std::mutex> lk(mu_);
    broken_ = b;
  }

 private:
  std::mutex mu_;
  std::string text_;
  bool broken_ = false;
};

struct Wire {
  std::shared_ptr<CaptureStream> out;
  std::shared_ptr<core::ipc::ParentConnection> conn;
};

// A connection made as the API process makes its own (it keeps the standard-output
// object of the moment as its protocol stream), not yet registered.
inline Wire make_wire() {
  Wire w{std::make_shared<CaptureStream>(), nullptr};
  core::set_stdout_object(w.out);
  w.conn = std::make_shared<core::ipc::ParentConnection>();
  return w;
}

inline Wire connect() {
  Wire w = make_wire();
  core::ipc_bridge::set_parent_connection(w.conn);
  return w;
}

inline std::string sql_text(const std::optional<std::string>& v) {
  if (!v) return "NULL";
  std::string out = "'";
  for (char c : *v) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// A data folder with the library database, seen through a peer's connection.
struct BridgeDbTest : dbtest::DbTest {
  std::unique_ptr<dbtest::Peer> peer;
  void SetUp() override {
    dbtest::DbTest::SetUp();
    init_db_lines();
    peer = std::make_unique<dbtest::Peer>(db_path());
  }
  // A library row; filepath defaults to a path below the temporary folder.
  long long add_file(const std::string& filename, const std::optional<std::string>& file_type = "stl",
                     const std::optional<std::string>& thumbnail = std::nullopt,
                     const std::optional<std::string>& filepath = std::nullopt) {
    std::string path = filepath ? *filepath : (tmp / "lib" / filename).string() + "#" + std::to_string(++rows_);
    std::string err = peer->exec("INSERT INTO stl_files (filepath, filename, directory, file_type, thumbnail_path) VALUES (" +
                                 sql_text(path) + ", " + sql_text(filename) + ", '', " + sql_text(file_type) + ", " +
                                 sql_text(thumbnail) + ")");
    EXPECT_EQ(err, "");
    return std::stoll(peer->one("SELECT max(id) FROM stl_files"));
  }
  long long add_pending(long long file_id) {
    EXPECT_EQ(peer->exec("INSERT INTO pending_prints (file_id) VALUES (" + std::to_string(file_id) + ")"), "");
    return std::stoll(peer->one("SELECT max(id) FROM pending_prints"));
  }

 private:
  int rows_ = 0;
};

}  // namespace bridgetest
