/*
 * POSIX listener set-up: turns on address reuse, and ignores any failure to set it.
 */
#include "platform/listener.hpp"

namespace quorvane::platform {

void PrepareListener(Acceptor& acceptor) {
  error_code ignored;
  acceptor.set_option(asio::socket_base::reuse_address(true), ignored);
}

}  // namespace quorvane::platform
