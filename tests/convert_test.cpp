#include "file/temporary_name.h"
#include "file/shown_name.h"
#include "rule/rule.h"
#include "reference_rule.h"
#include "file/standing.h"
#include "rule/stream.h"
#include "rule/text_compare.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// Converts into a buffer of exactly the promised size, so that a store past
// it shows up under the sanitizers and in the guard bytes checked here.
std::string convert(const std::string& text, bool unix_to_dos, filter_path path) {
  const std::string guard = "GUARD";
  std::string out(2 * text.size(), '\0');
  out += guard;
  const std::size_t size =
      convert_buffer_on(path, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                        reinterpret_cast<unsigned char*>(out.data()), unix_to_dos);
  EXPECT_EQ(out.substr(2 * text.size()), guard) << "wrote past the output";
  out.resize(size);
  return out;
}

std::string convert(const std::string& text, bool unix_to_dos) {
  std::string out(2 * text.size(), '\0');
  out.resize(convert_buffer(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                            reinterpret_cast<unsigned char*>(out.data()), unix_to_dos));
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

// Every path this processor has, against the rule one byte at a time, on
// lengths around and between the vector widths.
class EveryPath : public testing::TestWithParam<filter_path> {};

TEST_P(EveryPath, MatchesOneByteAtATimeOnRandomText) {
  std::mt19937 generator(20261216);
  // Mostly line ends, so that runs and pairs of CR and LF are common.
  const std::string alphabet = "\r\n\r\nab\0\xff\x1a"s;
  for (int round = 0; round < 3000; ++round) {
    std::string text(generator() % 400, '\0');
    for (char& c : text) c = alphabet[generator() % alphabet.size()];
    for (const bool unix_to_dos : {false, true}) {
      const std::string once = convert(text, unix_to_dos, GetParam());
      ASSERT_EQ(once, reference(text, unix_to_dos)) << testing::PrintToString(text);
      ASSERT_EQ(convert(once, unix_to_dos, GetParam()), once) << "not idempotent";
    }
  }
}

// Long texts, as the stream hands them over: one whole block at a time.
TEST_P(EveryPath, LongRandomTextsMatchOneByteAtATime) {
  std::mt19937 generator(16122026);
  const std::string alphabet = "\r\n\r\nabc\0\xff"s;
  for (int round = 0; round < 4; ++round) {
    std::string text(256 * 1024 + generator() % 64, '\0');
    for (char& c : text) c = alphabet[generator() % alphabet.size()];
    for (const bool unix_to_dos : {false, true})
      ASSERT_EQ(convert(text, unix_to_dos, GetParam()), reference(text, unix_to_dos))
          << "round " << round;
  }
}

TEST_P(EveryPath, WorstCases) {
  for (const std::size_t size : {1u, 15u, 16u, 31u, 32u, 63u, 64u, 65u, 1000u}) {
    std::string alternating;
    for (std::size_t i = 0; i < size; ++i) alternating += i % 2 ? '\n' : '\r';
    for (const std::string& text :
         {std::string(size, '\r'), std::string(size, '\n'), alternating, std::string(size, 'x')})
      for (const bool unix_to_dos : {false, true})
        EXPECT_EQ(convert(text, unix_to_dos, GetParam()), reference(text, unix_to_dos))
            << size << " " << testing::PrintToString(text.substr(0, 4));
  }
}

// The form check, block by block with cuts at random places, against what
// the rule one byte at a time says: a text needs no change when converting
// it gives it back.
bool needs_no_change(const std::string& text, bool unix_to_dos, filter_path path,
                     std::mt19937& generator) {
  bool in_form = true;
  bool after_lf = false;
  for (std::size_t offset = 0; offset < text.size();) {
    const std::size_t length = std::min<std::size_t>(generator() % 200, text.size() - offset);
    // An exact-size copy, so that a read past the block shows up under the
    // sanitizers.
    const std::vector<unsigned char> block(
        text.begin() + static_cast<std::ptrdiff_t>(offset),
        text.begin() + static_cast<std::ptrdiff_t>(offset + length));
    in_form &= in_target_form_on(path, block.data(), block.size(), unix_to_dos, after_lf);
    offset += length;
  }
  return in_form && !after_lf;
}

TEST_P(EveryPath, TellsATextThatNeedsNoChange) {
  std::mt19937 generator(20261216);
  // Both answers come often: a text converted is in form, and one byte put
  // into it at the start, the end or anywhere usually takes it out.
  const std::string alphabet = "\r\n\r\nab\0\xff\x1a"s;
  for (int round = 0; round < 3000; ++round) {
    std::string text(generator() % 400, '\0');
    for (char& c : text) c = alphabet[generator() % alphabet.size()];
    for (const bool unix_to_dos : {false, true}) {
      std::string candidate = reference(text, unix_to_dos);
      if (round % 2 == 1) {
        const std::size_t at = round % 3 == 0   ? 0
                               : round % 3 == 1 ? candidate.size()
                                                : generator() % (candidate.size() + 1);
        candidate.insert(at, 1, alphabet[generator() % alphabet.size()]);
      }
      const bool expected = reference(candidate, unix_to_dos) == candidate;
      ASSERT_EQ(needs_no_change(candidate, unix_to_dos, GetParam(), generator), expected)
          << unix_to_dos << " " << testing::PrintToString(candidate);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ConvertBuffer, EveryPath, testing::ValuesIn(supported_filter_paths()),
                         [](const testing::TestParamInfo<filter_path>& info) {
                           return std::string(filter_path_name(info.param));
                         });

// Names shown as they are unless a byte could break the line or reach the
// terminal; then the whole name in the $'...' form, which a shell reads back
// as the same bytes.
TEST(ShownName, QuotesOnlyWhatCouldBreakTheLine) {
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"a.txt", "a.txt"},
      {"", ""},
      {"it's a \\ file.txt", "it's a \\ file.txt"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\nb", "$'a\\nb'"},
      {"\t\r\a\b\v\f\x1b", "$'\\t\\r\\a\\b\\v\\f\\e'"},
      {"x\x01\x1f\x7f", "$'x\\x01\\x1F\\x7F'"},
      {"it's\n\\", "$'it\\'s\\n\\\\'"},
      {std::string("nul\0x", 5), "$'nul\\x00x'"},
      {"\xff", "$'\\xFF'"},
      {"\xc3", "$'\\xC3'"},                             // cut short
      {"\xc3(", "$'\\xC3('"},                           // not followed by a continuation byte
      {"\xc0\xaf", "$'\\xC0\\xAF'"},                    // overlong
      {"\xe0\x80\xaf", "$'\\xE0\\x80\\xAF'"},           // overlong
      {"\xed\xa0\x80", "$'\\xED\\xA0\\x80'"},           // a surrogate
      {"\xf4\x90\x80\x80", "$'\\xF4\\x90\\x80\\x80'"},  // past U+10FFFF
      {"\xc3\xa9\n", "$'\xc3\xa9\\n'"},                 // UTF-8 kept inside the quotes
  };
  for (const auto& c : cases) EXPECT_EQ(shown_name(c.name), c.shown) << c.name;
}

TEST(TemporaryName, IsRecognisedExactlyAndFitsADirectoryEntry) {
  for (const std::string& base :
       {"a.txt"s, ".hidden"s, "a.b.eolconv-tmp"s, std::string(255, 'x')}) {
    const std::string name = temporary_name(base, "Ab3dEf9h");
    EXPECT_EQ(temporary_name_base(name), carried_base(base)) << name;
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(base.starts_with(carried_base(base)));
    EXPECT_GE(carried_base(base).size(), std::min<std::size_t>(base.size(), 200));
  }
  for (const char* ordinary :
       {"a.txt", ".hidden", "t023489d.tmp", ".eolconv-tmp", "x.eolconv-tmp", ".a.eolconv-tmp",
        ".a.txt.ABCDEFG.eolconv-tmp", ".a.txt.ABCD-FGH.eolconv-tmp", "a.txt.ABCDEFGH.eolconv-tmp",
        ".a.txt.ABCDEFGH.eolconv-tmpx", ".a.txtxABCDEFGH.eolconv-tmp"})
    EXPECT_FALSE(temporary_name_base(ordinary).has_value()) << ordinary;
}

}  // namespace

#ifndef _WIN32
// Another run's result, or a copy left by a kill or a power cut, is told
// from other text by its text apart from CRs.
// Two texts in unnamed files of their own, for the comparers, which read
// through descriptors.
class two_texts {
 public:
  two_texts(const std::string& a, const std::string& b) : a_(std::tmpfile()), b_(std::tmpfile()) {
    ready_ = a_ != nullptr && b_ != nullptr && std::fwrite(a.data(), 1, a.size(), a_) == a.size() &&
             std::fwrite(b.data(), 1, b.size(), b_) == b.size() && std::fflush(a_) == 0 &&
             std::fflush(b_) == 0;
  }
  ~two_texts() {
    if (a_ != nullptr) std::fclose(a_);
    if (b_ != nullptr) std::fclose(b_);
  }
  two_texts(const two_texts&) = delete;
  two_texts& operator=(const two_texts&) = delete;
  bool ready() const { return ready_; }
  int a() const { return fileno(a_); }
  int b() const { return fileno(b_); }

 private:
  std::FILE* a_;
  std::FILE* b_;
  bool ready_ = false;
};

TEST(SameTextApartFromCr, TellsConversionsAndCopiesCutShort) {
  struct text_case {
    std::string a, b;
    bool a_may_stop_short, same;
  };
  const std::string long_text(300 * 1024, 'x');
  const text_case cases[] = {
      {"a\r\nb\r\n", "a\nb\n", false, true},
      {"a\n\rb\n\r", "a\r\nb\r\n", false, true},
      {"a\nb", "a\nb\n", false, false},
      {"a\nb\n", "a\nX\n", false, false},
      {"a\nb", "a\nb\n", true, true},
      {"", "a\nb\n", true, true},
      {"a\r\n\0\0\0"s, "a\nb\n", true, true},
      {"a\n" + std::string(200 * 1024, '\0'), "a\n" + long_text, true, true},
      {"a\n\0x"s, "a\nb\n", true, false},
      {"a\n\0\0"s, "a\nb\n", false, false},
      {"a\nb\nc", "a\nb\n", true, false},
  };
  for (const text_case& c : cases) {
    const two_texts texts(c.a, c.b);
    ASSERT_TRUE(texts.ready());
    bool same = !c.same;
    EXPECT_EQ(same_text_apart_from_cr(texts.a(), texts.b(), same, c.a_may_stop_short).side,
              stream_error::none);
    EXPECT_EQ(same, c.same) << c.a.size() << " bytes against " << c.b.size();
  }
}

// Byte for byte: a text that is the start of the other, in either order, or
// that differs past the first read block, is not the same.
TEST(SameBytes, TellsTextsOfOtherLengthsApart) {
  const std::string block(64 * 1024, 'x');
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {"abc", "abc", true},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"", "", true},
      {block + "a", block + "b", false},
      {block + "a", block, false},
  };
  for (const auto& c : cases) {
    const two_texts texts(c.a, c.b);
    ASSERT_TRUE(texts.ready());
    bool same = !c.same;
    EXPECT_EQ(same_bytes(texts.a(), texts.b(), same).side, stream_error::none);
    EXPECT_EQ(same, c.same) << c.a.size() << " bytes against " << c.b.size();
  }
}
#endif

namespace {

// A file holding `text` in a directory of the test's, open for reading (a
// C library descriptor on Windows), closed and removed with it.
class text_file {
 public:
  explicit text_file(const std::string& text) {
    // Named by this process too: another run of the suite at once makes its
    // own files, never these.
    static int made = 0;
#ifdef _WIN32
    const int process = _getpid();
#else
    const int process = static_cast<int>(getpid());
#endif
    path_ = std::filesystem::temp_directory_path() /
            ("eolconv-standing-" + std::to_string(process) + "-" + std::to_string(++made) + ".txt");
    std::ofstream(path_, std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
#ifdef _WIN32
    fd_ = _open(path_.string().c_str(), _O_RDONLY | _O_BINARY);
#else
    fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
#endif
  }
  ~text_file() {
#ifdef _WIN32
    if (fd_ >= 0) _close(fd_);
#else
    if (fd_ >= 0) close(fd_);
#endif
    std::filesystem::remove(path_);
  }
  text_file(const text_file&) = delete;
  text_file& operator=(const text_file&) = delete;
  int fd() const { return fd_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace

// What stands in a name instead of the file read is judged by one rule on
// every platform: this run's result only with the copy's very bytes and
// everything the copy carries; the other direction's conversion told
// apart; a mark or any other text another program's work.
TEST(Standing, IsThisRunsResultOnlyWithTheCopysBytesAndProperties) {
  struct standing_case {
    std::string candidate, copy;
    bool carries;
    standing verdict;
  };
  const std::string long_text(200 * 1024, 'x');
  const standing_case cases[] = {
      {"a\nb\n", "a\nb\n", true, standing::this_runs_result},
      {"", "", true, standing::this_runs_result},
      {long_text + "\n", long_text + "\n", true, standing::this_runs_result},
      {"a\nb\n", "a\nb\n", false, standing::marked},
      {"a\n\rb\n\r", "a\nb\n", true, standing::other_form},
      {"a\r\nb\r\n", "a\nb\n", true, standing::other_form},
      {"a\r\nb\r\n", "a\nb\n", false, standing::marked},
      {"a\nb\nc\n", "a\nb\n", true, standing::other_text},
      {"a\nb", "a\nb\n", true, standing::other_text},
      {long_text + "y\n", long_text + "z\n", true, standing::other_text},
  };
  for (const standing_case& c : cases) {
    const text_file candidate(c.candidate), copy(c.copy);
    ASSERT_GE(candidate.fd(), 0);
    ASSERT_GE(copy.fd(), 0);
    standing verdict =
        c.verdict == standing::other_text ? standing::this_runs_result : standing::other_text;
    EXPECT_EQ(judge_standing(candidate.fd(), copy.fd(), c.carries, verdict).side,
              stream_error::none);
    EXPECT_EQ(verdict, c.verdict) << c.candidate.size() << " bytes against " << c.copy.size()
                                  << (c.carries ? "" : ", marked");
  }
}
