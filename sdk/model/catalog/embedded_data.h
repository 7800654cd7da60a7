#pragma once
// The catalog's JSON documents as linked into the binary at build time; the
// program never reads them from disk.

#include <string_view>

namespace nuvrel::sdk::model::catalog::internal {

// data/model-metadata-snapshot.json, byte for byte.
std::string_view embeddedSnapshotBytes();
// data/model-capability-overlay.json, byte for byte.
std::string_view embeddedOverlayBytes();

}  // namespace nuvrel::sdk::model::catalog::internal
