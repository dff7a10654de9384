// The signed manifest document of a release, as the release tool writes it.
#pragma once

#include <string>

#include "cmd/qvn-release/key_file.h"
#include "platform/error.h"
#include "update/release.h"

namespace qvn::release_tool {

// The release's payload (EncodeRelease) signed with the seed's key, in its envelope.
[[nodiscard]] Result<std::string> SignedDocument(const update::Release& release, const Seed& seed);

}  // namespace qvn::release_tool
