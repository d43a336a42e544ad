// What a pipe or a file gets in a code page: the system's GBK texts and our UTF-8 each
// decoded as what they are, then written in the code page, '?' for what it lacks. The
// same answers from iconv (POSIX) and from the system's tables (Windows).
#include "platform/text_codec.h"

#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

const std::string kDoneGbk = "\xD7\xAA\xB5\xB5\xB3\xC9\xB9\xA6\xA3\xA1";                       // 转档成功！ in GBK
const std::string kDoneUtf8 = "\xE8\xBD\xAC\xE6\xA1\xA3\xE6\x88\x90\xE5\x8A\x9F\xEF\xBC\x81";  // the same in UTF-8
const std::string kDegreeUtf8 = "\xC2\xB0";                                                    // °
const std::string kGrinUtf8 = "\xF0\x9F\x98\x80";  // U+1F600, beyond the basic plane

TEST(TextForCodePage, EachKindOfTextInEachCodePage) {
  struct TCase {
    const char* Name;
    std::string Text;
    unsigned CodePage;
    std::string Expected;
  };
  const TCase cases[] = {
      {"GBK text to GBK stays", "[1] " + kDoneGbk + "\n", 936, "[1] " + kDoneGbk + "\n"},
      {"GBK text to UTF-8", "[1] " + kDoneGbk, 65001, "[1] " + kDoneUtf8},
      {"GBK text to 437: a '?' per character", kDoneGbk, 437, "?????"},
      {"GBK text to 1252", kDoneGbk, 1252, "?????"},
      {"UTF-8 Chinese to GBK", kDoneUtf8, 936, kDoneGbk},
      {"UTF-8 degree sign to 437", "10" + kDegreeUtf8 + "C", 437,
       "10\xF8"
       "C"},
      {"UTF-8 degree sign to 1252", "10" + kDegreeUtf8 + "C", 1252,
       "10\xB0"
       "C"},
      {"UTF-8 degree sign to GBK", "10" + kDegreeUtf8 + "C", 936,
       "10\xA1\xE3"
       "C"},
      {"UTF-8 to UTF-8 stays", "a" + kDegreeUtf8 + kDoneUtf8, 65001, "a" + kDegreeUtf8 + kDoneUtf8},
      {"ASCII passes every code page", "plain text\n", 437, "plain text\n"},
      {"nothing gives nothing", "", 936, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::TextForCodePage(c.Text, c.CodePage), c.Expected) << c.Name;
  }
}

// The code pages the system writes only without flags or a default character: GB18030
// holds every character, the basic plane's Chinese as GBK does; UTF-7 writes ASCII as it is.
TEST(TextForCodePage, CodePagesThatTakeNoFlagsAreWrittenToo) {
  EXPECT_EQ(platform::TextForCodePage("plain text\n", platform::kCodePageUtf7), "plain text\n");
#ifdef _WIN32
  // Wine, for one, has no GB18030 tables.
  if (!::IsValidCodePage(platform::kCodePageGb18030)) GTEST_SKIP() << "this system has no code page 54936";
#endif
  EXPECT_EQ(platform::TextForCodePage(kDoneUtf8 + kGrinUtf8, platform::kCodePageGb18030),
            kDoneGbk + "\x94\x39\xFC\x36");
  EXPECT_EQ(platform::TextForCodePage(kDoneGbk, platform::kCodePageGb18030), kDoneGbk);
}

// What cannot be decoded, or has no form in the code page, is replaced and the rest kept:
// a byte that is no GBK by U+FFFD (decoding goes on right after it), a character the
// code page lacks by one '?' (all its bytes, and one for a character beyond the basic
// plane, which Windows holds as two UTF-16 units).
TEST(TextForCodePage, WhatCannotBeDecodedOrWrittenIsReplaced) {
  struct TCase {
    const char* Name;
    std::string Text;
    unsigned CodePage;
    std::string Expected;
  };
  const std::string bad = "\xEF\xBF\xBD";   // U+FFFD
  const std::string back = "\xE9\x80\x80";  // 退 in UTF-8
  const TCase cases[] = {
      {"a byte that is no GBK lead byte",
       "\xCD\xCB\xFF"
       "A",
       platform::kCodePageUtf8, back + bad + "A"},
      {"a lead byte cut off at the end", "A\xCD", platform::kCodePageUtf8, "A" + bad},
      {"a trail byte out of range stays itself", "\xCD\x20\xCD\xCB", platform::kCodePageUtf8, bad + " " + back},
      {"a character 437 lacks, between others", "a" + back + kDegreeUtf8, 437, "a?\xF8"},
      {"a character beyond the basic plane, in GBK", "a" + kGrinUtf8 + back, platform::kCodePageGbk, "a?\xCD\xCB"},
      {"two beyond the basic plane, in 1252", kGrinUtf8 + kGrinUtf8 + "b", 1252, "??b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::TextForCodePage(c.Text, c.CodePage), c.Expected) << c.Name;
  }
}

}  // namespace
