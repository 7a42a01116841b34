#include <gtest/gtest.h>

#include <string>

#include "core/util.hpp"

namespace {

// Outside texts in a log line: what may end a line, start one or steer a
// terminal is shown escaped; UTF-8 and backslashes pass.
TEST(Printable, EscapesControlsAndWhatIsNotUtf8) {
  struct row {
    std::string text, shown, well_formed;
  } rows[] = {
      // clang-format off
      {"plain \\/ text", "plain \\/ text", "plain \\/ text"},
      {"a\r\n[09:05:03] [ul] 40/40", "a\\r\\n[09:05:03] [ul] 40/40", "a\r\n[09:05:03] [ul] 40/40"},
      {"\t\x1b[2J\x7f", "\\t\\x1b[2J\\x7f", "\t\x1b[2J\x7f"},
      {std::string("nul\0x", 5), "nul\\x00x", std::string("nul\0x", 5)},
      {"t\xc3\xa2" "che \xe2\x82\xac", "t\xc3\xa2" "che \xe2\x82\xac", "t\xc3\xa2" "che \xe2\x82\xac"},
      {"csi \xc2\x9b" "0m", "csi \\xc2\\x9b" "0m", "csi \xc2\x9b" "0m"},
      // Marks that reorder a line or end one, unseen: each byte shown.
      {"key\xe2\x80\xaegpj.exe", "key\\xe2\\x80\\xaegpj.exe", "key\xe2\x80\xaegpj.exe"},
      {"\xe2\x80\x8e\xe2\x80\x8f", "\\xe2\\x80\\x8e\\xe2\\x80\\x8f", "\xe2\x80\x8e\xe2\x80\x8f"},
      {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa", "\\xe2\\x80\\xa8\\xe2\\x80\\xa9\\xe2\\x80\\xaa",
       "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa"},
      {"\xe2\x81\xa6\xe2\x81\xa9", "\\xe2\\x81\\xa6\\xe2\\x81\\xa9", "\xe2\x81\xa6\xe2\x81\xa9"},
      // Their neighbours are seen, and pass: U+200D, U+2027, U+202F, U+2065, U+206A.
      {"\xe2\x80\x8d\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\x8d\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\x8d\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"\xff\xfe", "\\xff\\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"cut \xe2\x82", "cut \\xe2\\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80",
       "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      // clang-format on
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.shown);
    EXPECT_EQ(quorvel::printable(r.text), r.shown);
    EXPECT_EQ(quorvel::well_formed_utf8(r.text), r.well_formed);
  }
  EXPECT_EQ(quorvel::printable_excerpt(std::string(2000, 'e') + "\r"), std::string(1024, 'e'));
  // A NUL does not end an excerpt.
  EXPECT_EQ(quorvel::printable_excerpt(std::string("{\0}", 3)), "{\\x00}");
}

TEST(Printable, CutsBetweenCharacters) {
  struct row {
    std::string text;
    size_t limit, cut;
  } rows[] = {
      // clang-format off
      {"abc", 5, 3},       {"abcdef", 4, 4},      {"ab\xc3\xa9", 3, 2}, {"ab\xc3\xa9", 4, 4},
      {"a\xe2\x82\xac", 2, 1}, {"a\xe2\x82\xac", 3, 1}, {"a\xf0\x9f\x98\x80", 4, 1},
      {"ab\xff\xfe", 3, 3},
      // clang-format on
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text + " at " + std::to_string(r.limit));
    EXPECT_EQ(quorvel::utf8_cut(r.text, r.limit), r.cut);
  }
}

}  // namespace
