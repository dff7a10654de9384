// UTF-16 <-> 8-bit text for the Windows edge. Portable, so that both builds test it.
//
// Windows names, arguments and environment values are sequences of 16-bit units that need not
// be valid UTF-16: an unpaired surrogate is legal there. Inside the program text is 8-bit:
// WTF-8, which is UTF-8 except that an unpaired surrogate is written as the 3-byte form of its
// value (ED A0..BF xx). Every 16-bit sequence has exactly one WTF-8 form and comes back from it
// unchanged, so nothing the system hands us is lost or altered on its way back to the system;
// valid UTF-16 gives plain UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvn {

// Never fails: the WTF-8 form of any 16-bit sequence.
std::string Utf16ToWtf8(std::u16string_view text);

// Strict: gives nullopt for anything that Utf16ToWtf8 never writes: malformed UTF-8 (overlong
// forms, values past U+10FFFF, cut sequences, stray bytes) and a surrogate pair written as two
// 3-byte forms instead of one 4-byte form.
std::optional<std::u16string> Wtf8ToUtf16(std::string_view text);

// Never fails: as Wtf8ToUtf16, but each malformed byte becomes U+FFFD and a surrogate pair
// written as two 3-byte forms is joined. For text that must become a name whatever it holds.
std::u16string Wtf8ToUtf16Lenient(std::string_view text);

}  // namespace qvn
