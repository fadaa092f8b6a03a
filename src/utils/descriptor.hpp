#pragma once

#include <unistd.h>

#include <utility>

namespace morvalen::utils {

// Owns a file descriptor and closes it on every path; -1 owns nothing.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { Reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    [[nodiscard]] int Get() const { return fd_; }
    [[nodiscard]] bool Valid() const { return fd_ >= 0; }
    // Closes now, ignoring the result.
    void Reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // Closes now, reporting the result (a delayed write error shows here).
    int Close() { return close(std::exchange(fd_, -1)); }

private:
    int fd_ = -1;
};

}  // namespace morvalen::utils
