// The start-up sequence as a peer sees it: a real program copied into a fresh folder,
// its stderr lines, the folders it leaves behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/test_support.hpp"

namespace {
const std::filesystem::path kProbe = std::filesystem::path(QM_TEST_BIN_DIR) / "config_probe";

// Each test gets its own copy of the probe program, because the application folder is derived from
// where the executable lies. Start-up then creates its folders inside the temporary directory and
// not in the build tree.
struct Startup : ::testing::Test {
  qmtest::TempDir tmp;
  std::filesystem::path app = tmp / "app";
  std::filesystem::path probe;
  void SetUp() override {
    std::filesystem::create_directories(app);
    probe = qmtest::copy_program(kProbe, app);
  }
  qmtest::RunResult run(std::map<std::string, std::optional<std::string>> env, std::vector<std::string> args = {},
                        std::optional<std::filesystem::path> cwd = std::nullopt) {
    qmtest::RunOptions o;
    o.env = std::move(env);
    // The default working directory is the parent of the application folder. Data created relative
    // to the wrong one of the two would therefore show up in the wrong place.
    o.cwd = cwd ? *cwd : tmp.path();
    std::vector<std::string> argv{probe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return qmtest::run_program(argv, o);
  }
  // The last of the three warnings names the working directory, so callers must pass the one the
  // program ran in.
  std::vector<std::string> missing_index_lines(const std::filesystem::path& cwd) const {
    return {"  ⚠ WARNING: " + (app / "static" / "index.html").string() + " not found!",
            "  ⚠ Make sure 'static/index.html' is next to 'server'",
            "  ⚠ Current working directory: " + cwd.string()};
  }
};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
}  // namespace

TEST_F(Startup, DataDirDefaultsBesideTheExecutable) {
  // An absent variable and an empty one must both lead to the default. The second round also
  // starts on folders left by the first, so existing folders have to be accepted.
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto r = run({{"QUILLMESH_DATA_DIR", value}, {"QUILLMESH_RESTARTED", std::nullopt}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qmtest::lines_of(r.err),
              concat({"  App directory: " + app.string(), "  Data directory: " + (app / "data").string()},
                     missing_index_lines(tmp.path())));
    for (const char* d : {"data/db", "data/thumbnails", "data/icon_cache", "static"})
      EXPECT_TRUE(std::filesystem::is_directory(app / d)) << d;
    // Start-up creates folders only; neither the database nor the configuration file appears until
    // something needs it.
    EXPECT_FALSE(std::filesystem::exists(app / "data/db/stl_index.db"));
    EXPECT_FALSE(std::filesystem::exists(app / "data/db/config.json"));
    // The notices go to stderr and leave stdout empty.
    EXPECT_TRUE(r.out.empty());
  }
}

TEST_F(Startup, DataDirIsUsedAsWritten) {
  std::filesystem::create_directories(tmp / "work");
  auto rel = run({{"QUILLMESH_DATA_DIR", "rel/../rel/data"}}, {}, tmp / "work");
  ASSERT_EQ(rel.status, 0) << rel.err;
  // The path is printed unnormalized, dot segments included. Index 1 is the line after the
  // application directory.
  EXPECT_EQ(qmtest::lines_of(rel.err)[1], "  Data directory: rel/../rel/data");
  // A relative value is taken from the working directory, not from the executable's folder.
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "work/rel/data/db"));

  auto abs = run({{"QUILLMESH_DATA_DIR", (tmp / "elsewhere").string()}});
  ASSERT_EQ(abs.status, 0) << abs.err;
  EXPECT_EQ(qmtest::lines_of(abs.err)[1], "  Data directory: " + (tmp / "elsewhere").string());
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "elsewhere/thumbnails"));
  // Moving the data does not move the static folder, which stays beside the executable.
  EXPECT_TRUE(std::filesystem::is_directory(app / "static"));
}

TEST_F(Startup, RestartNoticeComesFirstAndIsNotInherited) {
  struct Case {
    std::optional<std::string> value;
    // An empty value counts as unset, while "0" triggers the notice just as "1" does: the text is
    // not read as a boolean.
    bool notice;
  } cases[] = {{std::nullopt, false}, {"", false}, {"0", true}, {"1", true}};
  for (const auto& c : cases) {
    auto r = run({{"QUILLMESH_DATA_DIR", (tmp / "d").string()}, {"QUILLMESH_RESTARTED", c.value}}, {"env"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = qmtest::lines_of(r.err);
    std::vector<std::string> expected;
    if (c.notice) expected.push_back("  ✅ Server wurde erfolgreich neugestartet");
    expected.push_back("  App directory: " + app.string());
    expected.push_back("  Data directory: " + (tmp / "d").string());
    expected = concat(expected, missing_index_lines(tmp.path()));
    // The probe handles its "env" argument after initialization, so this line shows that the
    // variable was removed in the cases where it had been set.
    expected.push_back("RESTARTED=<unset>");
    EXPECT_EQ(lines, expected);
  }
}

TEST_F(Startup, FoundIndexAndSymlinkedExecutable) {
  std::filesystem::create_directories(app / "static");
  qmtest::write_file(app / "static/index.html", "<html>");
  std::filesystem::create_directories(tmp / "bin");
  // Started through a link in another folder, the program must still report the folder of the real
  // executable, where index.html lies.
  std::filesystem::create_symlink(probe, tmp / "bin/linked");
  qmtest::RunOptions o;
  o.env = {{"QUILLMESH_DATA_DIR", (tmp / "d").string()}};
  auto r = qmtest::run_program({(tmp / "bin/linked").string(), "uptime"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(qmtest::lines_of(r.err),
            (std::vector<std::string>{"  App directory: " + app.string(), "  Data directory: " + (tmp / "d").string(),
                                      "  ✓ Found static/index.html", "uptime=0"}));
}

TEST_F(Startup, FileWhereAFolderMustGoFailsTheStart) {
  std::filesystem::create_directories(tmp / "d");
  // A plain file takes the name of the "db" folder, so creating that folder fails with EEXIST,
  // number 17.
  qmtest::write_file(tmp / "d/db", "not a folder");
  auto r = run({{"QUILLMESH_DATA_DIR", (tmp / "d").string()}});
  EXPECT_EQ(r.status, 1);
  auto lines = qmtest::lines_of(r.err);
  // The two directory lines are printed before folders are created, so the error is the third
  // line. The probe catches the exception, prints its description and returns 1.
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines[2], "FileExistsError: [Errno 17] File exists: '" + (tmp / "d/db").string() + "'");
}

TEST_F(Startup, BrokenPipeSurfacesAtTheFlushNotAsSignal) {
  qmtest::RunOptions o;
  o.env = {{"QUILLMESH_DATA_DIR", (tmp / "d").string()}};
  // With the reading end gone, a write to the pipe would normally kill the program by SIGPIPE. The
  // probe ignores that signal, so the failure arrives as error 32.
  o.close_stdout_early = true;
  auto r = qmtest::run_program({probe.string(), "tee-pipe"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = qmtest::lines_of(r.err);
  ASSERT_GE(lines.size(), 2u);
  // The write returns normally and the error appears only at the flush, so a caller must flush to
  // learn that its reader is gone. Just the last two lines are compared because the start-up
  // notices come before them.
  EXPECT_EQ(lines[lines.size() - 2], "write returned");
  EXPECT_EQ(lines.back(), "flush failed: [Errno 32] Broken pipe");
}
