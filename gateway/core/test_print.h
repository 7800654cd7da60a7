#pragma once
// Readable failure messages for the gateway's records in tests: each prints
// as its JSON form.

#include <optional>
#include <ostream>

#include "base/json/json.h"
#include "gateway/core/event.h"

namespace nuvrel::gateway::core {

template <typename T>
requires requires(const T& v) {
  ToJson(v);
}
void PrintTo(const T& value, std::ostream* os) {
  *os << base::MustMarshal(ToJson(value));
}

}  // namespace nuvrel::gateway::core
