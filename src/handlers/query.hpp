// What both front ends do with one received message, apart from the transport.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "dns/forward.hpp"
#include "errors/errors.hpp"
#include "utils/wire.hpp"

namespace orvik::handlers {

// The reply, nothing when the message deserves none (too short, a response, no readable
// question), or an error when not even SERVFAIL can be built. `from` is the peer, for logs.
[[nodiscard]] asio::awaitable<Result<std::optional<Message>>> answer_message(
    Bytes query, const std::string& from, const ServerConfig& config, Transport transport);

}  // namespace orvik::handlers
