/*
 * Keeps a tree of commands and finds in it the one a command line names. A command owns its
 * children through unique_ptr and a child holds a plain pointer back to its parent, so a step that
 * adds children or moves a command must set that pointer again. Find walks down the tree and
 * returns the words left over; the argument rule and the flag group checks then judge the
 * positional arguments and the flags, so they make sense only after parsing.
 */
#include "cli/command.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "utils/strings.hpp"

namespace morvalen::cli {

std::optional<std::string> ArgRule::Check(const Command& command, const std::vector<std::string>& args) const {
    const int count = static_cast<int>(args.size());
    switch (kind) {
        case Kind::Any: return std::nullopt;
        case Kind::None:
            if (count == 0) return std::nullopt;
            // A word that Find could not match to a child stays among the arguments, so here it is
            // reported as an unknown command.
            return fmt::format("unknown command {} for {}", utils::Quote(args[0]), utils::Quote(command.Path()));
        case Kind::Exactly:
            if (count == min) return std::nullopt;
            return fmt::format("accepts {} arg(s), received {}", min, count);
        case Kind::AtMost:
            if (count <= max) return std::nullopt;
            return fmt::format("accepts at most {} arg(s), received {}", max, count);
        case Kind::Between:
            if (count >= min && count <= max) return std::nullopt;
            return fmt::format("accepts between {} and {} arg(s), received {}", min, max, count);
    }
    return std::nullopt;
}

// The children live on the heap and keep their own addresses; only their parent_ would still point
// at the object moved from, and Path() would follow it.
Command::Command(Command&& other) noexcept
    : CommandDefinition(std::move(other)), children_(std::move(other.children_)), parent_(other.parent_) {
    for (auto& child : children_) child->parent_ = this;
}

Command& Command::operator=(Command&& other) noexcept {
    CommandDefinition::operator=(std::move(other));
    // Moving the base leaves the members of this class to be moved here.
    children_ = std::move(other.children_);  // NOLINT(bugprone-use-after-move)
    parent_ = other.parent_;
    for (auto& child : children_) child->parent_ = this;
    return *this;
}

Command& Command::Add(std::unique_ptr<Command> child) {
    child->parent_ = this;
    children_.push_back(std::move(child));
    // The reference stays valid when more children are added, since the vector moves only the
    // pointers.
    return *children_.back();
}

std::string Command::Name() const { return use.substr(0, use.find(' ')); }

std::string Command::Path() const { return parent_ ? parent_->Path() + " " + Name() : Name(); }

bool Command::HasAvailableChildren() const {
    return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return !c->hidden; });
}

std::vector<const Command*> Command::SortedChildren() const {
    std::vector<const Command*> sorted;
    sorted.reserve(children_.size());
    for (const auto& child : children_) sorted.push_back(child.get());
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->Name() < b->Name(); });
    return sorted;
}

// Children are tried in the order they were added, name then aliases, so an earlier child's alias
// wins over a later child's name.
Command* Command::FindChild(std::string_view word) const {
    for (const auto& child : children_) {
        if (child->Name() == word) return child.get();
        if (std::find(child->aliases.begin(), child->aliases.end(), word) != child->aliases.end()) return child.get();
    }
    return nullptr;
}

std::pair<Command*, std::vector<std::string>> Command::Find(const std::vector<std::string>& args) {
    // The first word that is neither a flag nor a flag's value may name a child.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") break;
        if (arg.size() > 1 && arg[0] == '-') {
            if (flags.TakesNextWord(arg)) ++i;
            continue;
        }
        Command* child = FindChild(arg);
        if (child == nullptr) break;
        // The words before the child's name are kept and judged again by the child's flags. If --x
        // takes a value, "--x v sub y" skips v, matches sub at i = 2 and passes on "--x v y".
        std::vector<std::string> rest(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
        rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        return child->Find(rest);
    }
    return {this, args};
}

std::optional<std::string> Command::CheckFlagGroups() const {
    for (const auto& group : exclusiveFlagGroups) {
        std::vector<std::string> set;
        for (const auto& name : group) {
            if (flags.Changed(name)) set.push_back(name);
        }
        if (set.size() > 1) {
            // Sorted for the message only; the group itself is listed in its declared order.
            std::sort(set.begin(), set.end());
            return fmt::format("if any flags in the group [{}] are set none of the others can be; [{}] were all set",
                               utils::Join(group, " "), utils::Join(set, " "));
        }
    }
    return std::nullopt;
}

// The state of name itself does not count, so a flag given alone is not excluded by its own group.
bool Command::ExcludedByGroup(std::string_view name) const {
    return std::any_of(exclusiveFlagGroups.begin(), exclusiveFlagGroups.end(), [&](const auto& group) {
        return std::find(group.begin(), group.end(), name) != group.end() &&
               std::any_of(group.begin(), group.end(),
                           [&](const std::string& other) { return other != name && flags.Changed(other); });
    });
}

}  // namespace morvalen::cli
