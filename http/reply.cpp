/*
 * Builds the text of a response head around fields and a body held in one reusable object. Reset
 * starts a response, Add and Body fill it, and WriteHead then reads the final state, so it comes
 * last.
 */
#include "http/reply.h"

#include <charconv>
#include <ostream>  // status.hpp prints a status, but does not include it

#include <boost/beast/http/status.hpp>

namespace http {
namespace {

void AppendNumber(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

void TReply::Reset(unsigned status) {
  FStatus = status;
  FFields.clear();
  FBody.clear();
  FDroppedLength = 0;
  FBodyDropped = false;
  FKeepAlive = true;
}

void TReply::Add(std::string_view name, std::string_view value) {
  FFields.append(name);
  FFields.append(": ");
  FFields.append(value);
  FFields.append("\r\n");
}

void TReply::DropBody() {
  // Taken before the clear; a second call would record 0.
  FDroppedLength = FBody.size();
  FBodyDropped = true;
  FBody.clear();
}

void TReply::WriteHead(std::string& out) const {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(FStatus));
  out.assign("HTTP/1.1 ");
  AppendNumber(out, FStatus);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  out += FFields;
  if (!FKeepAlive) out += "Connection: close\r\n";
  out += "Content-Length: ";
  AppendNumber(out, FBodyDropped ? FDroppedLength : FBody.size());
  out += "\r\n\r\n";
}

}  // namespace http
