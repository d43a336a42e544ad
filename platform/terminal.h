#pragma once
// The standard streams as a terminal.
//
// Thread safety: free functions; ReadLine is for one thread at a time.

#include <string>

namespace platform {

enum class TStdStream { In, Out, Err };

bool IsTerminal(TStdStream stream);

// Reads one line from standard input without its line end; blanks are kept. When
// standard input is a terminal, what is typed is not echoed (only the line end is), and a
// signal that ends the program meanwhile gives the terminal its echo back first. False at
// the end of input with nothing read.
bool ReadLineNoEcho(std::string& line);

// What a pipe or a file gets from WriteToStream on Windows (POSIX: always the bytes).
enum class TStreamText {
  Bytes,            // the text's bytes as they are
  ConsoleCodePage,  // the console's output code page, or the ANSI code page without a console
  Utf8,
};
// For the whole program; Bytes until set.
void SetStreamText(TStreamText form);

// Writes text to stream where it leads somewhere: a console (Windows) gets it as
// characters, decoded as platform::DisplayToUtf8 decodes (the system's GBK texts, our
// UTF-8 and the marked characters of a path each as what they are); a pipe or a file as
// SetStreamText says; a POSIX terminal as bytes. A Windows program without a stream of
// its own (a window program) writes to the console of the program that started it, if
// any. False when the stream leads nowhere, so that the caller can reach the user
// another way (a message box).
bool WriteToStream(TStdStream stream, const std::string& text);

// From now on std::cout and std::cerr go through WriteToStream, written as form says
// (Windows); what goes to stdout through C's stdio (a document's bytes) is left as it is.
// POSIX: the streams keep writing bytes. Call once, before anything is written; the
// streams are flushed and given back when the program ends.
void UseTextStreams(TStreamText form);

// Width of the terminal on stream in columns, or 0 when it is none.
int TerminalWidth(TStdStream stream);

}  // namespace platform
