#pragma once

#include <string>
#include <string_view>
#include <vector>

// A CI log read as GitHub's runner reads it for workflow commands, written
// from its documented rules, not from our writer: a line whose trimmed start
// is "::name[ properties]::data" is a command; "##[name ...]" anywhere in a
// line is one of the legacy form; after "::stop-commands::<token>" nothing
// is a command until a line "::<token>::".
namespace morvalen::testing {

struct WorkflowCommand {
    std::string name = {};        // "error", "add-mask", "stop-commands", the token for a resume
    std::string properties = {};  // "title=..." as written
    std::string data = {};
    bool legacy = false;  // the "##[...]" form

    bool operator==(const WorkflowCommand&) const = default;
};

// Every command the runner would act on, in order, the fence's own included.
std::vector<WorkflowCommand> WorkflowCommandsOf(std::string_view log);

}  // namespace morvalen::testing
