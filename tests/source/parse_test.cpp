// The image object reader on object texts given directly: the bounds and
// conversions that no reply of the stand-in reaches.
#include <gtest/gtest.h>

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
       links_fault::none, 10, 0},
      // A search text that ends exactly where the object does still counts:
      // its value is empty and stops at the object's closing brace.
      {"value starting at the end", head + atom("width", "4") + ",\"height\":{\"$type\":\"atom\",\"value\":",
       links_fault::none, 4, 0},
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

}  // namespace
