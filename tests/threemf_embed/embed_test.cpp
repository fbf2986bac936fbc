/*
 * Checks what recording a print does to a 3MF archive, to the caller's print record and to stderr.
 * A typical test writes members with make(), calls embed() one or more times and reads the archive
 * back by name and order. New G-code gets the number of stored G-code members plus one; a print
 * without G-code is linked to the newest version, or to 0 if there is none. Failures take two
 * routes: some return (false, 0) with one line on stderr, others reach the caller as exceptions,
 * and both must leave the archive's bytes unchanged. The version goes into the caller's record
 * before the members are copied, so a late failure still leaves it there.
 */
#include <sys/stat.h>
#include <zlib.h>

#include <ctime>

#include "core/threemf_embed/temp_file.hpp"
#include "core/util/json_depth.hpp"
#include "tests/threemf_embed/embed_fixture.hpp"

using namespace embedtest;
using zipfix::Member;

namespace {

// Holds no print data, so the first G-code embedded into it becomes version 1. The thumbnail's
// fourth field asks for ZIP64 headers, which puts that header form into the tests that carry these
// members.
const std::vector<Member> kPlain3mf = {
    {"[Content_Types].xml", "<Types/>"},
    {"_rels/.rels", "<Relationships/>"},
    {"3D/3dmodel.model", std::string(5000, 'v'), 0},  // stored: must come out deflated
    {"Metadata/thumbnail.png", zipfix::png_bytes("thumb"), 8, true},
};

// Compared as text after masked(), so key order and indentation count as well as values. It fits
// just those archives that end up with one G-code version and were written with the fixture's
// default app version.
const char* kFreshManifest =
    "{\n"
    "  \"format_version\": 2,\n"
    "  \"source_type\": \"3mf\",\n"
    "  \"app_version\": \"3.10.2\",\n"
    "  \"updated_at\": \"<TS>\",\n"
    "  \"gcode_version_count\": 1,\n"
    "  \"created_at\": \"<TS>\"\n"
    "}";

TEST_F(EmbedTest, FreshArchiveGetsTheWholeFolder) {
  // The archive has four members and the call adds four: manifest, log, G-code and plate, in that
  // order. The later checks index the list by these positions, 4 to 7.
  make(kPlain3mf);
  Json m = meta("Prüsa MK4 ✓");
  // The clock is read on both sides of the call, so the stamp can be checked as a range and a
  // second that ticks over during the call does no harm.
  std::time_t before = std::time(nullptr);
  Outcome o = embed(std::string("G1 X1\n"), zipfix::png_bytes("1"), m);
  std::time_t after = std::time(nullptr);
  EXPECT_EQ(o.result, std::make_pair(true, 1LL));
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(std::filesystem::exists(tmp_path));
  // The caller's record is changed in place: the version is appended after its own keys.
  EXPECT_EQ(core::dumps_frame(m),
            R"({"printed_at": "2024-05-01T14:03:59", "printer_model": "Prüsa MK4 ✓", "gcode_version": 1})");

  std::vector<zipfix::Listed> all = zipfix::read_archive(path);
  std::vector<std::string> want = {"[Content_Types].xml",      "_rels/.rels",
                                   "3D/3dmodel.model",         "Metadata/thumbnail.png",
                                   "moravexapp/manifest.json", "moravexapp/print_log.json",
                                   "moravexapp/gcode/v1.gcode", "moravexapp/plates/v1.png"};
  // Must stop the test on a mismatch, because the loop and the fixed indices below would otherwise
  // read past the end of the list.
  ASSERT_EQ(all.size(), want.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].name, want[i]);
    EXPECT_EQ(all[i].method, Z_DEFLATED) << all[i].name;
    // Just the first four members have source data to compare with. The model went in stored, so
    // equal data together with the deflated method shows it was compressed anew and not copied
    // raw.
    if (i < kPlain3mf.size()) {
      EXPECT_EQ(all[i].data, kPlain3mf[i].data) << all[i].name;
    }
  }
  EXPECT_EQ(all[6].data, "G1 X1\n");
  EXPECT_EQ(all[7].data, zipfix::png_bytes("1"));

  const std::string manifest = all[4].data;
  EXPECT_EQ(masked(manifest), kFreshManifest);
  Json parsed = Json::parse(manifest);
  // Masking hides the stamps' values, so this is what shows that a new manifest carries one and
  // the same time in both keys.
  EXPECT_EQ(parsed["created_at"], parsed["updated_at"]);
  // Local time of the call.
  char lo[32], hi[32];
  struct tm t {};
  // The stamps have fixed width with the largest unit first, so comparing them as strings compares
  // them as times: "2024-05-01T14:03:59" sorts before "2024-05-01T14:04:00".
  std::strftime(lo, sizeof lo, "%Y-%m-%dT%H:%M:%S", localtime_r(&before, &t));
  std::strftime(hi, sizeof hi, "%Y-%m-%dT%H:%M:%S", localtime_r(&after, &t));
  EXPECT_GE(parsed["updated_at"].get<std::string>(), lo);
  EXPECT_LE(parsed["updated_at"].get<std::string>(), hi);

  EXPECT_EQ(all[5].data,
            "{\n"
            "  \"prints\": [\n"
            "    {\n"
            "      \"printed_at\": \"2024-05-01T14:03:59\",\n"
            "      \"printer_model\": \"Prüsa MK4 ✓\",\n"
            "      \"gcode_version\": 1\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST_F(EmbedTest, LaterCallsAddVersionsAndEntries) {
  // The old manifest brings only a creation time and no G-code exists yet, so numbering starts at
  // 1 while created_at has a value that must survive three calls.
  make({{"3D/3dmodel.model", "<model/>"},
        {"moravexapp/manifest.json", R"({"format_version": 2, "source_type": "3mf", "created_at": "2020-01-02T03:04:05"})"}});
  Json m1 = meta("one"), m2 = meta("two"), m3 = meta("three");
  EXPECT_EQ(embed(std::string("g1"), zipfix::png_bytes("1"), m1).result, std::make_pair(true, 1LL));
  EXPECT_EQ(embed(std::string("g2"), zipfix::png_bytes("2"), m2, "3.11").result, std::make_pair(true, 2LL));
  EXPECT_EQ(member("moravexapp/gcode/v1.gcode"), "g1");
  EXPECT_EQ(member("moravexapp/plates/v1.png"), zipfix::png_bytes("1"));
  EXPECT_EQ(member("moravexapp/gcode/v2.gcode"), "g2");

  // Without G-code: linked to the newest version; its plate is replaced, held once.
  Outcome o = embed(std::nullopt, zipfix::png_bytes("2 again"), m3, "3.12");
  EXPECT_EQ(o.result, std::make_pair(true, 2LL));
  EXPECT_EQ(m3["gcode_version"], 2);
  // Carried members keep their order and come first, then the manifest and the log, then what this
  // call adds. The second call had left v2.png at the end; the third drops that copy and writes
  // the new one after the log.
  EXPECT_EQ(names(), (std::vector<std::string>{"3D/3dmodel.model", "moravexapp/gcode/v1.gcode",
                                                "moravexapp/plates/v1.png", "moravexapp/gcode/v2.gcode",
                                                "moravexapp/manifest.json", "moravexapp/print_log.json",
                                                "moravexapp/plates/v2.png"}));
  EXPECT_EQ(member("moravexapp/plates/v2.png"), zipfix::png_bytes("2 again"));

  Json manifest = Json::parse(member("moravexapp/manifest.json"));
  // created_at stays from the first manifest, whereas app_version is that of the latest call.
  EXPECT_EQ(manifest["created_at"], "2020-01-02T03:04:05");
  EXPECT_EQ(manifest["app_version"], "3.12");
  EXPECT_EQ(manifest["gcode_version_count"], 2);
  Json log = Json::parse(member("moravexapp/print_log.json"));
  ASSERT_EQ(log["prints"].size(), 3u);
  // Entries stay in call order, and the second and third share version 2 because the third brought
  // no G-code.
  EXPECT_EQ(log["prints"][0]["printer_model"], "one");
  EXPECT_EQ(log["prints"][0]["gcode_version"], 1);
  EXPECT_EQ(log["prints"][1]["gcode_version"], 2);
  EXPECT_EQ(log["prints"][2]["printer_model"], "three");
  EXPECT_EQ(log["prints"][2]["gcode_version"], 2);
  std::optional<Json> read = te::read_print_data(path);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["_gcode_version_count"], 2);
}

// A plate is filed under a version number. With no G-code there is no version to file it under, so
// it is dropped and the call still succeeds, adding just the manifest and the log.
TEST_F(EmbedTest, WithoutAnyGcodeThePrintHasVersionZeroAndNoPlate) {
  make(kPlain3mf);
  Json m = meta();
  Outcome o = embed(std::nullopt, zipfix::png_bytes("lost"), m, "");
  EXPECT_EQ(o.result, std::make_pair(true, 0LL));
  EXPECT_EQ(m["gcode_version"], 0);
  std::vector<std::string> n = names();
  EXPECT_EQ(n.size(), kPlain3mf.size() + 2);
  EXPECT_EQ(n.back(), "moravexapp/print_log.json");
  Json manifest = Json::parse(member("moravexapp/manifest.json"));
  EXPECT_EQ(manifest["gcode_version_count"], 0);
  EXPECT_EQ(manifest["app_version"], "");
}

// An empty string and an absent value differ for G-code but not for plates: an empty G-code is
// stored as a version of its own, while an empty plate neither replaces a stored one nor creates a
// member.
TEST_F(EmbedTest, EmptyGcodeIsAVersionAndAnEmptyPlateIsNone) {
  make({kPlain3mf[0], {"moravexapp/gcode/v1.gcode", "g1"}, {"moravexapp/plates/v1.png", "p1"}});
  // No G-code, so the print is linked to v1. If the empty plate counted as a plate, it would
  // overwrite "p1" here.
  EXPECT_EQ(embed(std::nullopt, std::string()).result, std::make_pair(true, 1LL));
  EXPECT_EQ(member("moravexapp/plates/v1.png"), "p1");
  EXPECT_EQ(embed(std::string(), std::string()).result, std::make_pair(true, 2LL));
  EXPECT_EQ(member("moravexapp/gcode/v2.gcode"), "");
  // The newest version is the empty one, so the result must be an empty string and not the older
  // "g1" or no value.
  EXPECT_EQ(te::extract_gcode(path), "");
  std::vector<std::string> n = names();
  EXPECT_EQ(std::count(n.begin(), n.end(), "moravexapp/plates/v2.png"), 0);
}

// The old layout holds one unnumbered G-code and plate. Converting turns them into version 1,
// after which the call goes on as for any archive: new G-code becomes 2, and a print without
// G-code is linked to 1.
TEST_F(EmbedTest, LegacyLayoutIsConverted) {
  const std::vector<Member> legacy = {kPlain3mf[0],
                                      {"moravexapp/latest.gcode", "legacy g"},
                                      {"moravexapp/latest_plate.png", "legacy p"},
                                      {"moravexapp/print_log.json", R"({"prints": [{"old": true}]})"}};
  struct Case {
    const char* what;
    std::vector<Member> extra;
    std::optional<std::string> gcode, plate;
    long long version;
    std::vector<std::string> folder;  // the print-data members, in order
  };
  // In the third case the stray member is missing from the expected folder: it neither blocks the
  // conversion nor is it carried over.
  const Case cases[] = {
      {"G-code and plate", {}, "new g", "new p", 2,
       {"moravexapp/gcode/v1.gcode", "moravexapp/plates/v1.png", "moravexapp/manifest.json",
        "moravexapp/print_log.json", "moravexapp/gcode/v2.gcode", "moravexapp/plates/v2.png"}},
      {"plate only", {}, std::nullopt, "new p", 1,
       {"moravexapp/gcode/v1.gcode", "moravexapp/manifest.json", "moravexapp/print_log.json",
        "moravexapp/plates/v1.png"}},
      // Members under "gcode/v" that are no G-code versions leave the layout legacy.
      {"stray member under gcode/v", {{"moravexapp/gcode/vnotes.txt", "n"}}, "new g", std::nullopt, 2,
       {"moravexapp/gcode/v1.gcode", "moravexapp/plates/v1.png", "moravexapp/manifest.json",
        "moravexapp/print_log.json", "moravexapp/gcode/v2.gcode"}},
  };
  for (const Case& c : cases) {
    std::vector<Member> members = legacy;
    members.insert(members.end(), c.extra.begin(), c.extra.end());
    make(members);
    Json m = meta();
    EXPECT_EQ(embed(c.gcode, c.plate, m).result, std::make_pair(true, c.version)) << c.what;
    std::vector<std::string> n = names();
    // Also guards the next line, which skips the first name and treats the rest as the print-data
    // folder.
    ASSERT_EQ(n.front(), kPlain3mf[0].name) << c.what;
    EXPECT_EQ(std::vector<std::string>(n.begin() + 1, n.end()), c.folder) << c.what;
    EXPECT_EQ(member("moravexapp/gcode/v1.gcode"), "legacy g") << c.what;
    // With new G-code the legacy plate stays with version 1 and a new plate goes to version 2.
    // Without it the new plate belongs to version 1 and displaces the legacy one.
    EXPECT_EQ(member("moravexapp/plates/v1.png"), c.gcode ? "legacy p" : "new p") << c.what;
    Json log = Json::parse(member("moravexapp/print_log.json"));
    // The one legacy entry plus the one added now: conversion must not restart the log.
    EXPECT_EQ(log["prints"].size(), 2u) << c.what;
    EXPECT_EQ(te::extract_gcode(path, 1), "legacy g") << c.what;
  }
}

// Inside the print-data folder only versioned G-code and plates are carried, even a plate whose
// G-code does not exist; other members there are dropped. Since a versioned G-code is present,
// latest.gcode is not converted but dropped too.
TEST_F(EmbedTest, FolderKeepsOnlyItsVersionedMembers) {
  make({{"moravexapp/unknown.txt", "x"},
        {"3D/3dmodel.model", "first"},
        {"moravexapp/latest.gcode", "legacy, dropped"},
        {"moravexapp/gcode/v1.gcode", "g1"},
        {"moravexapp/plates/v9.png", "orphan plate"},
        {"Metadata/ü.txt", "utf-8 name", 8, false, 0x800},
        {"3D/3dmodel.model", "second"},
        {"moravexapp/gcode/v1.gcode", "g1 last"}});
  // Both entries named v1.gcode are counted although only one is written back: 2 stored members
  // make the new version 3, and no v2 appears.
  EXPECT_EQ(embed(std::string("g2")).result, std::make_pair(true, 3LL));
  std::vector<zipfix::Listed> all = zipfix::read_archive(path);
  std::vector<std::string> n;
  for (const auto& l : all) n.push_back(l.name);
  // A name held twice is written once, at its first place, with its last content.
  EXPECT_EQ(n, (std::vector<std::string>{"3D/3dmodel.model", "Metadata/ü.txt", "moravexapp/gcode/v1.gcode",
                                          "moravexapp/plates/v9.png", "moravexapp/manifest.json",
                                          "moravexapp/print_log.json", "moravexapp/gcode/v3.gcode"}));
  EXPECT_EQ(all[0].data, "second");
  // Bit 0x800 of a ZIP member's flags marks its name as UTF-8. Without it other readers may decode
  // the "ü" with an old code page.
  EXPECT_EQ(all[1].flag & 0x800u, 0x800u);
  EXPECT_EQ(all[2].data, "g1 last");
}

TEST_F(EmbedTest, GapsKeepTheirNumbering) {
  make({{"moravexapp/gcode/v1.gcode", "g1"}, {"moravexapp/gcode/v3.gcode", "g3 old"}, {"moravexapp/plates/v3.png", "p3"}});
  // The count is 2, so the new version is 3: it takes the old member's place.
  EXPECT_EQ(embed(std::string("g3 new"), std::string("p3 new")).result, std::make_pair(true, 3LL));
  // Neither old v3 member is carried, so each name appears once, with the new G-code and plate at
  // the end.
  EXPECT_EQ(names(), (std::vector<std::string>{"moravexapp/gcode/v1.gcode", "moravexapp/manifest.json",
                                                "moravexapp/print_log.json", "moravexapp/gcode/v3.gcode",
                                                "moravexapp/plates/v3.png"}));
  EXPECT_EQ(member("moravexapp/gcode/v3.gcode"), "g3 new");
}

// The log lacks its closing brace and the manifest starts with a byte order mark. Both count as
// not JSON and are replaced by new ones without an error: the old entry and the old creation time
// are gone. Bytes that are not UTF-8 are treated differently, see ErrorsForTheCallerLeaveNoTrace.
TEST_F(EmbedTest, OldJsonThatIsNotJsonFallsBack) {
  make({{"moravexapp/print_log.json", R"({"prints": [{"lost": 1}])"},
        {"moravexapp/manifest.json", "\xEF\xBB\xBF{\"created_at\": \"2020-01-01T00:00:00\"}"}});
  Outcome o = embed(std::string("g"));
  EXPECT_EQ(o.result, std::make_pair(true, 1LL));
  EXPECT_EQ(masked(member("moravexapp/manifest.json")), kFreshManifest);
  Json log = Json::parse(member("moravexapp/print_log.json"));
  EXPECT_EQ(log["prints"].size(), 1u);
  EXPECT_EQ(log["prints"][0]["gcode_version"], 1);
}

// Known keys are updated where they stand, so the wrong count of 9 becomes 0 in second place, and
// unknown keys stay untouched. Missing format_version, updated_at and created_at are appended in
// that order; a missing source_type is not added.
TEST_F(EmbedTest, ExistingManifestKeepsItsKeysInOrder) {
  make({{"moravexapp/manifest.json",
         R"({"custom": ["x"], "gcode_version_count": 9, "app_version": "old", "note": "ü"})"},
        {"moravexapp/print_log.json", R"({"other": 1})"}});
  Json m = meta();
  EXPECT_EQ(embed(std::nullopt, std::nullopt, m, "").result, std::make_pair(true, 0LL));
  EXPECT_EQ(masked(member("moravexapp/manifest.json")),
            "{\n"
            "  \"custom\": [\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"gcode_version_count\": 0,\n"
            "  \"app_version\": \"\",\n"
            "  \"note\": \"ü\",\n"
            "  \"format_version\": 2,\n"
            "  \"updated_at\": \"<TS>\",\n"
            "  \"created_at\": \"<TS>\"\n"
            "}");
  // A log without `prints` starts a new list; its other keys are not carried.
  EXPECT_EQ(Json::parse(member("moravexapp/print_log.json")).size(), 1u);
}

TEST_F(EmbedTest, PermissionBitsAreKept) {
  make(kPlain3mf);
  // The rewritten archive is a new file under the old name, so its mode must be taken over
  // explicitly. 0640 differs from the 0644 that new files get under the common umask 022.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  EXPECT_EQ(embed(std::string("g")).result, std::make_pair(true, 1LL));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 cuts off the file type but keeps the set-ID and sticky bits, so a stray one of
  // these would fail the check as well.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The temporary file belongs beside the real file, not beside the link. Renaming it onto the
// link's own path would replace the link with a regular file and leave the real archive without
// the print.
TEST_F(EmbedTest, SymbolicLinkRewritesTheFileItNames) {
  std::filesystem::create_directory(dir / "store");
  std::filesystem::path real = dir / "store" / "real.3mf";
  zipfix::write_archive(real, kPlain3mf);
  // A file left by an earlier failure beside the real file is replaced.
  qmtest::write_file(dir / "store" / "real.3mf.tmp", "left over");
  // The relative target is resolved from the link's folder, so it works whatever the current
  // directory is.
  std::filesystem::create_symlink("store/real.3mf", path);
  EXPECT_EQ(embed(std::string("g")).result, std::make_pair(true, 1LL));
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(zipfix::member(real, "moravexapp/gcode/v1.gcode"), "g");
  EXPECT_FALSE(std::filesystem::exists(dir / "store" / "real.3mf.tmp"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp_path)));
}

TEST_F(EmbedTest, LeftOverTemporaryFileOrLinkIsReplacedNotWrittenThrough) {
  make(kPlain3mf);
  qmtest::write_file(dir / "victim", "keep me");
  // Opening the temporary path for writing without removing the link first would follow it and
  // overwrite "victim".
  std::filesystem::create_symlink("victim", tmp_path);
  EXPECT_EQ(embed(std::string("g")).result, std::make_pair(true, 1LL));
  EXPECT_EQ(qmtest::read_file(dir / "victim"), "keep me");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp_path)));

  // The left-over is far longer than the new archive. If it were reused without being emptied, its
  // tail would remain behind the archive's end record.
  qmtest::write_file(tmp_path, std::string(100000, 'x'));
  EXPECT_EQ(embed(std::string("g2")).result, std::make_pair(true, 2LL));
  EXPECT_FALSE(std::filesystem::exists(tmp_path));
  EXPECT_EQ(te::extract_gcode(path), "g2");
}

// The last suffix of the file name is replaced by ".3mf.tmp". A leading dot or a trailing dot
// starts no suffix, so ".hidden" and "a." are kept whole and extended: "a." gives "a..3mf.tmp".
TEST_F(EmbedTest, TemporaryFileNames) {
  using te::detail::temp_path_for;
  // A trailing slash or "/." is dropped before the name is taken, so "/d/." names "d". ".." counts
  // as a plain name without a suffix and gives "...3mf.tmp".
  const std::pair<const char*, const char*> cases[] = {
      {"/d/model.3mf", "/d/model.3mf.tmp"}, {"/d/archive.zip", "/d/archive.3mf.tmp"},
      {"/d/noext", "/d/noext.3mf.tmp"},     {"/d/.hidden", "/d/.hidden.3mf.tmp"},
      {"/d/a.", "/d/a..3mf.tmp"},           {"/d/x.tar.gz", "/d/x.tar.3mf.tmp"},
      {"model.3mf", "model.3mf.tmp"},       {"/d/m.3mf/", "/d/m.3mf.tmp"},
      {"/d/.", "/d.3mf.tmp"},               {"/d/..", "/d/...3mf.tmp"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(temp_path_for(in).string(), out) << in;
  // These paths have no last component from which a name could be made.
  for (const char* bad : {"", "/", "."}) EXPECT_THROW(temp_path_for(bad), core::ValueError) << bad;
}

TEST_F(EmbedTest, HandledFailuresChangeNothing) {
  make({kPlain3mf[0], {"3D/3dmodel.model", std::string(3000, 'm')}, {"moravexapp/gcode/v1.gcode", "g1"}});
  const std::string good = qmtest::read_file(path);
  struct Case {
    std::string what, bytes;
    bool meta_touched;  // the failure comes after gcode_version was set
  };
  std::vector<Case> cases;
  cases.push_back({"not a ZIP archive", "just text\n", false});
  // The end record sits at the end of a ZIP file, so the cut removes it. The directory cannot be
  // read and the call fails before a version is known.
  cases.push_back({"truncated archive", good.substr(0, good.size() * 2 / 3), false});
  std::string b = good;
  std::size_t lh = zipfix::local_header_at(b, "3D/3dmodel.model");
  std::size_t cd = zipfix::central_record_at(b, "3D/3dmodel.model");
  // Offsets 14 and 16 are the CRC-32 fields of the local header and of the directory record. Both
  // get the same bit flipped, so they still agree with each other and the error shows only when
  // the member's data has been read.
  b[lh + 14] ^= 1;
  b[cd + 16] ^= 1;
  cases.push_back({"CRC mismatch of a carried member", b, true});
  b = good;
  // Spoils the local header's signature while the directory stays intact. Opening therefore
  // succeeds, and the failure comes when the member is copied, after the version was set.
  b[lh] = 'X';
  cases.push_back({"bad member header", b, true});
  for (const Case& c : cases) {
    qmtest::write_file(path, c.bytes);
    Json m = meta();
    Outcome o = embed(std::string("new"), std::nullopt, m);
    expect_handled(o, c.bytes, c.what);
    EXPECT_EQ(m.contains("gcode_version"), c.meta_touched) << c.what;
  }
  // expect_handled() reads the archive back, which is impossible once it is gone, so these checks
  // are spelled out here.
  std::filesystem::remove(path);
  Json m = meta();
  Outcome o = embed(std::string("new"), std::nullopt, m);
  EXPECT_EQ(o.result, std::make_pair(false, 0LL));
  EXPECT_EQ(o.err, "  embed_print_data Fehler: [Errno 2] No such file or directory: '" + path.string() + "'\n");
  EXPECT_FALSE(m.contains("gcode_version"));
  EXPECT_FALSE(std::filesystem::exists(tmp_path));

  std::filesystem::create_directory(path);
  o = embed(std::string("new"));
  EXPECT_EQ(o.err, "  embed_print_data Fehler: [Errno 21] Is a directory: '" + path.string() + "'\n");
}

// These errors are thrown to the caller with nothing on stderr. Old JSON that merely fails to
// parse is replaced, but text that is not UTF-8, or valid JSON of the wrong type, is refused, so a
// history that cannot be interpreted is not overwritten.
TEST_F(EmbedTest, ErrorsForTheCallerLeaveNoTrace) {
  const Member model{"3D/3dmodel.model", std::string(2000, 'm')};
  struct Case {
    const char* what;
    std::vector<Member> members;
    Json meta;
    const char* kind;
  };
  Json nan_meta = meta();
  nan_meta["temp"] = std::nan("");
  Json bad_text = meta();
  bad_text["printer_model"] = "\xff";
  // "\xc3" opens a two-byte sequence that never ends, and "\xed\xa0\x80" is an encoded surrogate,
  // which UTF-8 forbids. The same fault in the caller's record has another kind, since there it
  // shows on encoding.
  const std::vector<Case> cases = {
      {"log not UTF-8", {model, {"moravexapp/print_log.json", "{\"prints\": [\"\xc3\"]}"}}, meta(), "UnicodeDecodeError"},
      {"manifest not UTF-8", {model, {"moravexapp/manifest.json", "{\"a\": \"\xed\xa0\x80\"}"}}, meta(), "UnicodeDecodeError"},
      {"log is a list", {model, {"moravexapp/print_log.json", "[]"}}, meta(), "TypeError"},
      {"prints is no list", {model, {"moravexapp/print_log.json", R"({"prints": {"a": 1}})"}}, meta(), "TypeError"},
      {"manifest is a list", {model, {"moravexapp/manifest.json", "[1]"}}, meta(), "TypeError"},
      {"print_meta is no object", {model}, Json::array(), "TypeError"},
      {"print_meta holds NaN", {model}, nan_meta, "ValueError"},
      {"print_meta holds bytes that are not UTF-8", {model}, bad_text, "UnicodeEncodeError"},
  };
  for (const Case& c : cases) {
    make(c.members);
    const std::string before = qmtest::read_file(path);
    Json m = c.meta;
    // Called directly and not through embed(): an exception would leave that helper before it
    // returned the captured stderr, and the check for silence needs it.
    qmtest::CaptureFd cap(2);
    try {
      te::embed_print_data(path, std::string("g"), std::nullopt, m);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const core::Error& e) {
      EXPECT_STREQ(e.kind(), c.kind) << c.what << ": " << e.what();
    }
    EXPECT_EQ(cap.take(), "") << c.what;
    EXPECT_EQ(qmtest::read_file(path), before) << c.what;
    EXPECT_FALSE(std::filesystem::exists(tmp_path)) << c.what;
  }
}

// The print record with a chain of `levels` arrays under "deep", so the record nests
// levels + 1 deep; built without recursion.
Json meta_nested(int levels) {
  Json m = meta();
  // The pointer moves to the array just added. Each array gets one element and is not touched
  // again, so growth never moves an array the pointer still refers to.
  Json* at = &(m["deep"] = Json::array());
  for (int i = 1; i < levels; ++i) at = &at->emplace_back(Json::array());
  return m;
}

TEST_F(EmbedTest, PrintMetaTooDeepForTheLogIsRefusedAndTheHistoryStays) {
  make({{"3D/3dmodel.model", std::string(2000, 'm')}});
  // The log holds the record two levels down, so 998 levels are the most it can carry.
  Json deepest = meta_nested(997);
  // 997 arrays and the record make 998 levels; the log's object and its prints list bring this to
  // 1000, which must be exactly kMaxJsonDepth, as checked below.
  EXPECT_EQ(embed(std::string("g1"), std::nullopt, deepest).result, std::make_pair(true, 1LL));
  std::optional<Json> log = te::read_print_data(path);
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)["prints"][0], deepest);
  EXPECT_EQ(core::json_depth(*log, 2000), core::kMaxJsonDepth);

  const std::string before = qmtest::read_file(path);
  // 998 arrays go one level over the limit. A million would exhaust the stack in code that visits
  // the record recursively before refusing it.
  for (int levels : {998, 1000000}) {
    Json m = meta_nested(levels);
    qmtest::CaptureFd cap(2);
    EXPECT_THROW(te::embed_print_data(path, std::string("g2"), std::nullopt, m), core::ValueError) << levels;
    EXPECT_EQ(cap.take(), "") << levels;
    EXPECT_EQ(m["gcode_version"], 2) << levels;
    EXPECT_EQ(qmtest::read_file(path), before) << levels;
    EXPECT_FALSE(std::filesystem::exists(tmp_path)) << levels;
  }
  // The refused calls recorded nothing, so version 2 is still free.
  EXPECT_EQ(embed(std::string("g2")).result, std::make_pair(true, 2LL));
  log = te::read_print_data(path);
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)["prints"].size(), 2u);
}

// A chain of `levels` one-element arrays, or of one-member objects, built from the
// inside out so that nothing recurses; nlohmann's destructor does not recurse either.
Json chain(int levels, bool objects = false) {
  // The innermost container is empty and counts as a level: levels = 1 gives [] and levels = 3
  // gives [[[]]].
  Json v = Json::array();
  if (objects) v = Json::object();
  for (int i = 1; i < levels; ++i) {
    Json outer = objects ? Json::object() : Json::array();
    if (objects) {
      outer["k"] = std::move(v);
    } else {
      outer.push_back(std::move(v));
    }
    // Moved, as are the steps above; a copy would descend through the whole chain.
    v = std::move(outer);
  }
  return v;
}

// A record of `count` members, the one at `deep_at` a chain of `levels`. Members are
// added one by one, so the object's room is what a caller's own record would have:
// full at 1, 2, 4 and 8 members. The chain goes in last: growing the object would
// copy it.
Json record_with_chain(int count, int deep_at, int levels, bool objects = false) {
  Json m = Json::object();
  for (int i = 0; i < count; ++i) m["m" + std::to_string(i)] = i;
  // Overwrites the number already stored under this key, so the member keeps its position and the
  // object does not grow.
  m["m" + std::to_string(deep_at)] = chain(levels, objects);
  return m;
}

TEST_F(EmbedTest, DeepPrintMetaOfAnyShapeIsRefusedWithoutACrash) {
  make({{"3D/3dmodel.model", std::string(2000, 'm')}});
  ASSERT_EQ(embed(std::string("g1")).result, std::make_pair(true, 1LL));
  const std::string before = qmtest::read_file(path);
  struct Row {
    int count, deep_at, levels;
    bool objects;
  };
  std::vector<Row> rows;
  // At 1, 2, 4 and 8 members the record is full, so adding "gcode_version" has to enlarge it with
  // the chain inside; 3 leaves room. The chain is tried as first and as last member, which is the
  // same place when there is one member.
  for (int count : {1, 2, 3, 4, 8}) {
    rows.push_back({count, 0, 200000, false});
    if (count > 1) rows.push_back({count, count - 1, 200000, false});
  }
  rows.push_back({4, 1, 200000, true});
  rows.push_back({1, 0, 1000000, false});
  for (const Row& r : rows) {
    const std::string what = std::to_string(r.count) + " members, chain of " + std::to_string(r.levels) +
                             (r.objects ? " objects" : " arrays") + " at " + std::to_string(r.deep_at);
    Json m = record_with_chain(r.count, r.deep_at, r.levels, r.objects);
    qmtest::CaptureFd cap(2);
    EXPECT_THROW(te::embed_print_data(path, std::string("g2"), std::nullopt, m), core::ValueError) << what;
    EXPECT_EQ(cap.take(), "") << what;
    EXPECT_EQ(qmtest::read_file(path), before) << what;
    EXPECT_FALSE(std::filesystem::exists(tmp_path)) << what;
    // The caller's record keeps every member in its place, with the version set last
    // as for any failure after that step.
    ASSERT_EQ(m.size(), static_cast<std::size_t>(r.count) + 1) << what;
    // Walks the members in stored order, so a record rebuilt with its keys rearranged would fail
    // even if nothing were lost.
    auto it = m.begin();
    for (int i = 0; i < r.count; ++i, ++it) {
      EXPECT_EQ(it.key(), "m" + std::to_string(i)) << what;
      if (i == r.deep_at) {
        EXPECT_EQ(core::json_depth(it.value(), r.levels + 1), r.levels) << what;
      } else {
        EXPECT_EQ(it.value(), i) << what;
      }
    }
    EXPECT_EQ(it.key(), "gcode_version") << what;
    EXPECT_EQ(it.value(), 2) << what;
  }
  // None of the refused rows used up a number: this print gets 2, and the log holds it and the
  // first one only.
  EXPECT_EQ(embed(std::string("g2")).result, std::make_pair(true, 2LL));
  std::optional<Json> log = te::read_print_data(path);
  ASSERT_TRUE(log);
  ASSERT_EQ((*log)["prints"].size(), 2u);
  EXPECT_EQ((*log)["prints"][0]["gcode_version"], 1);
  EXPECT_EQ(member("moravexapp/gcode/v1.gcode"), "g1");
}

TEST_F(EmbedTest, FullRecordsWithinTheLimitGetTheVersionAndAreWritten) {
  make({{"3D/3dmodel.model", std::string(2000, 'm')}});
  // One member at 997 levels: the record nests 998 deep, the most the log carries.
  Json single = record_with_chain(1, 0, 997);
  EXPECT_EQ(embed(std::string("g1"), std::nullopt, single).result, std::make_pair(true, 1LL));
  EXPECT_EQ(single.size(), 2u);
  EXPECT_EQ(single["gcode_version"], 1);
  // A caller's own "gcode_version" is replaced in its place, however deep it was.
  Json replaced = Json::object();
  // Null reserves the first place. The chain is assigned after "m1" has been added, because
  // growing the object later would copy it.
  replaced["gcode_version"] = nullptr;
  replaced["m1"] = 1;
  replaced["gcode_version"] = chain(200000);
  // Succeeds because the version replaces the chain before the depth matters; what reaches the log
  // is shallow.
  EXPECT_EQ(embed(std::string("g2"), std::nullopt, replaced).result, std::make_pair(true, 2LL));
  EXPECT_EQ(core::dumps_frame(replaced), R"({"gcode_version": 2, "m1": 1})");

  std::optional<Json> log = te::read_print_data(path);
  ASSERT_TRUE(log);
  ASSERT_EQ((*log)["prints"].size(), 2u);
  EXPECT_EQ(core::json_depth((*log)["prints"][0], 2000), 998);
  EXPECT_TRUE((*log)["prints"][0] == single);
  EXPECT_EQ(core::dumps_frame((*log)["prints"][1]), R"({"gcode_version": 2, "m1": 1})");
}

TEST_F(EmbedTest, UndecompressableMemberReachesTheCallerAndLeavesNoTemporaryFile) {
  make({{"3D/3dmodel.model", std::string(4000, 'm')}, {"Metadata/a.xml", "<a/>"}});
  std::string b = qmtest::read_file(path);
  // A local header has 30 fixed bytes followed by the name, here 14 characters, so this is the
  // first byte of the compressed data.
  std::size_t data = zipfix::local_header_at(b, "Metadata/a.xml") + 30 + 14;
  // The lowest three bits of 0xff mean a final block of type 3, which deflate reserves, so
  // decompression fails on the very first block.
  b[data] = static_cast<char>(0xff);
  qmtest::write_file(path, b);
  Json m = meta();
  // Unlike a CRC mismatch, which is handled with a line on stderr, broken compressed data is
  // thrown to the caller.
  EXPECT_THROW(te::embed_print_data(path, std::string("g"), std::nullopt, m), te::DecompressError);
  EXPECT_EQ(m["gcode_version"], 1);
  EXPECT_EQ(qmtest::read_file(path), b);
  EXPECT_FALSE(std::filesystem::exists(tmp_path));
}

TEST_F(EmbedTest, Zip64RecordsAreReadAndWritten) {
  // More members than a plain ZIP directory can count (the writer below leaves the
  // count saturated without ZIP64 end records), some with ZIP64 headers.
  constexpr int kParts = 65600;
  std::vector<Member> many;
  many.reserve(kParts + 1);
  for (int i = 0; i < kParts; ++i) many.push_back({"3D/part" + std::to_string(i) + ".model", "", 8, i % 1000 == 0});
  many.push_back({"moravexapp/gcode/v1.gcode", "g1", 0, true});
  make(many);
  EXPECT_TRUE(te::has_print_data(path));
  EXPECT_EQ(te::extract_gcode(path), "g1");
  EXPECT_EQ(embed(std::string("g2")).result, std::make_pair(true, 2LL));
  std::vector<std::string> n = names();
  // The parts, v1.gcode, the manifest, the log and v2.gcode: 65600 + 4.
  ASSERT_EQ(n.size(), kParts + 4u);
  EXPECT_EQ(n[kParts - 1], "3D/part" + std::to_string(kParts - 1) + ".model");
  EXPECT_EQ(n[kParts], "moravexapp/gcode/v1.gcode");
  EXPECT_EQ(te::extract_gcode(path, 1), "g1");
  EXPECT_EQ(te::extract_gcode(path), "g2");
  // The rewrite ends with the ZIP64 end record, its locator and the classic end.
  std::string b = qmtest::read_file(path);
  // 56 bytes of ZIP64 end record, 20 of locator and 22 of classic end record without a comment
  // make 98. The three therefore start 98, 42 and 22 bytes before the end of the file.
  ASSERT_GT(b.size(), 98u);
  EXPECT_EQ(b.substr(b.size() - 98, 4), "PK\x06\x06");
  EXPECT_EQ(b.substr(b.size() - 42, 4), "PK\x06\x07");
  EXPECT_EQ(b.substr(b.size() - 22, 4), "PK\x05\x06");
}

}  // namespace
