// Unicode case mapping of UTF-8 text, for comparisons against fixed ASCII vocabularies.
#pragma once

#include <string>
#include <string_view>

namespace ostrand {

// Upper-cases every character: ASCII directly, the characters whose full upper-case mapping
// holds ASCII letters by that full mapping ("ß" becomes "SS", "ﬁ" becomes "FI"), all others
// by the simple one-to-one Unicode mapping. The few full mappings whose expansion holds no
// ASCII (some Greek and Armenian letters) keep the simple mapping, which no ASCII comparison
// can tell apart. Bytes that are not valid UTF-8 are kept.
std::string unicode_upper(std::string_view text);

// Lower-cases every character: the full mapping of "İ" (to "i" and a combining dot above)
// and the simple Unicode mapping for everything else; final-sigma context is not applied
// (both sigma forms are two-byte non-ASCII letters). Bytes that are not valid UTF-8 are kept.
std::string unicode_lower(std::string_view text);

}  // namespace ostrand
