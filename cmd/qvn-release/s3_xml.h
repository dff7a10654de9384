// The few pieces of S3's XML answers the upload reads: element texts by name. S3 answers are
// flat lists of simple elements (no attributes that matter, no CDATA, no comments in the
// elements read), so a search by tag is enough and a full XML parser is not needed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::release_tool {

// The contents of each <name>...</name> in `xml`, in order, raw (child elements included).
// An element opened with attributes (<name a="b">) counts; a self-closed <name/> is empty.
std::vector<std::string_view> XmlElements(std::string_view xml, std::string_view name);

// The first element's text with the five predefined entities and numeric character references
// decoded; nullopt when there is none.
std::optional<std::string> XmlText(std::string_view xml, std::string_view name);

// A text with the five predefined entities and numeric character references decoded; an
// unknown entity is kept as it stands.
std::string XmlUnescape(std::string_view text);

// A text with & < > escaped, for the request bodies the upload writes.
std::string XmlEscape(std::string_view text);

}  // namespace qvn::release_tool
