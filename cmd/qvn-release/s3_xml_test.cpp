/*
 * Checks tag lookup and entity decoding on small literal inputs, including cut-off tags and
 * references that must stay as written.
 */
#include "cmd/qvn-release/s3_xml.h"

#include <gtest/gtest.h>

namespace qvn::release_tool {
namespace {

TEST(S3Xml, FindsElementsByNameNotByPrefix) {
  // UploadIdMarker stands before the first Upload and begins with the same letters, so the search
  // has to pass over it; "<Upload >" covers a name followed by a space.
  const std::string xml =
      "<?xml version=\"1.0\"?><R xmlns=\"x\"><UploadIdMarker>m</UploadIdMarker>"
      "<Upload><Key>a&amp;b</Key><UploadId>2~x</UploadId></Upload>"
      "<Upload ><Key>c</Key><UploadId/></Upload><IsTruncated>false</IsTruncated></R>";
  auto uploads = XmlElements(xml, "Upload");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(XmlText(uploads[0], "Key"), "a&b");
  EXPECT_EQ(XmlText(uploads[0], "UploadId"), "2~x");
  // A self-closed element gives empty text, while an absent one gives nullopt.
  EXPECT_EQ(XmlText(uploads[1], "UploadId"), "");
  EXPECT_EQ(XmlText(xml, "UploadIdMarker"), "m");
  EXPECT_EQ(XmlText(xml, "Missing"), std::nullopt);
  // Unclosed elements end the search rather than reading past the document.
  EXPECT_TRUE(XmlElements("<Part><Size>1</Size>", "Part").empty());
  EXPECT_TRUE(XmlElements("<Part", "Part").empty());
}

TEST(S3Xml, DecodesEntitiesAndKeepsWhatItCannot) {
  // Zero, a surrogate and the first value past 0x10FFFF all fit the length limit, so it is the
  // range check that leaves them as written.
  const std::pair<const char*, const char*> cases[] = {
      {"&quot;etag&quot;", "\"etag\""},
      {"&lt;&gt;&apos;", "<>'"},
      {"&#65;&#x42;", "AB"},
      {"&#xE9;", "\xC3\xA9"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"a & b", "a & b"},
      {"&bogus;", "&bogus;"},
      {"&#0;&#xD800;&#x110000;", "&#0;&#xD800;&#x110000;"},
      {"&amp", "&amp"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(XmlUnescape(in), out) << in;
  EXPECT_EQ(XmlEscape("a<b>&c\""), "a&lt;b&gt;&amp;c\"");
}

}  // namespace
}  // namespace qvn::release_tool
