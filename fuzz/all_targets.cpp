#include <array>

#include "targets.hpp"

namespace morvalen::fuzz {

std::span<const NamedTarget> AllTargets() {
    static constexpr std::array targets{
        NamedTarget{"settings_file", SettingsFile},
        NamedTarget{"run_history_file", RunHistoryFile},
        NamedTarget{"settings_answer", SettingsAnswer},
        NamedTarget{"profiling_session_answer", ProfilingSessionAnswer},
        NamedTarget{"traces_answer", TracesAnswer},
        NamedTarget{"event_answer", EventAnswer},
        NamedTarget{"tracepoint_answer", TracepointAnswer},
        NamedTarget{"php_probe_output", PhpProbeOutput},
        NamedTarget{"url", Url},
        NamedTarget{"location", Location},
        NamedTarget{"flags", Flags},
        NamedTarget{"front_end", FrontEnd},
    };
    return targets;
}

}  // namespace morvalen::fuzz
