// Top-level window lookup by class, with a window of the test's own class made on a
// thread of its own (as another program's window would be).
#include "platform/windows_lookup.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

std::string UniqueClass(const std::string& stem) { return stem + std::to_string(::GetCurrentProcessId()); }

TEST(WindowLookupOnWindows, FindsATopLevelWindowByClassAloneWhileItExists) {
  const std::string cls = UniqueClass("Karbex_Guard_");
  EXPECT_FALSE(platform::TopLevelWindowExists(cls));
  wintest::TWindowThread window(cls, "any title at all");
  ASSERT_NE(window.Window(), nullptr);
  EXPECT_TRUE(platform::TopLevelWindowExists(cls));
  // Class names compare without regard to case; another class is not found.
  std::string lower = cls;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(platform::TopLevelWindowExists(lower));
  EXPECT_FALSE(platform::TopLevelWindowExists(cls + "X"));
  window.Close();
  EXPECT_FALSE(platform::TopLevelWindowExists(cls));
}

TEST(WindowLookupOnWindows, AChildWindowOfTheClassIsNoTopLevelWindow) {
  const std::string cls = UniqueClass("Karbex_Child_");
  wintest::TWindowThread window(cls, "child", true);
  ASSERT_NE(window.Window(), nullptr);
  EXPECT_FALSE(platform::TopLevelWindowExists(cls));
}

}  // namespace
