#pragma once
// A response as it goes out: its status, its header fields in the order they were added,
// and its body. The head is kept as text from the start, so a response costs appends to
// buffers the connection keeps, where a table of fields would allocate every field anew.
//
// The head ends with "Connection: close" when the connection is not kept, then the
// Content-Length (of the body, or for HEAD of the body GET would have sent).

#include <cstdint>
#include <string>
#include <string_view>

namespace http {

class TReply {
public:
  // A new response with no fields and an empty body; the buffers keep their capacity.
  void Reset(unsigned status);
  void SetStatus(unsigned status) noexcept { FStatus = status; }
  unsigned Status() const noexcept { return FStatus; }
  // Adds a field. Each name is added once per response: callers decide before they add.
  void Add(std::string_view name, std::string_view value);
  std::string& Body() noexcept { return FBody; }
  // For HEAD: the body goes, its length stays in the head.
  void DropBody();
  void SetKeepAlive(bool keepAlive) noexcept { FKeepAlive = keepAlive; }
  bool KeepAlive() const noexcept { return FKeepAlive; }
  // The whole head: status line, fields, blank line.
  void WriteHead(std::string& out) const;

private:
  unsigned FStatus = 200;
  std::string FFields;
  std::string FBody;
  std::uint64_t FDroppedLength = 0;
  bool FBodyDropped = false;
  bool FKeepAlive = true;
};

}  // namespace http
