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

// Writes text to stream where it leads somewhere: a console (Windows) gets it as
// characters (the text is in the system's code page), a pipe, a file or a terminal as
// bytes. False when the stream leads nowhere (a Windows program started without one), so
// that the caller can reach the user another way.
bool WriteToStream(TStdStream stream, const std::string& text);

// Width of the terminal on stream in columns, or 0 when it is none.
int TerminalWidth(TStdStream stream);

}  // namespace platform
