#include "convert.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

std::string convert(const std::string& text, bool unix_to_dos) {
  std::string out(2 * text.size(), '\0');
  const std::size_t size = convert_buffer(
      reinterpret_cast<const unsigned char*>(text.data()), text.size(),
      reinterpret_cast<unsigned char*>(out.data()), unix_to_dos);
  out.resize(size);
  return out;
}

// The rule as it reads, one byte at a time.
std::string reference(const std::string& text, bool unix_to_dos) {
  std::string out;
  for (const char c : text) {
    if (c == '\r') continue;
    out += c;
    if (c == '\n' && unix_to_dos) out += '\r';
  }
  return out;
}

struct rule_case {
  std::string input;
  std::string dos_to_unix;  // "-d"
  std::string unix_to_dos;  // "-u"
};

TEST(ConvertBuffer, FollowsTheByteRule) {
  const std::vector<rule_case> cases = {
      {"", "", ""},
      {"a\r\nb\r\n", "a\nb\n", "a\n\rb\n\r"},
      {"a\nb\n", "a\nb\n", "a\n\rb\n\r"},
      {"a\n\rb", "a\nb", "a\n\rb"},
      {"a\rb", "ab", "ab"},
      {"\r\r\r", "", ""},
      {"\n\n", "\n\n", "\n\r\n\r"},
      {"last line", "last line", "last line"},
      {"x\x1a"s, "x\x1a"s, "x\x1a"s},
      {"\0\n\0"s, "\0\n\0"s, "\0\n\r\0"s},
      {"\xff\r\n\x80\xfe", "\xff\n\x80\xfe", "\xff\n\r\x80\xfe"},
  };
  for (const rule_case& c : cases) {
    EXPECT_EQ(convert(c.input, false), c.dos_to_unix) << testing::PrintToString(c.input);
    EXPECT_EQ(convert(c.input, true), c.unix_to_dos) << testing::PrintToString(c.input);
  }
}

TEST(ConvertBuffer, MatchesOneByteAtATimeOnRandomText) {
  std::mt19937 generator(20261216);
  // Mostly line ends, so that runs and pairs of CR and LF are common.
  const std::string alphabet = "\r\n\r\nab\0\xff\x1a"s;
  for (int round = 0; round < 2000; ++round) {
    std::string text(generator() % 300, '\0');
    for (char& c : text) c = alphabet[generator() % alphabet.size()];
    for (const bool unix_to_dos : {false, true}) {
      const std::string once = convert(text, unix_to_dos);
      ASSERT_EQ(once, reference(text, unix_to_dos));
      ASSERT_EQ(convert(once, unix_to_dos), once) << "not idempotent";
    }
  }
}

TEST(TemporaryName, IsRecognisedAndFitsADirectoryEntry) {
  for (const std::string& base : {"a.txt"s, ".hidden"s, std::string(255, 'x')}) {
    const std::string name = temporary_name(base, "Ab3dEf9h");
    EXPECT_TRUE(is_temporary_name(name)) << name;
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(name.substr(1, 5), base.substr(0, 5));
  }
  for (const char* ordinary : {"a.txt", ".hidden", "t023489d.tmp",
                               ".eolconv-tmp", "x.eolconv-tmp"})
    EXPECT_FALSE(is_temporary_name(ordinary)) << ordinary;
}

}  // namespace
