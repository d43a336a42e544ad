#pragma once
// What the command dialogue runs over: a connection that reads and writes lines. The TCP
// server gives each accepted socket one (TConnection in tcp_server.h); a test or a fuzzer
// can give the same dialogue bytes from memory instead.
//
// Errors carry their text as a std::string with its length, so that a reply built from a
// client's bytes (a user name with a NUL in it) reaches the peer whole.

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

namespace cmdserver {

inline constexpr const char* kConnectionClosedGracefully = "Connection Closed Gracefully.";
// Longest line that ReadLn accepts, not counting its CR LF, unless a connection is set to
// less; a longer one ends the session.
inline constexpr std::size_t kMaxLineLength = 64 * 1024;
inline constexpr const char* kLineTooLong = "500 Line too long.";

// An error whose text is the bytes the peer may see, NULs included. what() gives the same
// text up to its first NUL, for code that only knows std::exception.
class TTextError : public std::runtime_error {
public:
  explicit TTextError(std::string text) : std::runtime_error(text), FText(std::move(text)) {}
  const std::string& Text() const noexcept { return FText; }

private:
  std::string FText;
};

// Failures of the connection: the text is what the peer may see.
class TConnectionError : public TTextError {
public:
  using TTextError::TTextError;
};

// A read found its deadline passed before a whole line came.
class TReadDeadlinePassed : public TConnectionError {
public:
  TReadDeadlinePassed() : TConnectionError("Read deadline passed.") {}
};

// Overwrites the bytes of text with zeros, in a way the compiler keeps, and empties it.
void WipeText(std::string& text) noexcept;

// Bytes received and not yet taken as lines. Consumed bytes are overwritten as they go,
// so that a password line does not linger in the buffer after it was read.
class TLineBuffer {
public:
  TLineBuffer() = default;
  TLineBuffer(const TLineBuffer&) = delete;
  TLineBuffer& operator=(const TLineBuffer&) = delete;
  ~TLineBuffer() { Clear(); }

  void Append(const char* data, std::size_t count);
  // The next whole line (up to LF; one CR right before the LF dropped) into line: true.
  // False when no whole line is buffered. Raises TConnectionError(kLineTooLong) once a
  // line is longer than maxLength, before it is all received.
  bool TakeLine(std::string& line, std::size_t maxLength = kMaxLineLength);
  bool HasLine() const noexcept;
  // Drops (and wipes) every buffered byte.
  void Clear() noexcept;

private:
  std::string FBytes;
  std::size_t FStart = 0;    // FBytes[0, FStart) is consumed and wiped
  std::size_t FScanned = 0;  // FBytes[FStart, FScanned) holds no LF
};

// A line connection. ReadLn and WriteLn belong to the connection's own thread; Disconnect
// is safe from any thread.
class TLineConnection {
public:
  using TClock = std::chrono::steady_clock;
  virtual ~TLineConnection() = default;

  // Next line, up to the LF; one CR right before the LF is dropped. Lines already received
  // are returned after the peer has closed; then, and on a connection closed here, raises
  // TConnectionError(kConnectionClosedGracefully), having closed the connection here too.
  // A line longer than MaxLineLength() raises TConnectionError(kLineTooLong). With a read
  // deadline set and passed before a whole line came: TReadDeadlinePassed.
  virtual std::string ReadLn() = 0;
  // Sends text + CR LF in one write. Raises TConnectionError(kConnectionClosedGracefully)
  // on a closed connection.
  virtual void WriteLn(const std::string& text) = 0;
  // Closes the connection for reading and writing; a read or write blocked on another
  // thread returns. Safe from any thread, any number of times.
  virtual void Disconnect() noexcept = 0;
  // False once disconnected here, or once the peer has closed and no complete line is left.
  virtual bool Connected() = 0;
  // Sends text + CR LF as the connection's last line, if the peer takes it at once, and
  // disconnects. Safe from any thread: a line that another thread is writing right now
  // is not cut into; the connection is then just disconnected.
  virtual void EndWith(const std::string& text) noexcept {
    (void)text;
    Disconnect();
  }
  // True once Disconnect (or EndWith) was called here, from whatever thread.
  virtual bool DisconnectedHere() const noexcept { return false; }
  // Releases what the connection holds; called once it is over, after Disconnect.
  virtual void Close() noexcept {}
  // The peer's numeric address, "" when unknown.
  virtual std::string PeerAddress() const { return {}; }
  // Reads from now on fail with TReadDeadlinePassed once deadline has passed; nullopt
  // lifts the deadline.
  void SetReadDeadline(std::optional<TClock::time_point> deadline) noexcept { FDeadline = deadline; }
  std::optional<TClock::time_point> ReadDeadline() const noexcept { return FDeadline; }
  // Longest line ReadLn takes from now on (kMaxLineLength unless set); a longer one
  // raises TConnectionError(kLineTooLong). For the connection's own thread.
  void SetMaxLineLength(std::size_t value) noexcept { FMaxLineLength = value; }
  std::size_t MaxLineLength() const noexcept { return FMaxLineLength; }

private:
  std::optional<TClock::time_point> FDeadline;
  std::size_t FMaxLineLength = kMaxLineLength;
};

}  // namespace cmdserver
