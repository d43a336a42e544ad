// The file-backed registry store's .reg text without a file: what each kind of value line
// becomes in the tree (name, type, the data's very bytes), the line written for it, and
// that the written text reads back as the same tree.
#include "platform/common/reg_text.h"
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using platform::reg::TKey;
using platform::reg::TValue;

const std::string kHeader5 = "Windows Registry Editor Version 5.00";

// A string value's data: its text and the terminating NUL.
std::string Sz(const std::string& text) { return text + '\0'; }

// The tree that text holds, below a root that has the local machine's hive, as the store
// reads its file.
TKey& Read(const std::string& text, TKey& root) {
  root.AddChild(platform::reg::kLocalMachine);
  std::string decoded = text;
  std::string problem;
  EXPECT_TRUE(platform::reg::Decode(decoded, problem)) << problem;
  EXPECT_TRUE(platform::reg::Parse(decoded, root, problem)) << problem;
  return root;
}

// Every line of a section for key K, with CR LF line ends as the registry editor writes.
std::string Section(const std::string& header, const std::string& lines) {
  return header + "\r\n\r\n[HKEY_LOCAL_MACHINE\\K]\r\n" + lines + "\r\n";
}

TEST(RegText, EachValueLineAsTheTreeHoldsItAndAsItIsWritten) {
  struct TCase {
    const char* what;
    std::string lines;            // the section's body
    std::optional<TValue> value;  // what key K holds then (nothing: the line is dropped)
    std::string written;          // the line the store writes for it
    std::string header = kHeader5;
  };
  const TCase cases[] = {
      {"escaped quote and backslashes", "\"a\"=\"say \\\"hi\\\" C:\\\\dir\\\\\"",
       TValue{"a", platform::kRegSz, Sz("say \"hi\" C:\\dir\\")}, "\"a\"=\"say \\\"hi\\\" C:\\\\dir\\\\\""},
      {"a backslash before any other character stands for that character", "\"b\"=\"\\q\\n\"",
       TValue{"b", platform::kRegSz, Sz("qn")}, "\"b\"=\"qn\""},
      {"blanks around '=' and the default value's '@'", "@ = \"default\"", TValue{"", platform::kRegSz, Sz("default")},
       "@=\"default\""},
      {"a dword in upper-case hex", "\"d\"=DWORD:0000010A",
       TValue{"d", platform::kRegDword, std::string("\x0a\x01\0\0", 4)}, "\"d\"=dword:0000010a"},
      {"binary with blanks and upper-case digits", "\"f\"=hex:01,FF, 0a",
       TValue{"f", platform::kRegBinary, "\x01\xff\x0a"}, "\"f\"=hex:01,ff,0a"},
      {"expandable text as UTF-16LE in a version 5 file", "\"g\"=hex(2):2f,00,78,00,00,00",
       TValue{"g", platform::kRegExpandSz, Sz("/x")}, "\"g\"=hex(2):2f,00,78,00,00,00"},
      {"the same bytes in a REGEDIT4 file are 8-bit text", "\"g\"=hex(2):2f,78,00",
       TValue{"g", platform::kRegExpandSz, Sz("/x")}, "\"g\"=hex(2):2f,00,78,00,00,00", "REGEDIT4"},
      {"text hex of odd length is kept as its bytes", "\"h\"=hex(7):41,00,42",
       TValue{"h", platform::kRegMultiSz, std::string("A\0B", 3)}, "\"h\"=hex(7):41,00,00,00,42,00"},
      {"a string given as hex(1) over a continued line is written as a string",
       "\"m\"=hex(1):41,00,\\\r\n  42,00,00,00", TValue{"m", platform::kRegSz, Sz("AB")}, "\"m\"=\"AB\""},
      {"a string holding a line end stays hex", "\"n\"=hex(1):78,00,0d,00,0a,00,00,00",
       TValue{"n", platform::kRegSz, Sz("x\r\n")}, "\"n\"=hex(1):78,00,0d,00,0a,00,00,00"},
      {"a four-byte REG_DWORD given as hex", "\"p\"=hex(4):01,00,00,00",
       TValue{"p", platform::kRegDword, std::string("\x01\0\0\0", 4)}, "\"p\"=dword:00000001"},
      {"an empty value of type none", "\"q\"=hex(0):", TValue{"q", platform::kRegNone, ""}, "\"q\"=hex(0):"},
      {"an unterminated string is dropped", "\"c\"=\"open", std::nullopt, ""},
      {"a dword of nine digits is dropped", "\"e\"=dword:123456789", std::nullopt, ""},
      {"a hex list with a bad digit is dropped", "\"j\"=hex:0g", std::nullopt, ""},
      {"a value deletion keeps nothing", "\"k\"=-", std::nullopt, ""},
      {"a line that names no value is passed over", "garbage = \"x\"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    TKey root;
    const TKey* key = platform::reg::Find(Read(Section(c.header, c.lines), root), {"HKEY_LOCAL_MACHINE", "K"});
    ASSERT_NE(key, nullptr) << c.what;
    if (!c.value) {
      EXPECT_TRUE(key->Values.empty()) << c.what;
    } else {
      ASSERT_EQ(key->Values.size(), 1u) << c.what;
      EXPECT_EQ(key->Values[0].Name, c.value->Name) << c.what;
      EXPECT_EQ(key->Values[0].Type, c.value->Type) << c.what;
      EXPECT_EQ(key->Values[0].Data, c.value->Data) << c.what;
    }
    const std::string written = platform::reg::Format(root);
    const std::string body = c.value ? c.written + "\n" : std::string();
    EXPECT_EQ(written, kHeader5 + "\n\n[HKEY_LOCAL_MACHINE\\K]\n" + body + "\n") << c.what;
    // What is written reads back as the same tree: writing it again gives the same text.
    TKey again;
    EXPECT_EQ(platform::reg::Format(Read(written, again)), written) << c.what;
  }
}

TEST(RegText, TextThatCannotBeReadWholeIsRefused) {
  struct TCase {
    const char* what;
    std::string text;
    bool decodes;
    const char* problem;
  };
  const std::string deep = "[HKEY_LOCAL_MACHINE" + [] {
    std::string path;
    for (std::size_t i = 0; i <= platform::kRegMaxDepth; ++i) path += "\\k";
    return path;
  }() + "]\n";
  const TCase cases[] = {
      {"UTF-16 of odd length",
       std::string("\xFF\xFE"
                   "A\0B",
                   5),
       false, "UTF-16 text of odd length"},
      {"UTF-16 beyond 8 bits",
       std::string("\xFF\xFE"
                   "A\0\x00\x4E",
                   6),
       false, "characters beyond 8 bits"},
      {"keys nested deeper than the registry allows", kHeader5 + "\n\n" + deep, true,
       "keys nested deeper than 512 levels (line 3)"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    std::string problem;
    EXPECT_EQ(platform::reg::Decode(text, problem), c.decodes) << c.what;
    TKey root;
    root.AddChild(platform::reg::kLocalMachine);
    if (c.decodes) {
      EXPECT_FALSE(platform::reg::Parse(text, root, problem)) << c.what;
    }
    EXPECT_EQ(problem, c.problem) << c.what;
  }
}

}  // namespace
