// JSON writer for releases and envelopes. Member order is fixed so a release tool produces the
// same bytes for the same release.
#include "update/release_json_writer.h"

#include <nlohmann/json.hpp>

#include "update/base64.h"

namespace qvn::update {
namespace {

using OrderedJson = nlohmann::ordered_json;

OrderedJson ChunkJson(const Chunk& chunk) {
  return OrderedJson{{"bytes", chunk.Bytes}, {"sha256", chunk.Hash}};
}

OrderedJson FileJson(const File& file) {
  OrderedJson json = {{"name", file.Name}, {"bytes", file.Bytes}, {"sha256", file.Hash}};
  if (!file.Chunks.empty()) {
    OrderedJson chunks = OrderedJson::array();
    for (const Chunk& chunk : file.Chunks) chunks.push_back(ChunkJson(chunk));
    json["chunks"] = std::move(chunks);
  }
  return json;
}

}  // namespace

Result<std::string> EncodeRelease(const Release& release) {
  OrderedJson files = OrderedJson::array();
  for (const File& file : release.Files) files.push_back(FileJson(file));
  OrderedJson json = {{"schema", release.Schema}};
  // Only a launcher release names its kind: a game release's bytes stay as they always were.
  if (!release.Kind.empty()) json["kind"] = release.Kind;
  json["version"] = release.Version;
  json["serial"] = release.Serial;
  json["commit"] = release.Revision;
  json["expires"] = FormatTimestamp(release.Expires);
  json["files"] = std::move(files);
  try {
    return json.dump(2);  // throws only for text that is not UTF-8
  } catch (const OrderedJson::exception& failure) {
    return Fail(std::string("json: ") + failure.what());
  }
}

std::string EncodeEnvelope(const Envelope& envelope) {
  // Base64 text needs no escaping, so the document is written directly.
  return "{\"payload\":\"" + Base64Encode(envelope.Payload) + "\",\"signature\":\"" +
         Base64Encode(envelope.Signature) + "\"}";
}

}  // namespace qvn::update
