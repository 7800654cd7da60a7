#pragma once
// The read-only discovery tools: LIST shows the direct entries of one
// directory, GLOB finds the paths matching a pattern with "**", SEARCH finds
// the lines holding a literal text in one file or a directory tree. All three
// reach files only through the call's file system and may honour the
// .gitignore of their root; GLOB and SEARCH also take exclusion patterns.

#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/fs/fs.h"
#include "sdk/sandbox/sandbox.h"
#include "sdk/tool/tool.h"

namespace nuvrel::sdk::tool::builtin::filesystem {

inline constexpr char kListName[] = "LIST";
inline constexpr char kGlobName[] = "GLOB";
inline constexpr char kSearchName[] = "SEARCH";

// The most entries LIST and matches GLOB return: the first ones in their
// order. A result cut there has "truncated" true and a "note" naming how many
// were found, so the model knows to narrow its call.
inline constexpr std::size_t kMaxListEntries = 1000;
inline constexpr std::size_t kMaxGlobMatches = 1000;

class ListTool final : public tool::Tool {
 public:
  tool::Definition Definition() const override;
  base::Result<tool::Result> Call(const base::Context& ctx, const tool::Call& call) override;

 private:
  friend base::Result<std::shared_ptr<ListTool>> NewList(std::shared_ptr<sandbox::Runtime>);
  explicit ListTool(std::shared_ptr<sandbox::Runtime> runtime) : runtime_(std::move(runtime)) {}
  const std::shared_ptr<sandbox::Runtime> runtime_;
};

class GlobTool final : public tool::Tool {
 public:
  tool::Definition Definition() const override;
  base::Result<tool::Result> Call(const base::Context& ctx, const tool::Call& call) override;

 private:
  friend base::Result<std::shared_ptr<GlobTool>> NewGlob(std::shared_ptr<sandbox::Runtime>);
  explicit GlobTool(std::shared_ptr<sandbox::Runtime> runtime) : runtime_(std::move(runtime)) {}
  const std::shared_ptr<sandbox::Runtime> runtime_;
};

class SearchTool final : public tool::Tool {
 public:
  tool::Definition Definition() const override;
  base::Result<tool::Result> Call(const base::Context& ctx, const tool::Call& call) override;

 private:
  friend base::Result<std::shared_ptr<SearchTool>> NewSearchWithThreads(
      std::shared_ptr<sandbox::Runtime>, unsigned);
  SearchTool(std::shared_ptr<sandbox::Runtime> runtime, unsigned threads)
      : runtime_(std::move(runtime)), threads_(threads) {}
  const std::shared_ptr<sandbox::Runtime> runtime_;
  const unsigned threads_;
};

// Each fails with "tool: sandbox runtime is required" without a runtime.
base::Result<std::shared_ptr<ListTool>> NewList(std::shared_ptr<sandbox::Runtime> runtime);
base::Result<std::shared_ptr<GlobTool>> NewGlob(std::shared_ptr<sandbox::Runtime> runtime);
base::Result<std::shared_ptr<SearchTool>> NewSearch(std::shared_ptr<sandbox::Runtime> runtime);
// SEARCH over a tree on `threads` threads (one: the calling thread alone);
// NewSearch takes one per core, at most kMaxSearchThreads. The results are
// the same for every count.
base::Result<std::shared_ptr<SearchTool>> NewSearchWithThreads(
    std::shared_ptr<sandbox::Runtime> runtime, unsigned threads);
inline constexpr unsigned kMaxSearchThreads = 8;

// LIST's mode text: one letter per type flag in the order "dalTLDpSugct?"
// (directory, append-only, exclusive, temporary, symbolic link, device, named
// pipe, socket, set-user-id, set-group-id, character device, sticky,
// irregular) or "-" when none is set, then "rwxrwxrwx" with "-" for each
// clear permission bit.
std::string fileModeText(const base::FileInfo& info);

}  // namespace nuvrel::sdk::tool::builtin::filesystem
