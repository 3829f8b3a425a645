#pragma once

// How the tunnel's functions report failure: a value, never an exception.
#include <string>
#include <variant>

namespace tunnel {

struct Error {
  std::string message;
  // A failure that passes (out of descriptors or memory): worth retrying.
  bool temporary = false;
};

template <class T>
using Result = std::variant<T, Error>;

}  // namespace tunnel
