/*
 * Finds embedded entries by a linear scan of the generated list; FindEmbedded returns a pointer
 * into that list, while EmbeddedSet copies the matching entries.
 */
#include "host/embedded_files.h"

namespace tessaly::host {

std::vector<EmbeddedEntry> EmbeddedSet(std::string_view set) {
  std::vector<EmbeddedEntry> out;
  for (const auto& e : EmbeddedEntries())
    if (e.set == set) out.push_back(e);
  return out;
}

const EmbeddedEntry* FindEmbedded(std::string_view set, std::string_view path) {
  for (const auto& e : EmbeddedEntries())
    if (e.set == set && e.path == path) return &e;
  return nullptr;
}

}  // namespace tessaly::host
