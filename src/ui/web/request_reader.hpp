#pragma once
// RequestReader: one HTTP request parsed out of the bytes a connection has
// read, within the page's size limits (Boost.Beast's parser underneath). It
// touches no socket: the connection feeds it what arrives and it says good
// (a whole request), bad (with the status to refuse it with, and why) or
// indeterminate (more bytes needed).
//
// Thread rule: one thread at a time (its connection's, the I/O thread).

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

namespace quorvane::web {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
using HttpStatus = boost::beast::http::status;

inline constexpr std::size_t kHeaderLimit = 8 * 1024;  // request line and headers
inline constexpr std::size_t kBodyLimit = 4 * 1024;
// What a connection may hold unparsed: a head and a body at their limits.
inline constexpr std::size_t kBufferLimit = kHeaderLimit + kBodyLimit + 1024;

class RequestReader {
 public:
  enum class Result { good, bad, indeterminate };

  // Ready for one request, with the limits above.
  RequestReader();

  // Parses from the front of `bytes` (what the connection holds unparsed);
  // `used` is how many of them it took (the rest waits: more of this request
  // or the next one). Indeterminate while the request is incomplete; bad
  // also when kBufferLimit bytes wait unparsed. After good or bad it takes
  // nothing more.
  Result Feed(std::string_view bytes, std::size_t& used);
  // The request, after good (once).
  HttpRequest Release();
  // After bad: the status to refuse with, and why (for the log).
  HttpStatus refusal() const;
  const std::string& why() const;

 private:
  Result Refuse(HttpStatus status, std::string why);

  boost::beast::http::request_parser<boost::beast::http::string_body> parser_;
  Result result_ = Result::indeterminate;
  HttpStatus refusal_ = HttpStatus::bad_request;
  std::string why_;
};

}  // namespace quorvane::web
