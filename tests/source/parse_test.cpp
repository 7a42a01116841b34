// The image object reader on object texts given directly: the bounds and
// conversions that no reply of the stand-in reaches.
#include <gtest/gtest.h>

#include <string>

#include "source/parse.hpp"

namespace {

using quorvel::links_fault;

std::string atom(const std::string& name, const std::string& value) {
  return "\"" + name + "\":{\"$type\":\"atom\",\"value\":" + value + "}";
}

TEST(ImageObject, ValuesWithinTheObjectAsBaseTenIntegers) {
  const std::string head = atom("original_url", "\"http://a/1.jpg\"") + "," +
                           atom("captured_at", "1000") + ",";
  struct row {
    const char* name;
    std::string object;  // the text up to, not including, its "}}"
    links_fault fault;
    int width, height;
  } rows[] = {
      // clang-format off
      {"leading zeros stay decimal", head + atom("width", "010") + "," + atom("height", "0x10"),
       links_fault::bad_size, 10, 0},
      // A search text that ends exactly where the object does still counts:
      // its value is empty and stops at the object's closing brace.
      {"value starting at the end", head + atom("width", "4") + ",\"height\":{\"$type\":\"atom\",\"value\":",
       links_fault::bad_size, 4, 0},
      // clang-format on
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string text = r.object + "}}";
    quorvel::image_links read;
    quorvel::links_failure failure = quorvel::read_image_object(text.c_str(), r.object.size(),
                                                                read);
    EXPECT_EQ(failure.fault, r.fault);
    EXPECT_EQ(read.original_url, "http://a/1.jpg");
    EXPECT_EQ(read.captured_at, "1970-01-01 00:00:01");
    EXPECT_EQ(read.width, r.width);
    EXPECT_EQ(read.height, r.height);
  }
}

// A size is taken only within 1 to 2^31-1: one beyond would wrap into
// another (4294969296 into 2000, a plane into a panorama) or turn negative.
TEST(ImageObject, SizesOutsideThirtyOneBitsAreRefused) {
  const std::string head = atom("original_url", "\"http://a/1.jpg\"") + "," +
                           atom("captured_at", "1000") + ",";
  struct row {
    std::string width, height;
    const char* refused;  // the attribute refused, or null
    int stored_width, stored_height;
  } rows[] = {
      {"1", "2147483647", nullptr, 1, 2147483647},
      {"4000", "\"3000\"", nullptr, 4000, 3000},
      {"4294969296", "1000", "width", 0, 0},
      {"4000", "2147483648", "height", 4000, 0},
      {"4000", "-2147483648", "height", 4000, 0},
      {"0", "3000", "width", 0, 0},
      {"-1", "3000", "width", 0, 0},
      {"99999999999999999999", "3000", "width", 0, 0},
      {"4000", "-99999999999999999999", "height", 4000, 0},
      {"\"wide\"", "3000", "width", 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.width + " x " + r.height);
    std::string object = head + atom("width", r.width) + "," + atom("height", r.height);
    std::string text = object + "}}";
    quorvel::image_links read;
    quorvel::links_failure failure = quorvel::read_image_object(text.c_str(), object.size(), read);
    EXPECT_EQ(failure.fault, r.refused ? links_fault::bad_size : links_fault::none);
    EXPECT_STREQ(failure.field, r.refused);
    if (r.refused) {
      std::string value = std::string(r.refused) == "width" ? r.width : r.height;
      if (value.front() == '"') value = value.substr(1, value.size() - 2);
      EXPECT_EQ(failure.value, value);
    }
    EXPECT_EQ(read.width, r.stored_width);
    EXPECT_EQ(read.height, r.stored_height);
  }
}

// The listing reader alone, for what its ceiling and its closing checks
// refuse; what the stand-in's replies do is in listing_test.cpp.
std::string listing(const std::string& cas, const std::string& keys, const std::string& pairs,
                    const std::string& after = "}}]}") {
  return R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{)"
         R"("coordinateProperties":{"cas":)" +
         cas + R"(,"image_keys":)" + keys +
         R"(},"key":"S"},"geometry":{"type":"LineString","coordinates":)" + pairs + after;
}

TEST(ListingReader, TakesOnlyAWholeReplyOfNoMoreImagesThanItsCeiling) {
  using quorvel::listing_fault;
  const std::string keys = R"(["A","B","C"])";
  const std::string pairs = "[[16.432958,7.246497],[16.432955,7.246567],[16.4,7.2]]";
  const std::string whole = listing("[1,2,3]", keys, pairs);
  struct row {
    const char* name;
    std::string body;
    int32_t ceiling;
    listing_fault fault;
  } rows[] = {
      // clang-format off
      {"whole", whole, 3, listing_fault::none},
      {"whole, blanks behind", whole + " \r\n", 3, listing_fault::none},
      {"one past the ceiling", whole, 2, listing_fault::too_many},
      {"far past the ceiling", listing("[" + std::string(100000, ',') + "]", keys, pairs), 1000,
       listing_fault::too_many},
      // Ended by the connection: the counts still match, the last value is cut.
      {"cut in the last latitude", whole.substr(0, whole.find("7.2]]")) + "7", 3,
       listing_fault::cut_short},
      {"cut behind the last pair", whole.substr(0, whole.find("7.2]]") + 4), 3,
       listing_fault::cut_short},
      {"cut behind the coordinates", whole.substr(0, whole.find("7.2]]") + 5), 3,
       listing_fault::cut_short},
      {"cut before the last brace", whole.substr(0, whole.size() - 1), 3,
       listing_fault::cut_short},
      {"one image cut in its pair", listing("[1]", R"(["A"])", "[[16.4,7", ""), 1,
       listing_fault::cut_short},
      {"one image, its pair whole, cut behind", listing("[1]", R"(["A"])", "[[16.4,7.2],[1", ""), 1,
       listing_fault::cut_short},
      // Closed as a reply, unclosed as an array: no listing either.
      {"coordinates unclosed", R"({"cas":[1,2],"image_keys":["A","B"],"coordinates":[[1,2],[3,4}})", 2,
       listing_fault::cut_short},
      {"keys unclosed", R"({"cas":[1,2],"coordinates":[[1,2],[3,4]],"image_keys":["A","B"})", 2,
       listing_fault::cut_short},
      {"keys cut in the last key", R"({"cas":[1,2],"coordinates":[[1,2],[3,4]],"image_keys":["A","B)", 2,
       listing_fault::cut_short},
      // clang-format on
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    quorvel::listing_reply reply = quorvel::read_listing(r.body.c_str(), r.ceiling);
    EXPECT_EQ(reply.fault, r.fault);
    EXPECT_EQ(reply.images.size(), r.fault == listing_fault::none ? 3u : 0u);
    if (r.fault == listing_fault::too_many) {
      EXPECT_EQ(reply.ceiling, r.ceiling);
    }
  }
}

}  // namespace
