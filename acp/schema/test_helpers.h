#pragma once
// What the package's tests share: a record's bytes, and reading a record from
// text as a wire reader would (numbers kept as their text).

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/errors/errors.h"
#include "base/json/json.h"

namespace nuvrel::acp::schema::testing {

template <typename T>
std::string Bytes(const T& record) {
  auto out = base::Marshal(ToJson(record));
  EXPECT_TRUE(out) << out.error().Message();
  return out.value_or("");
}

template <typename T>
base::Status Read(std::string_view text, T& out) {
  auto parsed = base::Parse(text, {.keep_number_text = true});
  if (!parsed) return std::unexpected(parsed.error());
  return FromJson(*parsed, out);
}

}  // namespace nuvrel::acp::schema::testing
