// A query read from hand-written bytes that it keeps alive, for the builders that take a Query.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "utils/query.hpp"
#include "utils/wire.hpp"

namespace orvik::test {

class ParsedQuery {
 public:
  explicit ParsedQuery(Message wire, std::uint16_t advertised_payload = 1232,
                       bool recursion_available = false)
      : wire_(std::move(wire)),
        query_(parse_query(wire_, advertised_payload, recursion_available).value_or(Query{})) {
    // Builders cannot be handed a message shorter than a header; such a case is a test mistake.
    if (wire_.size() < kHeaderSize) ADD_FAILURE() << "query shorter than a header";
  }
  // The Query points into wire_, so the object stays where it was made.
  ParsedQuery(const ParsedQuery&) = delete;
  ParsedQuery& operator=(const ParsedQuery&) = delete;

  operator const Query&() const noexcept { return query_; }  // NOLINT(google-explicit-constructor)
  [[nodiscard]] const Query& get() const noexcept { return query_; }

 private:
  Message wire_;
  Query query_;
};

}  // namespace orvik::test
