#pragma once
// Joining streamed pieces of text to what a log already holds. Some agents
// send deltas, others resend the whole text so far (or its start); the merge
// tells them apart so that neither doubles the text.

#include <string>
#include <string_view>

namespace nuvrel::tui::tuiapp {

// The chunk without the marks a stream leaves at a chunk boundary: leading
// byte-order marks when nothing came before, else any leading mix of byte-
// order marks and replacement characters. Nothing else is trimmed.
std::string normalizeSubagentChunkBoundary(std::string_view accumulated, std::string_view chunk);

// The accumulated text with the (normalised) chunk joined: a chunk that
// repeats the text or its start is dropped, one that extends the text
// replaces it, any other is appended. Compared in bytes.
std::string mergeSubagentStreamChunk(std::string_view accumulated, std::string_view chunk);

}  // namespace nuvrel::tui::tuiapp
