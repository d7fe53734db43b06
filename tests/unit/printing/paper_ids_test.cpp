/*
 * Checks that a paper's names in every spelling it is given (PWG self-describing names, short PPD
 * names with suffixes such as .Fullbleed, hyphenated forms) resolve to one numeric paper id, that
 * ids map back to a PWG name, and that sizes in hundredths of a millimetre resolve by nearness.
 */
#include "printing/paper_ids.h"

#include <gtest/gtest.h>

namespace {

using tessaly::printing::PaperIdForMedia;
using tessaly::printing::PaperIdForSize;
using tessaly::printing::PwgNameForPaperId;

TEST(PaperIds, MediaNamesOfEveryKindMapBySize) {
  struct Case {
    const char* media;
    int id;
  };
  // Custom sizes, unknown names and the empty string all give 0.
  const Case cases[] = {
      {"iso_a4_210x297mm", 9},
      {"A4", 9},
      {"A4.Fullbleed", 9},
      {"na_letter_8.5x11in", 1},
      {"Letter", 1},
      {"na-letter", 1},
      {"Legal", 5},
      {"iso_a5_148x210mm", 11},
      {"A3", 8},
      {"B5", 13},
      {"EnvDL", 27},
      {"custom_100x100mm", 0},
      {"no-such-paper", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.media);
    EXPECT_EQ(PaperIdForMedia(c.media), c.id);
  }
}

TEST(PaperIds, IdsRoundTripThroughTheirCanonicalNames) {
  EXPECT_EQ(PwgNameForPaperId(9), "iso_a4_210x297mm");
  EXPECT_EQ(PwgNameForPaperId(10), "iso_a4_210x297mm");  // A4 small prints on A4
  EXPECT_EQ(PwgNameForPaperId(0), "");
  EXPECT_EQ(PwgNameForPaperId(256), "");
  // Id 10 is left out: its name is A4's, which maps back to 9.
  for (int id : {1, 5, 8, 9, 11, 13, 27, 70}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(PaperIdForMedia(PwgNameForPaperId(id)), id);
  }
  // Drivers round sizes: a Letter page of 215.9 x 279.4 mm given as 216 x 279.
  EXPECT_EQ(PaperIdForSize(21600, 27900), 1);
  // A zero size matches nothing.
  EXPECT_EQ(PaperIdForSize(0, 0), 0);
}

}  // namespace
