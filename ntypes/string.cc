/*
 * Copies text into a String's buffer, makes room at either end of it and edits the text where it
 * lies. Copies of a single source go through Set. Appends call EnsureFreeOnEnd, write at TailRoom,
 * raise len, store the closing 0 and clear the hash; prepends call EnsureFreeAtStart and step data
 * back. Making room may change both buf and data, so a pointer into the buffer has to be taken, or
 * worked out again, after that call.
 */
#include "ntypes/string.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ntypes/fatal.h"

// Constant-initialised, so Strings built by other files' static
// initialisation can rely on it.
static unsigned char nullspace_byte[1] = {0};
unsigned char* const String::nullspace = nullspace_byte;

// Callers use the result unchecked. Pass n above 0: malloc(0) may return null, which would be
// taken for lack of memory.
static unsigned char* Allocate(unsigned n) {
  unsigned char* p = static_cast<unsigned char*>(malloc(n));
  if (p == nullptr) FATAL("Out of memory", nullptr, 0);
  return p;
}

static inline unsigned TextLen(const char* text) { return strlen(text); }

// --- Construction and assignment ---------------------------------------------

String::String() : StringBase(nullspace, 0, 0), buf(nullspace), size(1) {}

// The copying constructors start without a buffer (size 0), so Set always
// allocates an exact fit, also for the empty text.
String::String(const char* text) : buf(nullptr), size(0) {
  String::Set(reinterpret_cast<const unsigned char*>(text), TextLen(text), 0);
}

String::String(const unsigned char* text) : buf(nullptr), size(0) {
  String::Set(text, TextLen(reinterpret_cast<const char*>(text)), 0);
}

String::String(const unsigned char* p, unsigned n) : buf(nullptr), size(0) {
  String::Set(p, n, 0);
}

String::String(const char* p, unsigned n) : buf(nullptr), size(0) {
  String::Set(reinterpret_cast<const unsigned char*>(p), n, 0);
}

String::String(const StringBase& other) : buf(nullptr), size(0) {
  String::Set(other.TouChars(), other.Len(), other.HashHint());
}

// The StringBase overload does not count as a copy constructor. Without this one the language
// would copy the pointer buf, and two Strings would free the same buffer.
String::String(const String& other) : StringBase(), buf(nullptr), size(0) {
  String::Set(other.TouChars(), other.Len(), other.HashHint());
}

// One allocation does for both parts: "ab" and "cde" take 6 bytes and give len 5.
String::String(const StringBase& a, const StringBase& b) {
  size = a.Len() + b.Len() + 1;
  buf = Allocate(size);
  if (a.Len() > 0) memcpy(buf, a.TouChars(), a.Len());
  if (b.Len() > 0) memcpy(buf + a.Len(), b.TouChars(), b.Len());
  data = buf;
  len = size - 1;
  hash = 0;
  Terminate();
}

String::String(unsigned capacity, unsigned) : buf(nullptr), size(0) {
  ASSERT(capacity > 0, "string");
  Init(capacity);
}

String::~String() {
  if (Owns()) free(buf);
}

unsigned String::ObjSizeOf() const {
  return sizeof(*this) + (Owns() ? size : 0);
}

// Covers the whole allocation, free room included, because bytes chopped off the text can still
// serve as a source. Addresses are compared as integers, since ordering pointers into different
// objects gives no dependable result.
bool String::InBuffer(const void* p) const {
  uintptr_t at = reinterpret_cast<uintptr_t>(p);
  uintptr_t start = reinterpret_cast<uintptr_t>(buf);
  return buf != nullptr && at >= start && at < start + size;
}

void String::Set(const unsigned char* p, unsigned n, unsigned h) {
  // The strict comparison keeps one byte for the terminating 0: a 6-byte buffer takes 5 bytes of
  // text, while 6 bytes need a new buffer of 7. Either way the text starts at buf again.
  if (n < size) {
    // p may lie inside this buffer: memmove copes with the overlap.
    if (n > 0) memmove(buf, p, n);
  } else {
    // Copy before freeing, for the same reason.
    unsigned char* fresh = Allocate(n + 1);
    if (n > 0) memcpy(fresh, p, n);
    if (Owns()) free(buf);
    buf = fresh;
    size = n + 1;
  }
  data = buf;
  len = n;
  hash = h;
  Terminate();
}

void String::Init(unsigned n) {
  if (n >= size) {
    // Unlike in Set, the old buffer can go before the new one is allocated, because nothing is
    // copied from it.
    if (Owns()) free(buf);
    buf = Allocate(n + 1);
    size = n + 1;
  }
  data = buf;
  len = 0;
  hash = 0;
  Terminate();
}

String& String::operator=(const char* text) {
  Set(reinterpret_cast<const unsigned char*>(text), TextLen(text), 0);
  return *this;
}

String& String::operator=(const unsigned char* text) {
  Set(text, TextLen(reinterpret_cast<const char*>(text)), 0);
  return *this;
}

String& String::operator=(const StringBase& other) {
  unsigned h = other.HashHint();  // read first: other may be this very text
  Set(other.TouChars(), other.Len(), 0);
  hash = h;
  return *this;
}

String& String::operator=(const String& other) {
  unsigned h = other.HashHint();
  Set(other.TouChars(), other.Len(), 0);
  hash = h;
  return *this;
}

String& String::operator=(unsigned char c) {
  Set(&c, 1, 0);
  return *this;
}

// The write happens through the reference after this returns, so the hash is cleared in advance. A
// hash cached between taking the reference and writing through it would go stale. A negative i
// turns into a large unsigned and fails the check.
char& String::operator[](int i) {
  ASSERT(static_cast<unsigned>(i) <= len, "string");
  hash = 0;
  return reinterpret_cast<char&>(Bytes()[i]);
}

void String::Extend(unsigned k) {
  ASSERT(k <= FreeSpaceOnEnd(), "string");
  len += k;
  Terminate();
  hash = 0;
}

// --- Appending ---------------------------------------------------------------

void String::AppendData(const unsigned char* p, unsigned n) {
  if (n == 0) {
    hash = 0;
    return;
  }
  if (FreeSpaceOnEnd() < n && InBuffer(p)) {
    // Making room will slide or replace the buffer under the source.
    const unsigned char* text = data;
    if (p >= text && p + n <= text + len) {
      unsigned offset = p - text;  // the text moves as a whole
      EnsureFreeOnEnd(n);
      // With "abcd" and its own piece "bc" as the source, offset is 1: wherever the text now
      // starts, data + 1 is the "b" again.
      p = data + offset;
    } else {
      // A piece of the free room (say, a word chopped off the front).
      unsigned char* copy = Allocate(n);
      memcpy(copy, p, n);
      EnsureFreeOnEnd(n);
      memcpy(TailRoom(), copy, n);
      free(copy);
      len += n;
      Terminate();
      hash = 0;
      return;
    }
  } else {
    // Either there is room already and nothing moves, or the source lies outside this buffer; p
    // stays valid both ways.
    EnsureFreeOnEnd(n);
  }
  memmove(TailRoom(), p, n);
  len += n;
  Terminate();
  hash = 0;
}

void String::AppendData(const char* p, unsigned n) {
  AppendData(reinterpret_cast<const unsigned char*>(p), n);
}

String& String::operator+=(const char* text) {
  AppendData(text, TextLen(text));
  return *this;
}

String& String::operator+=(const unsigned char* text) {
  AppendData(text, TextLen(reinterpret_cast<const char*>(text)));
  return *this;
}

String& String::operator+=(const StringBase& other) {
  AppendData(other.TouChars(), other.Len());
  return *this;
}

String& String::operator+=(unsigned char c) {
  EnsureFreeOnEnd(1);
  *TailRoom() = c;
  len++;
  Terminate();
  hash = 0;
  return *this;
}

void String::AppendPieces(const StringBase* const* pieces, int count) {
  unsigned total = 0;
  bool aliased = false;
  for (int i = 0; i < count; i++) {
    total += pieces[i]->Len();
    aliased = aliased || (pieces[i]->Len() > 0 && InBuffer(pieces[i]->TouChars()));
  }
  hash = 0;
  if (total == 0) return;
  if (aliased && FreeSpaceOnEnd() < total) {
    // Gather the pieces elsewhere before this buffer moves under them.
    String joined(total, 0);
    // joined has room for total bytes and no piece lies in its buffer, so this inner call goes
    // straight to the copying loop.
    joined.AppendPieces(pieces, count);
    AppendData(joined.uChars(), joined.Len());
    return;
  }
  EnsureFreeOnEnd(total);
  unsigned char* at = TailRoom();
  // len must not change before the loop is over, because a piece may be this String itself and its
  // Len() is read again here. For s = "ab", Append2(s, s) copies two bytes twice and only then
  // sets len to 6.
  for (int i = 0; i < count; i++) {
    unsigned n = pieces[i]->Len();
    if (n > 0) memmove(at, pieces[i]->TouChars(), n);
    at += n;
  }
  len += total;
  Terminate();
}

void String::AppendTexts(const char* const* texts, int count) {
  unsigned lens[9];
  unsigned total = 0;
  bool aliased = false;
  for (int i = 0; i < count; i++) {
    // Every text is measured before any is written: copying overwrites the terminating 0 of this
    // String's own text, and a later strlen on it would run on into the new bytes.
    lens[i] = TextLen(texts[i]);
    total += lens[i];
    aliased = aliased || (lens[i] > 0 && InBuffer(texts[i]));
  }
  hash = 0;
  if (total == 0) return;
  if (aliased && FreeSpaceOnEnd() < total) {
    String joined(total, 0);
    joined.AppendTexts(texts, count);
    AppendData(joined.uChars(), joined.Len());
    return;
  }
  EnsureFreeOnEnd(total);
  unsigned char* at = TailRoom();
  for (int i = 0; i < count; i++) {
    if (lens[i] > 0) memmove(at, texts[i], lens[i]);
    at += lens[i];
  }
  len += total;
  Terminate();
}

void String::Append1(const StringBase& a) { AppendData(a.TouChars(), a.Len()); }

void String::Append2(const StringBase& a, const StringBase& b) {
  const StringBase* p[] = {&a, &b};
  AppendPieces(p, 2);
}

void String::Append3(const StringBase& a, const StringBase& b,
                     const StringBase& c) {
  const StringBase* p[] = {&a, &b, &c};
  AppendPieces(p, 3);
}

void String::Append4(const StringBase& a, const StringBase& b,
                     const StringBase& c, const StringBase& d) {
  const StringBase* p[] = {&a, &b, &c, &d};
  AppendPieces(p, 4);
}

void String::Append5(const StringBase& a, const StringBase& b,
                     const StringBase& c, const StringBase& d,
                     const StringBase& e) {
  const StringBase* p[] = {&a, &b, &c, &d, &e};
  AppendPieces(p, 5);
}

void String::Append6(const StringBase& a, const StringBase& b,
                     const StringBase& c, const StringBase& d,
                     const StringBase& e, const StringBase& f) {
  const StringBase* p[] = {&a, &b, &c, &d, &e, &f};
  AppendPieces(p, 6);
}

void String::Append7(const StringBase& a, const StringBase& b,
                     const StringBase& c, const StringBase& d,
                     const StringBase& e, const StringBase& f,
                     const StringBase& g) {
  const StringBase* p[] = {&a, &b, &c, &d, &e, &f, &g};
  AppendPieces(p, 7);
}

void String::Append8(const StringBase& a, const StringBase& b,
                     const StringBase& c, const StringBase& d,
                     const StringBase& e, const StringBase& f,
                     const StringBase& g, const StringBase& h) {
  const StringBase* p[] = {&a, &b, &c, &d, &e, &f, &g, &h};
  AppendPieces(p, 8);
}

void String::Append9(const StringBase& a, const StringBase& b,
                     const StringBase& c, const StringBase& d,
                     const StringBase& e, const StringBase& f,
                     const StringBase& g, const StringBase& h,
                     const StringBase& i) {
  const StringBase* p[] = {&a, &b, &c, &d, &e, &f, &g, &h, &i};
  AppendPieces(p, 9);
}

void String::AppendChars1(const char* a) { AppendData(a, TextLen(a)); }

void String::AppendChars2(const char* a, const char* b) {
  const char* t[] = {a, b};
  AppendTexts(t, 2);
}

void String::AppendChars3(const char* a, const char* b, const char* c) {
  const char* t[] = {a, b, c};
  AppendTexts(t, 3);
}

void String::AppendChars4(const char* a, const char* b, const char* c,
                          const char* d) {
  const char* t[] = {a, b, c, d};
  AppendTexts(t, 4);
}

void String::AppendChars5(const char* a, const char* b, const char* c,
                          const char* d, const char* e) {
  const char* t[] = {a, b, c, d, e};
  AppendTexts(t, 5);
}

void String::AppendChars6(const char* a, const char* b, const char* c,
                          const char* d, const char* e, const char* f) {
  const char* t[] = {a, b, c, d, e, f};
  AppendTexts(t, 6);
}

void String::AppendChars7(const char* a, const char* b, const char* c,
                          const char* d, const char* e, const char* f,
                          const char* g) {
  const char* t[] = {a, b, c, d, e, f, g};
  AppendTexts(t, 7);
}

void String::AppendChars8(const char* a, const char* b, const char* c,
                          const char* d, const char* e, const char* f,
                          const char* g, const char* h) {
  const char* t[] = {a, b, c, d, e, f, g, h};
  AppendTexts(t, 8);
}

void String::AppendChars9(const char* a, const char* b, const char* c,
                          const char* d, const char* e, const char* f,
                          const char* g, const char* h, const char* i) {
  const char* t[] = {a, b, c, d, e, f, g, h, i};
  AppendTexts(t, 9);
}

void String::AppendInt(int value, int width, unsigned char pad) {
  // 11 bytes hold the longest int, "-2147483648".
  EnsureFreeOnEnd(width > 11 ? width : 11);
  unsigned char* at = TailRoom();
  unsigned magnitude = static_cast<unsigned>(value);
  int used = 0;  // sign and digits
  if (value < 0) {
    *at++ = '-';
    // Negating as unsigned also works for the smallest int, whose positive counterpart does not
    // fit an int.
    magnitude = 0u - magnitude;
    used = 1;
  }
  int digits = 1;
  for (unsigned rest = magnitude / 10; rest > 0; rest /= 10) digits++;
  used += digits;
  // Padding goes between sign and digits: for -5 with width 4, used is 2, so two pad bytes follow
  // the "-".
  if (width > used) {
    memset(at, pad, width - used);
    at += width - used;
  }
  for (int i = digits - 1; i >= 0; i--) {
    at[i] = '0' + magnitude % 10;
    magnitude /= 10;
  }
  at += digits;
  len = at - data;
  Terminate();
  hash = 0;
}

// --- Prepending --------------------------------------------------------------

void String::Push(unsigned char c) {
  // After the text has moved once, this Push and the next nine find room. They leave the
  // terminating 0 where it is.
  if (FreeSpaceAtStart() == 0) EnsureFreeAtStart(10);
  data--;
  Bytes()[0] = c;
  len++;
  hash = 0;
}

void String::PrependData(const unsigned char* p, unsigned n) {
  hash = 0;
  if (n == 0) return;
  // The copy has a buffer of its own, so the inner call takes the ordinary path. With enough room
  // in front nothing moves, and p can be used directly.
  if (FreeSpaceAtStart() < n && InBuffer(p)) {
    String copy(p, n);
    PrependData(copy.uChars(), n);
    return;
  }
  EnsureFreeAtStart(n);
  data -= n;
  memmove(Bytes(), p, n);
  len += n;
  hash = 0;
}

void String::PrependData(const StringBase& other) {
  PrependData(other.TouChars(), other.Len());
}

// --- Room management ---------------------------------------------------------

void String::EnsureFreeOnEnd(unsigned n) {
  if (FreeSpaceOnEnd() >= n) return;
  // Slide before growing: chopping lines off the front frees room there, and
  // reusing it keeps a busy connection in one buffer for its life.
  if (size - len - 1 >= n) {
    // The test adds up the free room of both ends: with size 16, len 5 and 6 bytes free in front,
    // only 4 are free behind, but sliding gives 10.
    MoveStart(0);
  } else {
    Grow(len + n + 1);
  }
  ASSERT(FreeSpaceOnEnd() >= n, "string");
}

void String::EnsureFreeAtStart(unsigned n) {
  if (FreeSpaceAtStart() >= n) return;
  // Grow leaves the text at buf, from where it moves right, possibly over itself, hence memmove.
  // The terminating 0 does not move along and is written anew.
  if (size - len - 1 < n) Grow(len + n + 1);
  memmove(buf + n, data, len);
  data = buf + n;
  Terminate();
  ASSERT(FreeSpaceAtStart() >= n, "string");
}

void String::Grow(unsigned n) { GrowTo(GrownSize(n)); }

// Doubling stops at 2 GiB, the last power of two an unsigned holds; a text
// longer than that takes the largest size at once, since an exact fit there
// would copy gigabytes again at every later append.
unsigned String::GrownSize(unsigned n) {
  unsigned grown = 16;
  while (grown < n && grown < 0x80000000u) grown <<= 1;
  return grown < n ? UINT_MAX : grown;
}

void String::GrowTo(unsigned n) {
  // n > len leaves a byte for the terminating 0. The old buffer is the source of the copy, so it
  // is freed only afterwards, and data must then follow buf or it would point into freed memory.
  ASSERT(n > len, "string");
  unsigned char* fresh = Allocate(n);
  if (len > 0) memcpy(fresh, data, len);
  fresh[len] = 0;
  if (Owns()) free(buf);
  buf = fresh;
  size = n;
  data = buf;
}

void String::MoveStart(unsigned threshold) {
  if (FreeSpaceAtStart() <= threshold) return;
  memmove(buf, data, len);
  data = buf;
  Terminate();
}

// --- Shortening and changes in place -----------------------------------------

void String::Drop(unsigned n) {
  len = n >= len ? 0 : len - n;
  Terminate();
  hash = 0;
}

void String::Left(unsigned n) {
  if (n > len) return;
  len = n;
  if (n == 0) data = buf;
  Terminate();
  hash = 0;
}

void String::Trim() {
  // No bytes move: data steps past the leading ones, which become free room at the start. For "
  // ab " start is 2 and end is 4, so len is 2. In an all-blank text start reaches len, and the
  // second loop stops at once.
  unsigned start = 0;
  while (start < len && data[start] <= 32) start++;
  unsigned end = len;
  while (end > start && data[end - 1] <= 32) end--;
  data += start;
  len = end - start;
  Terminate();
  hash = 0;
}

void String::Fill(unsigned n, char c) {
  if (n + 1 > size) GrowTo(n + 1);
  data = buf;
  if (n > 0) memset(buf, c, n);
  len = n;
  Terminate();
  hash = 0;
}

void String::Pad(unsigned width) {
  // With width 6, "abcdefgh" becomes "abcd..": cutting to w - 2 frees more than the two bytes the
  // dots need, so that append does not move the text.
  unsigned w = width > 4 ? width : 4;
  if (len == w) return;
  if (len > w) {
    Left(w - 2);
    AppendData("..", 2);
    return;
  }
  unsigned blanks = w - len;
  EnsureFreeOnEnd(blanks);
  memset(TailRoom(), ' ', blanks);
  len += blanks;
  Terminate();
  hash = 0;
}

void String::SwapChars(unsigned char from, unsigned char to) {
  unsigned char* text = Bytes();
  for (unsigned i = 0; i < len; i++) {
    if (text[i] == from) text[i] = to;
  }
  hash = 0;
}

void String::LowerCase() {
  unsigned char* text = Bytes();
  for (unsigned i = 0; i < len; i++) {
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] += 32;
  }
  hash = 0;
}

// Takes over other's buffer without copying. This String's buffer is freed first, so other must be
// a different String. It is then reset to the empty default state, or both destructors would free
// the same memory.
void String::TakeBuffer(String& other) {
  if (Owns()) free(buf);
  buf = other.buf;
  size = other.size;
  data = other.data;
  len = other.len;
  hash = 0;
  other.buf = other.nullspace;
  other.data = other.nullspace;
  other.size = 1;
  other.len = 0;
  other.hash = 0;
}

// --- Free functions ----------------------------------------------------------

String operator+(const StringBase& a, const StringBase& b) {
  return String(a, b);
}

String operator+(const StringBase& a, const char* b) {
  return String(a, ConstString(b));
}

String operator+(const char* a, const StringBase& b) {
  return String(ConstString(a), b);
}

String operator+(const StringBase& a, char c) {
  // The view points at the parameter c, which is gone after the return; the new String has copied
  // the byte by then.
  return String(a, ConstString(&c, 1));
}

String operator+(char c, const StringBase& a) {
  return String(ConstString(&c, 1), a);
}

String int2String(int value, int width) {
  char text[64];
  // snprintf returns the length the full text needs, even when it had to cut it: 63 characters fit
  // here with their 0, 64 do not.
  int n = width != 0 ? snprintf(text, sizeof(text), "%*d", width, value)
                     : snprintf(text, sizeof(text), "%d", value);
  if (n >= 0 && static_cast<unsigned>(n) < sizeof(text))
    return String(text, static_cast<unsigned>(n));
  // A field wider than the local buffer.
  String wide(static_cast<unsigned>(n) + 1, 0);
  // The size passed counts the 0, hence n + 1, while Extend adds only the n characters.
  snprintf(reinterpret_cast<char*>(wide.TailRoom()), n + 1, "%*d", width,
           value);
  wide.Extend(n);
  return wide;
}
