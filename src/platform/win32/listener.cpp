/*
 * Sets SO_EXCLUSIVEADDRUSE on the acceptor, so no other socket can bind its address; any failure
 * is ignored.
 */
#include "platform/listener.hpp"

#include <winsock2.h>

namespace quorvane::platform {

void PrepareListener(Acceptor& acceptor) {
  error_code ignored;
  using exclusive = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(exclusive(true), ignored);
}

}  // namespace quorvane::platform
