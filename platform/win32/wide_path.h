#pragma once
// Path strings of the Windows backend and the wide forms its file calls take.
//
// A path string above this layer is bytes in the system's ANSI code page, as the
// system's own A calls have always taken them. A character that code page cannot hold
// (a Chinese name on a code page 1252 system, read from a Corvix.Ini with a byte-order
// mark or found in a folder) is written as kWideMark followed by the character's UTF-8.
// No ANSI path ever holds the byte 1 (control characters are no file-name characters,
// and the trail bytes of the double-byte code pages start at 0x40), so the two kinds of
// bytes never mix up, and a string keeps its meaning when it is cut or joined as text:
// root + "OTHER/" + name needs no care at all. A system whose code page holds every
// character of a path sees the same bytes as it always did.
//
// Thread safety: free functions, safe from any thread.

#include <windows.h>

#include <string>
#include <string_view>

namespace platform::win32 {

inline constexpr char kWideMark = '\x01';

// Bytes of codePage with marked characters among them, as UTF-16; a byte sequence that
// is not of codePage becomes U+FFFD.
std::wstring DecodeMarked(std::string_view text, UINT codePage);

// The length of the well-formed UTF-8 sequence at text[at] (what follows a mark), or 0.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at);

// A path string as UTF-16, and back: each character the ANSI code page holds (round
// trip, no best fit) as its bytes, every other one marked.
// With allMarked, every character beyond ASCII is marked: a text for a person, which then
// shows rightly whatever code page the text around it is in.
std::wstring ToWide(std::string_view path);
std::string FromWide(std::wstring_view wide, bool allMarked = false);

// The path for a wide file call: made whole the way the system makes a path whole
// (GetFullPathNameW: '/' becomes '\', "." and ".." go, a relative path joins the current
// folder), then given the \\?\ prefix (\\?\UNC\server\share\... for a share), which lifts
// the 260-character limit and turns off any further rewriting by the system. A device
// path (\\.\...) and one that already has the prefix stay as they are. An empty path
// is the current folder.
std::wstring LongPath(const std::string& path);

// The same path without the \\?\ prefix (\\?\UNC\ becomes \\), for what a person reads.
std::wstring WithoutLongPrefix(std::wstring_view path);

}  // namespace platform::win32
