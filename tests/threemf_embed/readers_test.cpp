/*
 * Builds small archives in a temporary folder and checks what the four readers (has_print_data,
 * read_print_data, extract_gcode, extract_plate_preview) answer for them. The tests separate three
 * outcomes: a value, false or nullopt when the data is absent or the archive is rejected, and an
 * exception when a member is found but its content cannot be used. Damaged archives are made by
 * writing a good one, changing single bytes of a copy in memory and putting that copy back at the
 * same path. One test also runs embed_print_data, to see that older members survive a rewrite.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/threemf_embed/threemf_embed.hpp"
#include "tests/support/test_support.hpp"
#include "tests/threemf_embed/zip_fixture.hpp"

namespace te = core::threemf_embed;
using core::Json;
using zipfix::Member;

namespace {

// The path is only a name at first: no file exists there until make() or put() writes one, and
// each further call replaces the whole file.
class ReadersTest : public ::testing::Test {
 protected:
  qmtest::TempDir dir;
  // Declared after dir because its initialiser uses dir, and members are initialised in the order
  // of their declaration.
  std::filesystem::path path = dir / "model.3mf";

  void make(const std::vector<Member>& members) { zipfix::write_archive(path, members); }
  std::string bytes() { return qmtest::read_file(path); }
  void put(const std::string& b) { qmtest::write_file(path, b); }
};

const Member kModel{"3D/3dmodel.model", "<model/>"};
const Member kTypes{"[Content_Types].xml", "<Types/>"};

TEST_F(ReadersTest, ArchiveWithoutPrintData) {
  // Another letter case is another folder.
  make({kTypes, kModel, {"MoravexApp/print_log.json", R"({"prints": []})"}, {"moravexapp", "not a folder"}});
  // Neither near miss counts: one name differs in letter case, the other is a plain file called
  // "moravexapp" with no slash after it.
  EXPECT_FALSE(te::has_print_data(path));
  EXPECT_EQ(te::read_print_data(path), std::nullopt);
  EXPECT_EQ(te::extract_gcode(path), std::nullopt);
  EXPECT_EQ(te::extract_plate_preview(path), std::nullopt);
}

TEST_F(ReadersTest, AnyMemberOrBareFolderEntryUnderTheFolderCounts) {
  // The folder is recognised by the start of a name, so an empty entry or an unknown file name is
  // enough.
  for (const char* name : {"moravexapp/", "moravexapp/unknown.bin", "moravexapp/gcode/v1.gcode"}) {
    make({kModel, {name, ""}});
    EXPECT_TRUE(te::has_print_data(path)) << name;
  }
}

TEST_F(ReadersTest, GcodeWithoutPrintLog) {
  make({kModel, {"moravexapp/gcode/v1.gcode", "G1 one"}, {"moravexapp/gcode/v2.gcode", "G1 two"}});
  EXPECT_TRUE(te::has_print_data(path));
  // The missing log does not hide the G-code: versions are counted from member names, here 2, so
  // the call without a version gives v2.
  EXPECT_EQ(te::read_print_data(path), std::nullopt);
  EXPECT_EQ(te::extract_gcode(path), "G1 two");
}

TEST_F(ReadersTest, VersionFallbacks) {
  struct Case {
    std::vector<Member> members;
    // Pairs of the version asked for and the answer expected; nullopt means that nothing is found.
    std::vector<std::pair<long long, std::optional<std::string>>> gcode, plate;
  };
  // A version with a member of its own is answered directly, even above the count, as 3 is in the
  // gap case. Any other G-code request falls back to the newest, whose number is the count: asking
  // for 9 there tries v2, which is missing too, so the answer is nullopt.
  const Case cases[] = {
      // Versions 1 and 2, the plate of version 1 only: plate 0 looks for plate 2 only.
      {{{"moravexapp/gcode/v1.gcode", "g1"}, {"moravexapp/gcode/v2.gcode", "g2"}, {"moravexapp/plates/v1.png", "p1"}},
       {{0, "g2"}, {-3, "g2"}, {7, "g2"}, {1, "g1"}, {2, "g2"}},
       {{0, std::nullopt}, {1, "p1"}, {2, std::nullopt}, {5, std::nullopt}}},
      // A gap: the count is 2, so the newest is looked for as version 2.
      {{{"moravexapp/gcode/v1.gcode", "g1"}, {"moravexapp/gcode/v3.gcode", "g3"}, {"moravexapp/plates/v3.png", "p3"}},
       {{0, std::nullopt}, {2, std::nullopt}, {3, "g3"}, {1, "g1"}, {9, std::nullopt}},
       {{0, std::nullopt}, {3, "p3"}}},
      // Legacy layout: version 1 without a member of that name.
      {{{"moravexapp/latest.gcode", "legacy"}, {"moravexapp/latest_plate.png", "lp"}},
       {{0, "legacy"}, {1, "legacy"}, {4, "legacy"}},
       {{0, "lp"}, {1, "lp"}}},
      // The count is 1 from v2 alone; v1 is missing, so the legacy G-code answers.
      {{{"moravexapp/latest.gcode", "legacy"}, {"moravexapp/gcode/v2.gcode", "g2"}},
       {{0, "legacy"}, {1, "legacy"}, {2, "g2"}},
       {{0, std::nullopt}}},
  };
  for (const Case& c : cases) {
    // Replaces the archive of the case before, so no members are left over from it.
    make(c.members);
    for (const auto& [version, want] : c.gcode) {
      EXPECT_EQ(te::extract_gcode(path, version), want) << c.members[0].name << " gcode " << version;
    }
    for (const auto& [version, want] : c.plate) {
      EXPECT_EQ(te::extract_plate_preview(path, version), want) << c.members[0].name << " plate " << version;
    }
  }
}

TEST_F(ReadersTest, VersionCountOfNameLists) {
  using V = std::vector<std::string>;
  EXPECT_EQ(te::_get_gcode_version_count(V{}), 0);
  EXPECT_EQ(te::_get_gcode_version_count(V{"moravexapp/latest.gcode"}), 1);
  // Still 1: the legacy member adds nothing beside a versioned one, and the 7 in the name is not
  // taken as the count.
  EXPECT_EQ(te::_get_gcode_version_count(V{"moravexapp/latest.gcode", "moravexapp/gcode/v7.gcode"}), 1);
  // What stands between "v" and ".gcode" is not checked and repeated names are not merged: v1
  // twice, vx and the bare "v." make 4.
  EXPECT_EQ(te::_get_gcode_version_count(V{"moravexapp/gcode/v1.gcode", "moravexapp/gcode/v1.gcode",
                                           "moravexapp/gcode/vx.gcode", "moravexapp/gcode/v.gcode"}),
            4);
  // Each name misses the pattern in one place: the ending, the "v", the letter case or the folder.
  EXPECT_EQ(te::_get_gcode_version_count(V{"moravexapp/gcode/v1.gcode.bak", "moravexapp/gcode/1.gcode",
                                           "Moravexapp/gcode/v1.gcode", "moravexapp/plates/v1.png"}),
            0);
}

TEST_F(ReadersTest, PrintLogWithTheTwoAddedKeys) {
  make({kModel,
        {"moravexapp/print_log.json", R"({"_has_gcode": "old", "prints": [{"printer_model": "Ä"}], "z": 1})"},
        {"moravexapp/gcode/v1.gcode", "g1"},
        {"moravexapp/gcode/v2.gcode", "g2"}});
  std::optional<Json> log = te::read_print_data(path);
  ASSERT_TRUE(log);
  // An existing _has_gcode gets the new value but keeps its place at the front, while the count,
  // which is a new key, goes to the end.
  EXPECT_EQ(core::dumps_frame(*log),
            R"({"_has_gcode": true, "prints": [{"printer_model": "Ä"}], "z": 1, "_gcode_version_count": 2})");
  EXPECT_EQ(core::dumps_frame(*te::read_print_data(path)), core::dumps_frame(*log));

  // The legacy member is empty and still counts, since its name decides and not its size.
  make({{"moravexapp/print_log.json", "{}"}, {"moravexapp/latest.gcode", ""}});
  EXPECT_EQ(core::dumps_frame(*te::read_print_data(path)), R"({"_has_gcode": true, "_gcode_version_count": 1})");
  make({{"moravexapp/print_log.json", "{}"}});
  EXPECT_EQ(core::dumps_frame(*te::read_print_data(path)), R"({"_has_gcode": false, "_gcode_version_count": 0})");
}

TEST_F(ReadersTest, PrintLogThatIsNotJsonGivesNone) {
  // In turn: no text, a cut-off object, a byte order mark before the object, single quotes, and a
  // bare NaN, which some parsers accept although JSON has no such value.
  for (const char* text : {"", "{\"prints\": ", "\xEF\xBB\xBF{}", "{'prints': []}", "NaN"}) {
    make({{"moravexapp/print_log.json", text}});
    EXPECT_EQ(te::read_print_data(path), std::nullopt) << text;
  }
}

TEST_F(ReadersTest, PrintLogErrorsReachTheCaller) {
  // The byte 0xff occurs nowhere in valid UTF-8, so decoding fails before the text can be judged
  // as JSON.
  make({{"moravexapp/print_log.json", "{\"a\": \"\xff\"}"}});
  EXPECT_THROW(te::read_print_data(path), core::UnicodeDecodeError);
  // All four are valid JSON but not objects, so the two added keys have nowhere to go. That raises
  // an error, unlike text that does not parse.
  for (const char* text : {"[1, 2]", "\"text\"", "5", "null"}) {
    make({{"moravexapp/print_log.json", text}});
    EXPECT_THROW(te::read_print_data(path), core::TypeError) << text;
  }
}

TEST_F(ReadersTest, NameHeldTwiceReadsItsLastEntry) {
  make({{"moravexapp/gcode/v1.gcode", "first"}, kModel, {"moravexapp/gcode/v1.gcode", "second"}});
  EXPECT_EQ(te::extract_gcode(path, 1), "second");
  // Both entries are counted: the newest is looked for as version 2.
  EXPECT_EQ(te::extract_gcode(path), std::nullopt);
}

TEST_F(ReadersTest, StoredAndZip64MembersAreRead) {
  // Method 0 stores the data as it is and method 8 deflates it; the last two members are written
  // with ZIP64 fields as well.
  make({{"moravexapp/gcode/v1.gcode", std::string(100000, 'G'), 0},
        {"moravexapp/plates/v1.png", zipfix::png_bytes("1"), 8, true},
        {"moravexapp/print_log.json", "{}", 0, true}});
  EXPECT_EQ(te::extract_gcode(path), std::string(100000, 'G'));
  EXPECT_EQ(te::extract_plate_preview(path), zipfix::png_bytes("1"));
  EXPECT_TRUE(te::read_print_data(path));
}

// Written by another program: sizes and offsets in the directory's ZIP64 fields, as
// every member over 4 GB or beyond 4 GB has them.
TEST_F(ReadersTest, Zip64FieldsInTheDirectory) {
  std::filesystem::path fixture = std::filesystem::path(QM_SOURCE_DIR) / "tests/threemf_embed/data/zip64-fields-in-directory.3mf";
  std::string gcode;
  for (int i = 0; i < 50; ++i) gcode += "G1 X1 Y1\n";
  EXPECT_TRUE(te::has_print_data(fixture));
  EXPECT_EQ(te::extract_gcode(fixture), gcode);
  // 300 bytes that only begin like a PNG: the preview comes back byte for byte and need not be a
  // real image.
  EXPECT_EQ(te::extract_plate_preview(fixture), "\x89PNG" + std::string(296, 'P'));
  std::optional<Json> log = te::read_print_data(fixture);
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)["prints"][0]["gcode_version"], 1);

  // The rewrite works on a copy, so that the data file in the source tree stays unchanged for
  // later runs.
  std::filesystem::copy_file(fixture, path);
  Json m = core::Json::object();
  // The fixture holds one G-code version, so the new one becomes 2. The two checks below make sure
  // that the old G-code and plate were carried over intact.
  EXPECT_EQ(te::embed_print_data(path, std::string("g2"), std::nullopt, m), std::make_pair(true, 2LL));
  EXPECT_EQ(te::extract_gcode(path, 1), gcode);
  EXPECT_EQ(zipfix::member(path, "moravexapp/plates/v1.png"), "\x89PNG" + std::string(296, 'P'));
}

TEST_F(ReadersTest, PathsThatAreNoArchives) {
  std::filesystem::create_directory(dir / "folder");
  qmtest::write_file(dir / "notes.txt", "just some text\n");
  qmtest::write_file(dir / "empty.3mf", "");
  // Opening a pipe for reading normally blocks until a writer appears. No writer ever comes here,
  // so a reader that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe.3mf").c_str(), 0600), 0);
  for (const char* name : {"missing.3mf", "folder", "notes.txt", "empty.3mf", "pipe.3mf", "missing/model.3mf"}) {
    std::filesystem::path p = dir / name;
    EXPECT_FALSE(te::has_print_data(p)) << name;
    EXPECT_EQ(te::read_print_data(p), std::nullopt) << name;
    EXPECT_EQ(te::extract_gcode(p), std::nullopt) << name;
    EXPECT_EQ(te::extract_plate_preview(p, 1), std::nullopt) << name;
  }
}

TEST_F(ReadersTest, UnreadableArchiveIsNoArchive) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files without read permission";
  make({{"moravexapp/gcode/v1.gcode", "g1"}});
  ::chmod(path.c_str(), 0);
  EXPECT_FALSE(te::has_print_data(path));
  EXPECT_EQ(te::extract_gcode(path), std::nullopt);
}

TEST_F(ReadersTest, RejectedArchivesGiveFalseOrNone) {
  make({kModel, {"moravexapp/print_log.json", R"({"prints": [{"a": 1}]})"}, {"moravexapp/gcode/v1.gcode", "G1 X1"}});
  const std::string good = bytes();
  // One damaged archive and what may still be read from it.
  struct Damage {
    const char* what;
    std::string bytes;
    bool listable;       // the directory is intact: has_print_data still answers true
    std::string member;  // the one member damaged, or empty for the whole archive
  };
  std::vector<Damage> cases;
  // The record that locates the directory stands at the end of a ZIP file, so half a file has lost
  // it and one missing byte leaves it incomplete.
  cases.push_back({"truncated", good.substr(0, good.size() / 2), false, ""});
  cases.push_back({"last byte missing", good.substr(0, good.size() - 1), false, ""});
  std::string b = good;
  std::size_t cd = zipfix::central_record_at(b, "moravexapp/gcode/v1.gcode");
  // Breaks the signature of one directory record. That rejects the whole archive, although the
  // other members are untouched.
  b[cd + 1] = 'X';
  cases.push_back({"bad directory record", b, false, ""});
  for (const char* name : {"moravexapp/print_log.json", "moravexapp/gcode/v1.gcode"}) {
    // Same length, other name: the directory points at another member's header.
    b = good;
    std::size_t lh = zipfix::local_header_at(b, name);
    // The fixed part of a local header takes 30 bytes, so byte 30 is the first letter of the name:
    // "moravexapp" becomes "Moravexapp".
    b[lh + 30] = 'M';
    cases.push_back({"other name in the header", b, true, name});
    b = good;
    // lh is still right here, because b is a new copy of the same bytes and no damage changes the
    // length.
    b[lh] = 'Q';
    cases.push_back({"bad header signature", b, true, name});
    b = good;
    std::size_t c = zipfix::central_record_at(b, name);
    // XOR with a value other than zero is sure to change the byte. Both headers get the same
    // change, so they agree with each other and only the data contradicts them.
    b[lh + 14] ^= 0x55;  // CRC in both headers: the data no longer matches
    b[c + 16] ^= 0x55;
    cases.push_back({"CRC mismatch", b, true, name});
    b = good;
    // Adding to the low byte is enough, as both members are far below 255 bytes: the G-code goes
    // from 5 to 6, the log from 22 to 23.
    b[lh + 22] += 1;  // uncompressed size in both headers
    b[c + 24] += 1;
    cases.push_back({"size mismatch", b, true, name});
  }
  for (const Damage& d : cases) {
    put(d.bytes);
    EXPECT_EQ(te::has_print_data(path), d.listable) << d.what;
    // Damage to one member is checked with the reader of that member; damage to the whole archive
    // is checked with both.
    if (d.member.empty() || d.member == "moravexapp/print_log.json") {
      EXPECT_EQ(te::read_print_data(path), std::nullopt) << d.what;
    }
    if (d.member.empty() || d.member == "moravexapp/gcode/v1.gcode") {
      EXPECT_EQ(te::extract_gcode(path), std::nullopt) << d.what;
    }
  }
}

TEST_F(ReadersTest, MembersThatCannotBeDecompressedReachTheCaller) {
  const std::string gcode = "G1 X1 Y2 E0.5\nG1 X2 Y3 E0.7\n";
  const std::string kGcode = "moravexapp/gcode/v1.gcode", kLog = "moravexapp/print_log.json";
  make({kModel, {kGcode, gcode}, {kLog, R"({"prints": []})"}});
  const std::string good = bytes();
  struct Case {
    std::string what, member, bytes;
  };
  std::vector<Case> cases;
  for (const std::string& name : {kGcode, kLog}) {
    std::string b = good;
    // The method field is at offset 8 of the local header and at 10 of the directory record; 99 is
    // neither stored nor deflated.
    zipfix::patch16(b, name, 8, 10, 99);
    cases.push_back({"unknown method", name, b});
    b = good;
    // The flags are at offsets 6 and 8, and bit 0 marks a member as encrypted.
    zipfix::patch16(b, name, 6, 8, 1);
    cases.push_back({"encrypted", name, b});
    b = good;
    // The data follows the name directly, because no extra field is written for these members.
    std::size_t data = zipfix::local_header_at(b, name) + 30 + name.size();
    b[data] = static_cast<char>(0xff);  // block type 3 does not exist
    cases.push_back({"corrupt deflate data", name, b});
    // A deflate stream that still wants bytes when its stored length is used up: one
    // stored block, not the final one, filling the whole member.
    b = good;
    std::size_t cd = zipfix::central_record_at(b, name);
    // The low 16 bits of the compressed size, little-endian; the members are small enough for
    // these two bytes to hold all of it.
    unsigned comp = static_cast<unsigned char>(b[cd + 20]) | (static_cast<unsigned char>(b[cd + 21]) << 8);
    ASSERT_GE(comp, 6u);
    // A stored block starts with 5 bytes: one for the block type, two for the length and two for
    // its complement. With comp at 30, len is 25 and the bytes are 00 19 00 E6 FF.
    unsigned len = comp - 5;
    const char block[] = {0x00, static_cast<char>(len & 0xff), static_cast<char>(len >> 8),
                          static_cast<char>(~len & 0xff), static_cast<char>((~len >> 8) & 0xff)};
    // Five bytes replace five, so every offset and size in the archive stays valid.
    b.replace(data, 5, block, 5);
    cases.push_back({"deflate stream without its end", name, b});
  }
  for (const Case& c : cases) {
    put(c.bytes);
    EXPECT_TRUE(te::has_print_data(path)) << c.what;
    if (c.member == kGcode) {
      EXPECT_THROW(te::extract_gcode(path), te::DecompressError) << c.what;
      // The log stays readable beside broken G-code, since counting versions needs only the names.
      EXPECT_TRUE(te::read_print_data(path)) << c.what;
    } else {
      EXPECT_THROW(te::read_print_data(path), te::DecompressError) << c.what;
      EXPECT_EQ(te::extract_gcode(path), gcode) << c.what;
    }
  }
}

}  // namespace
