// The 3MF XML reader's number rules and its behaviour on every truncation of a
// document (run under AddressSanitizer in CI, where a read past the end fails).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "renderers/threemf/threemf_xml.hpp"
#include "tests/thumb3mf/model_xml.hpp"

namespace {

struct FloatCase {
  const char* text;
  float value;
};

TEST(FastFloat, SinglePrecisionAccumulation) {
  const float inf = std::numeric_limits<float>::infinity();
  const FloatCase cases[] = {
      {"0", 0.0f},
      {"12.5", 12.5f},
      {"-3.25", -3.25f},
      {"+7", 7.0f},
      {".5", 0.5f},
      // Integer and fraction are accumulated apart, then added: 0 + 1/10.
      {"0.1", 0.1f},
      {"2e3", 2000.0f},
      {"-1.5E+2", -150.0f},
      // e-1 multiplies by 0.1f, which is not a division by 10.
      {"3e-1", 3.0f * 0.1f},
      {"1e", 1.0f},
      {"1e+", 1.0f},
      {"4e0", 4.0f},
      {"1e2000000000", inf},
      {"-1e99999999999999999999", -inf},
      {"1e-2000000000", 0.0f},
      {"abc", 0.0f},
      {" 5", 0.0f},  // no white space is skipped
      {"5\"", 5.0f},
  };
  for (const FloatCase& c : cases) EXPECT_EQ(render::fast_float(c.text), c.value) << c.text;
  EXPECT_TRUE(std::isnan(render::fast_float("0e50")));  // 0 times an infinite factor
}

// The documented accumulation, one float step per character, against the reader on
// random numbers: long digit runs cross the point where float steps start rounding.
float reference_fast_float(const char* s) {
  float sign = 1.0f;
  if (*s == '-') sign = -1.0f, ++s;
  else if (*s == '+') ++s;
  float value = 0.0f;
  for (; *s >= '0' && *s <= '9'; ++s) value = value * 10.0f + static_cast<float>(*s - '0');
  if (*s == '.') {
    ++s;
    float frac = 0.0f, divisor = 1.0f;
    for (; *s >= '0' && *s <= '9'; ++s) frac = frac * 10.0f + static_cast<float>(*s - '0'), divisor *= 10.0f;
    value = value + frac / divisor;
  }
  float result = value * sign;
  if (*s == 'e' || *s == 'E') {
    const char* q = s + 1;
    const bool negative = *q == '-';
    if (*q == '-' || *q == '+') ++q;
    int e = 0;
    for (; *q >= '0' && *q <= '9'; ++q) e = e * 10 + (*q - '0');
    float factor = 1.0f;
    for (int k = 0; k < e; ++k) factor *= negative ? 0.1f : 10.0f;
    if (e != 0) result *= factor;
  }
  return result;
}

TEST(FastFloat, MatchesTheStepByStepRule) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 200000; ++i) {
    std::string t = (rng() % 4 == 0) ? "-" : "";
    const int int_digits = static_cast<int>(rng() % 12), frac_digits = static_cast<int>(rng() % 16);
    for (int k = 0; k < int_digits; ++k) t += static_cast<char>('0' + rng() % 10);
    if (rng() % 8) t += '.';
    for (int k = 0; k < frac_digits; ++k) t += static_cast<char>('0' + rng() % 10);
    if (rng() % 4 == 0) t += "e" + std::string(rng() % 2 ? "-" : "") + std::to_string(rng() % 45);
    t += '"';
    const float want = reference_fast_float(t.c_str()), got = render::fast_float(t.c_str());
    ASSERT_EQ(std::memcmp(&want, &got, sizeof got), 0) << t << ": " << got << " vs " << want;
  }
}

TEST(Mat3mfParse, TwelveNumbersOrFailure) {
  render::Mat3mf m;
  ASSERT_EQ(render::mat3mf_parse("1 0 0 0 1 0 0 0 1 10 20 30\"", &m), 1);
  EXPECT_EQ(m.m[9], 10.0f);
  EXPECT_EQ(m.m[11], 30.0f);
  EXPECT_EQ(render::mat3mf_parse("1 0 0 0 1 0 0 0 1 10 20\"", &m), 0);
  EXPECT_EQ(render::mat3mf_parse("1 0 0 0 1 0 0 0 1 10 20", &m), 0);
  ASSERT_EQ(render::mat3mf_parse("\t1.5e1-2 0 0 0 1 0 0 0 1 0 0 0'", &m), 1);
  EXPECT_EQ(m.m[0], 15.0f);  // "-2" runs on as part of the first number's characters
  EXPECT_EQ(m.m[1], 0.0f);
}

TEST(ScanAttrs, QuotingAndRegionEnd) {
  const std::string tag = R"( x="1" y='2' z=3 name="n>m" v1=7/>)";
  const render::XmlAttrs a = render::scan_attrs(tag.data(), tag.data() + tag.size());
  ASSERT_TRUE(a.x && a.y && a.z && a.name && a.v1);
  EXPECT_EQ(*a.x, '1');
  EXPECT_EQ(*a.y, '2');
  EXPECT_EQ(*a.z, '3');
  EXPECT_EQ(std::string(a.name, 3), "n>m");
  EXPECT_EQ(*a.v1, '7');
  EXPECT_EQ(a.v2, nullptr);
  // A name without "=" takes the next value.
  const std::string odd = R"( x y="9")";
  const render::XmlAttrs b = render::scan_attrs(odd.data(), odd.data() + odd.size());
  ASSERT_TRUE(b.x);
  EXPECT_EQ(*b.x, '9');
  EXPECT_EQ(b.y, nullptr);
}

// The one-pass scan used on the input equals scan_attrs on the region cut at the
// first "<" or ">", for random tags made of the bytes that matter (NUL included).
TEST(ScanAttrs, OnePassScanMatchesTheRegionScan) {
  const char alphabet[] = {' ', '\t', '\n', '\r', '=', '"', '\'', '/', '>', '<', 'x', 'y', 'z', 'v', '1',
                           '2', 'i', 'd', 'n', 'a', 'm', 'e', 't', 'p', 'o', '\0'};
  std::mt19937 rng(11);
  for (int i = 0; i < 100000; ++i) {
    std::string tag;
    const int len = static_cast<int>(rng() % 24);
    for (int k = 0; k < len; ++k) tag += alphabet[rng() % sizeof alphabet];
    std::vector<char> input(tag.begin(), tag.end());
    input.push_back('\0');
    const char* region_end = input.data();
    while (region_end < input.data() + tag.size() && *region_end != '<' && *region_end != '>') ++region_end;
    const render::XmlAttrs want = render::scan_attrs(input.data(), region_end);
    render::XmlAttrs got;
    const char* stop = render::scan_tag_attrs(input.data(), input.data() + tag.size(), &got);
    ASSERT_LE(stop, region_end);
    const auto fields = [](const render::XmlAttrs& a) {
      return std::array<const char*, 11>{a.x, a.y, a.z, a.v1, a.v2, a.v3, a.id, a.name, a.objectid, a.transform, a.type};
    };
    ASSERT_EQ(fields(want), fields(got)) << testing::PrintToString(tag);
  }
}

TEST(LooksLikeZip, SignatureCombinations) {
  auto zip = [](const std::string& s) {
    return render::looks_like_zip(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  for (char third : {'\x03', '\x05', '\x07'})
    for (char fourth : {'\x04', '\x06', '\x08'}) EXPECT_EQ(zip(std::string("PK") + third + fourth), 1);
  EXPECT_EQ(zip(std::string("PK\x03", 3)), 0);
  EXPECT_EQ(zip(std::string("PK\x04\x03", 4)), 0);
  EXPECT_EQ(zip("<?xml"), 0);
}

// Every prefix of a document that uses all the reader's features, each in a heap
// buffer of exactly its length plus the terminating NUL.
TEST(Parse3mfXml, EveryTruncationIsSafe) {
  using namespace qmtest;
  const std::string doc = model_xml(
      object_xml("id=\"1\" name='Leaf'", triangle_mesh()) +
          object_xml("id=\"2\" name=\"Parent\" type=\"model\"",
                     "<components><component objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 1e1 2 3\"/>"
                     "<component objectid=\"2\"/><component objectid=\"8\"/></components>") +
          object_xml("id=\"3\" type=\"other\"", triangle_mesh(4)),
      build_xml("<item objectid=\"2\" transform=\"0 1 0 -1 0 0 0 0 1 0 0 0\"/><item objectid=\"9\"/>"));
  for (int sampling = 0; sampling <= 1; ++sampling) {
    render::g_use_sampling = sampling;
    render::g_max_tris_budget = 1000;
    for (size_t len = 0; len <= doc.size(); ++len) {
      std::unique_ptr<char[]> buf(new char[len + 1]);
      std::memcpy(buf.get(), doc.data(), len);
      buf[len] = '\0';
      render::Model model;
      std::vector<render::ObjectSummary> summaries;
      const int n = render::parse_3mf_xml_to_model(buf.get(), len, &model, &summaries);
      ASSERT_GE(n, 0) << len;
      ASSERT_EQ(static_cast<size_t>(n), summaries.size());
      int total = 0;
      for (const auto& s : summaries) total += s.triangle_count;
      ASSERT_EQ(total, model.count) << len;
      ASSERT_EQ(model.vertex_count, 3 * total) << len;
    }
  }
}

}  // namespace
