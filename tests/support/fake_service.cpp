/*
 * Drives command lines in process against scripted answers, as a gtest fixture. SetUp stubs the
 * settings answer before importing it, so later RunInProcess calls start from stored settings; the
 * runs share one fake, environment and scratch directory. TearDown turns whatever the fake reports
 * as unmet into test failures.
 */
#include "support/fake_service.hpp"

#include <fmt/format.h>

#include "utils/json.hpp"

namespace morvalen::testing {

void FakeService::SetUp() {
    env = BaseEnvironment(scratch);
    fake.Stub("POST", "/apps/api/cli-settings",
              {200, R"({"apps":{"acme/shop":{"organization":"acme","name":"shop"},)"
                    R"("acme/blog":{"organization":"acme","name":"blog"}}})"});
    ASSERT_EQ(RunInProcess({"import", kToken, "--endpoint", kBase}).status, 0);
}

void FakeService::TearDown() {
    for (const auto& unmet : fake.Unmet()) ADD_FAILURE() << unmet;
}

InProcessOutcome FakeService::RunInProcess(const std::vector<std::string>& args, int draw) {
    InProcessSetup given = setup;
    given.env = env;
    given.network = fake.Network();
    given.draw = draw;
    return RunCommandLineInProcess(args, given);
}

void FakeService::ScriptSessions() {
    fake.Respond("POST", "/apps/api/acme/shop/cli-profiling-hash", [this](const FakeRequest&) {
        const std::string reference = "ref-" + std::to_string(++sessions_);
        // Once the scripted runs are used up, a new session's reference stays unknown and its
        // traces are never ready.
        if (!pending_.empty()) {
            byReference_[reference] = pending_.front();
            pending_.erase(pending_.begin());
        }
        return FakeAnswer{200, fmt::format(R"({{"session":"session-{}","uuid":"{}"}})", sessions_, reference)};
    });
    fake.Respond("POST", kTraces, [this](const FakeRequest& request) {
        auto body = utils::json::Parse(request.body);
        const std::string reference = body ? body->value("ref", "") : "";
        // polled counts the earlier polls of this reference: with readyAfterPolls 2, polls 1 and 2
        // get an empty list and poll 3 the traces.
        const int polled = polls_[reference]++;
        const auto run = byReference_.find(reference);
        const bool ready =
            run != byReference_.end() && !run->second.traces.empty() && polled >= run->second.readyAfterPolls;
        return FakeAnswer{200, R"({"traces":)" + (ready ? run->second.traces : "[]") + "}"};
    });
}

}  // namespace morvalen::testing
