#pragma once
// Boost.Asio for the whole program, included in one place.
//
// Boost 1.74's coroutine header uses std::exchange without including
// <utility>, so <utility> comes first. Inside namespace quorvane, `asio`
// names Boost.Asio and `error_code` its error code type. The server's
// sockets and timers run on the io_context's own executor type (no type
// erasure on the path of each read and write).

#include <utility>

#include <boost/asio.hpp>

namespace quorvane {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<asio::ip::tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<asio::ip::tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;

}  // namespace quorvane
