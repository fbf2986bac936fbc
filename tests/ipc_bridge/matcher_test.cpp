// G-code matching: the stems, then the matcher against the real library database.
#include <unistd.h>

#include "tests/ipc_bridge/bridge_fixture.hpp"

namespace {

namespace br = core::ipc_bridge;
using core::Json;

// Checks how names are reduced to stems, then runs the matcher on rows written to a real library
// database and looks at the notification it returns. A row matches when its stem lies inside the
// G-code file's stem. Pending prints are tried first and the first qualifying one wins; otherwise
// the library rows are ordered by stem length, type rank and name. Every call takes the next
// notification id, and the tests expect these to start at 1.
TEST(Stems, TableOfNames) {
  // The function pointer lets one table cover all three functions. _gcode_stem drops one .gcode or
  // .gcode.3mf ending, so "a.gcode.gcode" keeps a "gcode" and "plate.3mf" keeps its "3mf".
  // _file_stem drops the folders and the last extension, but a name such as ".stl" has none to
  // drop.
  struct Case {
    std::string (*fn)(std::string_view);
    const char* name;
    const char* stem;
  } cases[] = {
      {br::_normalize_stem, "Lid-Top", "lidtop"},
      {br::_normalize_stem, "Bracket, left", "bracket,left"},
      {br::_normalize_stem, "A+B_C (1) [v2].x--y", "abc1v2xy"},
      {br::_normalize_stem, "tab\there~it's", "tab\there~it's"},
      {br::_normalize_stem, "ÄÖÜ-Größe", "äöügröße"},
      {br::_normalize_stem, "İstanbul", "i\xcc\x87stanbul"},  // full mapping: i + combining dot
      {br::_normalize_stem, "ΟΔΟΣ", "οδος"},                   // final sigma
      {br::_normalize_stem, "ẞig Ǆemal", "ßigǆemal"},
      {br::_normalize_stem, "Ｗｉｄｅ\u3000–—", "ｗｉｄｅ\u3000–—"},  // only ASCII separators go
      {br::_normalize_stem, "", ""},
      {br::_gcode_stem, "Gearbox_0.2mm_PLA_2h10m.gcode", "gearbox02mmpla2h10m"},
      {br::_gcode_stem, "Gearbox (2).GCODE.3MF", "gearbox2"},
      {br::_gcode_stem, "a.gcode.gcode", "agcode"},
      {br::_gcode_stem, ".gcode", ""},
      {br::_gcode_stem, "X.GCODE", "x"},
      {br::_gcode_stem, "plate.3mf", "plate3mf"},
      {br::_gcode_stem, "ΟΔΟΣ.gcode", "οδοσ"},  // lower-cased with its ending: no final sigma
      {br::_file_stem, "Gearbox.stl", "gearbox"},
      {br::_file_stem, "part.rev2.stl", "partrev2"},
      {br::_file_stem, ".stl", "stl"},
      {br::_file_stem, "README", "readme"},
      {br::_file_stem, "name.", "name"},
      {br::_file_stem, "dir/sub.d/Lid-Top.3mf", "lidtop"},
      {br::_file_stem, "ΟΔΟΣ.stl", "οδος"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.name), c.stem) << c.name;
  // Bytes that are not UTF-8 are no error: they pass through.
  EXPECT_EQ(br::_normalize_stem("\xff\xc3-AÄ"), "\xff\xc3" "aä");
}

struct Matcher : bridgetest::BridgeDbTest {
  // Only builds the path. Most tests never create the file, so a match must not depend on its
  // existence.
  std::string gcode(const std::string& name) const { return (tmp / "gcode" / name).string(); }
  Json match(const std::string& name) { return br::_match_gcode_to_library(gcode(name)); }
  // The chosen file comes first, or "<null>" without a match, followed by the alternatives in
  // their order.
  static std::vector<std::string> names(const Json& n) {
    std::vector<std::string> out{n["file_name"].is_null() ? "<null>" : n["file_name"].get<std::string>()};
    for (const auto& a : n["alternatives"]) out.push_back(a["file_name"].get<std::string>());
    return out;
  }
};

TEST_F(Matcher, LongestStemThenTypeRankThenNameAsANotification) {
  long long stl = add_file("Gearbox.stl", "stl");
  long long threemf = add_file("gearbox.3mf", "3mf", "ab/gearbox.png");
  long long obj = add_file("Gearbox_0.2mm.obj", "obj");
  add_file("Lid.stl", "stl");
  // The G-code stem is gearbox02mmpla2h10m. The obj row's gearbox02mm has 11 characters against 7
  // for gearbox, so it wins in spite of its lower type rank. The two gearbox rows tie on length,
  // and there 3mf goes before stl.
  Json n = match("Gearbox_0.2mm_PLA_2h10m.gcode");
  EXPECT_EQ(core::dumps_frame(n),
            R"({"id": 1, "gcode_path": ")" + gcode("Gearbox_0.2mm_PLA_2h10m.gcode") +
                R"(", "gcode_filename": "Gearbox_0.2mm_PLA_2h10m.gcode", "match_type": "library", "file_id": )" +
                std::to_string(obj) +
                R"(, "file_name": "Gearbox_0.2mm.obj", "file_type": "obj", "thumbnail_path": null, "alternatives": [)" +
                R"({"file_id": )" + std::to_string(threemf) +
                R"(, "file_name": "gearbox.3mf", "file_type": "3mf", "thumbnail_path": "ab/gearbox.png"}, )" +
                R"({"file_id": )" + std::to_string(stl) +
                R"(, "file_name": "Gearbox.stl", "file_type": "stl", "thumbnail_path": null}]})");
}

TEST_F(Matcher, TypeRanksAndAtMostFourAlternatives) {
  // Added from the worst rank to the best, so the expected order cannot come from the order of
  // insertion.
  for (const char* t : {"f3d", "stp", "step", "obj", "stl", "3mf"}) add_file(std::string("part.") + t, t);
  add_file("Part.stl", "stl");  // same stem and rank as part.stl: the name decides
  // Seven rows match, but only the chosen one and four alternatives are returned, so stp and f3d
  // drop out. "Part.stl" goes before "part.stl" because a capital P sorts before a small p.
  EXPECT_EQ(names(match("part_v1.gcode")),
            (std::vector<std::string>{"part.3mf", "Part.stl", "part.stl", "part.obj", "part.step"}));

  // A type the table does not know, in any case, ranks after every known one.
  struct Case {
    std::vector<std::pair<const char*, const char*>> files;  // name, type
    const char* gcode;
    std::vector<std::string> order;
  } cases[] = {
      {{{"Lid.stl", "STL"}, {"lid.f3d", "f3d"}, {"lid.x", "blend"}}, "lid.gcode", {"lid.f3d", "Lid.stl", "lid.x"}},
      // Equal in every key: the database's order.
      {{{"cap.3mf", "3mf"}, {"cap.3mf", "3mf"}}, "cap.gcode", {"cap.3mf", "cap.3mf"}},
  };
  // Rows of earlier cases stay in the table, so each case needs a stem that matches none of them.
  // In the first case the type "STL" is unknown in capitals: Lid.stl falls behind f3d, ties with
  // "blend" and goes ahead of it by name.
  for (const auto& c : cases) {
    std::vector<long long> added;
    for (const auto& [name, type] : c.files) added.push_back(add_file(name, type));
    Json n = match(c.gcode);
    EXPECT_EQ(names(n), c.order) << c.gcode;
    // Both files have the same name here, so only the ids can show which row came first.
    if (c.files.size() == 2) {
      EXPECT_EQ(n["file_id"], added[0]);
      EXPECT_EQ(n["alternatives"][0]["file_id"], added[1]);
    }
  }
}

TEST_F(Matcher, ShortStemsAndCodePoints) {
  // A library stem needs at least three characters. "ab" lies inside "abcdef" and still does not
  // count.
  add_file("ab.stl");
  add_file("äö.stl");   // four bytes, two characters: too short
  add_file("xyz.stl");
  add_file(".stl");      // the stem "stl"
  struct Case {
    const char* gcode;
    const char* match_type;
    const char* file;
  } cases[] = {
      {"abcdef.gcode", "none", nullptr},
      {"ab.gcode", "none", nullptr},
      {"äöx.gcode", "none", nullptr},
      {"wxyz.GCODE", "library", "xyz.stl"},
      {"my_stl_part.gcode", "library", ".stl"},
      {"zyx.gcode", "none", nullptr},  // the library stem must lie inside the G-code stem
  };
  // "wxyz" contains "xyz", and "my_stl_part" becomes "mystlpart", which contains "stl".
  for (const auto& c : cases) {
    Json n = match(c.gcode);
    EXPECT_EQ(n["match_type"], c.match_type) << c.gcode;
    if (c.file) {
      EXPECT_EQ(n["file_name"], c.file) << c.gcode;
    }
  }
  add_file("äöü.stl");  // three characters
  EXPECT_EQ(match("xäöüx.gcode")["file_name"], "äöü.stl");
}

TEST_F(Matcher, APendingPrintWinsAndTheFirstRowOfTwoDecides) {
  long long gear = add_file("Gear.stl", "stl", "t/gear.png");
  long long other = add_file("Other.3mf", "3mf");
  long long gear2 = add_file("Gearbox_big.3mf", "3mf");
  add_file("Gearbox_big_long_name.3mf", "3mf");
  add_pending(other);  // does not qualify
  long long first = add_pending(gear);
  add_pending(gear2);  // qualifies too, with a longer stem, but comes later
  // In the library phase the row with the identical stem would have won. The pending row for
  // Gear.stl decides instead, although its stem "gear" is the shortest of those that match.
  Json n = match("Gearbox_big_long_name.gcode");
  // A pending match lists no alternatives, even though other rows match too, and adds pending_id
  // at the end.
  EXPECT_EQ(core::dumps_frame(n), R"({"id": 1, "gcode_path": ")" + gcode("Gearbox_big_long_name.gcode") +
                                      R"(", "gcode_filename": "Gearbox_big_long_name.gcode", "match_type": "pending", )" +
                                      R"("file_id": )" + std::to_string(gear) +
                                      R"(, "file_name": "Gear.stl", "file_type": "stl", "thumbnail_path": "t/gear.png", )" +
                                      R"("alternatives": [], "pending_id": )" + std::to_string(first) + "}");
}

TEST_F(Matcher, NoMatchConsecutiveIdsAndRowsThatAreNeverCandidates) {
  // Both rows have exactly the stem looked for, but a row of type gcode or with no type is not a
  // candidate.
  add_file("Widget.gcode", "gcode");
  add_file("Widget.stl", std::nullopt);
  Json n = match("Widget.gcode");
  EXPECT_EQ(core::dumps_frame(n), R"({"id": 1, "gcode_path": ")" + gcode("Widget.gcode") +
                                      R"(", "gcode_filename": "Widget.gcode", "match_type": "none", "file_id": null, )"
                                      R"("file_name": null, "file_type": null, "thumbnail_path": null, "alternatives": []})");
  // A call that finds nothing uses up an id as well.
  EXPECT_EQ(match("Widget.gcode")["id"], 2);
  EXPECT_EQ(br::_match_gcode_to_library("Widget.gcode")["id"], 3);  // a bare name is no error
}

// The first three rows name the G-code file itself: directly, through a link and by a roundabout
// path. The stem is bracketfinal, so their "bracket" would match if paths were compared as plain
// text.
TEST_F(Matcher, TheGcodeFileItselfIsSkippedAlsoThroughALink) {
  std::filesystem::create_directories(tmp / "gcode");
  std::string path = gcode("Bracket_final.gcode.3mf");
  qmtest::write_file(path, "x");
  ASSERT_EQ(::symlink(path.c_str(), (tmp / "link.3mf").c_str()), 0);
  add_file("Bracket.3mf", "3mf", std::nullopt, path);
  add_file("Bracket.stl", "stl", std::nullopt, (tmp / "link.3mf").string());
  // The folder sub is never created, so resolving the path has to cope with missing parts.
  add_file("bracket.obj", "obj", std::nullopt, (tmp / "gcode" / "." / "sub" / ".." / "Bracket_final.gcode.3mf").string());
  add_file("Bracket_final.stl", "stl", std::nullopt, "");  // an empty path is never the G-code file
  EXPECT_EQ(names(match("Bracket_final.gcode.3mf")), std::vector<std::string>{"Bracket_final.stl"});
}

TEST_F(Matcher, AnUnresolvableRowIsSkippedAndTheOthersStillMatch) {
  // The two links point at each other, so no path through them can be resolved.
  ASSERT_EQ(::symlink((tmp / "loop_b").c_str(), (tmp / "loop_a").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "loop_a").c_str(), (tmp / "loop_b").c_str()), 0);
  add_file("Hinge_long.stl", "stl", std::nullopt, (tmp / "loop_a" / "Hinge_long.stl").string());
  add_file("Hinge.3mf", "3mf");
  // Hinge_long has the longer stem and would win if its path could be resolved.
  EXPECT_EQ(names(match("Hinge_long_0.2mm.gcode")), std::vector<std::string>{"Hinge.3mf"});
}

TEST_F(Matcher, OnlyTheFailedPhaseIsLost) {
  add_pending(add_file("Knob.stl"));
  // Without the table the pending phase fails, yet the library phase still runs and finds the same
  // file.
  EXPECT_EQ(peer->exec("DROP TABLE pending_prints"), "");
  Json n = match("Knob.gcode");
  EXPECT_EQ(n["match_type"], "library");
  // The key is absent, not null, unless the match came from a pending print.
  EXPECT_FALSE(n.contains("pending_id"));

  // A G-code path that cannot be resolved loses the library phase.
  ASSERT_EQ(::symlink((tmp / "g2").c_str(), (tmp / "g1").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "g1").c_str(), (tmp / "g2").c_str()), 0);
  // The failure does not reach the caller: a "none" notification comes back and takes id 2,
  // although Knob.stl would match by its stem.
  Json lost = br::_match_gcode_to_library((tmp / "g1" / "Knob.gcode").string());
  EXPECT_EQ(lost["match_type"], "none");
  EXPECT_EQ(lost["id"], 2);
}

}  // namespace
