#pragma once
// Paper ids of the page's device modes (the DMPAPER_* numbers: 9 = A4,
// 1 = Letter, ...) mapped to and from CUPS media names. The page speaks
// these ids; CUPS speaks PWG media names, PPD page size names or sizes.
#include <string>

namespace tessaly::printing {

// The PWG self-describing name of a paper id ("iso_a4_210x297mm"), or ""
// for an id the table does not know (0, 256 = custom, ...).
std::string PwgNameForPaperId(int id);

// The paper id of a media name as CUPS writes it: a PWG name, a PPD page
// size name ("A4", "Letter", "A4.Fullbleed") or a legacy name ("na-letter").
// The media is matched by size, so a PPD's own name for a known size maps
// too. 0 when the size has no id.
int PaperIdForMedia(const std::string& media);

// The paper id of a portrait size in hundredths of millimetres (1 mm of
// tolerance either way, as drivers round their sizes); 0 when none fits.
int PaperIdForSize(int widthHmm, int lengthHmm);

}  // namespace tessaly::printing
