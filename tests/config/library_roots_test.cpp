/*
 * Covers three path helpers: reading library roots from the configuration, finding the root that
 * holds a given path, and deleting thumbnails in a batch. The last two work on real folders and
 * links, because their answers depend on how links and dot segments resolve.
 */
#include <unistd.h>

#include "core/util/errors.hpp"
#include "tests/config/config_fixture.hpp"

using core::Json;
namespace cfg = core::config;

TEST_F(ConfigTest, LibraryRootsKeepOrderAndDuplicatesAndDropNonText) {
  // Roots may be objects with a "path" or plain strings. Empty, null and numeric paths are
  // dropped, a disabled folder still counts, and "/b" stays twice.
  write_config(R"({"library_folders": [{"path": "/a", "enabled": false}, "/b", {"name": "no path"}, "",
                  {"path": null}, {"path": 5}, 7, null, "/b", {"path": ""}]})");
  EXPECT_EQ(cfg::get_library_roots(), (std::vector<std::string>{"/a", "/b", "/b"}));
  cfg::clear_config_cache();
  write_config(R"({"other": 1})");
  EXPECT_TRUE(cfg::get_library_roots().empty());
  cfg::clear_config_cache();
  // A string in place of the list gives no roots; it is not read as one root or as single
  // characters.
  write_config(R"({"library_folders": "/not/a/list"})");
  EXPECT_TRUE(cfg::get_library_roots().empty());
}

TEST_F(ConfigTest, ResolveLibraryFolderPicksTheDeepestRoot) {
  std::string m = (tmp / "m").string();
  std::filesystem::create_directories(tmp / "m/shared/x");
  std::filesystem::create_directories(tmp / "real");
  std::filesystem::create_symlink(tmp / "real", tmp / "link");
  // The second root ends in a slash, but results come back without it.
  std::vector<std::string> roots{m, m + "/shared/"};
  struct Case {
    std::string target;
    std::string expected;
  } cases[] = {
      {m + "/shared/x", m + "/shared"},
      {m + "/sharedx", m},
      {m, m},
      {m + "/./shared/../shared/x/missing/deeper", m + "/shared"},
      {(tmp / "other").string(), ""},
  };
  // Matching goes by whole path parts, so "/sharedx" belongs to m and not to m/shared. Dot
  // segments are collapsed first, and the target need not exist.
  for (const auto& c : cases) EXPECT_EQ(cfg::_resolve_library_folder(c.target, roots), c.expected) << c.target;
  // Roots are resolved too, and the answer is the resolved folder, not the link as it was
  // configured.
  EXPECT_EQ(cfg::_resolve_library_folder((tmp / "real/a").string(), {(tmp / "link").string()}), (tmp / "real").string());
  EXPECT_EQ(cfg::_resolve_library_folder("/anything/below", {"/", "/anything"}), "/anything");
  EXPECT_EQ(cfg::_resolve_library_folder("/x", {"/"}), "/");
  ASSERT_EQ(::chdir(m.c_str()), 0);
  // A relative target is resolved against the working directory, here m, hence the chdir before
  // it.
  EXPECT_EQ(cfg::_resolve_library_folder("shared/x", roots), m + "/shared");
  EXPECT_EQ(cfg::_resolve_library_folder("x", {}), "");
}

TEST_F(ConfigTest, ResolveLibraryFolderFailsOnALinkLoop) {
  std::filesystem::create_symlink(tmp / "b", tmp / "a");
  std::filesystem::create_symlink(tmp / "a", tmp / "b");
  // The target is resolved even with no roots to compare, so the loop is still noticed. The second
  // call shows the same for a root.
  EXPECT_THROW(cfg::_resolve_library_folder((tmp / "a/x").string(), {}), core::OsError);
  EXPECT_THROW(cfg::_resolve_library_folder("/tmp", {(tmp / "b").string()}), core::OsError);
}

TEST_F(ConfigTest, DeleteThumbnailsRemovesCompanionsInTheThumbnailFolder) {
  auto thumbs = cfg::THUMB_DIR();
  std::filesystem::create_directories(thumbs / "sub");
  // Companions are looked up directly in the thumbnail folder by file stem, with numbers 0 to 49
  // for "_obj" and 0 to 19 for "_pic". So a_obj50 and a_pic20 stay, as does sub/a_obj1, although
  // the entry itself lies in sub.
  std::vector<std::string> present = {"sub/a.png", "a_obj0.png", "a_obj3.png", "a_obj49.png", "a_obj50.png",
                                      "a_pic0.png", "a_pic19.png", "a_pic20.png", "sub/a_obj1.png",
                                      "b.c_obj0.png", "b.c.png", "keep.png"};
  for (const auto& f : present) qmtest::write_file(thumbs / f, "png");
  std::filesystem::create_symlink(thumbs / "gone.png", thumbs / "dangling.png");
  // Only the last extension is cut, so "b.c.png" leads to b.c_obj0.png. A dangling link is left in
  // place and a missing file is no error.
  cfg::_delete_thumbnails_batch({"sub/a.png", "b.c.png", "dangling.png", "missing.png"});
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(thumbs))
    if (!e.is_directory()) left.push_back(std::filesystem::relative(e.path(), thumbs).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a_obj50.png", "a_pic20.png", "dangling.png", "keep.png",
                                            "sub/a_obj1.png"}));
}

TEST_F(ConfigTest, DeleteThumbnailsRefusesEntriesOutsideTheThumbnailFolder) {
  auto thumbs = cfg::THUMB_DIR();
  std::filesystem::create_directories(tmp / "outside");
  for (const char* f : {"victim.png", "victim_obj0.png"}) qmtest::write_file(tmp / "outside" / f, "x");
  qmtest::write_file(tmp / "data/victim_obj0.png", "x");
  qmtest::write_file(thumbs / "victim_obj0.png", "companion of a refused entry");
  std::filesystem::create_symlink(tmp / "outside", thumbs / "escape");
  // The entries try an absolute path, two climbs with "..", a link leading out, an empty name and
  // the folder itself.
  cfg::_delete_thumbnails_batch({(tmp / "outside/victim.png").string(), "../outside/victim.png",
                                 "sub/../../outside/victim.png", "escape/victim.png", "", "."});
  EXPECT_TRUE(std::filesystem::exists(tmp / "outside/victim.png"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "outside/victim_obj0.png"));
  // A refused entry is skipped whole: its stem "victim" would match this companion, which must
  // survive.
  EXPECT_TRUE(std::filesystem::exists(thumbs / "victim_obj0.png"));
  EXPECT_TRUE(std::filesystem::exists(thumbs));
}
