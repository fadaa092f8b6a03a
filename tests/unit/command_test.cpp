#include "cli/command.hpp"

#include <gtest/gtest.h>

namespace morvalen::cli {
namespace {

TEST(CommandTree, MovedCommandsKeepTheirChildrenAttached) {
    Command group("event", "Manage events");
    group.Add(Command("create [flags] <project>", "Create"));
    Command moved = std::move(group);
    Command root("morvalen", "root");
    Command& attached = root.Add(std::move(moved));
    const Command* create = attached.FindChild("create");
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(create->Parent(), &attached);
    EXPECT_EQ(create->Path(), "morvalen event create");

    Command assigned;
    assigned = std::move(root);
    EXPECT_EQ(assigned.FindChild("event")->Parent(), &assigned);
}

}  // namespace
}  // namespace morvalen::cli
