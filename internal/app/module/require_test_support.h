#pragma once
// The refusals of New: a complete Deps record with one required collaborator
// taken away is refused, naming that collaborator; the complete one is built.

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

namespace nb::internal::app::module::testing {

// A required collaborator of D: its name and how to take it away.
template <class D>
struct Drop {
  const char* name;
  std::function<void(D&)> drop;
};

// make(complete() without one collaborator) fails with the refusal of
// component naming it, for each drop; make(complete()) succeeds.
template <class D, class Make, class Complete>
void ExpectRefusedWithout(const std::string& component, Make make, Complete complete,
                          std::initializer_list<Drop<D>> drops) {
  for (const auto& d : drops) {
    D parts = complete();
    d.drop(parts);
    auto made = make(std::move(parts));
    ASSERT_FALSE(made) << d.name;
    EXPECT_EQ(made.error().Error(), "组件[" + component + "]缺少必需的协作者[" + d.name + "]");
  }
  auto made = make(complete());
  EXPECT_TRUE(made) << component << ": " << (made ? std::string() : made.error().Error());
}

}  // namespace nb::internal::app::module::testing

// The drop of a Deps member by its name: NB_DROP(Clock).
#define NB_DROP(member) {#member, [](auto& d) { d.member = nullptr; }}
