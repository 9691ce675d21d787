#pragma once
// Engine-internal state of one client connection.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <optional>

namespace http {

struct ConnectionState {
    explicit ConnectionState(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
    boost::asio::ip::tcp::socket socket;
    boost::beast::flat_buffer buffer;
    // The parser of the current request, after its header was read.
    std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser;
    bool socketTaken = false;  // the socket left the HTTP loop (WebSocket, proxy tunnel)
};

}  // namespace http
