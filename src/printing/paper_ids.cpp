/*
 * Maps the page's paper ids to CUPS media and back through one fixed table of PWG names.
 * PwgNameForPaperId reads the table by id. PaperIdForSize looks up each canonical row's PWG name
 * in CUPS to get its size and takes the first row within 1 mm. PaperIdForMedia first turns any
 * CUPS media name into a size and then uses PaperIdForSize, so names are matched by their size,
 * not their spelling. Table order matters: the first canonical row of a size wins.
 */
#include "printing/paper_ids.h"

#include <cups/cups.h>

#include <cstdlib>

namespace tessaly::printing {

namespace {

struct PaperRow {
  int id;
  const char* pwg;
  // False for the ids that only repeat a size listed earlier (small, note,
  // transverse and rotated variants): they print, but a size maps back to
  // the first id.
  bool canonical;
};

// Sizes as the paper ids define them, in PWG names.
constexpr PaperRow kPapers[] = {
    {1, "na_letter_8.5x11in", true},
    {2, "na_letter_8.5x11in", false},
    {3, "na_ledger_11x17in", true},
    {4, "na_ledger_11x17in", false},
    {5, "na_legal_8.5x14in", true},
    {6, "na_invoice_5.5x8.5in", true},
    {7, "na_executive_7.25x10.5in", true},
    {8, "iso_a3_297x420mm", true},
    {9, "iso_a4_210x297mm", true},
    {10, "iso_a4_210x297mm", false},
    {11, "iso_a5_148x210mm", true},
    {12, "jis_b4_257x364mm", true},
    {13, "jis_b5_182x257mm", true},
    {14, "na_foolscap_8.5x13in", true},
    {15, "na_quarto_8.5x10.83in", true},
    {16, "na_10x14_10x14in", true},
    {17, "na_ledger_11x17in", false},
    {18, "na_letter_8.5x11in", false},
    {19, "na_number-9_3.875x8.875in", true},
    {20, "na_number-10_4.125x9.5in", true},
    {21, "na_number-11_4.5x10.375in", true},
    {22, "na_number-12_4.75x11in", true},
    {23, "na_number-14_5x11.5in", true},
    {24, "na_c_17x22in", true},
    {25, "na_d_22x34in", true},
    {26, "na_e_34x44in", true},
    {27, "iso_dl_110x220mm", true},
    {28, "iso_c5_162x229mm", true},
    {29, "iso_c3_324x458mm", true},
    {30, "iso_c4_229x324mm", true},
    {31, "iso_c6_114x162mm", true},
    {32, "iso_c6c5_114x229mm", true},
    {33, "iso_b4_250x353mm", true},
    {34, "iso_b5_176x250mm", true},
    {35, "iso_b6_125x176mm", true},
    {36, "om_italian_110x230mm", true},
    {37, "na_monarch_3.875x7.5in", true},
    {38, "na_personal_3.625x6.5in", true},
    {39, "na_fanfold-us_11x14.875in", true},
    {40, "na_fanfold-eur_8.5x12in", true},
    {41, "na_foolscap_8.5x13in", false},
    {42, "iso_b4_250x353mm", false},
    {43, "jpn_hagaki_100x148mm", true},
    {44, "na_9x11_9x11in", true},
    {45, "na_10x11_10x11in", true},
    {46, "na_11x15_11x15in", true},
    {47, "om_invite_220x220mm", true},
    {50, "na_letter-extra_9.5x12in", true},
    {51, "na_legal-extra_9.5x15in", true},
    {53, "iso_a4-extra_235.5x322.3mm", true},
    {54, "na_letter_8.5x11in", false},
    {55, "iso_a4_210x297mm", false},
    {56, "na_letter-extra_9.5x12in", false},
    {57, "na_super-a_8.94x14in", true},
    {58, "na_super-b_13x19in", true},
    {59, "na_letter-plus_8.5x12.69in", true},
    {60, "om_folio_210x330mm", true},
    {61, "iso_a5_148x210mm", false},
    {62, "jis_b5_182x257mm", false},
    {63, "iso_a3-extra_322x445mm", true},
    {64, "iso_a5-extra_174x235mm", true},
    {65, "iso_b5-extra_201x276mm", true},
    {66, "iso_a2_420x594mm", true},
    {67, "iso_a3_297x420mm", false},
    {68, "iso_a3-extra_322x445mm", false},
    {69, "jpn_oufuku_148x200mm", true},
    {70, "iso_a6_105x148mm", true},
    {71, "jpn_kaku2_240x332mm", true},
    {72, "jpn_kaku3_216x277mm", true},
    {73, "jpn_chou3_120x235mm", true},
    {74, "jpn_chou4_90x205mm", true},
    {75, "na_letter_8.5x11in", false},
    {76, "iso_a3_297x420mm", false},
    {77, "iso_a4_210x297mm", false},
    {78, "iso_a5_148x210mm", false},
    {79, "jis_b4_257x364mm", false},
    {80, "jis_b5_182x257mm", false},
    {81, "jpn_hagaki_100x148mm", false},
    {82, "jpn_oufuku_148x200mm", false},
    {83, "iso_a6_105x148mm", false},
    {84, "jpn_kaku2_240x332mm", false},
    {85, "jpn_kaku3_216x277mm", false},
    {86, "jpn_chou3_120x235mm", false},
    {87, "jpn_chou4_90x205mm", false},
    {88, "jis_b6_128x182mm", true},
    {89, "jis_b6_128x182mm", false},
    {90, "na_11x12_11x12in", true},
    {91, "jpn_you4_105x235mm", true},
    {92, "jpn_you4_105x235mm", false},
    {93, "prc_16k_146x215mm", true},
    {94, "prc_32k_97x151mm", true},
    {95, "prc_32k_97x151mm", false},
    {96, "prc_1_102x165mm", true},
    {97, "prc_2_102x176mm", true},
    {98, "prc_3_125x176mm", true},
    {99, "prc_4_110x208mm", true},
    {100, "prc_5_110x220mm", true},
    {101, "prc_6_120x230mm", true},
    {102, "prc_7_160x230mm", true},
    {103, "prc_8_120x309mm", true},
    {104, "iso_c4_229x324mm", false},
    {105, "prc_10_324x458mm", true},
};

// Sizes are in hundredths of a millimetre, so 100 is the 1 mm tolerance: 21000 against a driver's
// 20990 differs by 10 and matches.
bool near(int a, int b) { return std::abs(a - b) <= 100; }

}  // namespace

// Linear scan in which the first row with that id wins; ids absent from the table (0, 48, 49, 52,
// anything above 105) give "".
std::string PwgNameForPaperId(int id) {
  for (const auto& row : kPapers) {
    if (row.id == id) return row.pwg;
  }
  return "";
}

int PaperIdForSize(int widthHmm, int lengthHmm) {
  // Zero or negative sizes never match, so they return 0 without a scan.
  if (widthHmm <= 0 || lengthHmm <= 0) return 0;
  for (const auto& row : kPapers) {
    // Non-canonical rows are skipped, so a Letter size answers 1 rather than 2, 18, 54 or 75.
    if (!row.canonical) continue;
    // A name CUPS does not know yields null and the row is passed over. Width is compared with
    // width and length with length, so a size given landscape, such as 29700 x 21000, matches no
    // row.
    const pwg_media_t* m = pwgMediaForPWG(row.pwg);
    if (m && near(m->width, widthHmm) && near(m->length, lengthHmm)) return row.id;
  }
  return 0;
}

int PaperIdForMedia(const std::string& media) {
  if (media.empty()) return 0;
  // A PPD name may carry a variant after a dot ("A4.Fullbleed"); the size is
  // what counts.
  std::string name = media;
  // The lookups run in the order PWG name, PPD page size name, legacy name; the first one that
  // knows the name decides the size.
  const pwg_media_t* m = pwgMediaForPWG(name.c_str());
  if (!m) m = pwgMediaForPPD(name.c_str());
  if (!m) m = pwgMediaForLegacy(name.c_str());
  if (!m) {
    // Only when no lookup knows the whole name is everything from the first dot cut off, and the
    // shortened name is then tried only as a PPD name and a legacy name. If "A4.Fullbleed" is
    // unknown, for example, it becomes "A4", whose PPD size of 21000 x 29700 gives id 9.
    if (auto dot = name.find('.'); dot != std::string::npos) {
      name.resize(dot);
      m = pwgMediaForPPD(name.c_str());
      if (!m) m = pwgMediaForLegacy(name.c_str());
    }
  }
  if (!m) return 0;
  // Media that CUPS knows but whose size has no canonical row still give 0.
  return PaperIdForSize(m->width, m->length);
}

}  // namespace tessaly::printing
