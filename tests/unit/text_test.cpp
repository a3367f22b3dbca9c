// Names in presentation form, folded: the name above, and whether one lies at or below another.
#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace orvik {
namespace {

TEST(NameText, AtOrBelowGoesLabelByLabel) {
  struct Case {
    std::string_view why;
    std::string_view name;
    std::string_view apex;
    bool below;
  };
  const Case cases[] = {
      {"the apex itself", "ex", "ex", true},
      {"one label down", "www.ex", "ex", true},
      {"two labels down", "a.b.ex", "b.ex", true},
      {"every name is below the root", "www.ex", "", true},
      {"the root is at the root", "", "", true},
      {"a sibling ending in the same letters", "myex", "ex", false},
      {"an escaped dot ends no label", "a\\.ex", "ex", false},
      {"above the apex", "ex", "www.ex", false},
      {"the root is below nothing else", "", "ex", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(at_or_below(c.name, c.apex), c.below);
  }
  EXPECT_EQ(parent_name("www.ex"), "ex");
  EXPECT_EQ(parent_name("a\\.b.ex"), "ex");
  EXPECT_EQ(parent_name("ex"), "");
}

}  // namespace
}  // namespace orvik
