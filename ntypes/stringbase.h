#ifndef NTYPES_STRINGBASE_H
#define NTYPES_STRINGBASE_H

// StringBase: a view of a run of bytes, the common ground of String (which
// owns a growable buffer) and ConstString (which borrows bytes owned
// elsewhere).
//
// Texts are byte strings: any byte value may occur and the length is always
// explicit. Only a String promises a 0 byte after its text.
//
// A view carries a cached hash of its bytes (0: not known). Every operation
// that changes the bytes, the length or the start of a view clears it; copies
// and assignments carry it along, so a key is hashed once in its life.
//
// Output parameters of type StringBase& are filled through the target's
// virtual Set: a String target copies the bytes, a ConstString target only
// points at them. A ConstString filled from a chop therefore borrows from the
// view it was chopped from and lives no longer than those bytes stay put.
//
// Failed checks here are fatal: ASSERT FAILED at ntypes/stringbase:<line>.

#include <stdint.h>

#include "ntypes/boolean.h"

class StringBase {
 public:
  // What searches return when they find nothing (all bits set, so callers
  // may also compare it with -1).
  static const unsigned NOT_FOUND = 0xffffffffu;

  virtual ~StringBase() {}

  // Memory that this object accounts for: a fixed amount per object, plus
  // the buffer of a String. Informational only.
  virtual unsigned ObjSizeOf() const;

  // Gives the view new contents: n bytes at p, with h as their hash (0 when
  // not known, or a hash known to belong to exactly these bytes). A String
  // copies them (p may lie inside its own buffer); a ConstString points at
  // them and its user keeps them alive.
  virtual void Set(const unsigned char* p, unsigned n, unsigned h) = 0;

  // 1 when Set copies the bytes (String), 0 when it only points (ConstString).
  virtual Boolean WillCopy() = 0;

  // --- Accessors -----------------------------------------------------------

  unsigned Len() const { return len; }
  // The first byte of the text; never null, also for the empty text. Only a
  // String guarantees that a 0 byte follows the text.
  const char* ToChars() const { return reinterpret_cast<const char*>(data); }
  const unsigned char* TouChars() const { return data; }

  // Byte i of the text. Requires: i < Len().
  char Char(unsigned i) const;
  // Byte i as a value 0 to 255. Requires: i < Len().
  unsigned uChar(unsigned i) const;

  // The hash of the bytes, computed on first use and cached.
  unsigned Hash() const { return hash != 0 ? hash : CalcHash(); }
  // The cached hash as it stands; 0 when not known. Computes nothing.
  unsigned HashHint() const { return hash; }
  // Computes the hash of the bytes (never 0), caches it and returns it.
  unsigned CalcHash() const;
  // To be called after changing bytes through a pointer obtained from this
  // view: forgets the cached hash.
  void Modified() { hash = 0; }

  // --- Comparison ----------------------------------------------------------

  // Byte order, bytes compared as unsigned values: negative or positive by
  // the first difference; when one text is a prefix of the other, the shorter
  // one is smaller (-1 or 1); 0 for equal texts.
  int Compare(const unsigned char* p, unsigned n) const;
  int Compare(const char* text) const;
  int Compare(const StringBase& other) const;

  // As Compare after folding "a" to "z" onto "A" to "Z" (no other byte is
  // folded). Always returns -1, 0 or 1.
  int CompareI(const unsigned char* p, unsigned n) const;
  int CompareI(const char* text) const;
  int CompareI(const StringBase& other) const;

  // Whether prefix occurs at byte offset of this text. An empty prefix
  // occurs at every offset below Len().
  Boolean StartsWith(const StringBase& prefix, unsigned offset = 0) const;
  // Whether the text ends with suffix (an empty suffix always matches).
  Boolean EndsWith(const StringBase& suffix) const;
  // Whether the text is not empty and its first (last) byte is c.
  Boolean StartsWith(unsigned char c) const;
  Boolean EndsWith(unsigned char c) const;

  // --- Searching -----------------------------------------------------------

  // Position of the first byte equal to c at or after start; NOT_FOUND when
  // there is none or start >= Len().
  unsigned Find(char c, unsigned start = 0) const;
  // Position of the last byte equal to c; NOT_FOUND when there is none.
  unsigned Findr(char c) const;
  // Position of the first byte at or after start that differs from c;
  // NOT_FOUND when there is none or start >= Len().
  unsigned FindNot(char c, unsigned start = 0) const;
  // Number of bytes equal to c.
  unsigned Count(char c) const;
  // Position of the first occurrence of needle at or after start, or
  // NOT_FOUND. An empty needle is found at 0, whatever start is.
  unsigned FindStr(const StringBase& needle, unsigned start = 0) const;
  // Whether some byte equals c.
  Boolean Contains(unsigned char c) const;
  // Whether needle occurs anywhere in the text.
  Boolean Contains(const StringBase& needle) const;

  // --- Taking pieces off the front -----------------------------------------
  //
  // These move the start of this view forward and never copy the rest. On a
  // String the bytes before the new start become free room that later
  // appends reuse. The piece goes into its target through Set with hash 0.

  // Skips leading bytes at or below 32 (blank and control bytes), then takes
  // the next word: the bytes up to the next byte at or below 32. With quotes
  // 1, a word that starts with a double quote runs to the next double quote,
  // which are not part of it (without a closing quote the word is the whole
  // rest, opening quote included). The bytes at or below 32 after the word
  // are consumed as well. Returns 0, or -1 (and an empty word) when only
  // blanks were left.
  int ChopWord(StringBase& word, Boolean quotes);

  // Takes everything up to the next separator (which is consumed and not
  // part of the piece), or the whole rest when there is none. Returns 0, or
  // -1 (and an empty part) only when this view is empty.
  int ChopLine(StringBase& part, char separator = '\n');

  // As ChopLine, but only a complete piece is taken: without a separator in
  // this view the part is set empty, the view is left untouched (waiting for
  // more data) and the result is -1.
  int StreamedChopLine(StringBase& part, char separator = '\n');

  // Sets out to the bytes from position `from` through position `to`
  // inclusive, the end cut to the text. Empty when to < from, when from >=
  // Len(), or when from is 0 and to is NOT_FOUND (so SubString(out, 0, i - 1)
  // is the part before position i, also for i = 0). This view is unchanged.
  void SubString(StringBase& out, unsigned from, unsigned to) const;

  // Removes the first byte and returns it (0 to 255); -1 when empty.
  int Pop();
  // Removes the first n bytes (all of them when n >= Len()).
  void Skip(unsigned n);
  // Keeps the last n bytes; nothing happens when n > Len().
  void Right(unsigned n);

  // --- Conversions ---------------------------------------------------------

  // An optional "-" and the decimal digits up to the first other byte; 0
  // when there are none. No blanks are skipped and "+" is not accepted;
  // overflow wraps round in 32 bits. Test ValidInteger first where a
  // non-number matters.
  int ToInt() const;
  // 1 when the text is an optional "-" and at least one digit, nothing else.
  Boolean ValidInteger() const;
  // 1 when the text is not empty and holds decimal digits only.
  Boolean ValidCardinal() const;
  // Such a text's number into n when it fits 64 bits (a revision): 1, or
  // 0 with n unchanged for anything else.
  Boolean ToCardinal64(uint64_t& n) const;
  // 1 for "y" and "yes" in any case, 0 for anything else.
  Boolean ToBoolean() const;
  // 1 when the text is "y", "n", "yes" or "no" in any case.
  Boolean ValidBoolean() const;
  // An optional "-" and hexadecimal digits up to the first other byte (no
  // "0x" prefix); 0 for the empty text; overflow wraps round.
  int HexToInt() const;

 protected:
  // Views are made only as a String or a ConstString.
  StringBase() : data(empty_text), len(0), hash(0) {}
  StringBase(const unsigned char* d, unsigned n, unsigned h)
      : data(d), len(n), hash(h) {}
  StringBase(const StringBase&) = default;
  StringBase& operator=(const StringBase&) = default;

  // One 0 byte: where an empty view points, so data is never null.
  static const unsigned char empty_text[1];

  const unsigned char* data;  // first byte of the text; never null
  unsigned len;               // bytes in the text
  mutable unsigned hash;      // hash of the bytes, 0 when not known
};

// Equality of length and bytes. Most unequal texts are told apart by length,
// first byte, last byte or two known hashes before all bytes are compared.
bool operator==(const StringBase& a, const StringBase& b);
bool operator==(const StringBase& a, const char* b);
bool operator==(const char* a, const StringBase& b);
bool operator!=(const StringBase& a, const StringBase& b);
bool operator!=(const StringBase& a, const char* b);
bool operator!=(const char* a, const StringBase& b);

// Whether the view is exactly the one byte c (any value 0 to 255).
bool operator==(const StringBase& a, unsigned char c);
bool operator==(unsigned char c, const StringBase& a);
bool operator!=(const StringBase& a, unsigned char c);
bool operator!=(unsigned char c, const StringBase& a);

// Equality that ignores the case of ASCII letters: the same as
// a.CompareI(b) == 0. It does not assign, but it reads as if it did, so call
// sites write the CompareI form.
bool operator|=(const StringBase& a, const StringBase& b);
bool operator|=(const StringBase& a, const char* b);
bool operator|=(const char* a, const StringBase& b);

// The Compare order. A zero-terminated text on the left means the same as on
// the right: "abc" < s exactly when s > "abc".
bool operator<(const StringBase& a, const StringBase& b);
bool operator>(const StringBase& a, const StringBase& b);
bool operator<=(const StringBase& a, const StringBase& b);
bool operator>=(const StringBase& a, const StringBase& b);
bool operator<(const StringBase& a, const char* b);
bool operator>(const StringBase& a, const char* b);
bool operator<=(const StringBase& a, const char* b);
bool operator>=(const StringBase& a, const char* b);
bool operator<(const char* a, const StringBase& b);
bool operator>(const char* a, const StringBase& b);
bool operator<=(const char* a, const StringBase& b);
bool operator>=(const char* a, const StringBase& b);

#endif
