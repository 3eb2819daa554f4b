// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "client/byte_buffer.h"
#include "client/result.h"

// The domain-style group the daemon expects in front of "/begin" and "/end".
inline constexpr std::string_view KindGroup = "divo.dev";

struct Annotations {
  std::string Pwd;
  std::string Reason;
};

// A control document. Raw holds extra top-level keys written after the
// fixed ones; the client never fills it.
struct Document {
  std::string Kind;
  std::string ID;
  struct Annotations Annotations;
  std::map<std::string, std::string> Raw;
};

Document MakeBeginDocument(std::string_view stateID, std::string_view pwd);
Document MakeEndDocument(std::string_view stateID, std::string_view pwd);

// The document as YAML text. Every byte string has a written form, so this
// cannot fail.
std::string RenderDocument(const Document& doc);

// The whole content of the file at path, byte for byte, or "open <path>: ..."
// / "read <path>: ..." with the system's reason; a file too large for memory
// fails at "read" with ENOMEM's.
Result<ByteBuffer> ReadFileBody(const std::string& path);
