// An Asio socket over a descriptor opened non-blocking (SOCK_NONBLOCK) that nothing else holds a
// duplicate of.
#pragma once

#include <asio/detail/socket_ops.hpp>
#include <asio/version.hpp>

namespace orvik {

// Asio is told what it would otherwise find out the slow way: it need not set O_NONBLOCK before
// the first operation (an ioctl per socket), nor take the descriptor out of epoll before closing
// it (closing does that). The state bits are Asio's own; the assertion stops a build against an
// Asio whose bits may mean something else.
template <typename Socket>
class OwnedSocket : public Socket {
 public:
  template <typename... Args>
  explicit OwnedSocket(Args&&... args) : Socket(static_cast<Args&&>(args)...) {
    mark_own();
  }

  // For a descriptor assigned after construction.
  void mark_own() noexcept {
    namespace ops = asio::detail::socket_ops;
    auto& state = this->impl_.get_implementation().state_;
    state = static_cast<ops::state_type>((state | ops::internal_non_blocking) & ~ops::possible_dup);
  }
};

static_assert(ASIO_VERSION / 100 == 1022, "OwnedSocket sets Asio 1.22's socket state bits");

}  // namespace orvik
