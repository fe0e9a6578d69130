#pragma once

#include <stdexcept>
#include <string>

namespace qv::app {

// An installer failure; what() is the whole text the user sees.
class SetupError : public std::runtime_error {
  public:
    explicit SetupError(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

}  // namespace qv::app
