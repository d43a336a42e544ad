// Linked into every Windows program (see the top-level CMakeLists.txt): the standard
// streams and files opened without a mode are binary, as on POSIX. Text is bytes here:
// karbex cat writes a document's bytes to stdout untouched, and LF stays LF.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

struct TBinaryStreams {
  TBinaryStreams() {
    _fmode = _O_BINARY;
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
  }
};

// Before main and before any other static object of the program writes.
__attribute__((init_priority(101))) TBinaryStreams gBinaryStreams;

}  // namespace
