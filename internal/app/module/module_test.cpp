// Optional collaborators: found when an earlier module shared them, else
// named once among what is off.

#include "internal/app/module/module.h"

#include <gtest/gtest.h>

namespace nb::internal::app::module {
namespace {

struct Flows {
  int id = 0;
};
struct Files {};

TEST(ModuleDeps, AnOptionalCollaboratorIsSharedOrNamedAsOff) {
  Deps d;
  auto flows = std::make_shared<Flows>(Flows{7});
  d.Share<Flows>(flows);
  auto found = d.Optional<Flows>("tableData", "bll::RowFlows");
  ASSERT_EQ(found, flows);
  EXPECT_TRUE(d.Offs().empty());

  EXPECT_EQ(d.Optional<Files>("tableData", "bll::RowFiles"), nullptr);
  EXPECT_EQ(d.Optional<Files>("tableData", "bll::RowFiles"), nullptr);
  EXPECT_EQ(d.Optional<Files>("user", "bll::RowFiles"), nullptr);
  EXPECT_EQ(d.Offs(), (std::vector<std::string>{"tableData: bll::RowFiles", "user: bll::RowFiles"}));

  // A required one names the module and the missing piece.
  auto need = d.Need<Files>("tableData", "bll::RowFiles");
  ASSERT_FALSE(need);
  EXPECT_EQ(need.error().Error(), "组件[tableData]缺少必需的协作者[bll::RowFiles]");
}

}  // namespace
}  // namespace nb::internal::app::module
