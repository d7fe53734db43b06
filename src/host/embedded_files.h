#pragma once
// Files put into the executable at build time as named read-only sets
// (cmake/Embed.cmake): "web" (the built-in front end), "layouts" (windows),
// "icons" (the application icon as PNG, rendered during the build).
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::host {

struct EmbeddedEntry {
  std::string_view set;
  std::string_view path;  // relative to the set's folder, '/' separated
  std::string_view data;
};

// Every embedded file of every set (generated).
const std::vector<EmbeddedEntry>& EmbeddedEntries();

// The files of one set; empty when the set is unknown.
std::vector<EmbeddedEntry> EmbeddedSet(std::string_view set);

// One file of a set; nullptr when absent.
const EmbeddedEntry* FindEmbedded(std::string_view set, std::string_view path);

}  // namespace tessaly::host
