// The update offer's pure parts: the version record, the question, and the
// name a downloaded file is saved under. Outside input, read without I/O.
#pragma once

#include <optional>
#include <string>

namespace app {

// The version record of the update check.
struct UpdateRecord {
  std::string Version, Text, Url;
};
std::optional<UpdateRecord> ParseUpdateRecord(const std::string& json);

// The file name an update is saved under: the last element of the URL's path.
// Nullopt unless the URL is https and the name, its escapes decoded, is a
// plain file name: not empty, hidden (".", ".."), an option ("-..."), longer
// than 255 bytes, holding "/", "\\" or a control character, or `ownName`.
std::optional<std::string> UpdateFileName(const std::string& url, const std::string& ownName);

// The question of the update offer, shown as it stands.
std::string UpdateQuestion(const UpdateRecord& r, const std::string& version);

}  // namespace app
