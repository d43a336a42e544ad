// Every program carries its version information and its manifest, as Explorer, installers
// and the system read them: from the file, without running it.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The build names the programs by their paths on the build machine; Wine shows its
// root as drive Z:.
std::string WindowsPath(std::string path) {
  // A build path such as "/b/karbex.exe" becomes "Z:\b\karbex.exe"; one that already starts with a
  // drive letter only has its slashes turned.
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

struct TProgram {
  std::string Path;
  // Decides whether the manifest must contain PerMonitorV2 (true) or must not (false).
  bool Window;
};

const TProgram kPrograms[] = {
    {WindowsPath(KARBEX_EXE), false},
    {WindowsPath(KARBEXCONV_EXE), true},
    {WindowsPath(DBPREP_EXE), false},
};

std::string VersionValue(const std::vector<char>& info, const std::string& name) {
  char* value = nullptr;
  UINT size = 0;
  const std::string query = "\\StringFileInfo\\040904B0\\" + name;
  if (!::VerQueryValueA(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &size) || size == 0)
    return "<none>";
  return std::string(value, ::strnlen(value, size));
}

std::string Manifest(const std::string& path) {
  // Mapped as data, the program is neither started nor initialised, yet its resources can be
  // found.
  HMODULE module = ::LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!module) return "<not loaded>";
  std::string text = "<none>";
  if (HRSRC found = ::FindResourceA(module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24))) {
    HGLOBAL loaded = ::LoadResource(module, found);
    const char* bytes = static_cast<const char*>(::LockResource(loaded));
    // The resource has no terminator to rely on, so its length comes from SizeofResource. The copy
    // must be made before FreeLibrary unmaps the bytes.
    if (bytes) text.assign(bytes, ::SizeofResource(module, found));
  }
  ::FreeLibrary(module);
  return text;
}

TEST(ProgramResources, VersionInformationNamesTheProjectAndItsVersion) {
  for (const auto& program : kPrograms) {
    SCOPED_TRACE(program.Path);
    DWORD handle = 0;
    const DWORD size = ::GetFileVersionInfoSizeA(program.Path.c_str(), &handle);
    // Without a size there is no block to query, so the test ends here and later programs go
    // unchecked.
    ASSERT_GT(size, 0u) << "no version information";
    std::vector<char> info(size);
    ASSERT_TRUE(::GetFileVersionInfoA(program.Path.c_str(), 0, size, info.data()));
    EXPECT_EQ(VersionValue(info, "ProductVersion"), KARBEX_PROJECT_VERSION);
    EXPECT_EQ(VersionValue(info, "FileVersion"), KARBEX_VERSION_STRING);
    EXPECT_EQ(VersionValue(info, "CompanyName"), "Karbex");
    EXPECT_EQ(VersionValue(info, "ProductName"), "Karbex");
    const std::string& file = program.Path;
    // "Z:\b\karbex.exe" is compared as "karbex.exe". With no separator, npos + 1 wraps to 0 and
    // the whole name is used.
    EXPECT_EQ(VersionValue(info, "OriginalFilename"), file.substr(file.find_last_of("/\\") + 1));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    // The root block is binary and separate from the strings above; its product version keeps the
    // major number in the high word.
    ASSERT_TRUE(::VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &fixedSize));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(HIWORD(fixed->dwProductVersionMS), KARBEX_VERSION_MAJOR);
  }
}

TEST(ProgramResources, TheManifestAsksWhatTheProgramsNeed) {
  for (const auto& program : kPrograms) {
    SCOPED_TRACE(program.Path);
    const std::string manifest = Manifest(program.Path);
    // These are plain substring searches, so the manifest must spell each piece exactly so, quotes
    // included.
    for (const char* wanted : {"level=\"asInvoker\"", "Microsoft.Windows.Common-Controls", "version=\"6.0.0.0\"",
                               "<longPathAware", ">true</longPathAware>",
                               "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",   // Windows 10 and 11
                               "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"})  // Windows 7
      EXPECT_NE(manifest.find(wanted), std::string::npos) << wanted << " missing from\n" << manifest;
    // Checked both ways: a console program that carries the setting fails as well.
    EXPECT_EQ(manifest.find("PerMonitorV2") != std::string::npos, program.Window) << manifest;
  }
}

}  // namespace
