#pragma once

// Heavy: include only from source files that make a client endpoint.
#include <cstddef>

#include <websocketpp/config/asio_no_tls_client.hpp>

namespace Kor::WebSocket {

// The library's client configuration with a larger read buffer. With its default of 16 KiB a
// download of megabytes arrives in hundreds of reads, each one more turn of the I/O loop, which
// costs more than the copy of the bytes it brings.
struct ClientConfig : websocketpp::config::asio_client {
    static const std::size_t connection_read_buffer_size = 1 << 20;
};

} // namespace Kor::WebSocket
