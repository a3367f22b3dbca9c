// Deciding how one query is answered.
#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "config/config.hpp"
#include "dns/forward.hpp"
#include "errors/errors.hpp"
#include "utils/wire.hpp"

namespace orvik {

[[nodiscard]] asio::awaitable<Result<Message>> generate_dns_response(Bytes query, std::string name,
                                                                     const ServerConfig& config,
                                                                     Transport client);

}  // namespace orvik
