/*
 * Drives one Beast request parser across calls. Feed hands it the connection's unparsed bytes
 * until it finishes or fails, and Refuse turns each parser error into an HTTP refusal status. Once
 * good or bad, the result no longer changes. After good, Release hands out the request; after bad,
 * refusal and why give the answer and the log text.
 */
#include "ui/web/request_reader.hpp"

#include <utility>

#include <boost/asio/buffer.hpp>

namespace quorvane::web {
namespace {

namespace http = boost::beast::http;

}  // namespace

RequestReader::RequestReader() {
  parser_.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
  // A Content-Length over the limit is refused with the head.
  parser_.body_limit(kBodyLimit);
}

RequestReader::Result RequestReader::Feed(std::string_view bytes, std::size_t& used) {
  used = 0;
  while (result_ == Result::indeterminate && used < bytes.size()) {
    boost::system::error_code ec;
    const std::string_view rest = bytes.substr(used);
    const std::size_t n = parser_.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    used += n;
    // The parser wants more bytes than are here, so the rest stays unparsed for the next Feed.
    if (ec == http::error::need_more || (n == 0 && !ec && !parser_.is_done())) break;
    if (ec == http::error::header_limit) {
      return Refuse(HttpStatus::request_header_fields_too_large,
                    "request head over " + std::to_string(kHeaderLimit) + " bytes");
    }
    if (ec == http::error::body_limit) {
      return Refuse(HttpStatus::payload_too_large,
                    "body over " + std::to_string(kBodyLimit) + " bytes");
    }
    if (ec) {
      return Refuse(
          HttpStatus::bad_request,
          std::string(parser_.is_header_done() ? "malformed body (" : "malformed request (") +
              ec.message() + ")");
    }
    if (parser_.is_done()) result_ = Result::good;
  }
  // Counts what is still waiting unparsed. Once that reaches kBufferLimit (8192 + 4096 + 1024 =
  // 13312 bytes), the request is refused with 431 rather than waiting for more.
  if (result_ == Result::indeterminate && bytes.size() - used >= kBufferLimit) {
    return Refuse(HttpStatus::request_header_fields_too_large,
                  "request head over " + std::to_string(kHeaderLimit) + " bytes");
  }
  return result_;
}

HttpRequest RequestReader::Release() {
  return parser_.release();
}

HttpStatus RequestReader::refusal() const {
  return refusal_;
}

const std::string& RequestReader::why() const {
  return why_;
}

RequestReader::Result RequestReader::Refuse(HttpStatus status, std::string why) {
  result_ = Result::bad;
  refusal_ = status;
  why_ = std::move(why);
  return result_;
}

}  // namespace quorvane::web
