// Manifest documents read from files, for verify and diff.
#pragma once

#include <filesystem>
#include <string>

#include "platform/error.h"
#include "update/release.h"

namespace qvn::release_tool {

// The file's first 1048577 bytes at most: one byte more than the largest manifest, so that
// ReadManifest refuses a longer file by its own size test without it being read whole.
// Fails with "cannot read manifest <path>: <reason>".
[[nodiscard]] Result<std::string> ReadManifestFile(const std::filesystem::path& path);

// The release a manifest file lists, decoded and checked with validate() but with its signature
// not verified (diff compares what two documents say; verify checks who signed them). Fails,
// naming the file, with the decoder's or validate()'s text on a line of its own at the end.
[[nodiscard]] Result<update::Release> DecodeManifestFile(const std::filesystem::path& path);

}  // namespace qvn::release_tool
