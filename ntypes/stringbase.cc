/*
 * Compares, searches and takes apart a run of bytes, and reads numbers from it, working through
 * data and len without writing to the bytes themselves. The overloads for zero-terminated texts
 * and for other views pass a pointer and a length to one shared loop, and the order operators read
 * the sign it returns. Equality of two views has its own path, which can use the cached hashes.
 * The functions that take pieces off hand the piece to Set first and then move data and len past
 * it.
 */
#include "ntypes/stringbase.h"

#include <string.h>

#include "ntypes/fatal.h"

const unsigned char StringBase::empty_text[1] = {0};
// The value stands in the class; this definition gives the constant storage, needed where it is
// bound to a reference.
const unsigned StringBase::NOT_FOUND;

// A byte that separates words: the blank and everything below it.
static inline bool IsBlank(unsigned char c) { return c <= 32; }

static inline unsigned char FoldUpper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? c - 32 : c;
}

unsigned StringBase::ObjSizeOf() const { return sizeof(*this); }

char StringBase::Char(unsigned i) const {
  ASSERT(i < len, "ntypes/stringbase");
  return static_cast<char>(data[i]);
}

unsigned StringBase::uChar(unsigned i) const {
  ASSERT(i < len, "ntypes/stringbase");
  return data[i];
}

// The constant added for each byte makes 0 bytes count: without it a run of them would leave h at
// 0 whatever its length. Arithmetic wraps round in 32 bits. The one-byte text "A" gives 65 +
// 987654321 = 987654386, and the empty text gives 1.
unsigned StringBase::CalcHash() const {
  unsigned h = 0;
  for (unsigned i = 0; i < len; i++) h = h * 129 + data[i] + 987654321u;
  if (h == 0) h = 1;  // 0 is reserved for "not known"
  hash = h;
  return h;
}

// --- Comparison --------------------------------------------------------------

int StringBase::Compare(const unsigned char* p, unsigned n) const {
  unsigned common = len < n ? len : n;
  // memcmp promises just a sign, so the loop looks up the differing byte itself. It needs no
  // bound, because a difference is known to lie within the common bytes. "a" against "c" returns
  // 97 - 99 = -2.
  if (common > 0 && memcmp(data, p, common) != 0) {
    unsigned i = 0;
    while (data[i] == p[i]) i++;
    return static_cast<int>(data[i]) - p[i];
  }
  if (len == n) return 0;
  return len < n ? -1 : 1;
}

int StringBase::Compare(const char* text) const {
  // The text must be zero-terminated. A 0 byte inside this view is compared like any other byte
  // and does not end it.
  return Compare(reinterpret_cast<const unsigned char*>(text), strlen(text));
}

int StringBase::Compare(const StringBase& other) const {
  return Compare(other.data, other.len);
}

int StringBase::CompareI(const unsigned char* p, unsigned n) const {
  unsigned common = len < n ? len : n;
  for (unsigned i = 0; i < common; i++) {
    // Folding upward also settles the order against the bytes between "Z" and "a": "a" is compared
    // as 65 and so comes before "_" (95), whereas Compare puts it after.
    unsigned char a = FoldUpper(data[i]), b = FoldUpper(p[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  if (len == n) return 0;
  return len < n ? -1 : 1;
}

int StringBase::CompareI(const char* text) const {
  return CompareI(reinterpret_cast<const unsigned char*>(text), strlen(text));
}

int StringBase::CompareI(const StringBase& other) const {
  return CompareI(other.data, other.len);
}

Boolean StringBase::StartsWith(const StringBase& prefix,
                               unsigned offset) const {
  // Comparing whole texts with == can profit from known hashes. It also lets an empty prefix match
  // an empty text, which the next test would refuse.
  if (offset == 0 && prefix.len == len) return *this == prefix;
  if (offset >= len) return 0;
  if (prefix.len == 0) return 1;
  // offset is below len here, so the subtraction cannot wrap, as offset + prefix.len could.
  if (len - offset < prefix.len) return 0;
  return memcmp(data + offset, prefix.data, prefix.len) == 0;
}

Boolean StringBase::EndsWith(const StringBase& suffix) const {
  // Must come first: with a longer suffix, len - suffix.len would wrap and point outside the text.
  if (suffix.len > len) return 0;
  return memcmp(data + len - suffix.len, suffix.data, suffix.len) == 0;
}

Boolean StringBase::StartsWith(unsigned char c) const {
  return len > 0 && data[0] == c;
}

Boolean StringBase::EndsWith(unsigned char c) const {
  return len > 0 && data[len - 1] == c;
}

// --- Searching ---------------------------------------------------------------

unsigned StringBase::Find(char c, unsigned start) const {
  if (start >= len) return NOT_FOUND;
  const void* hit = memchr(data + start, static_cast<unsigned char>(c),
                           len - start);
  if (hit == nullptr) return NOT_FOUND;
  return static_cast<const unsigned char*>(hit) - data;
}

unsigned StringBase::Findr(char c) const {
  unsigned char b = static_cast<unsigned char>(c);
  // i runs one above the position tested, so that position 0 is reached and the unsigned counter
  // still ends the loop.
  for (unsigned i = len; i > 0; i--) {
    if (data[i - 1] == b) return i - 1;
  }
  return NOT_FOUND;
}

unsigned StringBase::FindNot(char c, unsigned start) const {
  unsigned char b = static_cast<unsigned char>(c);
  for (unsigned i = start; i < len; i++) {
    if (data[i] != b) return i;
  }
  return NOT_FOUND;
}

unsigned StringBase::Count(char c) const {
  unsigned char b = static_cast<unsigned char>(c);
  unsigned n = 0;
  for (unsigned i = 0; i < len; i++) n += data[i] == b;
  return n;
}

unsigned StringBase::FindStr(const StringBase& needle, unsigned start) const {
  unsigned n = needle.len;
  if (n == 0) return 0;
  if (n == 1) return Find(static_cast<char>(needle.data[0]), start);
  if (n == len && start == 0) return *this == needle ? 0 : NOT_FOUND;
  // The first test keeps len - start from wrapping. Together they ensure that the needle fits, so
  // last below is not before at.
  if (start >= len || len - start < n) return NOT_FOUND;
  // Candidates are the positions where the whole needle still fits.
  const unsigned char first = needle.data[0];
  const unsigned char* at = data + start;
  const unsigned char* last = data + len - n;
  while (at <= last) {
    const void* hit = memchr(at, first, last - at + 1);
    if (hit == nullptr) break;
    at = static_cast<const unsigned char*>(hit);
    if (memcmp(at + 1, needle.data + 1, n - 1) == 0) return at - data;
    // Moves on by one byte, not by the needle's length, since matches may overlap a failed try:
    // "aab" in "aaab" fails at 0 and is found at 1.
    at++;
  }
  return NOT_FOUND;
}

Boolean StringBase::Contains(unsigned char c) const {
  return len > 0 && memchr(data, c, len) != nullptr;
}

Boolean StringBase::Contains(const StringBase& needle) const {
  return FindStr(needle, 0) != NOT_FOUND;
}

// --- Taking pieces off the front ---------------------------------------------

int StringBase::ChopWord(StringBase& word, Boolean quotes) {
  unsigned i = 0;
  while (i < len && IsBlank(data[i])) i++;
  data += i;
  len -= i;
  // Cleared before the early return, because skipping blanks may already have moved the start.
  hash = 0;
  if (len == 0) {
    word.Set(data, 0, 0);
    return -1;
  }
  unsigned taken;  // bytes of this view consumed by the word itself
  if (quotes == 1 && data[0] == '"') {
    const void* close = len > 1 ? memchr(data + 1, '"', len - 1) : nullptr;
    // A quote that is never closed takes everything left, blanks included, and leaves this view
    // empty.
    if (close == nullptr) {
      taken = len;
      word.Set(data, len, 0);
    } else {
      // For "ab" in quotes followed by a blank and c, the closing quote is at 3: the word is the 2
      // bytes from position 1, and taken is 4 before the blank is added. Two adjacent quotes give
      // an empty word with result 0, so test the result, not the word, for the end.
      unsigned end = static_cast<const unsigned char*>(close) - data;
      taken = end + 1;
      word.Set(data + 1, end - 1, 0);
    }
  } else {
    taken = 0;
    while (taken < len && !IsBlank(data[taken])) taken++;
    word.Set(data, taken, 0);
  }
  while (taken < len && IsBlank(data[taken])) taken++;
  data += taken;
  len -= taken;
  return 0;
}

int StringBase::ChopLine(StringBase& part, char separator) {
  // The result tells an empty piece from the end: "a\n" yields "a" and then -1, with no empty last
  // piece, while "\na" yields an empty piece with 0 first.
  if (len == 0) {
    part.Set(data, 0, 0);
    return -1;
  }
  unsigned at = Find(separator, 0);
  unsigned consumed;
  if (at == NOT_FOUND) {
    part.Set(data, len, 0);
    consumed = len;
  } else {
    part.Set(data, at, 0);
    consumed = at + 1;
  }
  data += consumed;
  len -= consumed;
  hash = 0;
  return 0;
}

int StringBase::StreamedChopLine(StringBase& part, char separator) {
  unsigned at = Find(separator, 0);
  // An empty view ends up here too, as Find returns NOT_FOUND for it.
  if (at == NOT_FOUND) {
    part.Set(data, 0, 0);
    return -1;
  }
  part.Set(data, at, 0);
  data += at + 1;
  len -= at + 1;
  hash = 0;
  return 0;
}

void StringBase::SubString(StringBase& out, unsigned from, unsigned to) const {
  if (to < from || (to == NOT_FOUND && from == 0) || from >= len) {
    out.Set(data, 0, 0);
    return;
  }
  // from < len means len is at least 1, so len - 1 cannot wrap. In "hello", 1 to 3 gives "ell" and
  // 3 to 99 gives "lo".
  if (to > len - 1) to = len - 1;
  out.Set(data + from, to - from + 1, 0);
}

int StringBase::Pop() {
  if (len == 0) return -1;
  // Read as an unsigned byte, so that a byte of 255 stays distinct from the -1 for an empty view.
  int c = data[0];
  data++;
  len--;
  hash = 0;
  return c;
}

void StringBase::Skip(unsigned n) {
  if (n > len) n = len;
  data += n;
  len -= n;
  hash = 0;
}

void StringBase::Right(unsigned n) {
  if (n > len) return;
  data += len - n;
  len = n;
  hash = 0;
}

// --- Conversions -------------------------------------------------------------

int StringBase::ToInt() const {
  unsigned i = 0;
  bool negative = false;
  if (len > 0 && data[0] == '-') {
    negative = true;
    i = 1;
  }
  unsigned value = 0;  // unsigned, so that overflow wraps round
  for (; i < len && data[i] >= '0' && data[i] <= '9'; i++)
    value = value * 10 + (data[i] - '0');
  // Negating as unsigned keeps the lowest value in range: "-2147483648" needs no signed 2147483648
  // on the way.
  return static_cast<int>(negative ? 0u - value : value);
}

Boolean StringBase::ValidInteger() const {
  unsigned i = (len > 0 && data[0] == '-') ? 1 : 0;
  // Catches both the empty text and a lone "-". Size is not checked, so a text that passes may
  // still wrap in ToInt.
  if (i == len) return 0;
  for (; i < len; i++) {
    if (data[i] < '0' || data[i] > '9') return 0;
  }
  return 1;
}

Boolean StringBase::ValidCardinal() const {
  if (len == 0) return 0;
  for (unsigned i = 0; i < len; i++) {
    if (data[i] < '0' || data[i] > '9') return 0;
  }
  return 1;
}

Boolean StringBase::ToCardinal64(uint64_t& n) const {
  if (!ValidCardinal()) return 0;
  uint64_t value = 0;
  for (unsigned i = 0; i < len; i++) {
    uint64_t digit = static_cast<uint64_t>(data[i] - '0');
    // Tested before multiplying, since a wrapped value could not be recognised afterwards. With
    // 1844674407370955161 read so far, a digit 5 just reaches the maximum and passes; for a digit
    // 6 the limit drops to 1844674407370955160 and the text is refused.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  n = value;
  return 1;
}

Boolean StringBase::ToBoolean() const {
  return CompareI("y") == 0 || CompareI("yes") == 0;
}

Boolean StringBase::ValidBoolean() const {
  // Tells a real "no" from other text, for both of which ToBoolean returns 0.
  return ToBoolean() || CompareI("n") == 0 || CompareI("no") == 0;
}

int StringBase::HexToInt() const {
  unsigned i = 0;
  bool negative = false;
  if (len > 0 && data[0] == '-') {
    negative = true;
    i = 1;
  }
  unsigned value = 0;
  for (; i < len; i++) {
    unsigned char c = data[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    // Eight digits fill the 32 bits, so "FFFFFFFF" comes out as -1; further digits push the
    // highest ones out.
    value = value * 16 + digit;
  }
  return static_cast<int>(negative ? 0u - value : value);
}

// --- Free operators ----------------------------------------------------------

bool operator==(const StringBase& a, const StringBase& b) {
  unsigned n = a.Len();
  if (n != b.Len()) return false;
  // Has to precede the look at the first and last byte, which an empty text does not have.
  if (n == 0) return true;
  const unsigned char* p = a.TouChars();
  const unsigned char* q = b.TouChars();
  if (p[0] != q[0] || p[n - 1] != q[n - 1]) return false;
  // Takes hashes that are already known and computes none. Different hashes prove the texts
  // different, but equal ones prove nothing, so the bytes are still compared. A stale hash would
  // make equal texts unequal here, which is why every change must clear it.
  unsigned ha = a.HashHint(), hb = b.HashHint();
  if (ha != 0 && hb != 0 && ha != hb) return false;
  return p == q || memcmp(p, q, n) == 0;
}

// Compare() == 0, without looking for where the texts differ.
static bool SameText(const StringBase& a, const char* b) {
  unsigned n = a.Len();
  // The length test comes first so that memcmp stays within both texts.
  return strlen(b) == n && memcmp(a.TouChars(), b, n) == 0;
}

bool operator==(const StringBase& a, const char* b) { return SameText(a, b); }
bool operator==(const char* a, const StringBase& b) { return SameText(b, a); }
bool operator!=(const StringBase& a, const StringBase& b) { return !(a == b); }
bool operator!=(const StringBase& a, const char* b) { return !(a == b); }
bool operator!=(const char* a, const StringBase& b) { return !(a == b); }

bool operator==(const StringBase& a, unsigned char c) {
  return a.Len() == 1 && a.TouChars()[0] == c;
}
bool operator==(unsigned char c, const StringBase& a) { return a == c; }
bool operator!=(const StringBase& a, unsigned char c) { return !(a == c); }
bool operator!=(unsigned char c, const StringBase& a) { return !(a == c); }

bool operator|=(const StringBase& a, const StringBase& b) {
  // Folding keeps the length, so texts of different length are refused without folding a byte.
  return a.Len() == b.Len() && a.CompareI(b) == 0;
}
bool operator|=(const StringBase& a, const char* b) {
  return a.Len() == strlen(b) && a.CompareI(b) == 0;
}
bool operator|=(const char* a, const StringBase& b) {
  // The operands may change places because equality reads the same both ways.
  return b.CompareI(a) == 0;
}

bool operator<(const StringBase& a, const StringBase& b) {
  return a.Compare(b) < 0;
}
bool operator>(const StringBase& a, const StringBase& b) {
  return a.Compare(b) > 0;
}
bool operator<=(const StringBase& a, const StringBase& b) {
  return a.Compare(b) <= 0;
}
bool operator>=(const StringBase& a, const StringBase& b) {
  return a.Compare(b) >= 0;
}
bool operator<(const StringBase& a, const char* b) { return a.Compare(b) < 0; }
bool operator>(const StringBase& a, const char* b) { return a.Compare(b) > 0; }
bool operator<=(const StringBase& a, const char* b) {
  return a.Compare(b) <= 0;
}
bool operator>=(const StringBase& a, const char* b) {
  return a.Compare(b) >= 0;
}
// The text on the left: compare the view with it and read the sign the other
// way round, so "abc" < s means s > "abc".
bool operator<(const char* a, const StringBase& b) { return b.Compare(a) > 0; }
bool operator>(const char* a, const StringBase& b) { return b.Compare(a) < 0; }
bool operator<=(const char* a, const StringBase& b) {
  // Swapping the operands turns <= into >=, not into >, so that equal texts still satisfy it.
  return b.Compare(a) >= 0;
}
bool operator>=(const char* a, const StringBase& b) {
  return b.Compare(a) <= 0;
}
