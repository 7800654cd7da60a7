#pragma once
// The adapter for the Gemini API: one model request becomes one
// generateContent call, or one streamGenerateContent call when the request
// streams, and the answer comes back as "part_delta" events and one closing
// "turn_done" event. Also the tool-call merging the Ollama adapter shares.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "sdk/model/model.h"
#include "sdk/model/providers/config.h"

namespace nuvrel::sdk::model::providers {

// Marks a thought signature kept as the standard base64 of the API's bytes.
inline constexpr char kGeminiSignaturePrefix[] = "b64:";

// A whole answer without a usable candidate: "model: empty candidates".
extern const base::Error ErrGeminiEmptyCandidates;

// Builds the adapter of `config`; `token` is the API key, whatever the
// configuration's auth settings say. Cannot fail: a missing key fails each
// call. The adapter also offers ProviderNamer and ContextWindowReporter.
std::shared_ptr<LLM> NewGemini(std::string token, Config config);

// Merges repeated deliveries of one call, keeping the first one's position.
// Calls are the same when their trimmed ids (with the name) match; calls
// without an id when name and trimmed arguments match, or, without
// arguments, the name. A merge keeps the earlier id and signature when
// present and takes the later name and arguments when not blank.
std::vector<ToolCall> DedupToolCalls(const std::vector<ToolCall>& calls);

// A stored thought signature back to the bytes the API gave: "b64:" and valid
// standard base64 give the decoded bytes, anything else its own bytes.
std::string DecodeGeminiThoughtSignature(std::string_view signature);
// The stored form of signature bytes: "b64:" and their standard base64.
std::string EncodeGeminiThoughtSignature(std::string_view bytes);

// The bytes of an image's base64 text, in the standard or URL-safe alphabet,
// with or without padding. Blank text is "model: invalid empty image
// content"; anything else undecodable "model: invalid base64 image content".
base::Result<std::string> DecodeBase64Image(std::string_view data);

}  // namespace nuvrel::sdk::model::providers
