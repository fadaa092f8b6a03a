#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// The fuzz targets: each takes one input and must never crash, hang or leak,
// whatever the bytes. They are plain functions so that the ordinary test
// build (g++, no libFuzzer) can replay the seed corpora and the regression
// inputs through them, and the fuzz build wraps each in a libFuzzer entry.
namespace morvalen::fuzz {

using Target = int (*)(const std::uint8_t* data, std::size_t size);

// An input as the text it stands for.
inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

struct NamedTarget {
    const char* name;  // also the directory of its corpus and regression inputs
    Target run;
};

// The readers of the settings file, the history, the service's answers and the PHP probe.
int SettingsFile(const std::uint8_t* data, std::size_t size);
int RunHistoryFile(const std::uint8_t* data, std::size_t size);
int SettingsAnswer(const std::uint8_t* data, std::size_t size);
int ProfilingSessionAnswer(const std::uint8_t* data, std::size_t size);
int TracesAnswer(const std::uint8_t* data, std::size_t size);
int EventAnswer(const std::uint8_t* data, std::size_t size);
int TracepointAnswer(const std::uint8_t* data, std::size_t size);
int PhpProbeOutput(const std::uint8_t* data, std::size_t size);
// Addresses: URL splitting, password hiding, escaping, proxy choice, Location headers.
int Url(const std::uint8_t* data, std::size_t size);
int Location(const std::uint8_t* data, std::size_t size);
// The flag parser, and the whole front end from argv to a handler.
int Flags(const std::uint8_t* data, std::size_t size);
int FrontEnd(const std::uint8_t* data, std::size_t size);

std::span<const NamedTarget> AllTargets();

}  // namespace morvalen::fuzz
