#ifndef NTYPES_STRING_H
#define NTYPES_STRING_H

// String: a view that owns a growable buffer with free room at both ends.
//
// Including this header gives StringBase, ConstString, String and the free
// operators and conversions of the string library.
//
// Layout: buf <= data, data + len + 1 <= buf + size, and data[len] is 0, so
// Chars() can go to any function that wants a zero-terminated text. The
// bytes between buf and data are free room at the start (left by chopping
// off the front, or made for prepending); the bytes after the terminating 0
// are free room at the end.
//
// A String doubles as a byte queue: append what arrives at the end and chop
// complete lines off the front; the room freed at the front is reused by
// sliding the text back before the buffer would have to grow.
//
// Ownership: a String owns its buffer alone; copying a String copies the
// bytes. A default String owns nothing and points at String::nullspace, a
// shared one-byte buffer that no String frees or writes. A buffer never
// shrinks; it is replaced only by a larger one, or by an exact fit when Set or
// Init needs more room than it has. Constructors, Set and assignments
// allocate exactly what the text needs; appends grow the buffer in powers of
// two (see Grow).
//
// Views borrowed from a String (ConstString, pointers from Chars()) die when
// the String is destroyed, assigned, or appended or prepended to.
//
// The source of Set, of an assignment and of every append or prepend may lie
// inside this String's own buffer (s += s, s = piece of s): the result is as
// if the source had been copied first.
//
// Every operation that changes the text clears the cached hash; those that
// only move the text or replace the buffer keep it.
//
// Failed checks here are fatal: ASSERT FAILED at string:<line> (or
// string_extra:<line>).

#include "ntypes/boolean.h"
#include "ntypes/conststring.h"
#include "ntypes/stringbase.h"

class String : public StringBase {
 public:
  // The shared empty buffer of default Strings: one byte holding 0.
  static unsigned char* const nullspace;

  // --- Construction and assignment -----------------------------------------

  // The empty text on nullspace; owns nothing.
  String();
  // Copy of a zero-terminated text; hash not known.
  String(const char* text);
  String(const unsigned char* text);
  // Copy of n bytes at p.
  String(const unsigned char* p, unsigned n);
  String(const char* p, unsigned n);
  // Copy of another view's bytes and its cached hash.
  String(const StringBase& other);
  String(const String& other);
  // The concatenation a + b, in a buffer of exactly the two lengths plus 1.
  String(const StringBase& a, const StringBase& b);
  // The empty text with room for capacity bytes; the second argument is
  // ignored (pass 0). Requires: capacity > 0.
  String(unsigned capacity, unsigned);
  ~String() override;

  unsigned ObjSizeOf() const override;

  // The text becomes a copy of n bytes at p, stored at the start of the
  // buffer, with hash h. The buffer is kept when n < size, otherwise replaced
  // by one of exactly n + 1 bytes.
  void Set(const unsigned char* p, unsigned n, unsigned h) override;
  Boolean WillCopy() override { return 1; }

  // Makes the text empty with room for n bytes: the buffer is kept when
  // n < size, otherwise replaced by one of exactly n + 1 bytes.
  void Init(unsigned n);

  // Copies a zero-terminated text.
  String& operator=(const char* text);
  String& operator=(const unsigned char* text);
  // Copies another view's bytes and its cached hash.
  String& operator=(const StringBase& other);
  String& operator=(const String& other);
  // The one-byte text c.
  String& operator=(unsigned char c);

  // --- Access --------------------------------------------------------------

  // The text, always followed by a 0 byte.
  const char* Chars() const { return ToChars(); }
  const unsigned char* uChars() const { return data; }
  operator const char*() const { return ToChars(); }
  operator const unsigned char*() const { return data; }

  // A writable reference to byte i; index Len() is the terminating 0, which
  // must not be written, nor may a String without its own buffer be written
  // through it. Clears the cached hash. Requires: i <= Len() (unsigned).
  char& operator[](int i);

  // Bytes free before the text, and after its terminating 0.
  unsigned FreeSpaceAtStart() const { return data - buf; }
  unsigned FreeSpaceOnEnd() const { return size - len - (data - buf) - 1; }

  // For reading straight into the buffer: after EnsureFreeOnEnd(n), up to n
  // bytes may be written at TailRoom() (the position of the terminating 0),
  // and Extend(k) then adds the k bytes written to the text, terminates it
  // and clears the hash. Requires: k <= FreeSpaceOnEnd().
  unsigned char* TailRoom() { return Bytes() + len; }
  void Extend(unsigned k);

  // --- Appending and prepending --------------------------------------------

  void AppendData(const unsigned char* p, unsigned n);
  void AppendData(const char* p, unsigned n);
  String& operator+=(const char* text);
  String& operator+=(const unsigned char* text);
  String& operator+=(const StringBase& other);
  String& operator+=(unsigned char c);

  // Append the pieces in order, making room once for all of them.
  void Append1(const StringBase& a);
  void Append2(const StringBase& a, const StringBase& b);
  void Append3(const StringBase& a, const StringBase& b, const StringBase& c);
  void Append4(const StringBase& a, const StringBase& b, const StringBase& c,
               const StringBase& d);
  void Append5(const StringBase& a, const StringBase& b, const StringBase& c,
               const StringBase& d, const StringBase& e);
  void Append6(const StringBase& a, const StringBase& b, const StringBase& c,
               const StringBase& d, const StringBase& e, const StringBase& f);
  void Append7(const StringBase& a, const StringBase& b, const StringBase& c,
               const StringBase& d, const StringBase& e, const StringBase& f,
               const StringBase& g);
  void Append8(const StringBase& a, const StringBase& b, const StringBase& c,
               const StringBase& d, const StringBase& e, const StringBase& f,
               const StringBase& g, const StringBase& h);
  void Append9(const StringBase& a, const StringBase& b, const StringBase& c,
               const StringBase& d, const StringBase& e, const StringBase& f,
               const StringBase& g, const StringBase& h, const StringBase& i);

  // The same with zero-terminated texts.
  void AppendChars1(const char* a);
  void AppendChars2(const char* a, const char* b);
  void AppendChars3(const char* a, const char* b, const char* c);
  void AppendChars4(const char* a, const char* b, const char* c,
                    const char* d);
  void AppendChars5(const char* a, const char* b, const char* c,
                    const char* d, const char* e);
  void AppendChars6(const char* a, const char* b, const char* c,
                    const char* d, const char* e, const char* f);
  void AppendChars7(const char* a, const char* b, const char* c,
                    const char* d, const char* e, const char* f,
                    const char* g);
  void AppendChars8(const char* a, const char* b, const char* c,
                    const char* d, const char* e, const char* f,
                    const char* g, const char* h);
  void AppendChars9(const char* a, const char* b, const char* c,
                    const char* d, const char* e, const char* f,
                    const char* g, const char* h, const char* i);

  // Appends value in decimal, padded on the left with pad bytes (after any
  // "-") to width when width is larger. For no padding pass 0 and ' '.
  // AppendInt(-5, 4, '0') appends "-005".
  void AppendInt(int value, int width = 0, unsigned char pad = ' ');

  // Appends a byte count as kilo-, mega- or gigabytes with one decimal:
  // 1536 appends "1.5Kb", 1048576 "1.0Mb". Negative counts count as 0.
  void AppendKb(int bytes);
  // Appends "0x" and the pointer's value in lowercase hexadecimal, two
  // digits per byte of a pointer, leading zeros kept.
  void AppendPtr(void* p);

  // Prepends one byte. When no room is free at the start it makes room for
  // several, so that a run of Pushes moves the text only now and then.
  void Push(unsigned char c);
  // Puts n bytes (or another view's bytes) immediately before the text.
  void PrependData(const unsigned char* p, unsigned n);
  void PrependData(const StringBase& other);

  // --- Room management (the text and its hash are kept) ---------------------

  // Afterwards at least n bytes follow the terminating 0: nothing happens if
  // they already do; if the free room at both ends together suffices, the
  // text slides to the start of the buffer; otherwise the buffer grows.
  void EnsureFreeOnEnd(unsigned n);
  // Afterwards at least n bytes precede the text (exactly n when the text
  // had to move), growing the buffer when the free room does not suffice.
  void EnsureFreeAtStart(unsigned n);
  // Replaces the buffer by one of GrownSize(n) bytes.
  void Grow(unsigned n);
  // The size Grow picks for n bytes: the smallest power of two at least n,
  // and no smaller than a minimum set in string.cc; past the largest power
  // of two that fits, the largest size there is. So appends copy the text
  // a bounded number of times however long it grows.
  static unsigned GrownSize(unsigned n);
  // Replaces the buffer by one of exactly n bytes, text at its start.
  // Requires: n > Len().
  void GrowTo(unsigned n);
  // Slides the text to the start of the buffer when more than threshold
  // bytes are free before it.
  void MoveStart(unsigned threshold);

  // --- Shortening and changes in place -------------------------------------

  // Removes the last n bytes (all when n >= Len()); the start stays.
  void Drop(unsigned n);
  // Keeps the first n bytes; nothing when n > Len(). Left(0) also moves the
  // start back to the buffer's start: the way to empty a String and keep
  // its buffer.
  void Left(unsigned n);
  // Removes leading and trailing bytes at or below 32 (blank, control bytes
  // and 0); bytes 128 to 255 are kept.
  void Trim();
  // Removes n bytes at position pos. Requires: pos + n <= Len().
  void Remove(unsigned pos, unsigned n);
  // The text becomes n copies of c, growing the buffer to exactly n + 1
  // bytes if it is smaller.
  void Fill(unsigned n, char c);
  // Makes the text exactly w = max(width, 4) bytes: a longer text keeps its
  // first w - 2 bytes followed by "..", a shorter one is padded with blanks.
  void Pad(unsigned width);
  // Every byte equal to from becomes to.
  void SwapChars(unsigned char from, unsigned char to);
  // "A" to "Z" become "a" to "z" (LowerCase), or the reverse (UpperCase);
  // no other byte changes.
  void LowerCase();
  void UpperCase();
  // Capitalises words: the first byte and every byte after separator become
  // uppercase, other ASCII letters lowercase ("hELLO wORLD" with ' ' gives
  // "Hello World").
  void ProperCase(char separator);
  // Replaces every occurrence of from by to, left to right without overlap;
  // the inserted text is not searched again ("aaa" with "aa" -> "b" gives
  // "ba"). An empty from matches nowhere: the text stays as it is.
  void Replace(const StringBase& from, const StringBase& to);

  // --- Encodings -----------------------------------------------------------

  // Base64 with the standard alphabet and "=" padding, no line breaks.
  void PemEncode();
  // Reads the text as base64 and replaces it by the bytes it encodes. Bytes
  // outside the alphabet ("=", blanks, line breaks, anything else) are
  // skipped and leftover bits dropped, so it never fails.
  void PemDecode();
  // URL-style escaping: bytes 0 to 31 as "%XX", blank as "+", "+" as "%2b"
  // and "%" as "%25"; every other byte is kept.
  void Escape();
  // Reverses Escape in place. A "%" with fewer than two bytes after it is
  // kept as it is.
  void UnEscape();
  // Puts a backslash before every byte special to a shell:
  // & ; ` ' " | * ? ~ < > ^ ( ) [ ] { } $ \ and line feed.
  void Escape_Shell();
  // Two uppercase hexadecimal digits per byte, high digit first.
  void HexDump();
  // Reads pairs of hexadecimal digits, one byte per pair; an odd last
  // character is ignored. Nothing is rejected.
  void HexDumpDecode();

 private:
  bool Owns() const { return buf != nullptr && buf != nullspace; }
  bool InBuffer(const void* p) const;
  unsigned char* Bytes() { return buf + (data - buf); }
  void TakeBuffer(String& other);
  void Terminate() { buf[(data - buf) + len] = 0; }
  void AppendPieces(const StringBase* const* pieces, int count);
  void AppendTexts(const char* const* texts, int count);

  unsigned char* buf;  // the buffer: owned, or nullspace
  unsigned size;       // bytes in buf
};

// Concatenations, built with String(a, b); a zero-terminated text or a
// single character takes part as a view over its bytes.
String operator+(const StringBase& a, const StringBase& b);
String operator+(const StringBase& a, const char* b);
String operator+(const char* a, const StringBase& b);
String operator+(const StringBase& a, char c);
String operator+(char c, const StringBase& a);

// The text printf gives for "%d", or with width as its field width when
// width is not 0.
String int2String(int value, int width = 0);
// The text printf gives for "%p".
String ptr2String(void* p);
// "yes" when b is not 0, otherwise "no".
String Boolean2String(Boolean b);

#endif
