#pragma once
// Attachment tokens in the composer: named items (pasted images) that stand
// before a character of the text, move with it as it is edited, show as
// "[name] " in the composer and travel with the submitted line and the input
// history. Offsets count characters (code points).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/driver/driver.h"

namespace nuvrel::tui::tuiapp {

struct inputAttachment {
  std::string Name{};
  std::int64_t Offset = 0;

  friend bool operator==(const inputAttachment&, const inputAttachment&) = default;
};

// An attachment of a submitted line: the same pair, offset in the trimmed text.
using Attachment = driver::Attachment;

// The text as code points and back.
std::u32string toRunes(std::string_view s);
std::string fromRunes(std::u32string_view r);

// Whether the text (its first `cursor` code points) starts with a slash after
// any white space: only such a draft can name a command, and asking stops at
// its first other character, however long the draft.
bool startsWithSlash(std::u32string_view runes, int cursor);
bool startsWithSlash(std::string_view text);

// Names trimmed, blank names dropped, negative offsets raised to 0, stably
// sorted by offset.
std::vector<inputAttachment> cloneInputAttachments(const std::vector<inputAttachment>& tokens);
std::vector<inputAttachment> sortInputAttachments(std::vector<inputAttachment> tokens);
std::vector<std::string> attachmentNamesFromTokens(const std::vector<inputAttachment>& tokens);
// As cloneInputAttachments without the sort.
std::vector<Attachment> cloneAttachments(const std::vector<Attachment>& list);

// The composer's text with every token shown as "[name] " at its offset, and
// the cursor moved to match (a cursor at a token's offset stands after it).
std::pair<std::string, int> composeInputDisplay(std::string_view text, int cursor,
                                                const std::vector<inputAttachment>& tokens);
// The one-line echo of a line: text segments and token texts between single
// blanks, trimmed.
std::string composeDisplayWithToken(std::string_view text,
                                    const std::vector<inputAttachment>& tokens,
                                    const std::function<std::string(const std::string&)>& token);
void appendDisplaySegment(std::string& out, std::string_view segment);
// "[image: name] ", or nothing for a blank name.
std::string imageAttachmentToken(const std::string& name);

// The text trimmed and the tokens re-based to it.
std::pair<std::string, std::vector<inputAttachment>> submissionInput(
    std::string_view text, const std::vector<inputAttachment>& tokens);

std::vector<Attachment> inputAttachmentsToSubmission(const std::vector<inputAttachment>& tokens);
std::vector<inputAttachment> attachmentsToInputAttachments(const std::vector<Attachment>& list);

// The tokens moved by the edit that turned `before` into `after`: tokens in
// front of the edit stay, tokens inside the replaced stretch go to its start,
// tokens after it shift by the change in length.
std::vector<inputAttachment> adjustAttachmentOffsetsForTextEdit(
    const std::vector<inputAttachment>& tokens, std::string_view before, std::string_view after);

}  // namespace nuvrel::tui::tuiapp
