// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <utility>

// The value an operation made, or the text of the error that kept it from
// being made. Callers test ok() at once.
template <typename T>
struct Result {
  std::optional<T> value;
  std::string error;

  static Result Ok(T v) { return Result{std::move(v), {}}; }
  static Result Fail(std::string text) { return Result{std::nullopt, std::move(text)}; }
  bool ok() const { return value.has_value(); }
};
