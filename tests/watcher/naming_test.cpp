/*
 * Table-driven checks of the naming helpers, followed by a folder snapshot over a real temporary
 * tree and the fallback for the polling interval. Each table pairs an input with its expected
 * result and streams the input into the failure message, so a failing row names itself. The
 * snapshot test builds files, links and missing targets on disk, because link handling can only be
 * seen through the file system.
 */
#include <gtest/gtest.h>

#include "watcher_main/watcher.hpp"
#include "tests/support/test_support.hpp"

using namespace watcher;

TEST(Naming, ModelExtensions) {
  // The extension starts at the last dot and needs a stem before it: .stl has none, while ..stl
  // has the stem "." and counts.
  struct Case {
    const char* name;
    bool model;
  } cases[] = {{"a.stl", true},      {"Bracket.STL", true}, {"x.3mf", true},       {"print.gcode.3mf", true},
               {"a.step", true},     {"a.STP", true},       {"a.obj", true},       {"a.f3d", true},
               {"a.gcode", true},    {".stl", false},       {"..stl", true},       {"model.stl.part", false},
               {"readme.txt", false}, {"a.", false},        {"stl", false},        {"a.stl.bak", false},
               {"a.gcodex", false}};
  for (const auto& c : cases) EXPECT_EQ(has_model_extension(c.name), c.model) << c.name;
}

TEST(Naming, FolderMembership) {
  // Membership ends at a separator, so /lib/ab is not inside /lib/a. Trailing slashes on the
  // folder are ignored, and "/" takes absolute keys only.
  struct Case {
    const char* key;
    const char* folder;
    bool member;
  } cases[] = {{"/lib/a/x.stl", "/lib/a", true},  {"/lib/ab/x.stl", "/lib/a", false}, {"/lib/a/x.stl", "/lib/a//", true},
               {"/lib/a", "/lib/a", true},         {"/x.stl", "/", true},              {"rel/x.stl", "/", false},
               {"rel/x.stl", "rel", true}};
  for (const auto& c : cases) EXPECT_EQ(belongs_to(c.key, c.folder), c.member) << c.key << " in " << c.folder;
}

TEST(Naming, GcodeNamesAndFolderForm) {
  // A plain suffix test: unlike .stl above, a bare .gcode counts.
  for (const char* yes : {"A.GCODE", "b.Gcode.3MF", ".hidden.gcode", ".gcode"}) EXPECT_TRUE(is_gcode_name(yes)) << yes;
  for (const char* no : {"c.gcode.bak", "d.3mf", "e.gco", "gcode"}) EXPECT_FALSE(is_gcode_name(no)) << no;
  // ".." stays, since dropping /g/.. would name another folder if /g were a link.
  struct Case {
    const char* in;
    const char* out;
  } forms[] = {{"/g", "/g"},           {"/g/", "/g"},   {"/g//./h/", "/g/h"}, {"/g/../h", "/g/../h"},
               {"", "."},              {"./", "."},     {"rel/./x", "rel/x"}, {"/", "/"},
               {"///g", "/g"},         {"//g", "//g"}};
  for (const auto& f : forms) EXPECT_EQ(normalise_folder(f.in), f.out) << f.in;
}

TEST(Snapshot, WalksFilesLinksAndUnreadableRoots) {
  qmtest::TempDir tmp;
  auto lib = tmp / "lib";
  std::filesystem::create_directories(lib / "sub/deeper");
  std::filesystem::create_directories(tmp / "outside");
  for (const char* f : {"a.stl", "sub/b.3MF", "sub/deeper/c.obj", "skip.txt", ".hidden.step"}) qmtest::write_file(lib / f, "1234");
  // One byte instead of four, so following dirlink would also fail the size check below.
  qmtest::write_file(tmp / "outside/o.stl", "x");
  std::filesystem::create_symlink(tmp / "outside", lib / "dirlink");
  std::filesystem::create_symlink(lib / "a.stl", lib / "filelink.stl");
  std::filesystem::create_symlink(lib / "gone", lib / "dangling.stl");
  Snapshot s = _snap_folder(lib.string() + "/");
  std::vector<std::string> keys;
  for (const auto& [k, st] : s.files) {
    keys.push_back(k);
    EXPECT_EQ(st.size, 4);
    EXPECT_GT(st.mtime, 1e9);
  }
  // Sorted so that the comparison does not depend on the order of iteration.
  std::sort(keys.begin(), keys.end());
  std::string base = lib.string() + "/";
  EXPECT_EQ(keys, (std::vector<std::string>{base + ".hidden.step", base + "a.stl", base + "filelink.stl",
                                            base + "sub/b.3MF", base + "sub/deeper/c.obj"}));
  EXPECT_FALSE(s.root_unreadable);
  // A linked root is walked; a missing one or a file is not listable.
  EXPECT_EQ(_snap_folder((lib / "dirlink").string()).files.size(), 1u);
  EXPECT_TRUE(_snap_folder((tmp / "missing").string()).root_unreadable);
  EXPECT_TRUE(_snap_folder((lib / "a.stl").string()).root_unreadable);
}

TEST(Interval, UnusableValuesCountAsSixty) {
  using core::Json;
  EXPECT_EQ(usable_interval(Json(2.5)), 2.5);
  EXPECT_EQ(usable_interval(Json(0)), 0.0);
  // Text is not converted: "10" in quotes gives 60, not 10.
  for (const char* bad : {"\"10\"", "-1", "null", "[]", "1e300"}) EXPECT_EQ(usable_interval(Json::parse(bad)), 60.0) << bad;
}
